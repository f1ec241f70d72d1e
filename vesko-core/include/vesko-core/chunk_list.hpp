// What the chunk folder holds, as Store::list_chunks and Store::chunk_usage give it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "vesko-core/chunk.hpp"

namespace vesko::core {

class ChunkFolderWalk;

// The hashes present, lazily, in the file system's order. Only subfolders of the chunk folder
// (by their own type: a link to a folder is not one) are looked into, and in them only names of
// exactly 64 hex digits, of either case, yield. Subfolders that cannot be opened are skipped.
// Holds its folders open until the end or the drop; one thread at a time.
class ChunkList {
 public:
  ChunkList(ChunkList&&) noexcept;
  ChunkList& operator=(ChunkList&&) noexcept;
  ~ChunkList();

  std::optional<ChunkHash> next();

  class iterator {
   public:
    using value_type = ChunkHash;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(ChunkList* list) : list_(list) { ++*this; }
    const ChunkHash& operator*() const { return *current_; }
    iterator& operator++() {
      current_ = list_->next();
      if (!current_) list_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& o) const { return list_ == o.list_; }

   private:
    ChunkList* list_ = nullptr;
    std::optional<ChunkHash> current_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  friend struct ChunkListAccess;
  explicit ChunkList(std::unique_ptr<ChunkFolderWalk> walk);

  std::unique_ptr<ChunkFolderWalk> walk_;  // none once the walk has ended
};

// What the chunk folder holds, as `status` shows it.
struct ChunkUsage {
  std::uint64_t count = 0;  // the entries of its subfolders (temporary files aside), or 0 when
                            // a subfolder cannot be opened
  std::uint64_t bytes = 0;  // the sizes of the counted entries, links not followed; a subfolder
                            // or entry that cannot be read adds nothing
};

}  // namespace vesko::core
