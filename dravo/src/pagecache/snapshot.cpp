/*
 * Rebuilds the page table at start-up by replaying the log on top of the last stored snapshot, and
 * keeps that snapshot in a checksummed file. The state read from the newest file, or an empty one,
 * goes with a log iterator into a planning step that folds in each message and checks the result
 * purely in memory. Only a plan that passes leads to writes: the rest of the active segment is
 * zeroed, the new snapshot file replaces the old, torn segments are zeroed, and blobs at or past
 * the stable point are deleted. That order matters, since a stored snapshot must not name a stable
 * point that stale bytes still follow.
 */
#include "pagecache/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "fatal.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"
#include "pagecache/disk_pointer.hpp"
#include "pagecache/log_format.hpp"
#include "pagecache/pagetable.hpp"
#include "serialization.hpp"

namespace dravo::pagecache {

namespace {

constexpr const char* kGenerating = ".generating";
// Eight bytes of body length and four of checksum, in that order, as encode_snapshot_file lays
// them out.
constexpr std::size_t kTrailerLen = 12;

std::string opt_debug(std::optional<Lsn> v) { return v ? fmt::format("Some({})", *v) : "None"; }
std::string opt_debug(std::optional<LogOffset> v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

std::string fragment_debug(const SnapshotFragment& f) {
  return fmt::format("({}, {}, {})", f.lsn, f.pointer.debug(), f.size);
}

// Must agree byte for byte with put_fragment: encode_snapshot_body allocates its buffer from these
// sizes and asserts that exactly that many bytes were written.
std::size_t fragment_size(const SnapshotFragment& f) {
  return 8 + disk_pointer_serialized_size(f.pointer) + varint_size(f.size);
}

void put_fragment(const SnapshotFragment& f, ByteWriter& w) {
  w.i64_le(f.lsn);
  disk_pointer_serialize(f.pointer, w);
  w.varint(f.size);
}

tl::expected<SnapshotFragment, Error> get_fragment(ByteReader& r) {
  auto lsn = r.i64_le();
  if (!lsn) return tl::unexpected(lsn.error());
  auto ptr = disk_pointer_deserialize(r);
  if (!ptr) return tl::unexpected(ptr.error());
  auto size = r.varint();
  if (!size) return tl::unexpected(size.error());
  return SnapshotFragment{*lsn, *ptr, *size};
}

// Keeps 0 free to mean "no stable lsn" by moving the non-negative values up by one: none becomes
// 0, 0 becomes 1, 41 becomes 42, and -3 stays -3. decode_snapshot_body undoes this.
std::int64_t stable_field(std::optional<Lsn> v) {
  if (!v) return 0;
  return *v >= 0 ? *v + 1 : *v;
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Error io_err(const base::IoError& e) { return Error::io(e); }

// Writes `len` zero bytes at `at`, in pieces of at most one megabyte.
tl::expected<void, Error> write_zeros(io::File& db, LogOffset at, std::uint64_t len) {
  // The buffer is no larger than the range itself, so a short rest costs a short buffer. A range
  // of 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB; a length of zero writes nothing.
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(len, 1 << 20)),
                                  0);
  while (len > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, zeros.size()));
    if (auto r = io::write_all_at(db, std::span<const std::uint8_t>(zeros.data(), n), at); !r)
      return tl::unexpected(io_err(r.error()));
    at += n;
    len -= n;
  }
  return {};
}

tl::expected<void, Error> sync_db(io::File& db) {
  if (auto r = db.sync_all(); !r) return tl::unexpected(io_err(r.error()));
  return {};
}

// A signed decimal with an optional sign, as blob files are named.
std::optional<std::string> parse_blob_name(std::string_view name, Lsn& out) {
  // An empty result means success; a returned string is the reason the name was refused, and `out`
  // is set only on success.
  std::string_view digits = name;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty())
    return name.empty() ? "cannot parse integer from empty string"
                        : "invalid digit found in string";
  // Parsed unsigned with the sign already removed, so a second sign, as in "--5", is refused as an
  // invalid digit.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars stops at the first non-digit, so "12x" ends early and fails here. A number that is
  // too large is still consumed to its last digit, and so reaches the range check below.
  if (end != digits.data() + digits.size()) return "invalid digit found in string";
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The negative side reaches one further than the positive: a magnitude of 2^63 is valid with a
  // minus sign and too large without one.
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return negative ? "number too small to fit in target type"
                    : "number too large to fit in target type";
  }
  // The negation is done in unsigned arithmetic, where it wraps by definition; negating the
  // magnitude of the lowest Lsn as a signed value would overflow.
  out = negative ? static_cast<Lsn>(0 - magnitude) : static_cast<Lsn>(magnitude);
  return std::nullopt;
}

}  // namespace

std::string page_state_debug(const PageState& s) {
  if (const auto* p = std::get_if<PagePresent>(&s)) {
    std::string frags;
    for (const auto& f : p->frags) frags += (frags.empty() ? "" : ", ") + fragment_debug(f);
    return fmt::format("Present {{ base: {}, frags: [{}] }}", fragment_debug(p->base), frags);
  }
  if (const auto* f = std::get_if<PageFreed>(&s))
    return fmt::format("Free({}, {})", f->lsn, f->pointer.debug());
  return "Uninitialized";
}

std::string Snapshot::debug() const {
  std::string list;
  for (const auto& s : pt) list += (list.empty() ? "" : ", ") + page_state_debug(s);
  return fmt::format("Snapshot {{ stable_lsn: {}, active_segment: {}, pt: [{}] }}",
                     opt_debug(stable_lsn), opt_debug(active_segment), list);
}

// The fixed width of sixteen hex digits makes the text order of names follow the order of
// non-negative lsns, which read_snapshot relies on to find the newest file. Lsn 255 gives
// "snap.00000000000000FF"; no stable lsn gives the same name as lsn 0.
std::string snapshot_file_name(std::optional<Lsn> stable_lsn) {
  return fmt::format("snap.{:016X}", static_cast<std::uint64_t>(stable_lsn.value_or(0)));
}

// Works in two passes over the table, one to add up the exact size and one to write. Page ids are
// not stored: an entry's position is its id, so the table can have no gaps, and an uninitialized
// entry is fatal.
std::vector<std::uint8_t> encode_snapshot_body(const Snapshot& snapshot) {
  // Stored one higher so that 0 can mean "no active segment"; a segment at offset 0 is written as
  // 1.
  const std::uint64_t active = snapshot.active_segment ? *snapshot.active_segment + 1 : 0;
  std::size_t size = 8 + varint_size(active);
  for (const auto& s : snapshot.pt) {
    if (const auto* p = std::get_if<PagePresent>(&s)) {
      // The leading byte of an entry holds one more than the number of fragments, so the list has
      // to stay short enough for that sum to fit in a byte.
      if (p->frags.size() > kMaxSnapshotFrags) fatal("assertion failed: frags.len() < 255");
      size += 1 + fragment_size(p->base);
      for (const auto& f : p->frags) size += fragment_size(f);
    } else if (const auto* f = std::get_if<PageFreed>(&s)) {
      size += 1 + 8 + disk_pointer_serialized_size(f->pointer);
    } else {
      fatal(fmt::format("tried to serialize {}", page_state_debug(s)));
    }
  }
  std::vector<std::uint8_t> out(size);
  ByteWriter w(out);
  w.i64_le(stable_field(snapshot.stable_lsn));
  w.varint(active);
  for (const auto& s : snapshot.pt) {
    if (const auto* p = std::get_if<PagePresent>(&s)) {
      // Counts the base as well: a page with a base and two fragments writes 3. It is therefore at
      // least 1, which leaves 0 to mark a freed page.
      w.u8(static_cast<std::uint8_t>(1 + p->frags.size()));
      put_fragment(p->base, w);
      for (const auto& f : p->frags) put_fragment(f, w);
    } else {
      const auto& f = std::get<PageFreed>(s);
      w.u8(0);
      w.i64_le(f.lsn);
      disk_pointer_serialize(f.pointer, w);
    }
  }
  DRAVO_ASSERT(w.written() == size);
  return out;
}

std::vector<std::uint8_t> encode_snapshot_file(const Snapshot& snapshot) {
  std::vector<std::uint8_t> out = encode_snapshot_body(snapshot);
  const std::uint64_t n = out.size();
  // Taken before the trailer is appended, so the checksum covers the body alone; read_snapshot
  // computes it over the same range.
  const std::uint32_t crc = crc32(out);
  out.resize(n + kTrailerLen);
  put_u64_le(out.data() + n, n);
  put_u32_le(out.data() + n + 8, crc);
  return out;
}

// Expects the body without its trailer, with the checksum already compared by the caller. Fields
// are read in exactly the order encode_snapshot_body writes them.
tl::expected<Snapshot, Error> decode_snapshot_body(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  Snapshot s;
  auto stable = r.i64_le();
  if (!stable) return tl::unexpected(stable.error());
  // Reverses stable_field: 42 reads as 41, 1 as 0, negative values as themselves, and 0 leaves the
  // field empty.
  if (*stable > 0)
    s.stable_lsn = *stable - 1;
  else if (*stable < 0)
    s.stable_lsn = *stable;
  auto active = r.varint();
  if (!active) return tl::unexpected(active.error());
  if (*active != 0) s.active_segment = *active - 1;
  // No page count is stored, so entries run to the end of the body and the n-th one read belongs
  // to page id n, counting from zero.
  while (!r.empty()) {
    auto count = r.u8();
    if (!count) return tl::unexpected(count.error());
    if (*count == 0) {
      auto lsn = r.i64_le();
      if (!lsn) return tl::unexpected(lsn.error());
      auto ptr = disk_pointer_deserialize(r);
      if (!ptr) return tl::unexpected(ptr.error());
      s.pt.emplace_back(PageFreed{*lsn, *ptr});
      continue;
    }
    auto base = get_fragment(r);
    if (!base) return tl::unexpected(base.error());
    PagePresent p{*base, {}};
    // Starts at 1 because the base has used up one of the count: a count of 3 reads two more
    // fragments.
    for (int i = 1; i < *count && !r.empty(); ++i) {
      auto f = get_fragment(r);
      if (!f) return tl::unexpected(f.error());
      p.frags.push_back(*f);
    }
    s.pt.emplace_back(std::move(p));
  }
  return s;
}

// Returns full paths, unfinished ".generating" files included. read_snapshot filters those out,
// while write_snapshot wants them in the list so that it can delete them.
tl::expected<std::vector<std::filesystem::path>, Error> snapshot_files(const Inner& config) {
  std::filesystem::path prefix = config.get_path() / "snap.";
  if (prefix.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return tl::unexpected(Error::io_errno(ec.value()));
    prefix = cwd / prefix;
  }
  const std::filesystem::path dir = prefix.parent_path();
  io::FileSystem& fs = io::current();
  // A read-only open must leave the disk as it is, so it does not create the folder.
  if (!config.read_only) {
    if (auto r = fs.create_dir_all(dir); !r) return tl::unexpected(io_err(r.error()));
  }
  auto names = fs.list_dir(dir);
  if (!names) return tl::unexpected(io_err(names.error()));
  std::vector<std::filesystem::path> out;
  for (const auto& name : *names) {
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    if (name.rfind("snap.", 0) == 0) out.push_back(dir / name);
  }
  return out;
}

// No file, a file too short to hold a body, or a checksum mismatch all give an empty snapshot, so
// the replay starts from nothing. Failed reads, and a body that passes its checksum but does not
// decode, are returned as errors.
tl::expected<Snapshot, Error> read_snapshot(const Inner& config) {
  auto candidates = snapshot_files(config);
  if (!candidates) return tl::unexpected(candidates.error());
  // A file still being generated may be incomplete, and its longer name would sort after the
  // finished file of the same lsn and be picked as the newest.
  std::erase_if(*candidates,
                [](const std::filesystem::path& p) { return ends_with(p.string(), kGenerating); });
  if (candidates->empty()) {
    LOG_DEBUG(kSnapshotLog, "no previous snapshot found");
    return Snapshot{};
  }
  // All candidates share one folder and a fixed-width name, so the greatest path is the one with
  // the highest stable lsn.
  const auto& newest = *std::max_element(candidates->begin(), candidates->end());
  auto bytes = io::read_file(io::current(), newest);
  if (!bytes) return tl::unexpected(io_err(bytes.error()));
  // This also keeps the subtraction below from wrapping around on a file shorter than the trailer.
  if (bytes->size() <= kTrailerLen) {
    LOG_WARN(kSnapshotLog, "empty/corrupt snapshot file found");
    return Snapshot{};
  }
  const std::size_t body_len = bytes->size() - kTrailerLen;
  const std::uint32_t stored = get_u32_le(bytes->data() + bytes->size() - 4);
  std::span<const std::uint8_t> body(bytes->data(), body_len);
  if (crc32(body) != stored) {
    LOG_WARN(kSnapshotLog, "corrupt snapshot file found, crc does not match expected");
    return Snapshot{};
  }
  return decode_snapshot_body(body);
}

namespace {

// A link joins its page's fragments; one of a page the snapshot does not hold is dropped,
// with any entries added for it.
tl::expected<void, Error> apply_link(Snapshot& snapshot, const LogItem& item, bool extended,
                                     std::size_t size_before) {
  const auto& [kind, pid, lsn, ptr, size] = item;
  // The entry exists for sure, because apply_log_item has grown the table to cover pid before
  // calling.
  PageState& state = snapshot.pt[pid];
  if (auto* p = std::get_if<PagePresent>(&state)) {
    LOG_TRACE(kSnapshotLog, "append of pid {} at lid {} lsn {}", pid, ptr.debug(), lsn);
    // Fragments are kept in rising lsn order, so comparing with the last one is enough to spot a
    // link already held. With a base at 10 and fragments at 20 and 30, a link at 30 is skipped and
    // one at 40 is appended.
    const Lsn last = p->frags.empty() ? p->base.lsn : p->frags.back().lsn;
    if (lsn > last && p->frags.size() < kMaxSnapshotFrags) {
      p->frags.push_back(SnapshotFragment{lsn, ptr, size});
    } else if (lsn > last) {
      // More links than any writer leaves between two full versions of a page.
      LOG_ERROR(kSnapshotLog, "pid {} has more than {} links at lsn {}", pid, kMaxSnapshotFrags,
                lsn);
      return tl::unexpected(Error::corruption());
    } else {
      LOG_DEBUG(kSnapshotLog, "skipping merging item {} into existing PageState::Present({})",
                fragment_debug(SnapshotFragment{lsn, ptr, size}), page_state_debug(state));
    }
  } else {
    LOG_TRACE(kSnapshotLog, "skipping dangling append of pid {} at lid {} lsn {}", pid, ptr.debug(),
              lsn);
    // Only entries added for this very link are taken back. With a table of 3, a link for pid 7
    // had grown it to 8, and it returns to 3; a freed page that was already in the table keeps its
    // state.
    if (extended) {
      if (!std::holds_alternative<PageUninitialized>(snapshot.pt.back())) {
        LOG_ERROR(kSnapshotLog, "expected previous page state to be uninitialized");
        return tl::unexpected(Error::corruption());
      }
      // Every entry added for the link goes, not only the last: a link far past the end
      // would otherwise leave placeholders no snapshot file can hold.
      snapshot.pt.resize(size_before);
    }
  }
  return {};
}

// Takes one replayed message into the page table. Messages below the old stable point are
// already in the snapshot and pass unchanged.
tl::expected<void, Error> apply_log_item(Snapshot& snapshot, const LogItem& item,
                                         std::optional<Lsn> old_stable, Lsn max_lsn) {
  // Without an earlier snapshot the bound is -1, so no message with a non-negative lsn is skipped.
  const Lsn stable_bound = old_stable.value_or(-1);
  const auto& [kind, pid, lsn, ptr, size] = item;
  LOG_TRACE(kSnapshotLog, "in advance_snapshot looking at item with pid {} lsn {} ptr {}", pid, lsn,
            ptr.debug());
  // A message exactly at the old stable point is applied, not skipped: that point is where the
  // previous replay ended, so whatever starts there is new.
  if (lsn < stable_bound) {
    LOG_TRACE(kSnapshotLog, "continuing in advance_snapshot, lsn {} ptr {} stable_lsn {}", lsn,
              ptr.debug(), opt_debug(old_stable));
    return {};
  }
  // The iterator's maximum is exclusive; a message at or beyond it is corruption.
  if (lsn >= max_lsn) {
    LOG_ERROR(kSnapshotLog, "lsn {} >= iter max_lsn {}", lsn, max_lsn);
    return tl::unexpected(Error::corruption());
  }
  // A checksum-sound message naming a page id the page table cannot hold is damage; taking it
  // would grow the table without bound.
  if (pid >= (std::uint64_t{1} << kPageTableIdBits)) {
    LOG_ERROR(kSnapshotLog, "page id {} at lsn {} is beyond any page id ever handed out", pid, lsn);
    return tl::unexpected(Error::corruption());
  }
  LOG_TRACE(kSnapshotLog, "trying to deserialize buf for pid {} ptr {} lsn {}", pid, ptr.debug(),
            lsn);
  const std::size_t size_before = snapshot.pt.size();
  const bool extended = pid >= size_before;
  // Ids between the old end and pid become placeholders: pid 7 in a table of 3 adds entries 3 to
  // 7. Later messages have to fill them, or check_no_page_id_holes rejects the result.
  if (extended) snapshot.pt.resize(pid + 1, PageUninitialized{});
  // Bound only after the resize, which may move the entries and would leave an earlier reference
  // dangling.
  PageState& state = snapshot.pt[pid];
  switch (kind) {
    case LogKind::Replace:
      LOG_TRACE(kSnapshotLog, "compact of pid {} at ptr {} lsn {}", pid, ptr.debug(), lsn);
      // A full version makes the older base and its links unnecessary, so the fragment list starts
      // out empty again.
      state = PagePresent{SnapshotFragment{lsn, ptr, size}, {}};
      break;
    case LogKind::Link:
      if (auto r = apply_link(snapshot, item, extended, size_before); !r) return r;
      break;
    case LogKind::Free:
      LOG_TRACE(kSnapshotLog, "free of pid {} at ptr {} lsn {}", pid, ptr.debug(), lsn);
      state = PageFreed{lsn, ptr};
      break;
    // Neither kind describes a change to a page, so meeting one here counts as corruption.
    case LogKind::Skip:
    case LogKind::Corrupted:
      LOG_ERROR(kSnapshotLog, "unexpected messagekind in snapshot application for pid {}: {}", pid,
                log_kind_name(kind));
      return tl::unexpected(Error::corruption());
  }
  return {};
}

// Every message the replay reaches lies where the log was already found stable: one that does
// not read is damage, and going on without it would roll its page back.
tl::expected<void, Error> check_replay_undamaged(const LogIter& iter) {
  // An empty item ends the loop in plan_advance without giving a reason, so damage has to be asked
  // for separately, before the stable point is moved.
  if (const auto& d = iter.damage()) {
    LOG_ERROR(kSnapshotLog, "message at lid {} lsn {} is damaged inside the replayed log", d->lid,
              d->lsn);
    return tl::unexpected(Error::corruption(DiskPointer::inline_at(d->lid)));
  }
  return {};
}

using ZeroRest = std::optional<std::pair<LogOffset, std::uint64_t>>;

// Moves the stable point to where the replay ended, and names the rest of the active segment
// that must be zeroed before new writes land after it.
tl::expected<ZeroRest, Error> settle_stable_lsn(const LogIter& iter, Snapshot& snapshot,
                                                std::optional<Lsn> old_stable,
                                                const Inner& config) {
  const auto seg = static_cast<Lsn>(config.segment_size);
  const std::optional<Lsn> cur = iter.cur_lsn();
  ZeroRest zero_rest;  // (at, len) of the active segment's rest
  // The snapshot stays untouched here, so plan_advance sees an unchanged stable lsn and no new
  // file is written.
  if (!cur && old_stable) {
    LOG_TRACE(kSnapshotLog,
              "no recovery progress happened since the last snapshot was generated, returning the "
              "previous one");
  } else if ((!cur || *cur <= 0) && !old_stable) {
    LOG_TRACE(kSnapshotLog, "db is empty, returning default snapshot");
    // A log without progress cannot have produced pages, so anything but an empty snapshot
    // contradicts it.
    if (!(snapshot == Snapshot{})) {
      LOG_ERROR(kSnapshotLog, "expected snapshot to be Snapshot::default");
      return tl::unexpected(Error::corruption());
    }
  } else {
    // Always holds a value: the two branches above cover an empty position both with and without
    // an old stable point.
    const Lsn c = *cur;
    const Lsn progress = c % seg;
    const std::optional<LogOffset> held = iter.segment_base();
    // A replay ends either past a segment's header or exactly on a boundary with no segment held.
    // A position inside the header, or on a boundary with a segment still held, is rejected.
    if (progress < static_cast<Lsn>(SEG_HEADER_LEN) && (progress != 0 || held)) {
      LOG_ERROR(kSnapshotLog,
                "expected segment progress {} to be above SEG_HEADER_LEN or == 0, cur_lsn: {}",
                progress, c);
      return tl::unexpected(Error::corruption());
    }
    Lsn next_stable;
    std::optional<LogOffset> active;
    // Writing can go on in this segment only if a header of the largest size fits with room to
    // spare. With segments of 1000 bytes and an end at lsn 2300, progress is 300: if there is
    // room, the stable lsn stays 2300 and the zeroed range starts 300 bytes into the held segment
    // and is 699 long.
    if (progress + static_cast<Lsn>(MAX_MSG_HEADER_LEN) < seg) {
      if (held) {
        active = *held;
        zero_rest = std::pair{*held + static_cast<LogOffset>(progress),
                              static_cast<std::uint64_t>(seg - progress - 1)};
      }
      next_stable = c;
    } else {
      // Too little room is left, so the stable point moves to the start of the next segment and no
      // segment is named active: an end at 2990 with segments of 1000 bytes gives 2990 - 990 +
      // 1000 = 3000.
      next_stable = c - progress + seg;
      LOG_TRACE(kSnapshotLog, "bumping snapshot.stable_lsn to {}", next_stable);
    }
    // Checked before anything is zeroed: a replay that ends below the snapshot it started from
    // must not wipe what that snapshot still needs.
    if (next_stable < old_stable.value_or(0)) {
      LOG_ERROR(
          kSnapshotLog,
          "unexpected corruption encountered in storage snapshot file. stable lsn {} should be >= "
          "snapshot.stable_lsn {}",
          next_stable, old_stable.value_or(0));
      return tl::unexpected(Error::corruption());
    }
    // Assigned even when empty, so that an active segment named by the older snapshot does not
    // linger beside the new stable point.
    snapshot.active_segment = active;
    snapshot.stable_lsn = next_stable;
  }
  return zero_rest;
}

// Every id below the highest one met was handed out and logged; a hole means the log lost the
// segment that held it.
tl::expected<void, Error> check_no_page_id_holes(const Snapshot& snapshot) {
  // Has to pass before the snapshot is written, because encode_snapshot_body treats an
  // uninitialized entry as fatal; here it becomes an ordinary error for the caller.
  for (PageId pid = 0; pid < snapshot.pt.size(); ++pid) {
    if (std::holds_alternative<PageUninitialized>(snapshot.pt[pid])) {
      LOG_ERROR(kSnapshotLog, "no message of pid {} survives in the log, though a higher pid does",
                pid);
      return tl::unexpected(Error::corruption());
    }
  }
  return {};
}

// The stable point either stays or moves forward; moving back means the snapshot file lied.
tl::expected<void, Error> check_stable_lsn_not_behind(const Snapshot& snapshot,
                                                      std::optional<Lsn> old_stable) {
  // From an old value of 2300, staying at 2300 or reaching 3000 passes, while 2000 or no value at
  // all fails. Having no old value accepts any new one.
  if (snapshot.stable_lsn != old_stable &&
      !(snapshot.stable_lsn && (!old_stable || *snapshot.stable_lsn > *old_stable))) {
    LOG_ERROR(kSnapshotLog, "unexpected corruption encountered in storage snapshot file");
    return tl::unexpected(Error::corruption());
  }
  return {};
}

}  // namespace

// Works on its own snapshot and writes nothing to disk, so a failure here leaves the database
// files as they were. It uses up the iterator's messages, after which advance_snapshot still asks
// it for the torn segments.
tl::expected<AdvancePlan, Error> plan_advance(LogIter& iter, Snapshot snapshot,
                                              const Inner& config) {
  LOG_TRACE(kSnapshotLog, "building on top of old snapshot: {}", snapshot.debug());
  // Saved first, since settle_stable_lsn overwrites the field and the later checks compare against
  // the old value.
  const std::optional<Lsn> old_stable = snapshot.stable_lsn;
  DRAVO_ASSERT(iter.max_lsn().has_value());
  const Lsn max_lsn = *iter.max_lsn();

  while (auto item = iter.next()) {
    if (auto r = apply_log_item(snapshot, *item, old_stable, max_lsn); !r)
      return tl::unexpected(r.error());
  }
  if (auto r = check_replay_undamaged(iter); !r) return tl::unexpected(r.error());
  auto zero_rest = settle_stable_lsn(iter, snapshot, old_stable, config);
  if (!zero_rest) return tl::unexpected(zero_rest.error());
  LOG_TRACE(kSnapshotLog, "generated snapshot: {}", snapshot.debug());
  if (auto r = check_no_page_id_holes(snapshot); !r) return tl::unexpected(r.error());
  if (auto r = check_stable_lsn_not_behind(snapshot, old_stable); !r)
    return tl::unexpected(r.error());
  // Worked out before the snapshot is moved into the plan on the next line.
  const bool advanced = snapshot.stable_lsn != old_stable;
  return AdvancePlan{std::move(snapshot), *zero_rest, advanced};
}

tl::expected<Snapshot, Error> advance_snapshot(LogIter& iter, Snapshot snapshot,
                                               const Inner& config, io::File& db) {
  // Everything is decided before the first byte is written.
  auto plan = plan_advance(iter, std::move(snapshot), config);
  if (!plan) return tl::unexpected(plan.error());
  if (const auto& z = plan->zero_rest) {
    // A range to zero is set only on the path that also sets the stable lsn, so the value is
    // present.
    const Lsn s = *plan->snapshot.stable_lsn;
    LOG_DEBUG(kSnapshotLog,
              "zeroing the end of the recovered segment at lsn {} between lids {} and {}",
              s - s % static_cast<Lsn>(config.segment_size), z->first, z->first + z->second);
    // Comes before the snapshot is written: if a crash fell between the two in the other order,
    // the stored stable point could be followed by stale bytes that a later replay might take for
    // messages.
    if (auto r = write_zeros(db, z->first, z->second); !r) return tl::unexpected(r.error());
    if (!config.temporary) {
      if (auto r = sync_db(db); !r) return tl::unexpected(r.error());
    }
  }
  // With an unchanged stable point the stored file is kept and not rewritten.
  if (plan->advanced) {
    if (auto r = write_snapshot(config, plan->snapshot); !r) return tl::unexpected(r.error());
  }

  // Each torn segment is wiped over its full length and, unless the database is temporary, synced
  // before the next one is started.
  for (const auto& [lsn, lid] : iter.segments()) {
    LOG_DEBUG(kSnapshotLog, "zeroing torn segment at lsn {} lid {}", lsn, lid);
    if (auto r = write_zeros(db, lid, config.segment_size); !r) return tl::unexpected(r.error());
    if (!config.temporary) {
      if (auto r = sync_db(db); !r) return tl::unexpected(r.error());
    }
  }

  // Without a stable lsn, as for an empty database, there is no point to compare blobs with, so
  // the blob folder is not touched.
  if (plan->snapshot.stable_lsn) {
    if (auto r = gc_blobs(config, *plan->snapshot.stable_lsn); !r) return tl::unexpected(r.error());
  }
  // The snapshot is a member of the plan, which a return statement would copy unless it is moved
  // explicitly.
  return std::move(plan->snapshot);
}

// Replaces the stored snapshot in steps that leave a complete file at every moment: write and sync
// under a temporary name, rename, sync the folder, and only then delete the others.
tl::expected<void, Error> write_snapshot(const Inner& config, const Snapshot& snapshot) {
  LOG_TRACE(kSnapshotLog, "writing snapshot {}", snapshot.debug());
  const std::vector<std::uint8_t> bytes = encode_snapshot_file(snapshot);
  const std::filesystem::path dir = config.get_path();
  const std::string name = snapshot_file_name(snapshot.stable_lsn);
  const std::filesystem::path final_path = dir / name;
  const std::filesystem::path temp_path = dir / (name + kGenerating);
  io::FileSystem& fs = io::current();
  if (auto r = fs.create_dir_all(temp_path.parent_path()); !r)
    return tl::unexpected(io_err(r.error()));
  {
    // Truncated: a longer leftover of the same name would otherwise keep a stale tail.
    io::OpenOptions opts{.read = false, .write = true, .create = true, .truncate = true};
    auto f = fs.open(temp_path, opts);
    if (!f) return tl::unexpected(io_err(f.error()));
    if (auto r = io::write_all_at(**f, bytes, 0); !r) return tl::unexpected(io_err(r.error()));
    // The content must be on disk before the rename; otherwise a crash could leave the final name
    // on a file that is not complete.
    if (auto r = (*f)->sync_all(); !r) return tl::unexpected(io_err(r.error()));
  }
  LOG_TRACE(kSnapshotLog, "wrote snapshot to {}", temp_path.string());
  if (auto r = fs.rename(temp_path, final_path); !r) return tl::unexpected(io_err(r.error()));
  // The rename is durable only once the folder is.
  if (auto r = fs.sync_dir(final_path.parent_path()); !r) return tl::unexpected(io_err(r.error()));
  LOG_TRACE(kSnapshotLog, "renamed snapshot to {}", final_path.string());

  // Runs only once the new file is durable. The list includes leftovers of interrupted writes, so
  // these are cleared away as well.
  auto candidates = snapshot_files(config);
  if (!candidates) return tl::unexpected(candidates.error());
  for (const auto& c : *candidates) {
    if (c.filename() == final_path.filename()) continue;
    LOG_DEBUG(kSnapshotLog, "removing old snapshot file {:?}", c.string());
    // Not an error for the caller: a leftover with a lower stable lsn sorts before the new file,
    // so read_snapshot still picks the new one.
    if (auto r = fs.remove_file(c); !r) {
      LOG_WARN(kSnapshotLog, "failed to remove old snapshot file, maybe snapshot race? {}",
               r.error().display());
    }
  }
  return {};
}

tl::expected<void, Error> gc_blobs(const Inner& config, Lsn stable) {
  LOG_DEBUG(kBlobIoLog, "gc_blobs removing any blob with an lsn above {}", stable);
  const std::filesystem::path dir = config.get_path() / "blobs";
  io::FileSystem& fs = io::current();
  auto names = fs.list_dir(dir);
  if (!names) return tl::unexpected(io_err(names.error()));
  // Collected before anything is deleted, so the number of files can be logged first and a failed
  // listing removes nothing.
  std::vector<std::filesystem::path> doomed;
  for (const auto& name : *names) {
    Lsn lsn = 0;
    if (auto bad = parse_blob_name(name, lsn)) {
      LOG_WARN(kBlobIoLog, "blobs directory contains unparsable path ({:?}): {}",
               (dir / name).string(), *bad);
      continue;
    }
    // The stable point is where the next log write lands, so a blob exactly there has no message
    // in the kept log. With a stable lsn of 3000, blob 2999 stays and blob 3000 goes.
    if (lsn >= stable) doomed.push_back(dir / name);
  }
  if (doomed.empty()) return {};
  LOG_WARN(kBlobIoLog, "removing {} blobs that have a higher lsn than our stable log: {}",
           doomed.size(), stable);
  for (const auto& p : doomed) {
    // The first failure ends the clean-up and is returned; blobs removed before it stay removed.
    if (auto r = fs.remove_file(p); !r) return tl::unexpected(io_err(r.error()));
  }
  return {};
}

}  // namespace dravo::pagecache
