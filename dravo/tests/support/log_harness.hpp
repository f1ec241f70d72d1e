// Drives the log write path without a page cache: a log over a real "db" file in a temporary
// folder, a file wrapper that counts syncs, injects failures and holds writes back, and a
// verifier that decodes "db" and compares it with what the test completed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <dravo/config.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "pagecache/reservation.hpp"
#include "support/temp_dir.hpp"

namespace dravo::test {

// Wraps the real file. Thread-safe.
class ProbeFile final : public io::File {
 public:
  explicit ProbeFile(std::unique_ptr<io::File> inner) : inner_(std::move(inner)) {}

  io::IoResult<std::size_t> pread(std::span<std::uint8_t> buf, std::uint64_t at) override;
  io::IoResult<std::size_t> pwrite(std::span<const std::uint8_t> buf, std::uint64_t at) override;
  io::IoResult<void> sync_data() override;
  io::IoResult<void> sync_all() override;
  io::IoResult<void> sync_range(std::uint64_t at, std::uint64_t len) override;
  io::IoResult<void> set_len(std::uint64_t len) override;
  io::IoResult<std::uint64_t> len() override { return inner_->len(); }
  io::IoResult<void> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }
  io::IoResult<void> try_lock_shared() override { return inner_->try_lock_shared(); }

  // Failures to inject, with errno: 0 means none.
  void fail_writes(int err);
  void fail_syncs(int err);
  // Called before each write with its file position; may block (to reorder writes).
  void on_write(std::function<void(std::uint64_t)> hook);
  // Called before each data sync; may sleep (a slow device).
  void on_sync(std::function<void()> hook);

  std::uint64_t data_syncs() const;
  std::uint64_t all_syncs() const;
  std::uint64_t writes() const;
  std::uint64_t range_syncs() const;
  // Whether the bytes [at, at + len) were written and then covered by a successful sync.
  bool durable(std::uint64_t at, std::uint64_t len) const;

 private:
  void synced(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& covered);
  std::unique_ptr<io::File> inner_;
  mutable std::mutex mu_;  // guards the members below it
  int write_err_ = 0;
  int sync_err_ = 0;
  std::function<void(std::uint64_t)> hook_;
  std::function<void()> sync_hook_;
  std::uint64_t data_syncs_ = 0, all_syncs_ = 0, writes_ = 0, range_syncs_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unsynced_;
  std::map<std::uint64_t, std::uint64_t> durable_;  // start -> end, merged
};

struct TestLog {
  base::TempDir dir = make_temp_dir();
  std::shared_ptr<Inner> config;
  std::shared_ptr<ProbeFile> file;
  std::optional<pagecache::Log> log;

  pagecache::IoBufs& iobufs() { return *log->iobufs(); }
  std::filesystem::path db_path() const { return dir.path() / "db"; }
};

struct TestLogOptions {
  std::uint64_t segment_size = 1024;
  bool temporary = false;
};

// A fresh log at Lsn 0 in slot 0, as the start of an empty database makes it.
std::unique_ptr<TestLog> open_test_log(const TestLogOptions& opts = {});

// Reserves and fills a message whose body is `body_len` copies of `fill`.
tl::expected<pagecache::Reservation, Error> reserve_filled(
    pagecache::Log& log, PageId pid, std::uint64_t body_len, std::uint8_t fill,
    pagecache::MessageKind kind = pagecache::MessageKind::InlineNode);

// One message as the verifier reads it back.
struct LoggedMessage {
  Lsn lsn = 0;
  pagecache::MessageKind kind = pagecache::MessageKind::Corrupted;
  PageId pid = 0;
  std::vector<std::uint8_t> body;
  friend bool operator==(const LoggedMessage&, const LoggedMessage&) = default;
};

struct LogDump {
  std::vector<LoggedMessage> messages;  // Cap messages excluded
  std::set<Lsn> segments;               // segment Lsns found in the file
  std::vector<std::string> problems;    // checksum, tail or layout faults found
};

// Decodes "db": segments in Lsn order (a slot freed and reused holds its newer segment, so older
// ones may be missing), messages until the first zero region or stale message, Caps and zero
// tails checked. Only slots whose header checksum holds are read.
LogDump dump_log(const std::filesystem::path& db, std::uint64_t segment_size);

std::string describe(const LoggedMessage& m);

}  // namespace dravo::test
