// Handles and teardown seen from the caller: the last release makes data durable and frees the
// folder's lock before it returns, whichever handle goes last and on whichever thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"

namespace dravo::test {
namespace {

bool is_lock_error(const tl::expected<Db, Error>& r) {
  return !r && r.error().display().starts_with("IO error: could not acquire lock on ");
}

// With the default 500 ms flusher, so every cycle also starts, stops and joins that thread.
// Sanitizer builds run a quarter of the cycles: each cycle's syncs cost them several times more.
TEST(OpenReopen, OpenDropReopenAThousandTimes) {
  const base::TempDir dir = test::make_temp_dir();
  Config config;
  config.path(dir.path());
  const int cycles = 1000 / kSlowdown;
  for (int i = 0; i < cycles; ++i) {
    auto db = config.open();
    ASSERT_TRUE(db.has_value()) << "cycle " << i << ": " << db.error().display();
    if (i > 0) {
      auto prev = get_text(*db, "file:" + std::to_string(i - 1));
      ASSERT_TRUE(prev.has_value()) << prev.error();
      ASSERT_EQ(*prev, std::optional<std::string>(std::to_string(i - 1))) << "cycle " << i;
    }
    ASSERT_TRUE(db->insert("file:" + std::to_string(i), IVec(std::to_string(i))).has_value());
    // Every other cycle leaves the flush to the teardown.
    if (i % 2 == 0) {
      ASSERT_TRUE(db->flush().has_value());
    }
  }
  auto db = config.open();
  ASSERT_TRUE(db.has_value());
  auto all = scan_all(*db, "file:");
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->size(), static_cast<std::size_t>(cycles));
}

// A lock let go a moment after the open began (as the kernel can let an ended process's lock go
// a tick late) is taken; one that stays is refused once the grace is over.
TEST(OpenReopen, ALockFreedShortlyAfterTheOpenBeganIsTaken) {
  const base::TempDir dir = test::make_temp_dir();
  const Config config = small_config(dir.path());
  ASSERT_TRUE(config.open().has_value());  // creates the database
  const auto db_file = dir.path() / "db";
  for (const bool freed : {true, false}) {
    SCOPED_TRACE(freed ? "freed after 30 ms" : "held");
    const int fd = ::open(db_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    std::thread release;
    if (freed) {
      release = std::thread([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ::close(fd);
      });
    }
    auto db = config.open();
    if (freed) {
      release.join();
    } else {
      ::close(fd);
    }
    EXPECT_EQ(db.has_value(), freed) << (db ? "" : db.error().display());
  }
}

TEST(OpenReopen, AnIteratorKeepsTheDatabaseOpenUntilItGoes) {
  const base::TempDir dir = test::make_temp_dir();
  const Config config = small_config(dir.path());
  std::optional<Iter> iter;
  {
    auto db = config.open();
    ASSERT_TRUE(db.has_value());
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(db->insert("file:" + std::to_string(1000 + i), IVec("v")).has_value());
    iter.emplace(db->scan_prefix(std::string_view("file:")));
  }
  EXPECT_TRUE(is_lock_error(config.open())) << "the lock went with the Db while an iterator lived";
  int seen = 0;
  for (int guard = 0; guard < 1000; ++guard) {
    auto next = iter->next();
    ASSERT_TRUE(next.has_value()) << next.error().display();
    if (!*next) break;
    ++seen;
  }
  EXPECT_EQ(seen, 100);
  iter.reset();
  auto again = config.open();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  auto all = scan_all(*again, "file:");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 100u);
}

// Clones released on other threads, the last one while the main thread waits; with and
// without a flusher thread.
TEST(OpenReopen, TheLastCloneTearsDownOnItsOwnThread) {
  for (std::optional<std::uint64_t> every :
       {std::optional<std::uint64_t>(1), std::optional<std::uint64_t>()}) {
    const base::TempDir dir = test::make_temp_dir();
    SmallSettings s;
    s.flush_every_ms = every;
    const Config config = small_config(dir.path(), s);
    {
      std::optional<Db> db;
      {
        auto opened = config.open();
        ASSERT_TRUE(opened.has_value());
        db.emplace(std::move(*opened));
      }
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([copy = Db(*db), t] {
          for (int i = 0; i < 50; ++i)
            EXPECT_TRUE(
                copy.insert("file:" + std::to_string(t) + "/" + std::to_string(i), IVec("x"))
                    .has_value());
        });
      }
      db.reset();  // the threads now hold the only handles
      for (auto& th : threads) th.join();
    }
    auto again = config.open();
    ASSERT_TRUE(again.has_value()) << again.error().display();
    auto all = scan_all(*again, "file:");
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 200u);
  }
}

}  // namespace
}  // namespace dravo::test
