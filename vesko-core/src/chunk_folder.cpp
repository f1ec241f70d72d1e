/*
 * Lists, counts, measures, clears and prepares the chunk folder. Each operation that reads or
 * clears it opens its own ChunkFolderWalk and sorts the items by kind and name; they differ in how
 * they treat temporary names, stray entries and subfolders that cannot be opened. An item's name
 * is valid only until the next step of the walk, so each loop finishes with one item before asking
 * for another.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <blake3/blake3.hpp>
#include <cerrno>
#include <span>

#include "base/unique_fd.hpp"
#include "chunk_files.hpp"
#include "chunk_folder_walk.hpp"
#include "chunk_names.hpp"
#include "vesko-core/fs.hpp"

namespace vesko::core {

namespace fs = std::filesystem;
using Kind = ChunkFolderWalk::Item::Kind;

struct ChunkListAccess {
  static ChunkList make(ChunkFolderWalk walk) {
    return ChunkList(std::make_unique<ChunkFolderWalk>(std::move(walk)));
  }
};

ChunkList::ChunkList(std::unique_ptr<ChunkFolderWalk> walk) : walk_(std::move(walk)) {}
ChunkList::ChunkList(ChunkList&&) noexcept = default;
ChunkList& ChunkList::operator=(ChunkList&&) noexcept = default;
ChunkList::~ChunkList() = default;

std::optional<ChunkHash> ChunkList::next() {
  // walk_ is null once the end was reached, so further calls keep returning none instead of
  // starting again.
  while (walk_) {
    const auto item = walk_->next();
    if (!item) {
      walk_.reset();  // its folders closed at once
      break;
    }
    if (item->kind != Kind::Entry) continue;  // a subfolder that cannot be opened is skipped
    // A name that is not exactly 64 hex digits, a temporary one included, gives no hash and is
    // passed over.
    if (auto h = chunk_hash_of_name(item->name)) return h;
  }
  return std::nullopt;
}

CoreResult<ChunkList> list_chunks(const fs::path& data_dir) {
  auto walk = ChunkFolderWalk::open(data_dir);
  if (!walk) return core_fail(std::move(walk.error()));
  return ChunkListAccess::make(std::move(*walk));
}

bool holds_chunk_files(const fs::path& data_dir) {
  auto walk = ChunkFolderWalk::open(data_dir);
  // A missing folder holds nothing. After any other failure emptiness cannot be shown, so the
  // answer is yes.
  if (!walk) return walk.error().os_code() != ENOENT;
  while (const auto item = walk->next()) {
    // A stray entry beside the subfolders or a subfolder that cannot be opened counts as content
    // too; only empty subfolders and temporary names leave the answer at no.
    if (item->kind != Kind::Entry || !is_temp_chunk_name(item->name)) return true;
  }
  return false;
}

void make_chunk_folders(const fs::path& data_dir) {
  base::UniqueFd top(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Nothing is reported from here: without the top folder no subfolder is made, and a failed
  // mkdirat, as for one that already exists, does not stop the rest.
  if (!top) return;
  // Named by the same hex form as the chunk files they hold: the first byte of the hash.
  for (int i = 0; i < 256; ++i) {
    const auto byte = static_cast<std::uint8_t>(i);
    (void)::mkdirat(top.get(), blake3::to_hex(std::span<const std::uint8_t>(&byte, 1)).c_str(),
                    kPrivateDirMode);
  }
}

void remove_temp_chunk_files(const fs::path& data_dir) {
  auto walk = ChunkFolderWalk::open(data_dir);
  if (!walk) return;
  while (const auto item = walk->next()) {
    if (item->kind != Kind::Entry || !is_temp_chunk_name(item->name)) continue;
    struct stat st {};
    // Looks at the entry itself, so a link or folder that bears a temporary name stays. The
    // removal goes through the open subfolder, not a path resolved anew.
    if (::fstatat(item->folder, item->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(item->folder, item->name, 0);
  }
}

namespace {

// One walk for both figures: the count fails at the first subfolder that cannot be opened, while
// the bytes go on with the rest.
struct FolderTally {
  std::uint64_t count = 0, bytes = 0;
  // The errno of the first subfolder that could not be opened; while it is 0, count covers every
  // subfolder.
  int count_error = 0;
};

CoreResult<FolderTally> tally_chunk_folder(const fs::path& data_dir, bool sizes) {
  auto walk = ChunkFolderWalk::open(data_dir);
  if (!walk) return core_fail(std::move(walk.error()));
  FolderTally t;
  while (const auto item = walk->next()) {
    if (item->kind == Kind::Unopened) {
      if (t.count_error == 0) t.count_error = item->error;
      // The count has already failed, and without sizes there is nothing else to gather.
      if (!sizes) break;
      continue;
    }
    if (item->kind != Kind::Entry || is_temp_chunk_name(item->name)) continue;
    ++t.count;
    struct stat st {};
    // An entry whose size cannot be read stays in the count and adds no bytes.
    if (sizes && ::fstatat(item->folder, item->name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      t.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  return t;
}

}  // namespace

CoreResult<std::uint64_t> count_chunks(const fs::path& data_dir) {
  auto t = tally_chunk_folder(data_dir, false);
  if (!t) return core_fail(std::move(t.error()));
  if (t->count_error != 0) return core_fail(base::IoError::from_errno(t->count_error));
  return t->count;
}

ChunkUsage chunk_folder_usage(const fs::path& data_dir) {
  auto t = tally_chunk_folder(data_dir, true);
  if (!t) return {};
  // A partial count is given as 0, while the bytes of the subfolders that did open are still
  // reported.
  return ChunkUsage{t->count_error != 0 ? 0 : t->count, t->bytes};
}

}  // namespace vesko::core
