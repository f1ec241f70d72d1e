// The regular files a backup's folder walk found, held compactly until the backup is done with
// them: each folder's path once, each file by its name and what stat said of it, in blocks that
// never move once filled. A tree of many small files is mostly this list, so a file costs some 60
// bytes and its name here, where a path, a recorded path and a state of its own cost four times
// that, and growing never copies what is held (no doubling, no second copy at its peak).
//
// Not thread-safe while files are added or kept; once complete, any number of threads may read
// it and set the states of distinct files at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesko-core/file_state.hpp"

namespace vesko::cli {

class WalkedFiles {
 public:
  // A file by its full path (the walked folder joined with the names below it), with no state.
  void add(std::string_view path);
  std::size_t size() const { return size_; }

  // The full path of file i, as added.
  std::string path(std::size_t i) const;
  // The same into `out`, reusing its memory.
  void path_into(std::size_t i, std::string& out) const;

  std::optional<core::FileState> state(std::size_t i) const;
  void set_state(std::size_t i, const core::FileState& state);

  // Keeps, in order, the files for which keep(i) is true; called once per file, in order.
  void keep_if(const std::function<bool(std::size_t)>& keep);

 private:
  struct Record {
    const char* name = nullptr;  // in the text blocks; the last part of the path
    std::uint32_t folder = 0;    // the rest of the path, in folders_
    std::uint16_t name_len = 0;
    bool has_state = false;
    core::FileState state;
  };
  static constexpr std::size_t kRecordsPerBlock = 4096;
  static constexpr std::size_t kTextBlock = std::size_t{64} << 10;

  Record& record(std::size_t i) { return records_[i / kRecordsPerBlock][i % kRecordsPerBlock]; }
  const Record& record(std::size_t i) const {
    return records_[i / kRecordsPerBlock][i % kRecordsPerBlock];
  }
  // A lasting copy of `text` in the text blocks.
  std::string_view keep_text(std::string_view text);

  std::vector<std::unique_ptr<Record[]>> records_;
  std::size_t size_ = 0;
  // Folder parts, each with its trailing "/": a folder's files come one after another in a walk
  // (but for those of its subfolders between), so only a change of folder adds one.
  std::vector<std::string_view> folders_;
  std::vector<std::unique_ptr<char[]>> text_;
  char* text_end_ = nullptr;   // the first free byte of the last text block
  std::size_t text_left_ = 0;  // and how many are free after it
};

}  // namespace vesko::cli
