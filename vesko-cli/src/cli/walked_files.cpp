/*
 * Splits each added path after its last slash, copies both parts into text blocks and joins them
 * again on request. add() appends records in index order, and keep_if() later closes the gaps in
 * place. That renumbers the files, so an index taken before keep_if() may name another file
 * afterwards.
 */
#include "cli/walked_files.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vesko::cli {

std::string_view WalkedFiles::keep_text(std::string_view text) {
  if (text.size() > text_left_) {
    // A text longer than a block gets one of its own; what the last block had left is given up.
    const std::size_t len = std::max(kTextBlock, text.size());
    text_.push_back(std::make_unique<char[]>(len));
    text_left_ = len;
    text_end_ = text_.back().get();
  }
  char* at = text_end_;
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  text_end_ += text.size();
  text_left_ -= text.size();
  return {at, text.size()};
}

void WalkedFiles::add(std::string_view path) {
  constexpr std::size_t kMaxName = std::numeric_limits<std::uint16_t>::max();
  const std::size_t slash = path.rfind('/');
  std::size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  // No file system names a file that long; should one, the folder part takes the rest.
  cut = std::max(cut, path.size() > kMaxName ? path.size() - kMaxName : 0);
  const std::string_view folder = path.substr(0, cut), name = path.substr(cut);
  // Only the latest folder is compared: d/a, d/s/b, d/c store "d/", "d/s/" and "d/" again.
  if (folders_.empty() || folders_.back() != folder) folders_.push_back(keep_text(folder));
  if (size_ % kRecordsPerBlock == 0)
    records_.push_back(std::make_unique<Record[]>(kRecordsPerBlock));
  Record& r = record(size_);
  // After keep_if() the slot may still hold a dropped file's state, so it is cleared first.
  r = Record{};
  r.name = keep_text(name).data();
  r.name_len = static_cast<std::uint16_t>(name.size());
  r.folder = static_cast<std::uint32_t>(folders_.size() - 1);
  ++size_;
}

void WalkedFiles::path_into(std::size_t i, std::string& out) const {
  const Record& r = record(i);
  const std::string_view folder = folders_[r.folder];
  out.assign(folder);
  out.append(r.name, r.name_len);
}

std::string WalkedFiles::path(std::size_t i) const {
  std::string out;
  path_into(i, out);
  return out;
}

std::optional<core::FileState> WalkedFiles::state(std::size_t i) const {
  const Record& r = record(i);
  if (!r.has_state) return std::nullopt;
  return r.state;
}

void WalkedFiles::set_state(std::size_t i, const core::FileState& state) {
  Record& r = record(i);
  r.state = state;
  r.has_state = true;
}

void WalkedFiles::keep_if(const std::function<bool(std::size_t)>& keep) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (!keep(i)) continue;
    // kept never passes i, so this overwrites only records already judged.
    if (kept != i) record(kept) = record(i);
    ++kept;
  }
  size_ = kept;
  // Rounds up: 4096 kept files need one block, 4097 two. add() relies on this, appending a block
  // whenever size_ is a multiple of 4096.
  records_.resize((kept + kRecordsPerBlock - 1) / kRecordsPerBlock);
}

}  // namespace vesko::cli
