// A damaged file index loses only what the damage touched: over a closed store of 2,000 files,
// single flipped bytes in the log (with and without its snapshot) and a damaged snapshot each end
// in one of two ways. Either every file comes back, or every file outside the unreadable pages
// comes back and the command names the damage and fails; status tells the same, a backup refuses
// before it writes, and nothing that reads writes a byte of the index.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>

#include "backup_fixture.hpp"
#include "vesko-core/store.hpp"

namespace fs = std::filesystem;

namespace vesko::cli::testing {
namespace {

constexpr int kFolders = 20;
constexpr int kPerFolder = 100;
constexpr std::uint64_t kSegment = 524288;  // the engine's segment size

std::string content_of(int folder, int file) {
  return "file " + std::to_string(folder) + " " + std::to_string(file) + "\n";
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> contents_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  return out;
}

void flip_byte(const fs::path& file, std::uint64_t at) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  const int c = f.get();
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(c ^ 0xff));
}

fs::path snapshot_file(const fs::path& index) {
  for (const auto& e : fs::directory_iterator(index))
    if (e.path().filename().string().rfind("snap.", 0) == 0) return e.path();
  return {};
}

struct Damage {
  std::string name;
  enum { Log, LogWithoutSnapshot, Snapshot } where;
  std::uint64_t at;  // byte offset in the damaged file
};

// What one case did, gathered on a worker thread and judged on the main one.
struct Outcome {
  RunResult status, restore, backup;
  bool backed_up = false;
  std::map<std::string, std::string> index_before, index_after_reads, index_after_backup, restored;
  std::optional<core::IndexDamage> damage;  // none: the store did not open
};

// Hundreds of whole-program runs, each deriving a key: the longest test under the sanitizers. The
// engine's own flip table checks damaged reads there; the optimised build plays this one.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFlipTableSkipped = true;
#else
constexpr bool kFlipTableSkipped = false;
#endif

class DamagedIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kFlipTableSkipped) GTEST_SKIP() << "whole-program flip table: run in the optimised build";
  }
  static void SetUpTestSuite() {
    if (kFlipTableSkipped) return;
    root_ = new base::TempDir(make_temp_dir());
    const fs::path home = *root_ / "home";
    const std::map<std::string, std::string> env = {{"VESKO_HOME", home.string()}};
    auto init = run_vesko({"init"}, env, std::string(kPassword) + "\n" + kPassword + "\n");
    ASSERT_EQ(init.exit_code, 0) << init.err;
    for (int d = 0; d < kFolders; ++d) {
      fs::create_directories(*root_ / "src" / ("d" + std::to_string(d)));
      for (int i = 0; i < kPerFolder; ++i)
        write_file(*root_ / "src" / ("d" + std::to_string(d)) / ("f" + std::to_string(i)),
                   content_of(d, i));
    }
    auto b = run_vesko({"backup", (*root_ / "src").string()}, env, std::string(kPassword) + "\n");
    ASSERT_EQ(b.exit_code, 0) << b.err;
    write_file(*root_ / "extra" / "new", "a file for a backup into the damaged store");
    read_segments();
  }

  // Without its snapshot, only the newest segment header vouches for the log, up to its stable
  // point; a message past that which does not read is, to recovery, where a crash cut the
  // writes. The format cannot tell that damage from a tear, so such a case may end short.
  static void read_segments() {
#ifdef DRAVO_DUMP_BIN
    RunOptions o;
    o.program = DRAVO_DUMP_BIN;
    o.args = {(template_home() / "index.db").string()};
    const RunResult dump = run(o);
    std::int64_t newest = -1;
    for (std::size_t at = 0; (at = dump.out.find("\nslot ", at)) != std::string::npos; ++at) {
      unsigned long long slot = 0;
      long long lsn = 0, stable = 0;
      if (std::sscanf(dump.out.c_str() + at,
                      "\nslot %llu: SegmentHeader { lsn: %lld, max_stable_lsn: %lld", &slot, &lsn,
                      &stable) != 3)
        continue;
      segments_.push_back({slot, lsn});
      if (lsn > newest) std::tie(newest, stable_lsn_) = std::pair{lsn, stable};
    }
#endif
  }
  static bool unvouched(std::uint64_t at) {
    for (const auto& [slot, lsn] : segments_) {
      if (at >= slot && at < slot + kSegment)
        return lsn + static_cast<std::int64_t>(at - slot) > stable_lsn_;
    }
    return false;
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  static fs::path template_home() { return *root_ / "home"; }
  // The index key (and restored place) of a source file.
  static std::string key_of(const fs::path& p) { return fs::canonical(p).relative_path().string(); }

  static std::vector<Damage> damages() {
    const fs::path index = template_home() / "index.db";
    const std::uint64_t db_size = fs::file_size(index / "db");
    // Each segment's header, at its start and inside it.
    std::vector<std::uint64_t> log_at;
    for (std::uint64_t seg = 0; seg < db_size; seg += kSegment)
      for (std::uint64_t in : {0u, 12u}) log_at.push_back(seg + in);
    // Spread over the log, off any round number so they land inside records.
    for (std::uint64_t k = 1; k <= 8; ++k) log_at.push_back(db_size * k / 9 + 37 * k);
    std::sort(log_at.begin(), log_at.end());
    std::vector<Damage> out;
    for (const std::uint64_t at : log_at)
      out.push_back({"log+" + std::to_string(at), Damage::Log, at});
    for (const std::uint64_t at : log_at)
      out.push_back({"nosnap,log+" + std::to_string(at), Damage::LogWithoutSnapshot, at});
    const std::uint64_t snap_size = fs::file_size(snapshot_file(index));
    for (const std::uint64_t at : {std::uint64_t{0}, snap_size / 2, snap_size - 1})
      out.push_back({"snap+" + std::to_string(at), Damage::Snapshot, at});
    return out;
  }

  static Outcome run_case(const Damage& damage, const fs::path& dir) {
    const fs::path home = dir / "home";
    fs::create_directories(home);
    for (const auto& e : fs::directory_iterator(template_home())) {
      // Reading commands leave chunk files alone, so links to them do.
      const auto how = e.path().filename() == "data"
                           ? fs::copy_options::recursive | fs::copy_options::create_hard_links
                           : fs::copy_options::recursive;
      fs::copy(e.path(), home / e.path().filename(), how);
    }
    const fs::path index = home / "index.db";
    if (damage.where == Damage::Snapshot) {
      flip_byte(snapshot_file(index), damage.at);
    } else {
      if (damage.where == Damage::LogWithoutSnapshot) fs::remove(snapshot_file(index));
      flip_byte(index / "db", damage.at);
    }
    Outcome o;
    o.index_before = contents_below(index);
    const std::map<std::string, std::string> env = {{"VESKO_HOME", home.string()}};
    o.status = run_vesko({"status"}, env);
    o.restore = run_vesko({"restore", (dir / "out").string()}, env, std::string(kPassword) + "\n");
    o.index_after_reads = contents_below(index);
    o.restored = contents_below(dir / "out");
    if (auto store = core::Store::open_read_only_at(home)) {
      core::IndexDamage seen;
      if (store->list_files(seen)) o.damage = std::move(seen);
    }
    // Into a store the reading commands found damaged, a backup must refuse and write nothing.
    if (o.status.exit_code != 0 || o.restore.exit_code != 0) {
      o.backed_up = true;
      o.backup =
          run_vesko({"backup", (*root_ / "extra").string()}, env, std::string(kPassword) + "\n");
      o.index_after_backup = contents_below(index);
    }
    return o;
  }

  static inline base::TempDir* root_ = nullptr;
  static inline std::vector<std::pair<std::uint64_t, std::int64_t>> segments_;  // slot offset, lsn
  static inline std::int64_t stable_lsn_ = 0;
};

bool in_damage(const core::IndexDamage& damage, const std::string& path) {
  for (const auto& e : damage.entries)
    if (e.path == path) return true;
  for (const auto& p : damage.pages)
    if (p.from <= path && (!p.to || path < *p.to)) return true;
  return false;
}

// The report line of a failed command, without the prompt before it.
std::string error_line(const RunResult& r) {
  const auto at = r.err.find("Error: ");
  return at == std::string::npos ? "" : r.err.substr(at, r.err.find('\n', at) - at);
}

TEST_F(DamagedIndex, EveryFlipLosesOnlyWhatItTouchedAndSaysSo) {
  const std::vector<Damage> cases = damages();
  std::map<std::string, std::string> expected;  // restored relative path -> content
  for (int d = 0; d < kFolders; ++d)
    for (int i = 0; i < kPerFolder; ++i)
      expected[key_of(*root_ / "src" / ("d" + std::to_string(d)) / ("f" + std::to_string(i)))] =
          content_of(d, i);
  const std::string index_name = "the file index ";

  // A few cases at a time: each spends most of its time deriving the key.
  std::vector<Outcome> outcomes(cases.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const unsigned n_workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned w = 0; w < n_workers; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < cases.size();)
        outcomes[i] = run_case(cases[i], *root_ / ("case" + std::to_string(i)));
    });
  }
  for (auto& t : workers) t.join();

  std::string table;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Damage& c = cases[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(c.name);
    const fs::path index = *root_ / ("case" + std::to_string(i)) / "home" / "index.db";
    ASSERT_TRUE(o.status.exited()) << "status: signal " << o.status.signal << " " << o.status.err;
    ASSERT_TRUE(o.restore.exited())
        << "restore: signal " << o.restore.signal << " " << o.restore.err;
    EXPECT_EQ(o.index_after_reads, o.index_before) << "status or restore wrote to the index";
    for (const auto& [path, bytes] : o.restored) {
      auto want = expected.find(path);
      ASSERT_NE(want, expected.end()) << "restored a file nobody backed up: " << path;
      EXPECT_EQ(bytes, want->second) << path;
    }
    std::string verdict;
    if (o.restore.exit_code == 0 && o.restored.size() < expected.size() &&
        c.where == Damage::LogWithoutSnapshot && unvouched(c.at)) {
      verdict = "unvouched tail, " + std::to_string(o.restored.size()) + " files";
      const std::string shown = "\u2502  Files:   " + std::to_string(o.restored.size()) + " ";
      EXPECT_NE(o.status.out.find(shown), std::string::npos) << o.status.out;
    } else if (o.restore.exit_code == 0) {
      verdict = "all";
      EXPECT_EQ(o.restored.size(), expected.size())
          << "restore said all is well with files missing";
      EXPECT_EQ(o.status.exit_code, 0) << o.status.err;
      EXPECT_NE(o.status.out.find("\u2502  Files:   2000 "), std::string::npos) << o.status.out;
    } else {
      ASSERT_EQ(o.restore.exit_code, 1);
      const std::string told = error_line(o.restore);
      EXPECT_NE(told.find(index_name + index.string() + " "), std::string::npos) << o.restore.err;
      EXPECT_NE(told.find("nothing in it was changed"), std::string::npos) << o.restore.err;
      EXPECT_EQ(o.status.exit_code, 1);
      EXPECT_EQ(error_line(o.status), told);
      if (o.damage) {
        verdict = "readable part";
        EXPECT_FALSE(o.damage->empty());
        for (const auto& [path, bytes] : expected) {
          if (!o.restored.count(path)) {
            EXPECT_TRUE(in_damage(*o.damage, path)) << "lost outside the damage: " << path;
          }
        }
        const std::string shown = "\u2502  Files:   " + std::to_string(o.restored.size()) + " ";
        EXPECT_NE(o.status.out.find(shown), std::string::npos) << o.status.out;
      } else {
        verdict = "open refused";
        EXPECT_TRUE(o.restored.empty());
      }
      verdict += ", " + std::to_string(o.restored.size()) + " files";
    }
    if (o.backed_up) {
      ASSERT_TRUE(o.backup.exited()) << "backup: signal " << o.backup.signal;
      EXPECT_EQ(o.backup.exit_code, 1) << o.backup.out;
      EXPECT_EQ(error_line(o.backup), error_line(o.restore));
      EXPECT_EQ(o.index_after_backup, o.index_before) << "a refused backup wrote to the index";
    }
    table += "  " + c.name + std::string(c.name.size() < 24 ? 24 - c.name.size() : 1, ' ') +
             verdict + "\n";
  }
  std::printf("damage verdicts:\n%s", table.c_str());
}

}  // namespace
}  // namespace vesko::cli::testing
