// The last of many clones may go on any thread, while others still insert and the 1 ms flusher
// rolls and cleans; whichever thread it is runs the whole teardown, and the folder's lock is free
// once every thread has let go.
#include <gtest/gtest.h>

#include <dravo/dravo.hpp>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "support/temp_dir.hpp"

namespace dravo {
namespace {

TEST(TeardownConcurrency, LastCloneOnAnyThreadTearsDownWithTheFlusherRunning) {
  const base::TempDir tmp = test::make_temp_dir();
  Config config;
  config.path(tmp.path()).flush_every_ms(1).segment_size(1024);
  for (int round = 0; round < 3; ++round) {
    auto db = config.open();
    ASSERT_TRUE(db) << db.error().display();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([clone = *db, t, round]() mutable {
        for (int i = 0; i < 40; ++i) {
          const std::string key =
              "file:" + std::to_string(round) + "/" + std::to_string(t) + "/" + std::to_string(i);
          EXPECT_TRUE(clone.insert(key, IVec(std::string(60, 'v'))));
        }
        clone = Db(nullptr, nullptr);  // this thread's release, maybe the last one
      });
    }
    db = tl::unexpected(Error::unsupported("released"));
    for (auto& th : threads) th.join();
    EXPECT_TRUE(open_locked_db(Inner{}, tmp.path())) << "round " << round;
  }
  auto db = config.open();
  ASSERT_TRUE(db) << db.error().display();
  std::size_t n = 0;
  for (auto it = db->scan_prefix("file:"); n < 1000; ++n) {
    auto item = it.next();
    ASSERT_TRUE(item) << item.error().display();
    if (!*item) break;
  }
  EXPECT_EQ(n, 3u * 4u * 40u);
}

}  // namespace
}  // namespace dravo
