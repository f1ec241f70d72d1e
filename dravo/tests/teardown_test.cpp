/*
 * Checks what happens when the last holder of an open database lets go: buffered messages reach
 * the log file, the folder's lock comes free, and a failed flush is logged without stopping the
 * teardown. The database tests release by assigning an empty OpenedDb, then probe the lock or read
 * the log back from disk. The final test exercises Subscribers on its own, without a database.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "file_io.hpp"
#include "logging/log.hpp"
#include "subscriber.hpp"
#include "support/fault_fs.hpp"
#include "support/log_harness.hpp"
#include "support/log_sinks.hpp"
#include "support/temp_dir.hpp"

namespace dravo {
namespace {

namespace fs = std::filesystem;

using test::ErrorLines;
using test::Silent;

std::shared_ptr<const Inner> config_at(const fs::path& dir,
                                       std::optional<std::uint64_t> flush_every_ms = 500) {
  auto c = std::make_shared<Inner>();
  c->path = dir;
  c->flush_every_ms = flush_every_ms;
  c->segment_size = 4096;
  return c;
}

// Probes by trying to take the lock itself; the handle is dropped on return, so the probe does not
// hold on to it. Any failure to open counts as not free.
bool lock_is_free(const fs::path& dir) {
  auto f = open_locked_db(Inner{}, dir);
  return f.has_value();
}

// Allocates a page, which buffers its message in the log without making it durable.
PageId buffer_page(const OpenedDb& db) {
  auto guard = epoch::pin();
  auto page = db.db->context.pc().allocate_page(pagecache::Update(Node{}), guard);
  EXPECT_TRUE(page);
  return page ? page->first : 0;
}

TEST(Teardown, LastReleaseFreesTheLockBeforeItReturns) {
  const base::TempDir tmp = test::make_temp_dir();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const fs::path dir = tmp.path() / std::to_string(round);
    auto db = open_db(config_at(dir), {});
    ASSERT_TRUE(db) << db.error().display();
    buffer_page(*db);
    // Shows that the probe does see a held lock, which gives the check after the release its
    // meaning.
    ASSERT_FALSE(lock_is_free(dir));
    // Assigning through value() replaces the old OpenedDb at this very line, so its teardown must
    // be over before the next check.
    db.value() = {};
    ASSERT_TRUE(lock_is_free(dir));
  }
}

TEST(Teardown, ReleaseOnAnotherThreadRunsTheTeardownThere) {
  const base::TempDir tmp = test::make_temp_dir();
  auto db = open_db(config_at(tmp.path()), {});
  ASSERT_TRUE(db);
  // The lambda takes over the database and must be mutable to reset its capture. The reset
  // therefore runs on the new thread, and join() orders it before the lock probe.
  std::thread other([moved = std::move(*db)]() mutable { moved = {}; });
  other.join();
  EXPECT_TRUE(lock_is_free(tmp.path()));
}

// One run has a flush period of 60'000 ms, a minute, and the other has none, so neither leans on a
// periodic flush to write the page before the release.
TEST(Teardown, BufferedDataIsDurableAfterTheLastRelease) {
  for (std::optional<std::uint64_t> period :
       {std::optional<std::uint64_t>(60'000), std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(period ? "with flusher" : "without flusher");
    const base::TempDir tmp = test::make_temp_dir();
    testing::FaultFs faults;
    // Installed before the open, so that the database's file operations go through faults and its
    // syncs can be counted.
    io::ScopedFileSystem scoped(faults);
    auto db = open_db(config_at(tmp.path(), period), {});
    ASSERT_TRUE(db);
    const PageId pid = buffer_page(*db);
    db.value() = {};
    EXPECT_GE(faults.count(testing::Op::SyncAll, "/db"), 1u);
    // 4096 repeats the segment size set in config_at; the dump has to read the log with the same
    // segment size.
    const test::LogDump dump = test::dump_log(tmp.path() / "db", 4096);
    EXPECT_TRUE(dump.problems.empty());
    EXPECT_TRUE(std::any_of(dump.messages.begin(), dump.messages.end(),
                            [&](const test::LoggedMessage& m) { return m.pid == pid; }));
  }
}

TEST(Teardown, AnOutstandingTreeHandleKeepsTheDatabaseOpen) {
  const base::TempDir tmp = test::make_temp_dir();
  auto db = open_db(config_at(tmp.path()), {});
  ASSERT_TRUE(db);
  // What an iterator holds.
  std::shared_ptr<const TreeCore> held = db->default_tree;
  // Buffered while both db and held refer to the tree, so finding it on disk later shows a flush
  // happened although held was still alive.
  const PageId pid = buffer_page(*db);
  db.value() = {};
  EXPECT_FALSE(lock_is_free(tmp.path()));
  // The tenants tree flushed on its release.
  const test::LogDump dump = test::dump_log(tmp.path() / "db", 4096);
  EXPECT_TRUE(std::any_of(dump.messages.begin(), dump.messages.end(),
                          [&](const test::LoggedMessage& m) { return m.pid == pid; }));
  // Now the last reference goes, and with it the lock.
  held.reset();
  EXPECT_TRUE(lock_is_free(tmp.path()));
}

TEST(Teardown, FlushFailureIsLoggedOncePerTreeAndTeardownGoesOn) {
  const base::TempDir tmp = test::make_temp_dir();
  auto sink = std::make_shared<ErrorLines>("dravo::tree");
  logging::install(sink);
  {
    testing::FaultFs faults;
    io::ScopedFileSystem scoped(faults);
    auto db = open_db(config_at(tmp.path(), std::nullopt), {});
    ASSERT_TRUE(db);
    buffer_page(*db);
    // The rule comes after the open and the buffered page, so the writes of the open succeed and
    // those of the release fail with EIO.
    faults.add_rule({.op = testing::Op::Pwrite, .path_contains = "/db", .error = EIO});
    // Released inside this scope, while the failing file system is still installed.
    db.value() = {};
  }
  logging::install(std::make_shared<Silent>());
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);  // the default tree and its tenants twin
  // rfind with position 0 matches at the start alone, making this a prefix test that leaves the
  // rest of the error text open.
  for (const auto& l : lines) EXPECT_EQ(l.rfind("failed to flush data to disk: Io(", 0), 0u) << l;
  EXPECT_TRUE(lock_is_free(tmp.path()));
}

// The callback notes whether the channel was already closed when it ran, so the test checks the
// order of the two steps as well as their outcome. Leaving the inner scope destroys subs and sets
// both off.
TEST(Teardown, SubscribersAreClosedThenWoken) {
  auto channel = std::make_shared<SubscriberChannel>();
  bool closed_when_woken = false;
  int wakes = 0;
  {
    Subscribers subs;
    EXPECT_TRUE(subs.empty());
    subs.add(
        IVec("file:"), 1,
        [&] {
          ++wakes;
          closed_when_woken = channel->closed();
        },
        ChannelSender(channel));
    // This subscriber passes std::nullopt in place of a callback, so destruction must also cope
    // with having nothing to wake; wakes stays at 1.
    subs.add(IVec("file:"), 2, std::nullopt, ChannelSender(std::make_shared<SubscriberChannel>()));
    EXPECT_FALSE(subs.empty());
    EXPECT_FALSE(channel->closed());
  }
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(closed_when_woken);
}

}  // namespace
}  // namespace dravo
