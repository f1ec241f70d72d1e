/*
 * Keeps freed page ids in a vector arranged as a heap, with each operation under the mutex.
 */
#include "pagecache/free_list.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "fatal.hpp"

namespace dravo::pagecache {

std::optional<PageId> FreeList::pop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (heap_.empty()) return std::nullopt;
  // Moves the largest id to the back, where it can be removed cheaply: from 3, 9 and 5 this yields
  // 9.
  std::pop_heap(heap_.begin(), heap_.end());
  const PageId pid = heap_.back();
  heap_.pop_back();
  return pid;
}

void FreeList::push(PageId pid) {
  std::lock_guard<std::mutex> lock(mu_);
  // Heap order does not help find an arbitrary id, so this scans the whole vector.
  if (std::find(heap_.begin(), heap_.end(), pid) != heap_.end())
    fatal(fmt::format("pid {} was double-freed", pid));
  heap_.push_back(pid);
  std::push_heap(heap_.begin(), heap_.end());
}

std::vector<PageId> FreeList::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heap_;
}

std::size_t FreeList::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heap_.size();
}

}  // namespace dravo::pagecache
