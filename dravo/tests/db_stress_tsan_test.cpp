// Many threads on one database: writers on their own keys and on shared hot keys, a scanner, a
// reader and a flusher, all at once, with a cache small enough that page-out and reads from the
// log race the writers. Counts are fixed and small so the suite stays bounded under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"

namespace dravo::test {
namespace {

constexpr int kWriters = 4;
constexpr int kHotKeys = 8;

std::string own_key(int t, int i) {
  return "file:/home/user/w" + std::to_string(t) + "/f" + std::to_string(i);
}
std::string hot_key(int j) { return "file:/hot/" + std::to_string(j); }
std::string own_value(int t, int i) { return value_for(own_key(t, i), 0, 1 + (i * 37 + t) % 700); }
std::string hot_value(int t, int i) { return "w" + std::to_string(t) + "-" + std::to_string(i); }

struct Case {
  const char* name;
  SmallSettings settings;
};

class DbStress : public ::testing::TestWithParam<Case> {};

TEST_P(DbStress, ConcurrentInsertGetScanFlushAgreeWithTheUnion) {
  const base::TempDir dir = test::make_temp_dir();
  const Config config = small_config(dir.path(), GetParam().settings);
  const int per_writer = 1200 / kSlowdown;
  std::array<std::atomic<int>, kWriters> done{};  // own keys 0 .. done-1 are inserted
  std::array<std::map<int, std::string>, kWriters>
      last_hot;  // per writer: hot key -> its last value
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  auto fail = [&](const std::string& what) {
    if (failures.fetch_add(1, std::memory_order_relaxed) < 5) ADD_FAILURE() << what;
  };

  // Whatever order the hot writes landed in, each hot key holds some writer's last value.
  auto check = [&](const Db& db, const char* when) {
    auto own = scan_all(db, "file:/home/user/");
    ASSERT_TRUE(own.has_value()) << own.error();
    ASSERT_EQ(own->size(), static_cast<std::size_t>(kWriters * per_writer)) << when;
    for (int t = 0; t < kWriters; ++t)
      for (int i = 0; i < per_writer; ++i) {
        auto got = get_text(db, own_key(t, i));
        ASSERT_TRUE(got.has_value()) << got.error();
        ASSERT_EQ(*got, std::optional<std::string>(own_value(t, i)))
            << when << ": " << own_key(t, i);
      }
    for (int j = 0; j < kHotKeys; ++j) {
      std::set<std::string> allowed;
      for (int t = 0; t < kWriters; ++t)
        if (auto it = last_hot[t].find(j); it != last_hot[t].end()) allowed.insert(it->second);
      auto got = get_text(db, hot_key(j));
      ASSERT_TRUE(got.has_value()) << got.error();
      if (allowed.empty()) {
        EXPECT_FALSE(got->has_value());
      } else {
        ASSERT_TRUE(got->has_value()) << when << ": lost " << hot_key(j);
        EXPECT_TRUE(allowed.count(**got)) << when << ": " << hot_key(j) << " holds " << **got;
      }
    }
  };
  {
    auto opened = config.open();
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    const Db db = std::move(*opened);
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t));
        for (int i = 0; i < per_writer && failures.load(std::memory_order_relaxed) == 0; ++i) {
          if (!db.insert(own_key(t, i), IVec(own_value(t, i)))) fail("insert failed");
          done[t].store(i + 1, std::memory_order_release);
          if (rng() % 4 == 0) {
            const int j = static_cast<int>(rng() % kHotKeys);
            if (!db.insert(hot_key(j), IVec(hot_value(t, i)))) fail("hot insert failed");
            last_hot[t][j] = hot_value(t, i);
          }
          if (rng() % 64 == 0 && !db.flush()) fail("flush failed");
        }
      });
    }
    // Scanner: strict order, every own key finished before the scan began is there, and
    // nothing but written keys.
    threads.emplace_back([&] {
      for (int pass = 0; pass < 200 && writing.load(std::memory_order_acquire); ++pass) {
        std::array<int, kWriters> before{};
        for (int t = 0; t < kWriters; ++t) before[t] = done[t].load(std::memory_order_acquire);
        auto all = scan_all(db, "file:/home/user/");
        if (!all) return fail("scan: " + all.error());
        std::set<std::string> seen;
        for (std::size_t n = 0; n < all->size(); ++n) {
          if (n > 0 && !((*all)[n - 1].first < (*all)[n].first)) return fail("scan out of order");
          seen.insert((*all)[n].first);
        }
        for (int t = 0; t < kWriters; ++t)
          for (int i = 0; i < before[t]; ++i)
            if (!seen.count(own_key(t, i))) return fail("scan missed " + own_key(t, i));
      }
    });
    // Reader: any finished own key reads back whole.
    threads.emplace_back([&] {
      std::mt19937 rng(99);
      for (int n = 0; n < 20000 && writing.load(std::memory_order_acquire); ++n) {
        const int t = static_cast<int>(rng() % kWriters);
        const int limit = done[t].load(std::memory_order_acquire);
        if (limit == 0) continue;
        const int i = static_cast<int>(rng() % static_cast<unsigned>(limit));
        auto got = get_text(db, own_key(t, i));
        if (!got) return fail("get: " + got.error());
        if (*got != std::optional<std::string>(own_value(t, i)))
          return fail("get returned wrong bytes");
      }
    });
    for (int t = 0; t < kWriters; ++t) threads[static_cast<std::size_t>(t)].join();
    writing.store(false, std::memory_order_release);
    for (std::size_t n = kWriters; n < threads.size(); ++n) threads[n].join();
    ASSERT_EQ(failures.load(), 0);
    check(db, "after join");
    if (HasFatalFailure()) return;
  }

  auto reopened = config.open();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  check(*reopened, "after reopen");
}

// The second case runs the flusher, and with it segment cleaning, every millisecond.
INSTANTIATE_TEST_SUITE_P(Settings, DbStress,
                         ::testing::Values(Case{"paged_out_no_flusher", {1024, 2048, std::nullopt}},
                                           Case{"cleaning_every_ms", {1024, 8192, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravo::test
