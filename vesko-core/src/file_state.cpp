/*
 * Records what a file looked like when it was seen, so that a later look can tell whether it may
 * have changed. FileState::of takes the facts from stat, and the seen record packs them with the
 * time of the look and a digest of the stored entry into a fixed binary layout. unchanged_since
 * then compares the remembered state with a fresh one.
 */
#include "vesko-core/file_state.hpp"

#include <algorithm>
#include <blake3/blake3.hpp>
#include <ctime>
#include <limits>

#include "vesko-core/file_entry.hpp"

namespace vesko::core {

namespace {

constexpr std::uint8_t kRecordVersion = 1;
// One version byte, six 64-bit numbers and the digest: 49 bytes plus the digest's length. A change
// of layout needs a new version, or old records of equal size would be misread.
constexpr std::size_t kRecordSize = 1 + 6 * 8 + std::tuple_size_v<EntryDigest>;

// Times beyond what 64 bits of nanoseconds hold (some 292 years either side of 1970) are clamped:
// they still compare equal to themselves.
std::int64_t ns_of(const timespec& t) {
  // The largest quotient is 9223372036; taking one off leaves room for the nanoseconds added below
  // without overflow.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  const std::int64_t sec = std::clamp<std::int64_t>(t.tv_sec, -kMaxSeconds, kMaxSeconds);
  return sec * 1'000'000'000 + std::clamp<std::int64_t>(t.tv_nsec, 0, 999'999'999);
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Reads little-endian and moves the span on by 8 bytes, so successive calls walk the record. The
// caller must have made sure that 8 bytes are left.
std::uint64_t get_u64(std::span<const std::uint8_t>& in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{in[static_cast<std::size_t>(i)]} << (8 * i);
  in = in.subspan(8);
  return v;
}

}  // namespace

FileState FileState::of(const struct stat& st) {
  return FileState{static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim),
                   static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

// Uses the real-time clock because unchanged_since subtracts a file's change time from this value.
std::int64_t clock_now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

std::string seen_key(std::string_view path) { return index_key(kSeenKeyPrefix, path); }

// Keeps only the first out.size() bytes of the BLAKE3 hash.
EntryDigest entry_digest(std::span<const std::uint8_t> value) {
  const blake3::Digest d = blake3::hash(value);
  EntryDigest out{};
  std::copy_n(d.begin(), out.size(), out.begin());
  return out;
}

std::string encode_seen_record(const SeenRecord& r) {
  std::string out;
  out.reserve(kRecordSize);
  out.push_back(static_cast<char>(kRecordVersion));
  const FileState& s = r.seen.state;
  // This order is the format: decode_seen_record reads the numbers back in the same sequence.
  for (const std::uint64_t v :
       {s.size, static_cast<std::uint64_t>(s.modified_ns), static_cast<std::uint64_t>(s.changed_ns),
        s.inode, s.device, static_cast<std::uint64_t>(r.seen.taken_ns)})
    put_u64(out, v);
  out.append(reinterpret_cast<const char*>(r.entry.data()), r.entry.size());
  return out;
}

std::optional<SeenRecord> decode_seen_record(std::span<const std::uint8_t> in) {
  // The exact size test is what keeps the unchecked reads below within bounds.
  if (in.size() != kRecordSize || in[0] != kRecordVersion) return std::nullopt;
  in = in.subspan(1);
  SeenRecord r;
  FileState& s = r.seen.state;
  s.size = get_u64(in);
  s.modified_ns = static_cast<std::int64_t>(get_u64(in));
  s.changed_ns = static_cast<std::int64_t>(get_u64(in));
  s.inode = get_u64(in);
  s.device = get_u64(in);
  r.seen.taken_ns = static_cast<std::int64_t>(get_u64(in));
  std::copy_n(in.begin(), r.entry.size(), r.entry.begin());
  return r;
}

// Equal states are not enough: a write soon after the look could leave the same timestamps. The
// look must therefore lie more than kRacyWindowNs after the last change; a gap of exactly that
// length still counts as changed.
bool unchanged_since(const FileSeen& seen, const FileState& now) {
  if (!(seen.state == now)) return false;
  std::int64_t since = 0;  // a damaged record may hold any time: a difference beyond 64 bits is far
  // When the difference does not fit, its sign decides: a look at the largest time against a
  // change at -1 overflows and counts as long after.
  if (__builtin_sub_overflow(seen.taken_ns, now.changed_ns, &since))
    return seen.taken_ns > now.changed_ns;
  return since > kRacyWindowNs;
}

}  // namespace vesko::core
