// Cost of a log call as the engine's hot paths see it: a TRACE event under the default filter
// (rejected before any argument is formatted), an event the filter covers but rejects by level,
// and a written line (filter, format, timestamp) into a writer that drops it.
//
//   bench_logging [millions of calls]   (default 20)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "logging/line_sink.hpp"

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
double ns_per_call(long n, F&& f) {
  double start = now_s();
  for (long i = 0; i < n; ++i) f(i);
  return (now_s() - start) * 1e9 / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  long millions = argc > 1 ? std::atol(argv[1]) : 20;
  if (millions <= 0) millions = 20;
  const long n = millions * 1000000;
  std::size_t written = 0;
  logging::install(
      std::make_shared<logging::LineSink>(logging::Filter::parse("vesko=info").filter, false,
                                          [&](std::string_view line) { written += line.size(); }));

  double trace = ns_per_call(n, [](long i) { LOG_TRACE("dravo::pagecache", "getting key {}", i); });
  double debug = ns_per_call(n, [](long i) { LOG_DEBUG("vesko::cli::backup", "item {}", i); });
  const long lines = n / 20;
  double info =
      ns_per_call(lines, [](long i) { LOG_INFO("vesko_sync::sync", "Synced {} chunks", i); });
  logging::install(nullptr);

  std::printf("disabled TRACE (above every directive): %6.2f ns/call\n", trace);
  std::printf("disabled DEBUG (target covered at INFO): %6.2f ns/call\n", debug);
  std::printf("written INFO line (format + timestamp):  %6.1f ns/line (%zu bytes)\n", info,
              written);
  return 0;
}
