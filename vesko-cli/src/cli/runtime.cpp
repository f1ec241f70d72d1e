#include "cli/runtime.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "cli/output.hpp"
#include "cli/text.hpp"
#include "vesko-core/threads.hpp"

namespace vesko::cli {
namespace {

constexpr int kShutdownTurns = 8;

}  // namespace

std::size_t Runtime::worker_count_from_env() {
  const char* v = getenv("VESKO_WORKER_THREADS");
  if (v && *v) {
    std::size_t n = 0;
    bool ok = true;
    for (const char* p = v; *p; ++p) {
      if (*p < '0' || *p > '9') {
        ok = false;
        break;
      }
      n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(*p - '0'), kMaxWorkerThreads);
    }
    // 0, a sign, or anything not decimal: the default.
    if (ok && n > 0) return n;
  }
  return core::available_processors();
}

tl::expected<std::unique_ptr<Runtime>, std::string> Runtime::build() {
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    rt->io_ = std::make_unique<Context>();
    rt->guard_.emplace(rt->io_->get_executor());
    const std::size_t n = worker_count_from_env();
    rt->workers_.reserve(n);
    std::size_t beside = n;
    if (n >= 2) {
      // One thread runs it: its own posts skip the shared queue's lock.
      rt->net_ = std::make_unique<Context>(1);
      rt->net_guard_.emplace(rt->net_->get_executor());
      rt->start_worker(*rt->net_);
      --beside;
    }
    for (std::size_t i = 0; i < beside; ++i) rt->start_worker(*rt->io_);
  } catch (const std::system_error& e) {
    rt->shutdown();
    return tl::unexpected(os_error_text(e.code().value()));
  } catch (const std::exception& e) {
    rt->shutdown();
    return tl::unexpected(std::string(e.what()));
  }
  return rt;
}

void Runtime::start_worker(asio::io_context& io) {
  workers_.emplace_back([&io] {
    try {
      io.run();
    } catch (...) {
      internal_fault(std::current_exception());
    }
  });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (!io_) return;
  guard_.reset();
  net_guard_.reset();
  io_->stop();
  if (net_) net_->stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  // Dropping a suspended coroutine hands its frame to its own context to be dropped there, and a
  // frame may hold objects of the other context: the two drop their work in turns while both
  // stand. A turn hands on at most one level of frames; the stack nests them a few deep.
  if (net_) {
    for (int turn = 0; turn < kShutdownTurns; ++turn) {
      io_->shutdown();
      net_->shutdown();
    }
  }
  net_.reset();
  io_.reset();
}

void internal_fault(std::exception_ptr e) {
  std::string msg = "internal fault";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    msg += ": ";
    msg += ex.what();
  } catch (...) {
  }
  msg += "\n";
  print_err(msg);
  abort();
}

}  // namespace vesko::cli
