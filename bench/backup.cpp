// vesko backup and restore against restic and borg on one generated tree, same machine, same
// cores, warm page cache. Prints throughput, peak RSS of each run, stored bytes and vesko's
// ratio to each peer. A peer that is not installed is skipped.
//
//   bench_backup [--scale F] [--vesko PATH] [--dir PATH] [--keep]
//
// The tree: many small files (text and random), text-like compressible files, random files and a
// few files of 64 MiB, none above vesko's folder limit of 100 MiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Run {
  int status = -1;
  double seconds = 0;
  double cpu_seconds = 0;  // user and system, all threads
  long peak_rss_kib = 0;
};

// Runs argv with extra environment, `input` on standard input, output discarded.
Run run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& input = "", const fs::path& cwd = {}) {
  int in[2];
  if (::pipe(in) != 0) std::exit(2);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.peak_rss_kib = ru.ru_maxrss;
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  r.cpu_seconds = secs(ru.ru_utime) + secs(ru.ru_stime);
  return r;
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

void generate(const fs::path& src, double scale) {
  std::mt19937_64 rng(2024);
  const auto scaled = [&](double n) { return static_cast<std::size_t>(n * scale); };
  for (std::size_t i = 0; i < scaled(3000); ++i) {
    const std::size_t n = 1024 + rng() % (15 * 1024);
    const fs::path p = src / "small" / std::to_string(i % 30) / ("f" + std::to_string(i));
    write_bytes(p, i % 2 ? random_bytes(rng, n) : text_bytes(rng, n));
  }
  for (std::size_t i = 0; i < scaled(12); ++i)
    write_bytes(src / "text" / ("doc" + std::to_string(i) + ".txt"), text_bytes(rng, 8u << 20));
  for (std::size_t i = 0; i < scaled(12); ++i)
    write_bytes(src / "random" / ("blob" + std::to_string(i)), random_bytes(rng, 8u << 20));
  write_bytes(src / "large" / "big-text.txt", text_bytes(rng, 64u << 20));
  write_bytes(src / "large" / "big-random", random_bytes(rng, 64u << 20));
  const std::string copy = random_bytes(rng, 48u << 20);
  write_bytes(src / "large" / "copy-a", copy);
  write_bytes(src / "large" / "copy-b", copy);  // identical content: deduplicated by all three
}

struct Result {
  std::string tool;
  Run backup, restore;
  std::uint64_t stored = 0;
  bool identical = false;
};

void print(const Result& r, double mb) {
  std::printf("%-8s backup %7.1f MB/s %6.1f cpu-s rss %6.1f MiB | restore %7.1f MB/s %6.1f cpu-s rss %6.1f MiB | "
              "stored %7.1f MiB | %s\n",
              r.tool.c_str(), mb / r.backup.seconds, r.backup.cpu_seconds, r.backup.peak_rss_kib / 1024.0,
              mb / r.restore.seconds, r.restore.cpu_seconds, r.restore.peak_rss_kib / 1024.0,
              static_cast<double>(r.stored) / (1 << 20),
              r.identical ? "restored tree identical" : "RESTORED TREE DIFFERS OR FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1.0;
  bool keep = false;
  fs::path vesko = fs::canonical("/proc/self/exe").parent_path().parent_path() / "vesko-cli" / "vesko";
  fs::path base;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc) scale = std::atof(argv[++i]);
    else if (a == "--vesko" && i + 1 < argc) vesko = argv[++i];
    else if (a == "--dir" && i + 1 < argc) base = argv[++i];
    else if (a == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: %s [--scale F] [--vesko PATH] [--dir PATH] [--keep]\n", argv[0]);
      return 2;
    }
  }
  if (base.empty()) {
    char tmpl[] = "/tmp/bench_backup.XXXXXX";
    if (!::mkdtemp(tmpl)) return 2;
    base = tmpl;
  }
  const fs::path src = base / "src";
  generate(src, scale);
  std::uint64_t files = 0;
  const std::uint64_t bytes = tree_bytes(src, &files);
  const double mb = static_cast<double>(bytes) / 1e6;
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  // Other work on the machine takes cores from the multi-threaded tools first: read the speeds
  // against the load, and the cpu-s as the work each tool needed.
  std::printf("tree: %llu files, %.1f MB; %ld cores, load %.1f\n", static_cast<unsigned long long>(files), mb,
              ::sysconf(_SC_NPROCESSORS_ONLN), load);
  const std::string pw = "bench password";
  const auto same = [&](const fs::path& restored) {
    return run({"diff", "-r", "-q", src.string(), restored.string()}, {}).status == 0;
  };

  std::vector<Result> results;
  {
    Result r;
    r.tool = "vesko";
    const std::map<std::string, std::string> env = {{"VESKO_HOME", (base / "vesko-home").string()},
                                                    {"NO_COLOR", "1"}};
    run({vesko.string(), "init"}, env, pw + "\n" + pw + "\n");
    r.backup = timed({vesko.string(), "backup", src.string()}, env, pw + "\n");
    r.restore = timed({vesko.string(), "restore", (base / "vesko-out").string()}, env, pw + "\n");
    r.stored = tree_bytes(base / "vesko-home" / "data") + tree_bytes(base / "vesko-home" / "index.db");
    r.identical = r.backup.status == 0 && r.restore.status == 0 &&
                  same(base / "vesko-out" / fs::canonical(src).relative_path());
    results.push_back(r);
  }
  if (on_path("restic")) {
    Result r;
    r.tool = "restic";
    const std::map<std::string, std::string> env = {{"RESTIC_REPOSITORY", (base / "restic-repo").string()},
                                                    {"RESTIC_PASSWORD", pw},
                                                    {"RESTIC_CACHE_DIR", (base / "restic-cache").string()}};
    run({"restic", "init", "-q"}, env);
    r.backup = timed({"restic", "backup", "-q", src.string()}, env);
    r.restore = timed({"restic", "restore", "-q", "latest", "--target", (base / "restic-out").string()}, env);
    r.stored = tree_bytes(base / "restic-repo");
    r.identical = r.backup.status == 0 && r.restore.status == 0 &&
                  same(base / "restic-out" / src.relative_path());
    results.push_back(r);
  } else {
    std::printf("restic: not installed, skipped\n");
  }
  if (on_path("borg")) {
    Result r;
    r.tool = "borg";
    const std::map<std::string, std::string> env = {{"BORG_REPO", (base / "borg-repo").string()},
                                                    {"BORG_PASSPHRASE", pw},
                                                    {"BORG_BASE_DIR", (base / "borg-base").string()}};
    run({"borg", "init", "--encryption=repokey-blake2"}, env);
    r.backup = timed({"borg", "create", "--chunker-params", "fixed,1048576", "::a1", src.string()}, env);
    fs::create_directories(base / "borg-out");
    r.restore = timed({"borg", "extract", "::a1"}, env, "", base / "borg-out");
    r.stored = tree_bytes(base / "borg-repo");
    r.identical = r.backup.status == 0 && r.restore.status == 0 &&
                  same(base / "borg-out" / src.relative_path());
    results.push_back(r);
  } else {
    std::printf("borg: not installed, skipped\n");
  }

  for (const auto& r : results) print(r, mb);
  const Result& v = results.front();
  for (std::size_t i = 1; i < results.size(); ++i) {
    const Result& p = results[i];
    std::printf("vesko / %-6s backup speed %.2fx, restore speed %.2fx, stored bytes %.2fx\n", p.tool.c_str(),
                p.backup.seconds / v.backup.seconds, p.restore.seconds / v.restore.seconds,
                static_cast<double>(v.stored) / static_cast<double>(p.stored));
  }
  if (!keep) fs::remove_all(base);
  return 0;
}
