// vesko backup and restore against restic and borg on generated trees, same machine, same cores,
// warm page cache. Beside them, the limit a backup works against: Brotli alone (quality 6, window
// 22, the codec's settings) over the same 1 MiB chunks on the same number of threads, reading the
// files and compressing, nothing else; and the floor the stored format sets: that, plus the codec's
// hashes and cipher and one file written and renamed per chunk. Prints wall, user and system
// seconds, peak RSS of each run, stored bytes and vesko's ratio to Brotli alone and to each peer.
// A peer that is not installed is skipped.
//
//   bench_backup [--scale F] [--vesko PATH] [--before PATH] [--tree mixed|small|both|tiny|all]
//                [--dir PATH] [--keep]
//
// Each tool then backs up the unchanged tree a second time with the page cache dropped first
// (as root, through /proc/sys/vm/drop_caches; the output says when it could not), the case of a
// daily backup. "tiny" backs up 200,000 files of a few bytes and a tenth as many, first and second
// time, and prints each tool's peak memory and what it grows by per file between the two.
//
// --before runs a second vesko build (say, main's) in the same run, right before this one.
// Repeated runs on one disk should start half a minute apart (see bench_tree).
// Trees: "mixed" holds 5,000 small text files of 1-8 KiB, text documents of 8 MiB, 40 random
// files of 1-20 MiB and three large files of 60-100 MiB (one of them text), none above vesko's
// folder limit of 100 MiB; "small" holds the 5,000 small text files alone.
#include <brotli/encode.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base-testing/subprocess.hpp"
#include "base/full_io.hpp"
#include "base/temp_dir.hpp"
#include "base/unique_fd.hpp"
#include "vesko-core/chunk.hpp"
#include "vesko-core/secret.hpp"

namespace fs = std::filesystem;

namespace {

struct Run {
  int status = -1;
  double seconds = 0;
  double user_seconds = 0;    // all threads
  double system_seconds = 0;  // all threads
  long peak_rss_kib = 0;
};

double secs(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Waits for the child started at `start`: its wall, user and system time and its peak memory.
Run reap(base::testing::Subprocess& child, std::chrono::steady_clock::time_point start) {
  const base::testing::ExitStatus status = child.wait();
  const rusage& ru = *child.usage();
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = status.code();
  r.peak_rss_kib = ru.ru_maxrss;
  r.user_seconds = secs(ru.ru_utime);
  r.system_seconds = secs(ru.ru_stime);
  return r;
}

// Runs argv with extra environment, `input` on standard input, output discarded.
Run run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& input = "", const fs::path& cwd = {}) {
  using base::testing::Redirect;
  base::testing::Command command;
  command.argv = argv;
  for (const auto& [k, v] : env) command.add_env.push_back(k + "=" + v);
  command.cwd = cwd.string();
  command.fds = {Redirect::to_child(0), Redirect::null(1), Redirect::same_as(2, 1)};
  const auto start = std::chrono::steady_clock::now();
  auto child = base::testing::Subprocess::spawn(command);
  if (!input.empty()) (void)!::write(child.fd(0), input.data(), input.size());
  child.close_fd(0);
  return reap(child, start);
}

// A timed step starts with nothing left for the disk to write: otherwise the tool that runs
// first pays for the write-back of the generated tree, and each later one for its predecessor's
// restored files.
Run timed(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& input = "", const fs::path& cwd = {}) {
  ::sync();
  return run(argv, env, input, cwd);
}

bool on_path(const std::string& name) {
  return run({"sh", "-c", "command -v " + name}, {}).status == 0;
}

std::uint64_t tree_bytes(const fs::path& p, std::uint64_t* files = nullptr) {
  std::uint64_t total = 0;
  if (!fs::exists(p)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    if (e.is_regular_file() && !e.is_symlink()) {
      total += e.file_size();
      if (files) ++*files;
    }
  }
  return total;
}

void write_bytes(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(s.data(), static_cast<std::streamsize>(s.size()));
}

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&s[i], &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// Word salad with a skewed vocabulary: compresses roughly like prose or source.
std::string text_bytes(std::mt19937_64& rng, std::size_t n) {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    std::mt19937_64 g(42);
    for (int i = 0; i < 4000; ++i) {
      std::string word;
      const int len = 2 + static_cast<int>(g() % 9);
      for (int k = 0; k < len; ++k) word += static_cast<char>('a' + g() % 26);
      w.push_back(word);
    }
    return w;
  }();
  std::string s;
  s.reserve(n + 16);
  std::geometric_distribution<int> pick(0.01);
  int col = 0;
  while (s.size() < n) {
    const auto& w = words[static_cast<std::size_t>(pick(rng)) % words.size()];
    s += w;
    col += static_cast<int>(w.size()) + 1;
    if (col > 72) {
      s += '\n';
      col = 0;
    } else {
      s += ' ';
    }
  }
  s.resize(n);
  return s;
}

void generate_small(const fs::path& src, double scale, std::mt19937_64& rng) {
  const auto n = static_cast<std::size_t>(5000 * scale);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t len = 1024 + rng() % (7 * 1024);
    std::string name = "f";
    name += std::to_string(i);
    name += ".txt";
    write_bytes(src / "small" / std::to_string(i % 50) / name, text_bytes(rng, len));
  }
}

void generate(const fs::path& src, const std::string& tree, double scale) {
  std::mt19937_64 rng(2024);
  generate_small(src, scale, rng);
  if (tree == "small") return;
  const auto scaled = [&](double n) { return static_cast<std::size_t>(n * scale); };
  for (std::size_t i = 0; i < scaled(12); ++i)
    write_bytes(src / "text" / ("doc" + std::to_string(i) + ".txt"), text_bytes(rng, 8u << 20));
  for (std::size_t i = 0; i < scaled(40); ++i)
    write_bytes(src / "random" / ("blob" + std::to_string(i)),
                random_bytes(rng, (1u << 20) + rng() % (19u << 20)));
  write_bytes(src / "large" / "big-text.txt",
              text_bytes(rng, static_cast<std::size_t>(60e6 * scale)));
  write_bytes(src / "large" / "big-random",
              random_bytes(rng, static_cast<std::size_t>(80e6 * scale)));
  write_bytes(src / "large" / "video", random_bytes(rng, static_cast<std::size_t>(100e6 * scale)));
}

struct Piece {
  std::string path;
  off_t offset;
  std::size_t len;
};

// Every file of the tree as 1 MiB pieces, in walk order.
std::vector<Piece> pieces_of(const fs::path& src) {
  std::vector<Piece> pieces;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const std::uintmax_t size = e.file_size();
    for (std::uintmax_t off = 0; off < size; off += 1u << 20)
      pieces.push_back({e.path().string(), static_cast<off_t>(off),
                        static_cast<std::size_t>(std::min<std::uintmax_t>(1u << 20, size - off))});
  }
  return pieces;
}

// Runs work(piece, bytes) over every piece of the tree on `threads` threads, in a child process of
// its own: its times and peak memory are then its own, and what it held is not carried into the
// runs forked after it. `finish` runs once in the child after the pool is done.
template <class Work, class Finish>
Run over_pieces(const fs::path& src, unsigned threads, const Work& work, const Finish& finish) {
  const std::vector<Piece> pieces = pieces_of(src);
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  // One thread here, so the child may start threads and allocate.
  auto child = base::testing::Subprocess::fork([&]() -> int {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        std::vector<std::uint8_t> in(1u << 20);
        for (std::size_t i; (i = next.fetch_add(1)) < pieces.size();) {
          const Piece& p = pieces[i];
          const base::UniqueFd fd(::open(p.path.c_str(), O_RDONLY | O_CLOEXEC));
          if (!fd || ::pread(fd.get(), in.data(), p.len, p.offset) != static_cast<ssize_t>(p.len))
            ok = false;
          if (!work(std::span<const std::uint8_t>(in.data(), p.len))) ok = false;
        }
      });
    }
    for (auto& t : pool) t.join();
    if (!finish()) ok = false;
    ::_exit(ok ? 0 : 1);
  });
  return reap(child, start);
}

// The limit a backup works against: every chunk compressed (the codec's settings), nothing else.
Run brotli_alone(const fs::path& src, unsigned threads) {
  return over_pieces(
      src, threads,
      [](std::span<const std::uint8_t> chunk) {
        thread_local std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(1u << 20));
        std::size_t out_len = out.size();
        return BrotliEncoderCompress(6, 22, BROTLI_MODE_GENERIC, chunk.size(), chunk.data(),
                                     &out_len, out.data()) != 0;
      },
      [] { return true; });
}

// What the stored format asks of every chunk on top of that: the codec (compression, the nonce's
// and the name's hashes, the cipher), one file per chunk written under a temporary name and
// renamed to its own, and one sync of it all at the end. No index, no dedup lookup, no folder
// syncs, no per-file order: a floor under any backup that stores this format, not a backup.
Run chunk_format_floor(const fs::path& src, unsigned threads, const fs::path& out) {
  fs::create_directories(out);
  const vesko::core::MasterKey key(vesko::core::kMasterKeyLen);
  return over_pieces(
      src, threads,
      [&](std::span<const std::uint8_t> chunk) {
        auto enc = vesko::core::encode_chunk(chunk, key);
        if (!enc) return false;
        const std::string name = (out / vesko::core::chunk_hash_hex(enc->hash)).string();
        const std::string tmp = name + ".tmp";
        const base::UniqueFd fd(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        return fd && base::write_all(fd.get(), enc->blob) &&
               ::rename(tmp.c_str(), name.c_str()) == 0;
      },
      [&] {
        const base::UniqueFd dir(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return dir && ::syncfs(dir.get()) == 0;
      });
}

// Writes back what is dirty and drops the page cache, dentries and inodes; false when not allowed.
bool drop_caches() {
  ::sync();
  const base::UniqueFd fd(::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), "3\n", 2) == 2;
}

bool g_cold = true;  // whether every second backup so far ran with the caches dropped

// The second backup of the unchanged tree, from a cold cache.
Run cold(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
         const std::string& input = "") {
  if (!drop_caches()) g_cold = false;
  return run(argv, env, input);
}

struct Result {
  std::string tool;
  Run backup, restore, second;
  std::uint64_t stored = 0;
  bool identical = false;
};

std::string times(const Run& r) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%6.2f s wall %6.2f user %6.2f sys", r.seconds, r.user_seconds,
                r.system_seconds);
  return buf;
}

void print(const Result& r, double mb) {
  std::printf(
      "  %-12s backup %s %7.1f MB/s rss %6.1f MiB | restore %s %7.1f MB/s rss %6.1f MiB | stored "
      "%7.1f MiB | %s\n",
      r.tool.c_str(), times(r.backup).c_str(), mb / r.backup.seconds,
      r.backup.peak_rss_kib / 1024.0, times(r.restore).c_str(), mb / r.restore.seconds,
      r.restore.peak_rss_kib / 1024.0, static_cast<double>(r.stored) / (1 << 20),
      r.identical ? "restored tree identical" : "RESTORED TREE DIFFERS OR FAILED");
  std::printf("  %-12s second backup, unchanged tree, cold cache: %s rss %6.1f MiB%s\n",
              r.tool.c_str(), times(r.second).c_str(), r.second.peak_rss_kib / 1024.0,
              r.second.status == 0 ? "" : " (FAILED)");
}

// One tree: Brotli alone, each vesko build, restic and borg, then the ratios. What each tool
// stored and restored stays until every tree is done: ext4 without a journal (as here) makes a new
// file skip, one by one, every inode freed in the last half minute, so a tool run right after
// another's thousands of files were deleted pays for that deletion.
void bench_tree(const fs::path& base, const std::string& tree, double scale,
                const std::vector<std::pair<std::string, fs::path>>& veskos) {
  const fs::path src = base / "src";
  generate(src, tree, scale);
  std::uint64_t files = 0;
  const std::uint64_t bytes = tree_bytes(src, &files);
  const double mb = static_cast<double>(bytes) / 1e6;
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  // The cores this process may run on, as vesko counts them for its workers: under taskset the
  // machine's count would give Brotli alone more threads than cores.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const unsigned threads = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                               ? std::max(1u, static_cast<unsigned>(CPU_COUNT(&cpus)))
                               : std::max(1u, std::thread::hardware_concurrency());
  // Other work on the machine takes cores from the multi-threaded tools first: read the speeds
  // against the load, and the user and system seconds as the work each tool needed.
  std::printf("tree %s: %llu files, %.1f MB; %u cores, load %.1f\n", tree.c_str(),
              static_cast<unsigned long long>(files), mb, threads, load);
  const auto print_limit = [&](const char* name, const Run& r) {
    std::printf("  %-12s backup %s %7.1f MB/s rss %6.1f MiB%s\n", name, times(r).c_str(),
                mb / r.seconds, r.peak_rss_kib / 1024.0, r.status == 0 ? "" : " (FAILED)");
  };
  const Run brotli = brotli_alone(src, threads);
  print_limit("brotli-alone", brotli);
  const Run floor = chunk_format_floor(src, threads, base / "floor-chunks");
  print_limit("format-floor", floor);

  const std::string pw = "bench password";
  const auto same = [&](const fs::path& restored) {
    return run({"diff", "-r", "-q", src.string(), restored.string()}, {}).status == 0;
  };
  std::vector<Result> results;
  for (const auto& [label, binary] : veskos) {
    Result r;
    r.tool = label;
    const fs::path home = base / (label + "-home"), out = base / (label + "-out");
    const std::map<std::string, std::string> env = {{"VESKO_HOME", home.string()},
                                                    {"NO_COLOR", "1"}};
    run({binary.string(), "init"}, env, pw + "\n" + pw + "\n");
    r.backup = timed({binary.string(), "backup", src.string()}, env, pw + "\n");
    r.restore = timed({binary.string(), "restore", out.string()}, env, pw + "\n");
    r.second = cold({binary.string(), "backup", src.string()}, env, pw + "\n");
    r.stored = tree_bytes(home / "data") + tree_bytes(home / "index.db");
    // Builds that record paths below the backed-up folder restore there; later ones restore under
    // the folder's absolute path.
    const fs::path nested = out / fs::canonical(src).relative_path();
    r.identical =
        r.backup.status == 0 && r.restore.status == 0 && same(fs::exists(nested) ? nested : out);
    results.push_back(r);
  }
  const std::size_t peers_from = results.size();
  if (on_path("restic")) {
    Result r;
    r.tool = "restic";
    const std::map<std::string, std::string> env = {
        {"RESTIC_REPOSITORY", (base / "restic-repo").string()},
        {"RESTIC_PASSWORD", pw},
        {"RESTIC_CACHE_DIR", (base / "restic-cache").string()}};
    run({"restic", "init", "-q"}, env);
    r.backup = timed({"restic", "backup", "-q", src.string()}, env);
    r.restore = timed(
        {"restic", "restore", "-q", "latest", "--target", (base / "restic-out").string()}, env);
    r.second = cold({"restic", "backup", "-q", src.string()}, env);
    r.stored = tree_bytes(base / "restic-repo");
    r.identical = r.backup.status == 0 && r.restore.status == 0 &&
                  same(base / "restic-out" / src.relative_path());
    results.push_back(r);
  } else {
    std::printf("  restic: not installed, skipped\n");
  }
  if (on_path("borg")) {
    Result r;
    r.tool = "borg";
    const std::map<std::string, std::string> env = {
        {"BORG_REPO", (base / "borg-repo").string()},
        {"BORG_PASSPHRASE", pw},
        {"BORG_BASE_DIR", (base / "borg-base").string()}};
    run({"borg", "init", "--encryption=repokey-blake2"}, env);
    r.backup =
        timed({"borg", "create", "--chunker-params", "fixed,1048576", "::a1", src.string()}, env);
    fs::create_directories(base / "borg-out");
    r.restore = timed({"borg", "extract", "::a1"}, env, "", base / "borg-out");
    r.second =
        cold({"borg", "create", "--chunker-params", "fixed,1048576", "::a2", src.string()}, env);
    r.stored = tree_bytes(base / "borg-repo");
    r.identical = r.backup.status == 0 && r.restore.status == 0 &&
                  same(base / "borg-out" / src.relative_path());
    results.push_back(r);
  } else {
    std::printf("  borg: not installed, skipped\n");
  }

  std::printf("  second backups: %s\n", g_cold
                                            ? "page cache, dentries and inodes dropped before each "
                                              "(/proc/sys/vm/drop_caches)"
                                            : "CACHES NOT DROPPED (not root?): warm, not cold");
  for (const auto& r : results) print(r, mb);
  for (std::size_t v = 0; v < peers_from; ++v) {
    const Result& me = results[v];
    const auto cpu = [](const Run& r) { return r.user_seconds + r.system_seconds; };
    std::printf(
        "  %s backup / brotli-alone: time %.2fx, CPU %.2fx (the chunk format's floor alone: time "
        "%.2fx, CPU %.2fx)\n",
        me.tool.c_str(), me.backup.seconds / brotli.seconds, cpu(me.backup) / cpu(brotli),
        floor.seconds / brotli.seconds, cpu(floor) / cpu(brotli));
    for (std::size_t i = peers_from; i < results.size(); ++i) {
      const Result& p = results[i];
      std::printf(
          "  %s / %-6s backup speed %.2fx, restore speed %.2fx, second backup (cold) speed %.2fx, "
          "stored bytes %.2fx\n",
          me.tool.c_str(), p.tool.c_str(), p.backup.seconds / me.backup.seconds,
          p.restore.seconds / me.restore.seconds, p.second.seconds / me.second.seconds,
          static_cast<double>(me.stored) / static_cast<double>(p.stored));
    }
  }
}

// Peak memory of a first and a second backup of n tiny files, for n and n / 10: what it grows by
// per file is the difference over the files between them, the rest a fixed base. Each vesko build,
// then restic and borg where installed, on the same trees.
void bench_tiny(const fs::path& base, double scale,
                const std::vector<std::pair<std::string, fs::path>>& veskos) {
  const auto n = static_cast<std::size_t>(200000 * scale);
  const std::string pw = "bench password";
  std::printf("tree tiny: %zu and %zu files of a few bytes, 1,000 to a folder\n", n, n / 10);
  for (const std::size_t files : {n / 10, n}) {
    const fs::path src = base / ("tiny-" + std::to_string(files));
    for (std::size_t i = 0; i < files; ++i) {
      if (i % 1000 == 0) fs::create_directories(src / std::to_string(i / 1000));
      std::ofstream(src / std::to_string(i / 1000) / ("f" + std::to_string(i)))
          << "tiny " << i << "\n";
    }
  }
  using Env = std::map<std::string, std::string>;
  // A tool by how it keeps its backups in `state` and how it backs up `src` the nth time (0, 1).
  struct Tool {
    std::string label;
    std::function<Env(const fs::path& state)> env;
    std::function<std::vector<std::string>()> init;
    std::function<std::vector<std::string>(const fs::path& src, int nth)> backup;
    std::string init_input, backup_input;  // on standard input
  };
  std::vector<Tool> tools;
  for (const auto& [label, binary] : veskos) {
    tools.push_back({label,
                     [](const fs::path& state) {
                       return Env{{"VESKO_HOME", state.string()}, {"NO_COLOR", "1"}};
                     },
                     [b = binary] {
                       return std::vector<std::string>{b.string(), "init"};
                     },
                     [b = binary](const fs::path& src, int) {
                       return std::vector<std::string>{b.string(), "backup", src.string()};
                     },
                     pw + "\n" + pw + "\n", pw + "\n"});
  }
  if (on_path("restic")) {
    tools.push_back({"restic",
                     [&](const fs::path& state) {
                       return Env{{"RESTIC_REPOSITORY", (state / "repo").string()},
                                  {"RESTIC_PASSWORD", pw},
                                  {"RESTIC_CACHE_DIR", (state / "cache").string()}};
                     },
                     [] {
                       return std::vector<std::string>{"restic", "init", "-q"};
                     },
                     [](const fs::path& src, int) {
                       return std::vector<std::string>{"restic", "backup", "-q", src.string()};
                     },
                     "", ""});
  } else {
    std::printf("  restic: not installed, skipped\n");
  }
  if (on_path("borg")) {
    tools.push_back(
        {"borg",
         [&](const fs::path& state) {
           return Env{{"BORG_REPO", (state / "repo").string()},
                      {"BORG_PASSPHRASE", pw},
                      {"BORG_BASE_DIR", (state / "base").string()}};
         },
         [] {
           return std::vector<std::string>{"borg", "init", "--encryption=repokey-blake2"};
         },
         [](const fs::path& src, int nth) {
           return std::vector<std::string>{"borg",
                                           "create",
                                           "--chunker-params",
                                           "fixed,1048576",
                                           "::a" + std::to_string(nth),
                                           src.string()};
         },
         "", ""});
  } else {
    std::printf("  borg: not installed, skipped\n");
  }
  for (const Tool& tool : tools) {
    Run runs[2][2];  // [small, large][first, second]
    for (int k = 0; k < 2; ++k) {
      const std::size_t files = k == 0 ? n / 10 : n;
      const fs::path src = base / ("tiny-" + std::to_string(files));
      const fs::path state = base / (tool.label + "-state-" + std::to_string(files));
      fs::create_directories(state);
      const Env env = tool.env(state);
      run(tool.init(), env, tool.init_input);
      runs[k][0] = timed(tool.backup(src, 0), env, tool.backup_input);
      std::this_thread::sleep_for(
          std::chrono::seconds(3));  // past the window of changes too recent to trust
      runs[k][1] = cold(tool.backup(src, 1), env, tool.backup_input);
    }
    for (int t = 0; t < 2; ++t) {
      const double per_file = (runs[1][t].peak_rss_kib - runs[0][t].peak_rss_kib) * 1024.0 /
                              static_cast<double>(n - n / 10);
      std::printf(
          "  %-12s %s backup: %zu files %s rss %6.1f MiB; %zu files %s rss %6.1f MiB; %.0f bytes "
          "per file%s\n",
          tool.label.c_str(), t == 0 ? "first " : "second", n / 10, times(runs[0][t]).c_str(),
          runs[0][t].peak_rss_kib / 1024.0, n, times(runs[1][t]).c_str(),
          runs[1][t].peak_rss_kib / 1024.0, per_file,
          runs[0][t].status == 0 && runs[1][t].status == 0 ? "" : " (FAILED)");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double scale = 1.0;
  bool keep = false;
  fs::path vesko =
      fs::canonical("/proc/self/exe").parent_path().parent_path() / "vesko-cli" / "vesko";
  fs::path before;
  std::string which = "both";
  fs::path root;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc)
      scale = std::atof(argv[++i]);
    else if (a == "--vesko" && i + 1 < argc)
      vesko = argv[++i];
    else if (a == "--before" && i + 1 < argc)
      before = argv[++i];
    else if (a == "--tree" && i + 1 < argc)
      which = argv[++i];
    else if (a == "--dir" && i + 1 < argc)
      root = argv[++i];
    else if (a == "--keep")
      keep = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--scale F] [--vesko PATH] [--before PATH] [--tree "
                   "mixed|small|both|tiny|all] [--dir PATH] [--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  std::optional<base::TempDir> scratch;
  if (root.empty()) {
    auto made = base::TempDir::make("bench_backup.");
    if (!made) return 2;
    scratch.emplace(std::move(*made));
    root = scratch->path();
  }
  std::vector<std::pair<std::string, fs::path>> veskos;
  if (!before.empty()) veskos.emplace_back("vesko-before", before);
  veskos.emplace_back("vesko", vesko);
  for (const std::string tree : {"mixed", "small"}) {
    if (which != "both" && which != "all" && which != tree) continue;
    bench_tree(root / tree, tree, scale, veskos);
  }
  if (which == "tiny" || which == "all") bench_tiny(root / "tiny", scale, veskos);
  if (keep) {
    if (scratch) scratch->release();
  } else {
    fs::remove_all(root);  // a folder named by --dir goes too
  }
  return 0;
}
