/*
 * Gives log tests a file that can be watched and disturbed, a log built over it, and an
 * independent reader for the result. ProbeFile notes each successful write as an unsynced range
 * and moves it to the durable map once a full sync succeeds. open_test_log wires such a file into
 * a fresh log. dump_log then reads the file from disk without going through the log, and collects
 * faults as text instead of stopping the test.
 */
#include "support/log_harness.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "pagecache/log_format.hpp"

namespace dravo::test {

using namespace dravo::pagecache;

io::IoResult<std::size_t> ProbeFile::pread(std::span<std::uint8_t> buf, std::uint64_t at) {
  return inner_->pread(buf, at);
}

// The hook is copied under the lock but called without it, so a hook that blocks holds back only
// its own write, and it may call other methods of this object. Writes reach the file in the order
// they take the lock after their hooks.
io::IoResult<std::size_t> ProbeFile::pwrite(std::span<const std::uint8_t> buf, std::uint64_t at) {
  std::function<void(std::uint64_t)> hook;
  {
    std::lock_guard lk(mu_);
    hook = hook_;
  }
  if (hook) hook(at);
  std::lock_guard lk(mu_);
  ++writes_;
  if (write_err_) return tl::unexpected(base::IoError::from_errno(write_err_));
  auto n = inner_->pwrite(buf, at);
  // Records what was really written: a write at 512 that returns 100 adds [512, 612). Failed and
  // zero-byte writes add nothing.
  if (n && *n) unsynced_.emplace_back(at, at + *n);
  return n;
}

// Adds the ranges to durable_, keeping its entries disjoint and not touching. The caller must hold
// mu_.
void ProbeFile::synced(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& covered) {
  for (auto [b, e] : covered) {
    // Only the entry just before this position can contain or touch b. With [0, 512) stored and
    // [512, 1024) arriving, that entry ends at 512, so the two become [0, 1024).
    auto it = durable_.upper_bound(b);
    if (it != durable_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= b) {
        b = prev->first;
        e = std::max(e, prev->second);
        it = durable_.erase(prev);
      }
    }
    // Swallows later entries that start inside or right at the end of the growing range; e may
    // grow with each one.
    while (it != durable_.end() && it->first <= e) {
      e = std::max(e, it->second);
      it = durable_.erase(it);
    }
    durable_[b] = e;
  }
  std::erase_if(unsynced_, [&](const auto& w) {
    return std::find(covered.begin(), covered.end(), w) != covered.end();
  });
}

// Writes can go on while the hook runs, but wait during the real sync, which holds the lock. A
// failed sync leaves the ranges unsynced, so a later one can still cover them.
io::IoResult<void> ProbeFile::sync_data() {
  std::function<void()> hook;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
  {
    std::lock_guard lk(mu_);
    hook = sync_hook_;
    covered = unsynced_;  // only what was written before the sync began is covered by it
  }
  if (hook) hook();
  std::lock_guard lk(mu_);
  ++data_syncs_;
  if (sync_err_) return tl::unexpected(base::IoError::from_errno(sync_err_));
  auto r = inner_->sync_data();
  if (r) synced(covered);
  return r;
}

// Needs no snapshot: the lock is held throughout, so no write can slip in between the sync and the
// bookkeeping. The sync hook is not called here.
io::IoResult<void> ProbeFile::sync_all() {
  std::lock_guard lk(mu_);
  ++all_syncs_;
  if (sync_err_) return tl::unexpected(base::IoError::from_errno(sync_err_));
  auto r = inner_->sync_all();
  if (r) synced(unsynced_);
  return r;
}

// Counted only: it makes no range durable and ignores the error set by fail_syncs.
io::IoResult<void> ProbeFile::sync_range(std::uint64_t at, std::uint64_t len) {
  std::lock_guard lk(mu_);
  ++range_syncs_;
  return inner_->sync_range(at, len);
}

io::IoResult<void> ProbeFile::set_len(std::uint64_t len) { return inner_->set_len(len); }

// Stays in force for later writes until it is called again with 0.
void ProbeFile::fail_writes(int err) {
  std::lock_guard lk(mu_);
  write_err_ = err;
}
void ProbeFile::fail_syncs(int err) {
  std::lock_guard lk(mu_);
  sync_err_ = err;
}
void ProbeFile::on_sync(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  sync_hook_ = std::move(hook);
}
void ProbeFile::on_write(std::function<void(std::uint64_t)> hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}
std::uint64_t ProbeFile::data_syncs() const {
  std::lock_guard lk(mu_);
  return data_syncs_;
}
std::uint64_t ProbeFile::all_syncs() const {
  std::lock_guard lk(mu_);
  return all_syncs_;
}
std::uint64_t ProbeFile::writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}
std::uint64_t ProbeFile::range_syncs() const {
  std::lock_guard lk(mu_);
  return range_syncs_;
}
// Since touching ranges are merged, one entry must hold the whole span. With [0, 1024) stored,
// (512, 256) is durable, as 768 <= 1024, but (512, 600) is not.
bool ProbeFile::durable(std::uint64_t at, std::uint64_t len) const {
  std::lock_guard lk(mu_);
  auto it = durable_.upper_bound(at);
  if (it == durable_.begin()) return false;
  --it;
  return it->first <= at && at + len <= it->second;
}

// Returns null if the file cannot be opened or the first segment cannot be taken. TestLog declares
// log last, so it is destroyed before the file, config and folder it works with.
std::unique_ptr<TestLog> open_test_log(const TestLogOptions& opts) {
  auto t = std::make_unique<TestLog>();
  auto cfg = std::make_shared<Inner>();
  cfg->segment_size = opts.segment_size;
  cfg->temporary = opts.temporary;
  cfg->path = t->dir.path();
  t->config = cfg;
  auto f = io::os().open(t->db_path(), io::OpenOptions::read_write_create());
  if (!f) return nullptr;
  t->file = std::make_shared<ProbeFile>(std::move(*f));
  TruncateFn truncate = truncate_file_fn(t->file);
  SegmentAccountant sa(opts.segment_size, t->dir.path(), std::move(truncate), nullptr);
  // Must come before the accountant is moved into start_iobufs: it takes the segment for Lsn 0,
  // where the log starts.
  if (!sa.sa_next(0)) return nullptr;
  t->log.emplace(start_iobufs(cfg, t->file, std::move(sa), LogStart{}));
  return t;
}

// The reservation is handed back filled but still open; completing it is up to the caller. An
// error from reserve is passed on unchanged.
tl::expected<Reservation, Error> reserve_filled(Log& log, PageId pid, std::uint64_t body_len,
                                                std::uint8_t fill, MessageKind kind) {
  auto r = log.reserve(kind, pid, body_len);
  if (r) std::memset(r->body().data(), fill, r->body().size());
  return r;
}

std::string describe(const LoggedMessage& m) {
  return fmt::format("{{lsn {} kind {} pid {} len {}}}", m.lsn, message_kind_name(m.kind), m.pid,
                     m.body.size());
}

// seg must be non-zero and at least MAX_MSG_HEADER_LEN, as the loops step by it and subtract from
// it unsigned. A file that cannot be opened reads as empty and gives an empty dump.
LogDump dump_log(const std::filesystem::path& db, std::uint64_t seg) {
  LogDump out;
  std::ifstream in(db, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  std::map<Lsn, std::size_t> slots;  // segment Lsn -> slot start
  // Slots lie in the file in any order, and the map sorts them by Lsn: with Lsn 2048 at offset 0
  // and Lsn 1024 at offset 1024, the second slot is read first.
  for (std::size_t at = 0; at + SEG_HEADER_LEN <= bytes.size(); at += seg) {
    auto h =
        decode_segment_header(std::span<const std::uint8_t>(bytes.data() + at, SEG_HEADER_LEN));
    if (h && h->ok) slots[h->lsn] = at;
  }
  auto problem = [&](std::string s) { out.problems.push_back(std::move(s)); };
  bool ended = false;
  for (auto [lsn, at] : slots) {
    if (ended) {
      problem(fmt::format("segment at lsn {} after the end of the log", lsn));
      break;
    }
    out.segments.insert(lsn);
    std::size_t end = std::min(bytes.size(), at + seg);
    std::size_t o = SEG_HEADER_LEN;
    bool stop_log = false;
    // A message starts only where the longest header still fits; the shorter tail is checked after
    // the loop.
    while (o <= seg - MAX_MSG_HEADER_LEN && at + o < end) {
      std::span<const std::uint8_t> rest(bytes.data() + at + o, end - at - o);
      if (std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; })) {
        stop_log = true;  // the log ends inside this segment
        break;
      }
      auto mh = decode_message_header(rest);
      // Without a header the message length is unknown, so the next message cannot be found and
      // the dump stops here.
      if (!mh) {
        problem(fmt::format("undecodable header at lsn {}", lsn + static_cast<Lsn>(o)));
        return out;
      }
      auto [h, hlen] = *mh;
      if (hlen + h.len > rest.size()) {
        problem(fmt::format("message at lsn {} runs past the segment", lsn + static_cast<Lsn>(o)));
        return out;
      }
      std::span<const std::uint8_t> hbytes = rest.first(hlen);
      std::span<const std::uint8_t> body = rest.subspan(hlen, h.len);
      // In 1024-byte segments, the one at lsn 3072 has number 3. This test precedes the checksum,
      // so stale bytes are not reported as damage.
      if (h.segment_number != static_cast<std::uint64_t>(lsn) / seg) {
        stop_log = true;  // bytes left over from an earlier use of the slot: the log ends here
        break;
      }
      // The fault is noted, but the message is still recorded and its length still leads to the
      // next one.
      if (message_crc(hbytes, body) != h.crc32)
        problem(fmt::format("bad checksum at lsn {}", lsn + static_cast<Lsn>(o)));
      if (h.kind == MessageKind::Cap) {
        if (h.pid != kCapPid) problem("cap with a pid");
        // A cap's length is counted from the longest header size even if its own header is
        // shorter, so some bytes may remain after its body. The scan below therefore runs to the
        // end of the slot.
        if (h.len + MAX_MSG_HEADER_LEN != seg - o)
          problem(fmt::format("cap at segment offset {} has len {}", o, h.len));
        for (std::size_t k = at + o + hlen; k < end; ++k)
          if (bytes[k] != 0) {
            problem(fmt::format("non-zero byte after cap at file offset {}", k));
            break;
          }
        break;
      }
      out.messages.push_back({lsn + static_cast<Lsn>(o), h.kind, h.pid,
                              std::vector<std::uint8_t>(body.begin(), body.end())});
      o += hlen + h.len;
    }
    // The log may end only in its last segment; any segment after this one is reported as a
    // problem.
    if (stop_log) {
      ended = true;
      continue;
    }
    // Not reached with a cap, because o then still points at the cap's header, inside the loop's
    // limit.
    if (o > seg - MAX_MSG_HEADER_LEN && o < seg) {
      for (std::size_t k = at + o; k < end; ++k)
        if (bytes[k] != 0) {
          problem(fmt::format("non-zero tail byte at file offset {}", k));
          break;
        }
    }
  }
  return out;
}

}  // namespace dravo::test
