// Many threads log at once through one sink: every line arrives whole, none is lost.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "logging/line_sink.hpp"

namespace logging {
namespace {

// Four threads log 500 accepted and 500 rejected messages each, so exactly 2000 lines must arrive.
TEST(LineSinkConcurrency, LinesStayWholeAcrossThreads) {
  std::mutex m;
  std::vector<std::string> lines;
  install(std::make_shared<LineSink>(Filter::parse("vesko=debug").filter, false,
                                     [&](std::string_view l) {
                                       // LineSink::write calls the writer on the logging thread
                                       // without a lock, so the callback has to guard the vector
                                       // itself.
                                       std::lock_guard lock(m);
                                       lines.emplace_back(l);
                                     }));
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        LOG_DEBUG("vesko::cli::backup", "thread {} line {}", t, i);
        LOG_TRACE("dravo::tree", "never {}", i);
      }
    });
  }
  // Joining first means that no writer is still running, so the checks below read `lines` without
  // the mutex.
  for (auto& th : threads) th.join();
  install(nullptr);

  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> seen;
  for (const auto& l : lines) {
    auto at = l.find(" DEBUG vesko::cli::backup: thread ");
    ASSERT_NE(at, std::string::npos) << l;
    ASSERT_EQ(l.back(), '\n');
    // Cutting off the timestamp leaves the thread and line numbers, which are unique; a repeated
    // line could not hide a lost one.
    seen.insert(l.substr(at));
  }
  EXPECT_EQ(seen.size(), lines.size());
}

}  // namespace
}  // namespace logging
