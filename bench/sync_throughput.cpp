// Sync throughput between two processes through the real network task: a serving node holding
// 1 GiB of full-size chunks and a pulling node with an empty store, on loopback, discovered by
// mDNS, with the real swarm, Noise, Yamux, codec, responder and sync client. Prints MB/s of chunk
// bytes received and the CPU seconds (user + system) and minor page faults of each side, per run
// and as min / median / max.
//
// Beside it stands the bound the wire form sets: every chunk byte travels as a decimal number
// and a comma (about 3.57 characters for random bytes; the exact figure of this run's data is
// counted), and one direction of a Noise channel is sealed on one core in order, so chunk bytes
// cannot move faster than one core's ChaCha20-Poly1305 rate divided by that figure. The rate is
// OpenSSL's (EVP, one large buffer), measured right before and after each run (the better of the
// two counts), and each run prints its share of that limit and the CPU seconds each side spent
// per GiB of chunk bytes.
//
// Each side's busiest thread (its network thread) is shown too, as a share of the run with the
// kernel's part: a side whose figure nears 1 is the one that sets the pace.
//
// Discovery multicasts, so everything runs inside a network namespace of its own: the program
// re-executes itself under `unshare -n` with lo up and multicast on, and both nodes listen on
// 127.0.0.1 there. Without a namespace it says so and fails.
//
//   bench_sync_throughput [--runs N] [--mib M] [--dir PATH] [--workers W] [--congestion NAME]
//     --dir: where both stores live (default /dev/shm, so the disk stays out of the figure)
//     --workers: each node's runtime threads (default: the processors, as `vesko` has)
//     --congestion: the namespace's TCP congestion control (default: the host's, which a new
//       namespace takes); on loopback BBR's pacing costs about a fifth of the figure against CUBIC
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <blake3/blake3.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base-testing/netns.hpp"
#include "base-testing/subprocess.hpp"
#include "base/temp_dir.hpp"
#include "block_on.hpp"
#include "vesko-core/chunk.hpp"
#include "vesko-core/store.hpp"
#include "vesko-core/threads.hpp"
#include "vesko-sync/network.hpp"
#include "vesko-sync/sync_client.hpp"

namespace fs = std::filesystem;
using namespace vesko;
using Clock = std::chrono::steady_clock;
using vesko::bench::block_on;

namespace {

constexpr const char* kMarker = "VESKO_BENCH_NETNS";
constexpr const char* kNetwork = "bench-network";
constexpr auto kDiscoveryLimit = std::chrono::seconds(20);
constexpr auto kRunLimit = std::chrono::seconds(600);

struct Usage {
  double user = 0, system = 0;
  long minor_faults = 0;
  static Usage now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {static_cast<double>(u.ru_utime.tv_sec) + u.ru_utime.tv_usec / 1e6,
            static_cast<double>(u.ru_stime.tv_sec) + u.ru_stime.tv_usec / 1e6, u.ru_minflt};
  }
  Usage since(const Usage& start) const {
    return {user - start.user, system - start.system, minor_faults - start.minor_faults};
  }
};

// The program's runtime in small: with two threads or more, one carries the network task alone
// and the others the work beside it.
class Workers {
 public:
  explicit Workers(std::size_t n) : guard_(io_.get_executor()), net_guard_(net_.get_executor()) {
    if (n >= 2) {
      threads_.emplace_back([this] { net_.run(); });
      --n;
    }
    split_ = !threads_.empty();
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Workers() {
    guard_.reset();
    net_guard_.reset();
    io_.stop();
    net_.stop();
    for (auto& t : threads_) t.join();
    // As the program's runtime does: each context's work may hold the other's objects.
    for (int turn = 0; turn < 8; ++turn) {
      io_.shutdown();
      net_.shutdown();
    }
  }
  asio::any_io_executor network() { return split_ ? net_.get_executor() : io_.get_executor(); }
  asio::any_io_executor beside() { return io_.get_executor(); }

 private:
  struct Context : asio::io_context {
    using asio::execution_context::shutdown;
    using asio::io_context::io_context;
  };
  Context io_, net_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_, net_guard_;
  std::vector<std::thread> threads_;
  bool split_ = false;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// CPU seconds of each thread of this process, by thread id, from /proc.
struct ThreadTimes {
  std::map<long, std::pair<double, double>> by_thread;  // user, system
  static ThreadTimes now() {
    ThreadTimes t;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
      std::ifstream in(entry.path() / "stat");
      std::string stat;
      std::getline(in, stat);
      // The fields after the command's closing parenthesis: utime and stime are the 12th and
      // 13th of them.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 1));
      std::string skip;
      for (int i = 0; i < 11; ++i) fields >> skip;
      double user = 0, system = 0;
      if (!(fields >> user >> system)) continue;
      t.by_thread[std::atol(entry.path().filename().c_str())] = {user / tick, system / tick};
    }
    return t;
  }
  // The thread that spent the most CPU since `start` (threads made since count from zero): its
  // user and system seconds.
  std::pair<double, double> busiest_since(const ThreadTimes& start) const {
    std::pair<double, double> most{0, 0};
    for (const auto& [tid, times] : by_thread) {
      auto before = start.by_thread.find(tid);
      const auto from =
          before == start.by_thread.end() ? std::pair<double, double>{0, 0} : before->second;
      const std::pair<double, double> used{times.first - from.first, times.second - from.second};
      if (used.first + used.second > most.first + most.second) most = used;
    }
    return most;
  }
};

sync::NetworkOptions loopback_options(Workers& w) {
  sync::NetworkOptions o;
  o.beside = w.beside();
  o.listen_address = "/ip4/127.0.0.1/tcp/0";
  return o;
}

// ---- the two nodes (each a process of its own) ----

// Serves until its standard input ends, then prints its CPU use since it started serving.
int serve(const fs::path& home, std::size_t workers_n) {
  auto store = core::Store::open_at(home);
  if (!store) return 1;
  Workers workers(workers_n);
  const Usage start = Usage::now();
  const ThreadTimes threads_at_start = ThreadTimes::now();
  auto handle = sync::spawn_network(workers.network(), {kNetwork, "server-node", "server"}, *store,
                                    loopback_options(workers));
  if (!handle) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  const Usage used = Usage::now().since(start);
  const auto busiest = ThreadTimes::now().busiest_since(threads_at_start);
  block_on((*handle)->shutdown_network());
  std::printf("cpu %.3f %.3f %ld %.3f %.3f\n", used.user, used.system, used.minor_faults,
              busiest.first, busiest.second);
  std::fflush(stdout);
  return 0;
}

// Waits for the one other node, pulls everything it has, prints bytes, seconds and CPU use.
int pull(const fs::path& home, std::size_t workers_n) {
  auto store = core::Store::open_at(home);
  if (!store) return 1;
  Workers workers(workers_n);
  auto handle = sync::spawn_network(workers.network(), {kNetwork, "puller-node", "puller"}, *store,
                                    loopback_options(workers));
  if (!handle) return 1;
  sync::SyncClient client(std::move(*handle), *store);
  auto peers = block_on([&]() -> asio::awaitable<std::vector<sync::PeerInfo>> {
    const auto until = Clock::now() + kDiscoveryLimit;
    for (;;) {
      auto list = co_await client.handle().get_peers();
      if (!list.empty() || Clock::now() >= until) co_return list;
      co_await sleep_for(std::chrono::milliseconds(20));
    }
  }());
  if (peers.empty()) {
    std::fprintf(stderr, "the serving node was not discovered within %lld s\n",
                 static_cast<long long>(kDiscoveryLimit.count()));
    return 1;
  }
  const Usage start = Usage::now();
  const ThreadTimes threads_at_start = ThreadTimes::now();
  const auto t0 = Clock::now();
  auto stats = block_on(client.sync_with_peer(peers.front().peer_id));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const Usage used = Usage::now().since(start);
  const auto busiest = ThreadTimes::now().busiest_since(threads_at_start);
  if (!stats) {
    std::fprintf(stderr, "sync failed: %s\n", stats.error().display().c_str());
    return 1;
  }
  std::uint64_t bytes = 0;
  auto files = store->list_files();
  if (!files) return 1;
  for (const auto& f : *files)
    for (const auto& c : f.chunks) bytes += c.size;
  block_on(client.shutdown());
  std::printf("pulled %llu %llu %.4f %.3f %.3f %ld %.3f %.3f\n",
              static_cast<unsigned long long>(stats->chunks_received),
              static_cast<unsigned long long>(bytes), secs, used.user, used.system,
              used.minor_faults, busiest.first, busiest.second);
  std::fflush(stdout);
  return 0;
}

// ---- the coordinating process (inside the namespace) ----

using Child = base::testing::Subprocess;

// This program again as one node: its standard input and output on pipes, its errors appended
// to `log`.
Child start(const std::vector<std::string>& args, const fs::path& log) {
  using base::testing::Redirect;
  base::testing::Command node;
  node.program = base::testing::this_program();
  node.argv = args;
  node.fds = {Redirect::to_child(0), Redirect::from_child(1), Redirect::append(2, log.string())};
  return Child::spawn(node);
}

// One line of the child's output within `limit`; empty at its end or when the time is up.
std::string read_line(Child& c, std::chrono::seconds limit) {
  return base::testing::read_line(c.fd(1), limit).value_or("");
}

// Waits for the child within `limit`; kills it by its pid when the time is up. True on status 0.
bool finish(Child& c, std::chrono::seconds limit) {
  c.close_fd(0);
  const bool ok = c.wait_or_kill(limit).succeeded();
  c.close_fd(1);
  return ok;
}

// Characters a chunk byte takes in a compact JSON byte array: its decimal digits and a comma.
std::size_t wire_characters(std::span<const std::uint8_t> data) {
  std::size_t n = 0;
  for (const auto b : data) n += b >= 100 ? 4 : b >= 10 ? 3 : 2;
  return n;
}

// 1 MiB chunks as `backup` stores them (content plus nonce and tag), random bytes, one file.
// Adds the characters the chunk bytes take on the wire to `characters`.
bool fill(const fs::path& home, std::size_t count, std::size_t& characters) {
  auto store = core::Store::open_at(home);
  if (!store) return false;
  std::mt19937_64 rng(17);
  core::FileEntry file{"big.bin", 1700000000, 0, {}};
  std::vector<std::uint8_t> blob(core::CHUNK_SIZE + core::CHUNK_OVERHEAD);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t at = 0; at + 8 <= blob.size(); at += 8) {
      const std::uint64_t v = rng();
      std::memcpy(blob.data() + at, &v, 8);
    }
    const auto hash = blake3::hash(blob);
    characters += wire_characters(blob);
    if (!store->write_chunk(hash, blob)) return false;
    file.chunks.push_back({hash, static_cast<std::uint32_t>(blob.size()), {}});
    file.size += core::CHUNK_SIZE;
  }
  core::DurabilityBarrier none;
  return static_cast<bool>(store->put_file(file, none));
}

// One core's ChaCha20-Poly1305 rate in MB/s: OpenSSL's EVP sealing one 16 MiB buffer again and
// again for about half a second. Nothing when OpenSSL refuses the cipher.
std::optional<double> cipher_mb_per_s() {
  std::vector<std::uint8_t> in(16u << 20), out(in.size() + 16);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 131);
  std::uint8_t key[32] = {7}, nonce[12] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1;
  std::size_t bytes = 0;
  const auto t0 = Clock::now();
  double secs = 0;
  while (ok && secs < 0.5) {
    int n = 0, tail = 0;
    nonce[4]++;
    ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce) == 1 &&
         EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size()) == 1;
    bytes += in.size();
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return static_cast<double>(bytes) / 1e6 / secs;
}

struct Run {
  double mb_per_s = 0, secs = 0;
  double cipher_mb_per_s = 0, limit_mb_per_s = 0, share = 0;
  double pull_cpu_per_gib = 0, serve_cpu_per_gib = 0;
  double pull_cpu = 0, serve_cpu = 0;
  double pull_user = 0, pull_sys = 0, serve_user = 0, serve_sys = 0;
  long pull_faults = 0, serve_faults = 0;
  // Each side's busiest thread (the network thread, as it turns out): its CPU seconds, user and
  // system, and what share of the run they are.
  double pull_top_user = 0, pull_top_sys = 0, serve_top_user = 0, serve_top_sys = 0;
  double pull_top_share = 0, serve_top_share = 0;
};

std::optional<Run> one_run(const fs::path& serving, const fs::path& pulling, const fs::path& log,
                           std::size_t chunks, std::size_t workers) {
  fs::remove_all(pulling);
  Child server =
      start({"bench_sync_throughput", "--serve", serving.string(), std::to_string(workers)}, log);
  const std::string ready = read_line(server, std::chrono::seconds(30));
  if (ready != "ready") {
    finish(server, std::chrono::seconds(5));
    return std::nullopt;
  }
  Child puller =
      start({"bench_sync_throughput", "--pull", pulling.string(), std::to_string(workers)}, log);
  const std::string pulled = read_line(puller, kRunLimit);
  const bool pull_ok = finish(puller, std::chrono::seconds(10));
  server.close_fd(0);
  const std::string used = read_line(server, std::chrono::seconds(10));
  const bool serve_ok = finish(server, std::chrono::seconds(10));
  unsigned long long got = 0, bytes = 0;
  Run r;
  if (!pull_ok || std::sscanf(pulled.c_str(), "pulled %llu %llu %lf %lf %lf %ld %lf %lf", &got,
                              &bytes, &r.secs, &r.pull_user, &r.pull_sys, &r.pull_faults,
                              &r.pull_top_user, &r.pull_top_sys) != 8) {
    std::fprintf(stderr, "the pulling node failed (see %s)\n", log.c_str());
    return std::nullopt;
  }
  if (!serve_ok || std::sscanf(used.c_str(), "cpu %lf %lf %ld %lf %lf", &r.serve_user, &r.serve_sys,
                               &r.serve_faults, &r.serve_top_user, &r.serve_top_sys) != 5) {
    std::fprintf(stderr, "the serving node failed (see %s)\n", log.c_str());
    return std::nullopt;
  }
  if (got != chunks) {
    std::fprintf(stderr, "pulled %llu chunks of %zu\n", got, chunks);
    return std::nullopt;
  }
  r.mb_per_s = static_cast<double>(bytes) / 1e6 / r.secs;
  r.pull_cpu = r.pull_user + r.pull_sys;
  r.serve_cpu = r.serve_user + r.serve_sys;
  const double gib = static_cast<double>(bytes) / (1024.0 * 1024 * 1024);
  r.pull_cpu_per_gib = r.pull_cpu / gib;
  r.serve_cpu_per_gib = r.serve_cpu / gib;
  r.pull_top_share = (r.pull_top_user + r.pull_top_sys) / r.secs;
  r.serve_top_share = (r.serve_top_user + r.serve_top_sys) / r.secs;
  return r;
}

template <class F>
void spread(const char* what, const std::vector<Run>& runs, const char* unit, F field,
            int digits = 2) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(field(r));
  std::sort(v.begin(), v.end());
  std::printf("  %-26s min %8.*f  median %8.*f  max %8.*f %s\n", what, digits, v.front(), digits,
              v[v.size() / 2], digits, v.back(), unit);
}

double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

constexpr const char* kCongestionControl = "/proc/sys/net/ipv4/tcp_congestion_control";

// The namespace's TCP congestion control.
std::string congestion_control() {
  std::ifstream in(kCongestionControl);
  std::string name;
  return std::getline(in, name) ? name : "unknown";
}

// Sets it for this namespace only; the host's stays as it is.
bool set_congestion_control(const std::string& name) {
  std::ofstream out(kCongestionControl);
  out << name << '\n';
  out.close();
  return out.good() && congestion_control() == name;
}

int coordinate(int runs, std::size_t mib, const fs::path& dir, std::size_t workers) {
  auto scratch = base::TempDir::make_in(dir, "bench-sync-throughput-");
  if (!scratch) {
    std::printf("cannot make a directory under %s: %s\n", dir.c_str(),
                scratch.error().display().c_str());
    return 1;
  }
  const fs::path root = scratch->path(), serving = root / "serving", pulling = root / "pulling",
                 log = root / "nodes.log";
  const std::size_t chunks = mib;  // one chunk per MiB of content
  std::printf("filling the serving store: %zu chunks of %zu bytes...\n", chunks,
              core::CHUNK_SIZE + core::CHUNK_OVERHEAD);
  std::fflush(stdout);
  std::size_t characters = 0;
  if (!fill(serving, chunks, characters)) {
    std::printf("cannot fill the serving store under %s\n", root.c_str());
    return 1;
  }
  const double per_byte = static_cast<double>(characters) /
                          static_cast<double>(chunks * (core::CHUNK_SIZE + core::CHUNK_OVERHEAD));
  std::printf("each chunk byte takes %.4f characters on the wire\n", per_byte);
  std::vector<Run> done;
  for (int i = 0; i < runs; ++i) {
    const auto cipher = cipher_mb_per_s();
    if (!cipher) {
      std::printf("OpenSSL's ChaCha20-Poly1305 is not available: no limit to measure against\n");
      return 1;
    }
    const double load = load_average();
    auto r = one_run(serving, pulling, log, chunks, workers);
    if (!r) {
      scratch->release();
      std::printf("run %d failed; the nodes' log is kept at %s\n", i + 1, log.c_str());
      return 1;
    }
    // A neighbour on the machine that takes the core while the cipher is timed would lower the
    // limit and flatter the ratio: the better of the rates before and after the run stands.
    r->cipher_mb_per_s = std::max(*cipher, cipher_mb_per_s().value_or(0));
    r->limit_mb_per_s = r->cipher_mb_per_s / per_byte;
    r->share = r->mb_per_s / r->limit_mb_per_s;
    std::printf(
        "run %d: %7.1f MB/s (%.2f s), limit %.1f MB/s (cipher %.0f MB/s), ratio %.3f  "
        "pulling CPU %.2f s (user %.2f, sys %.2f, %ld minor faults, %.2f s/GiB)  "
        "serving CPU %.2f s (user %.2f, sys %.2f, %ld minor faults, %.2f s/GiB)  "
        "busiest thread pulling %.2f of the run (sys %.2f), serving %.2f (sys %.2f)  load %.2f\n",
        i + 1, r->mb_per_s, r->secs, r->limit_mb_per_s, r->cipher_mb_per_s, r->share, r->pull_cpu,
        r->pull_user, r->pull_sys, r->pull_faults, r->pull_cpu_per_gib, r->serve_cpu, r->serve_user,
        r->serve_sys, r->serve_faults, r->serve_cpu_per_gib, r->pull_top_share,
        r->pull_top_sys / r->secs, r->serve_top_share, r->serve_top_sys / r->secs, load);
    std::fflush(stdout);
    done.push_back(*r);
  }
  std::printf(
      "%d runs, %zu MiB of chunks each, stores under %s, %zu runtime threads per node, loopback "
      "inside a network namespace (TCP congestion control %s)\n",
      runs, mib, dir.c_str(), workers, congestion_control().c_str());
  spread("chunk bytes received", done, "MB/s", [](const Run& r) { return r.mb_per_s; });
  spread("cipher limit", done, "MB/s", [](const Run& r) { return r.limit_mb_per_s; });
  spread(
      "ratio to the limit", done, "", [](const Run& r) { return r.share; }, 3);
  spread("pulling side CPU", done, "s", [](const Run& r) { return r.pull_cpu; });
  spread("serving side CPU", done, "s", [](const Run& r) { return r.serve_cpu; });
  spread("pulling side CPU per GiB", done, "s", [](const Run& r) { return r.pull_cpu_per_gib; });
  spread("serving side CPU per GiB", done, "s", [](const Run& r) { return r.serve_cpu_per_gib; });
  spread(
      "pulling busiest thread", done, "of the run", [](const Run& r) { return r.pull_top_share; },
      2);
  spread(
      "serving busiest thread", done, "of the run", [](const Run& r) { return r.serve_top_share; },
      2);
  spread("pulling side minor faults", done, "",
         [](const Run& r) { return static_cast<double>(r.pull_faults); });
  spread("serving side minor faults", done, "",
         [](const Run& r) { return static_cast<double>(r.serve_faults); });
  std::printf("  load average at the end: %.2f\n", load_average());
  return 0;
}

// Re-runs this program inside a new network namespace with lo up and multicast routed there.
int in_namespace(int argc, char** argv) {
  if (!base::testing::can_make_netns()) {
    std::printf("cannot create a network namespace here (needs root and unshare): not measured\n");
    return 1;
  }
  base::testing::Command inside;
  inside.argv = {base::testing::this_program()};
  for (int i = 1; i < argc; ++i) inside.argv.emplace_back(argv[i]);
  inside.argv = base::testing::in_fresh_netns(inside.argv);
  inside.add_env = {std::string(kMarker) + "=1"};
  auto coordinator = base::testing::Subprocess::spawn(inside);
  const auto status = coordinator.wait();  // the coordinator inside bounds every wait of its own
  if (!status.exited()) return 1;
  if (status.code() != 0 && status.code() != 1) {
    std::printf("the namespace could not be set up (status %d): not measured\n", status.code());
  }
  return status.code();
}

}  // namespace

int main(int argc, char** argv) {
  const auto node_workers = [&] {
    return static_cast<std::size_t>(std::max(1, std::atoi(argv[3])));
  };
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], node_workers());
  if (argc == 4 && std::string(argv[1]) == "--pull") return pull(argv[2], node_workers());
  if (std::getenv(kMarker) == nullptr) return in_namespace(argc, argv);
  int runs = 3;
  std::size_t mib = 1024;
  fs::path dir = "/dev/shm";
  std::size_t workers = core::available_processors();
  std::string congestion;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--mib") mib = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--workers") workers = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
    if (a == "--congestion") congestion = argv[i + 1];
  }
  if (!congestion.empty() && !set_congestion_control(congestion)) {
    std::printf("cannot set the TCP congestion control to %s here: not measured\n",
                congestion.c_str());
    return 1;
  }
  return coordinate(runs, mib, dir, workers);
}
