// Writers and readers on one store at once, as a folder backup's pool and sync's network task use
// it; run under ThreadSanitizer too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"
#include "vesko-core/store.hpp"

namespace fs = std::filesystem;

namespace vesko::core {
namespace {

TEST(StoreConcurrency, PutsAndListingsInterleave) {
  const base::TempDir dir = testing::make_temp_dir("store_tsan_test.");
  const fs::path home = dir.path();
  constexpr int kWriters = 4, kPerWriter = 40;
  {
    auto opened = Store::open_at(home);
    ASSERT_TRUE(opened.has_value());
    const Store store = *opened;
    std::atomic<int> done{0};
    std::atomic<bool> listing_failed{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        const Store mine = store;  // each worker holds its own copy
        DurabilityBarrier none;    // the entries name no chunk
        for (int i = 0; i < kPerWriter; ++i) {
          FileEntry e{"w" + std::to_string(w) + "/" + std::to_string(i),
                      1,
                      static_cast<std::uint64_t>(i),
                      {}};
          EXPECT_TRUE(mine.put_file(e, none).has_value());
        }
        done.fetch_add(1, std::memory_order_release);
      });
    }
    threads.emplace_back([&] {
      std::size_t last = 0;
      for (int round = 0; round < 2000 && done.load(std::memory_order_acquire) < kWriters;
           ++round) {
        auto list = store.list_files();
        if (!list) {
          listing_failed = true;
          break;
        }
        // Records are only added, so a later listing never holds fewer.
        EXPECT_GE(list->size(), last);
        last = list->size();
      }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(listing_failed.load());
  }
  auto reopened = Store::open_at(home);
  ASSERT_TRUE(reopened.has_value());
  auto list = reopened->list_files();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), static_cast<std::size_t>(kWriters * kPerWriter));
}

}  // namespace
}  // namespace vesko::core
