// Read-only opens: any number of readers beside each other and none beside a writer, every pair
// served, and no file created, changed or removed: so they work where nothing can be written
// (a read-only mount, a full file system).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_child.hpp"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;

constexpr int kPairs = 600;
const SmallSettings kSettings{.segment_size = 4096, .cache_capacity = 1 << 16};

std::string ro_key(int i) { return "file:" + std::to_string(10000 + i); }

void build(const fs::path& dir) {
  auto db = small_config(dir, kSettings).open();
  ASSERT_TRUE(db) << db.error().display();
  for (int i = 0; i < kPairs; ++i)
    ASSERT_TRUE(db->insert(ro_key(i), IVec(value_for(ro_key(i), 0, 30 + i % 50))));
  ASSERT_TRUE(db->flush());
}

// Every pair as written, or the first thing that differs.
std::string check_all(const Tree& tree) {
  auto all = scan_all(tree, "file:");
  if (!all) return "scan: " + all.error();
  if (all->size() != static_cast<std::size_t>(kPairs))
    return "pairs: " + std::to_string(all->size());
  for (int i = 0; i < kPairs; ++i) {
    if ((*all)[static_cast<std::size_t>(i)] !=
        std::pair{ro_key(i), value_for(ro_key(i), 0, 30 + i % 50)}) {
      return "differs at " + ro_key(i);
    }
  }
  return "ok";
}

std::map<std::string, std::vector<std::uint8_t>> files_of(const fs::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[e.path().string()] = e.is_directory() ? std::vector<std::uint8_t>{} : read_file(e.path());
  }
  return out;
}

bool is_lock_error(const Error& e) {
  return e.display().starts_with("IO error: could not acquire lock on ");
}

TEST(ReadOnlyOpen, ReadersShareTheLockAndExcludeWritersBothWays) {
  const base::TempDir dir = make_temp_dir();
  build(dir.path());
  {
    auto a = small_config(dir.path(), kSettings).read_only(true).open();
    ASSERT_TRUE(a) << a.error().display();
    auto b = small_config(dir.path(), kSettings).read_only(true).open();
    ASSERT_TRUE(b) << "a second reader: " << b.error().display();
    auto w = small_config(dir.path(), kSettings).open();
    ASSERT_FALSE(w) << "a writer opened beside readers";
    EXPECT_TRUE(is_lock_error(w.error())) << w.error().display();
    EXPECT_EQ(check_all(*b), "ok");
  }
  auto w = small_config(dir.path(), kSettings).open();
  ASSERT_TRUE(w) << "the readers' lock outlived them: " << w.error().display();
  auto r = small_config(dir.path(), kSettings).read_only(true).open();
  ASSERT_FALSE(r) << "a reader opened beside a writer";
  EXPECT_TRUE(is_lock_error(r.error())) << r.error().display();
}

TEST(ReadOnlyOpen, ServesEverythingRefusesWritesAndChangesNoFile) {
  const base::TempDir dir = make_temp_dir();
  build(dir.path());
  const auto before = files_of(dir.path());
  {
    auto db = small_config(dir.path(), kSettings).read_only(true).open();
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(check_all(*db), "ok");
    auto got = get_text(*db, ro_key(7));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, value_for(ro_key(7), 0, 37));
    for (auto refused : {db->insert("file:new", IVec("v")).error(), db->flush().error()}) {
      EXPECT_EQ(refused.display(), "Unsupported: read-only database");
    }
  }
  EXPECT_TRUE(files_of(dir.path()) == before) << "a read-only open changed the folder";
}

TEST(ReadOnlyOpen, AFolderWithoutADatabaseIsNotFoundAndStaysAbsent) {
  const base::TempDir scratch = make_temp_dir();
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"missing folder", [](const fs::path&) {}},
      {"empty folder", [](const fs::path& d) { fs::create_directories(d); }},
      {"empty db",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::ofstream(d / "db").flush();
       }},
  };
  for (const Case& c : cases) {
    const fs::path dir = scratch.path() / c.name;
    c.make(dir);
    const bool existed = fs::exists(dir);
    const auto before = existed ? files_of(dir) : decltype(files_of(dir)){};
    auto db = small_config(dir, kSettings).read_only(true).open();
    ASSERT_FALSE(db) << c.name;
    const base::IoError* io = db.error().io_error();
    ASSERT_TRUE(io) << c.name << ": " << db.error().display();
    EXPECT_EQ(io->kind(), base::IoErrorKind::NotFound) << c.name << ": " << db.error().display();
    EXPECT_EQ(fs::exists(dir), existed) << c.name;
    if (existed) {
      EXPECT_TRUE(files_of(dir) == before) << c.name << ": files changed";
    }
  }
}

// Runs in its own mount namespace: the store is seen through a read-only bind mount, or copied
// onto a small tmpfs that is then filled to the last byte.
TEST(ReadOnlyChild, DISABLED_OpenWhereNothingCanBeWritten) {
  const std::string store = child_env("DRAVO_RO_STORE");
  const std::string mode = child_env("DRAVO_RO_MODE");
  if (store.empty()) GTEST_SKIP() << "run by ReadOnlyOpen only";
  auto fail = [](const std::string& what) { report_line(what + ": " + std::strerror(errno)); };
  if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail("make private");
  fs::path dir = store;
  if (mode == "read-only mount") {
    if (::mount(store.c_str(), store.c_str(), nullptr, MS_BIND, nullptr) != 0) return fail("bind");
    if (::mount(nullptr, store.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return fail("remount read-only");
    }
  } else {
    const fs::path mnt = fs::path(store).parent_path() / "small";
    fs::create_directories(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0) return fail("tmpfs");
    dir = mnt / "store";
    fs::copy(store, dir, fs::copy_options::recursive);
    const int fd = ::open((mnt / "fill").c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<char> block(4096, 'x');
    for (int i = 0; i < 1 << 20; ++i) {
      if (::write(fd, block.data(), block.size()) <= 0) break;
    }
    for (int i = 0; i < 4096; ++i) {
      if (::write(fd, block.data(), 1) <= 0) break;
    }
    ::close(fd);
  }
  const int probe = ::open((dir / "probe").c_str(), O_WRONLY | O_CREAT, 0600);
  if (probe >= 0) {
    ::close(probe);
    const int w = ::open((dir / "probe").c_str(), O_WRONLY);
    const bool wrote = w >= 0 && ::write(w, "x", 1) == 1;
    if (w >= 0) ::close(w);
    ::unlink((dir / "probe").c_str());
    if (wrote) return (void)report_line("the folder is still writable");
  }
  const auto before = files_of(dir);
  {
    auto db = small_config(dir, kSettings).read_only(true).open();
    if (!db) return (void)report_line("open: " + db.error().display());
    report_line(check_all(*db));
  }
  report_line(files_of(dir) == before ? "unchanged" : "changed");
}

TEST(ReadOnlyOpen, WorksOnAReadOnlyMountAndOnAFullFileSystem) {
  for (const char* mode : {"read-only mount", "full file system"}) {
    const base::TempDir dir = make_temp_dir();
    const fs::path store = dir.path() / "store";
    build(store);
    auto child = TestChild::spawn("ReadOnlyChild.DISABLED_OpenWhereNothingCanBeWritten",
                                  {{"DRAVO_RO_STORE", store.string()}, {"DRAVO_RO_MODE", mode}});
    ASSERT_TRUE(child.started());
    child.read_to_end(std::chrono::seconds(60));
    const int status = child.wait(std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode << ": status " << status;
    EXPECT_EQ(child.lines(), (std::vector<std::string>{"ok", "unchanged"}))
        << mode << ": " << child.report();
  }
}

}  // namespace
}  // namespace dravo::test
