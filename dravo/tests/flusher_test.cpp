#include "flusher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "context.hpp"
#include "global_error.hpp"
#include "logging/log.hpp"
#include "pagecache/page_cache.hpp"
#include "support/log_sinks.hpp"
#include "support/page_cache_fixture.hpp"
#include "threadpool.hpp"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using pagecache::PageCache;

using test::ErrorLines;
using test::Silent;

// Polls until `done` holds, for at most 10 s.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class FlusherTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_cache(); }
  void TearDown() override {
    flusher_.reset();
    pc_.reset();
    logging::install(std::make_shared<Silent>());
  }

  void fresh_cache() {
    flusher_.reset();
    pc_.reset();
    cache_ = test::open_test_cache({.segment_size = 4096, .cache_capacity = 1 << 20});
    ASSERT_TRUE(cache_);
    // The flusher shares the cache; the test stops it before the cache goes.
    pc_ = std::shared_ptr<PageCache>(cache_->pc.get(), [](PageCache*) {});
  }

  void start(std::uint64_t period_ms) {
    auto f = Flusher::start(pc_, period_ms);
    ASSERT_TRUE(f);
    flusher_ = std::move(*f);
  }
  test::ProbeFile& file() { return *cache_->files->file; }
  PageCache& pc() { return *cache_->pc; }
  // Puts one small message into the current IO buffer without sealing it.
  void buffer_a_message() {
    auto guard = epoch::pin();
    auto page = pc().allocate_page(pagecache::Update(test::leaf_node({{"k", "v"}})), guard);
    ASSERT_TRUE(page);
  }

  std::unique_ptr<test::TestCache> cache_;
  std::shared_ptr<PageCache> pc_;
  std::unique_ptr<Flusher> flusher_;
};

TEST_F(FlusherTest, IdleDatabaseSyncsEveryPassAndWritesNothing) {
  ASSERT_TRUE(pc().log().flush());
  const auto writes = file().writes();
  const auto syncs = file().all_syncs();
  start(5);
  EXPECT_TRUE(eventually([&] { return file().all_syncs() >= syncs + 3; }));
  flusher_->stop();
  EXPECT_EQ(flusher_->state(), FlusherState::Stopped);
  EXPECT_EQ(file().writes(), writes);
}

TEST_F(FlusherTest, PassesLongerThanThePeriodKeepGoing) {
  // With a zero period every pass overruns it.
  const auto syncs = file().all_syncs();
  start(0);
  EXPECT_TRUE(eventually([&] { return file().all_syncs() >= syncs + 5; }));
  flusher_->stop();
  EXPECT_EQ(flusher_->state(), FlusherState::Stopped);
}

TEST_F(FlusherTest, StopDrainsOnlyWhenTheLastRollWroteData) {
  struct Case {
    const char* name;
    bool flush_before_start;  // the first roll then finds nothing
    bool drained_by_stop;
  };
  for (const Case& c :
       {Case{"last roll wrote", false, true}, Case{"last roll empty", true, false}}) {
    SCOPED_TRACE(c.name);
    if (c.flush_before_start) {
      ASSERT_TRUE(pc().log().flush());
    }
    const auto syncs = file().all_syncs();
    start(60'000);
    ASSERT_TRUE(eventually([&] { return file().all_syncs() > syncs; }));  // first pass done, asleep
    buffer_a_message();
    flusher_->stop();
    auto left = pc().log().roll();
    ASSERT_TRUE(left);
    EXPECT_EQ(*left == 0, c.drained_by_stop);
    ASSERT_TRUE(pc().log().flush());
    flusher_.reset();
  }
}

TEST_F(FlusherTest, CleaningRelocatesQueuedPages) {
  constexpr std::uint64_t kSeg = 4096;
  PageId pid = 0;
  {
    auto guard = epoch::pin();
    auto page = pc().allocate_page(pagecache::Update(test::leaf_node({{"a", "1"}})), guard);
    ASSERT_TRUE(page);
    pid = page->first;
    // Move the log past the page's segment, so a relocation lands in another one.
    for (int i = 0;
         i < 200 && pc().log().iobufs()->max_reserved_lsn.load() < static_cast<Lsn>(kSeg); ++i) {
      ASSERT_TRUE(pc().allocate_page(
          pagecache::Update(test::leaf_node({{"filler", std::string(100, 'f')}})), guard));
    }
  }
  auto slots_of = [&] {
    auto g = epoch::pin();
    std::set<LogOffset> out;
    for (const auto& ci : pagecache::PageTable::load(pc().page_table().traverse(pid))->cache_infos)
      out.insert(ci.pointer.offset / kSeg * kSeg);
    return out;
  };
  ASSERT_EQ(slots_of(), std::set<LogOffset>{0});
  pc().log().iobufs()->segment_cleaner->add(0, {pid});
  start(5);
  EXPECT_TRUE(eventually([&] { return !slots_of().contains(0); }));
  flusher_->stop();
  EXPECT_FALSE(pc().log().iobufs()->segment_cleaner->pop());
}

TEST_F(FlusherTest, RollAndCleanErrorsStopTheThreadAndStopOnlyJoins) {
  struct Case {
    const char* name;
    bool buffered;  // data in the IO buffer: the roll meets the error first
    const char* line;
  };
  const Case cases[] = {
      {"roll", true,
       "failed to flush from periodic flush thread: IO error: Input/output error (os error 5)"},
      {"clean", false,
       "failed to clean file from periodic flush thread: IO error: Input/output error (os error "
       "5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_cache();
    auto sink = std::make_shared<ErrorLines>("dravo::flusher");
    logging::install(sink);
    if (c.buffered) {
      buffer_a_message();
    } else {
      ASSERT_TRUE(pc().log().flush());
      pc().log().iobufs()->segment_cleaner->add(0, {META_PID});
    }
    set_global_error(pc().config(), Error::io_errno(EIO));
    start(5);
    ASSERT_TRUE(eventually([&] { return flusher_->state() == FlusherState::Stopped; }));
    flusher_->stop();
    flusher_->stop();  // a second stop finds no thread and returns at once
    EXPECT_EQ(sink->lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(FlusherTest, ThreadIsNamedAndGoneAfterStop) {
  auto threads_named = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(e.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "log flusher") ++n;
    }
    return n;
  };
  // The IO pool's workers take their names once running; started from the flusher, they would
  // carry its name until then. Start them first.
  ASSERT_EQ(threadpool_spawn([] { return 0; }).wait(), std::optional<int>(0));
  PoolCounters& pool = threadpool_counters();
  ASSERT_TRUE(eventually(
      [&] { return pool.waiting_thread_count.load() == pool.total_thread_count.load(); }));
  const int before = threads_named();
  start(5);
  EXPECT_TRUE(eventually([&] { return threads_named() == before + 1; }));
  flusher_->stop();
  // A joined thread can linger in /proc for a moment while the kernel releases it.
  EXPECT_TRUE(eventually([&] { return threads_named() == before; }));
}

}  // namespace
}  // namespace dravo
