// Freed page ids waiting for reuse: a mutex-protected max-heap, so the largest id is reused first.
#pragma once

#include <dravo/types.hpp>
#include <mutex>
#include <optional>
#include <vector>

namespace dravo::pagecache {

class FreeList {
 public:
  std::optional<PageId> pop();
  // A page id is never freed twice while it waits here; finding it already stops the process.
  void push(PageId pid);
  // The heap's elements in storage order, for debug prints.
  std::vector<PageId> snapshot() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;  // guards heap_
  std::vector<PageId> heap_;
};

}  // namespace dravo::pagecache
