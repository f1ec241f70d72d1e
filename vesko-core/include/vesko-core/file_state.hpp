// What a backup saw of a file, kept per recorded path beside its entry, so that the next backup
// can take an unchanged file's entry as it stands without reading, compressing and encrypting the
// file again. The record lives in the index under a prefix of its own ("seen:"), which no listing,
// count or peer looks at.
//
// A file counts as unchanged when what stat says now is exactly what the record says (size,
// modification and change times in nanoseconds, inode, device), the entry is still the one that
// backup wrote, and the file's last change lies more than kRacyWindowNs before the record was
// taken. The last rule is for changes that came while or just after the file was read: the file
// system may give them the same change time as the version read (its clock moves in steps), so a
// file changed that close to its record is read again.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesko::core {

struct FileState {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the Unix epoch
  std::int64_t changed_ns = 0;   // the inode's change time
  std::uint64_t inode = 0;
  std::uint64_t device = 0;

  static FileState of(const struct stat& st);
  friend bool operator==(const FileState&, const FileState&) = default;
};

// The coarsest step in which the file systems Linux mounts keep times (FAT's two seconds); finer
// ones also lag the clock by up to a scheduler tick.
inline constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

// The wall clock now, in nanoseconds since the Unix epoch: when a record is taken.
std::int64_t clock_now_ns();

// What a backup saw of the file it read: its state, taken right after `taken_ns`.
struct FileSeen {
  FileState state;
  std::int64_t taken_ns = 0;
};

using EntryDigest = std::array<std::uint8_t, 16>;

// The stored record: what was seen, and the digest of the entry value it went with.
struct SeenRecord {
  FileSeen seen;
  EntryDigest entry{};
};

inline constexpr std::string_view kSeenKeyPrefix = "seen:";
std::string seen_key(std::string_view path);

// The first bytes of the BLAKE3 digest of an index value.
EntryDigest entry_digest(std::span<const std::uint8_t> value);

std::string encode_seen_record(const SeenRecord& record);
// None for anything that is not a record of this form: such a file is simply read again.
std::optional<SeenRecord> decode_seen_record(std::span<const std::uint8_t> bytes);

// Whether a file whose state is `now` may be taken as the version the record saw.
bool unchanged_since(const FileSeen& seen, const FileState& now);

}  // namespace vesko::core
