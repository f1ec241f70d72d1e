/*
 * Tests open_db and the steps it is built from: the settings check, folder creation, the "conf"
 * file, the lock, the flusher and the cache budget. Most tests build an Inner record with
 * config_at and open it in a fresh temporary folder, passing the memory sources in so that the
 * host's own limits play no part. A scoped FaultFs takes over file calls where a test has to count
 * writes or make one step fail. The memory tests call the limit functions directly first, then
 * check that an open applies the result.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "db.hpp"
#include "file_io.hpp"
#include "flusher.hpp"
#include "global_error.hpp"
#include "support/fault_fs.hpp"
#include "support/temp_dir.hpp"
#include "sys_limits.hpp"

namespace dravo {
namespace {

namespace fs = std::filesystem;

// The order of lines, the spacing and the last newline all count, because whole files are
// compared. The text is 58 bytes, and the checksum brings the file to 62.
const std::string kDefaultConfText =
    "segment_size: 524288\nuse_compression: false\nversion: 0.34\n";

// Appends the CRC-32 of the text as four bytes, lowest first: a checksum of 0x11223344 is stored
// as 44 33 22 11.
std::string with_crc(const std::string& text) {
  std::uint32_t crc = static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  std::string out = text;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xFF);
  return out;
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any earlier content; the stream closes on return, so the bytes are there for the code
// under test to read.
void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Passing std::nullopt as the period gives an open without a flusher thread.
std::shared_ptr<const Inner> config_at(const fs::path& dir,
                                       std::optional<std::uint64_t> flush_every_ms = 500) {
  auto c = std::make_shared<Inner>();
  c->path = dir;
  c->flush_every_ms = flush_every_ms;
  return c;
}

// No memory source limits the cache.
const MemorySources kUnlimited{};

TEST(Open, FirstOpenOfAnEmptyFolderCreatesBlobsConfAndDb) {
  const base::TempDir tmp = test::make_temp_dir();
  // Neither "nested" nor "index.db" exists yet, so the open has to create the parent folders as
  // well.
  const fs::path dir = tmp.path() / "nested" / "index.db";
  auto db = open_db(config_at(dir), kUnlimited);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_TRUE(fs::is_directory(dir / "blobs"));
  EXPECT_TRUE(fs::is_regular_file(dir / "db"));
  const std::string conf = read_all(dir / "conf");
  EXPECT_EQ(conf.size(), 62u);
  EXPECT_EQ(conf, with_crc(kDefaultConfText));

  // The default tree and its second handle in tenants share the root recorded in META.
  const auto& state = *db->db;
  const PageId root = db->default_tree->root();
  EXPECT_EQ(db->default_tree->name(), IVec(kDefaultTreeName));
  // Guards the reads of trees below. As it is declared after db, it is released before db is torn
  // down at the end of the test.
  std::shared_lock lock(state.tenants->mu);
  ASSERT_EQ(state.tenants->trees.size(), 1u);
  const auto& tenant = state.tenants->trees.at(IVec(kDefaultTreeName));
  EXPECT_NE(tenant, db->default_tree);
  EXPECT_EQ(tenant->root(), root);
}

TEST(Open, ChecksComeFirstAndTouchNothing) {
  const base::TempDir tmp = test::make_temp_dir();
  auto c = std::make_shared<Inner>();
  c->path = tmp.path() / "index.db";
  // 100 is not a power of two, and that is the error returned even though use_compression is
  // changed as well.
  c->segment_size = 100;
  c->use_compression = true;
  auto db = open_db(c, kUnlimited);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().display(), "Unsupported: segment_size should be a power of 2");
  // The folder did not exist before the call, so its absence shows that the settings were checked
  // before anything was created.
  EXPECT_FALSE(fs::exists(c->path));
}

TEST(Open, ExistingConfFile) {
  const std::string unsupported_version =
      "Unsupported: This database was created using pagecache version 0.33, but our pagecache "
      "version is 0.34. "
      "Please perform an upgrade using the dravo::Db::export and dravo::Db::import methods.";
  struct Case {
    const char* name;
    std::string file;
    std::string want_error;  // empty: accepted
    bool rewritten;          // the file then holds the default bytes
  };
  // Too little content counts as no file and is replaced by the defaults. Otherwise the values
  // decide: a wrong checksum or "+524288" passes and the file keeps its own bytes. Readable values
  // that differ give Unsupported, while a version with no minor part is reported as corruption.
  const Case cases[] = {
      {"empty", "", "", true},
      {"eight bytes", "segment_", "", true},
      {"matching", with_crc(kDefaultConfText), "", false},
      {"bad crc, matching values", kDefaultConfText + "abcd", "", false},
      {"plus sign", with_crc("segment_size: +524288\nuse_compression: false\nversion: 0.34\n"), "",
       false},
      {"other segment size",
       with_crc("segment_size: 1048576\nuse_compression: false\nversion: 0.34\n"),
       "Unsupported: cannot change the io buffer size across restarts. please change it back to "
       "1048576",
       false},
      {"compression", with_crc("segment_size: 524288\nuse_compression: true\nversion: 0.34\n"),
       "Unsupported: cannot change compression values across restarts. old value of "
       "use_compression loaded from "
       "disk: true, currently set value: false.",
       false},
      {"older version", with_crc("segment_size: 524288\nuse_compression: false\nversion: 0.33\n"),
       unsupported_version, false},
      {"version without minor",
       with_crc("segment_size: 524288\nuse_compression: false\nversion: 0\n"),
       "Read corrupted data at file offset None backtrace ()", false},
      {"not utf-8", with_crc("segment_size: 524288\nuse_compression: \xff\nversion: 0.34\n"),
       "Unsupported: failed to open database that may have been created using a dravo version "
       "earlier than 0.29",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::TempDir tmp = test::make_temp_dir();
    write_all(tmp.path() / "conf", c.file);
    auto got = check_or_write_conf(*config_at(tmp.path()), tmp.path());
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << got.error().display();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), c.want_error);
    }
    // Checked after refusals too, so a rejected file must keep its exact bytes.
    EXPECT_EQ(read_all(tmp.path() / "conf"), c.rewritten ? with_crc(kDefaultConfText) : c.file);
  }
}

TEST(Open, SecondOpenWritesNoConf) {
  const base::TempDir tmp = test::make_temp_dir();
  write_all(tmp.path() / "conf", with_crc(kDefaultConfText));
  // Without rules FaultFs only counts calls. Counting writes also catches a rewrite with identical
  // bytes, which comparing the content would miss.
  testing::FaultFs faults;
  io::ScopedFileSystem scoped(faults);
  ASSERT_TRUE(check_or_write_conf(*config_at(tmp.path()), tmp.path()));
  EXPECT_EQ(faults.count(testing::Op::Pwrite, "conf"), 0u);
}

TEST(Open, FolderAndFileFailuresAreIo) {
  const base::TempDir tmp = test::make_temp_dir();
  struct Case {
    const char* name;
    testing::Op op;
    const char* path;
  };
  // Each row fails a different stage of the open. The slash in "/db" limits the match to a path
  // part that starts with "db".
  const Case cases[] = {
      {"blobs folder", testing::Op::CreateDir, "blobs"},
      {"conf write", testing::Op::Pwrite, "conf"},
      {"db open", testing::Op::Open, "/db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::TempDir t = test::make_temp_dir();
    testing::FaultFs faults;
    faults.add_rule({.op = c.op, .path_contains = c.path, .error = EACCES});
    // Declared after faults so that it is undone first; the installed file system must not outlive
    // the object it points to.
    io::ScopedFileSystem scoped(faults);
    auto db = open_db(config_at(t.path()), kUnlimited);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().display(), "IO error: Permission denied (os error 13)");
  }
}

// The lock has to conflict between two opens in one process, which POSIX record locks would not
// do, as they belong to the process.
TEST(Open, LockIsExclusiveWithinOneProcessToo) {
  const base::TempDir tmp = test::make_temp_dir();
  auto first = open_db(config_at(tmp.path()), kUnlimited);
  ASSERT_TRUE(first) << first.error().display();
  auto second = open_db(config_at(tmp.path()), kUnlimited);
  ASSERT_FALSE(second);
  const base::IoError* io = second.error().io_error();
  ASSERT_NE(io, nullptr);
  // The kind is Other although the cause was WouldBlock; the cause survives only in the display
  // text, where code 11 is Linux's EAGAIN.
  EXPECT_EQ(io->kind(), base::IoErrorKind::Other);
  EXPECT_EQ(
      second.error().display(),
      "IO error: could not acquire lock on \"" + (tmp.path() / "db").string() +
          "\": Os { code: 11, kind: WouldBlock, message: \"Resource temporarily unavailable\" }");
}

TEST(Open, FlusherOnlyWithAPeriod) {
  for (std::optional<std::uint64_t> period :
       {std::optional<std::uint64_t>(20), std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(period ? "with period" : "without");
    const base::TempDir tmp = test::make_temp_dir();
    auto db = open_db(config_at(tmp.path(), period), kUnlimited);
    ASSERT_TRUE(db) << db.error().display();
    FlusherSlot& slot = *db->db->context.flusher;
    // The flusher pointer is read under the slot's mutex. The guard goes before db does, so
    // teardown never meets a mutex still held by this thread.
    std::lock_guard lock(slot.mu);
    ASSERT_EQ(slot.flusher != nullptr, period.has_value());
    if (slot.flusher) {
      EXPECT_EQ(slot.flusher->state(), FlusherState::Running);
    }
  }
}

// The sources are, in order, the cgroup text, the address-space limit and the physical memory. The
// smallest known one wins: 256 MiB of address space beats 512 MiB of memory. Text that is not a
// number counts as absent, and 0 means no limit. A cgroup value that means unlimited gives 0 at
// once, even with smaller limits beside it.
TEST(MemoryLimit, Sources) {
  constexpr std::uint64_t kInf = std::numeric_limits<std::uint64_t>::max();  // RLIM_INFINITY
  struct Case {
    const char* name;
    MemorySources sources;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"cgroup unlimited disables the rest", {"9223372036854771712\n", 268435456, 536870912}, 0},
      {"cgroup 1 GiB under more memory", {"1073741824\n", kInf, 8589934592}, 1073741824},
      {"cgroup 256 MiB", {"268435456", kInf, 8589934592}, 268435456},
      {"cgroup with plus and blanks", {"  +4096 \n", std::nullopt, std::nullopt}, 4096},
      {"no cgroup, physical memory", {std::nullopt, kInf, 536870912}, 536870912},
      {"no cgroup, address-space limit", {std::nullopt, 268435456, 536870912}, 268435456},
      {"unparsable cgroup is ignored", {"max\n", std::nullopt, 536870912}, 536870912},
      {"nothing known", {std::nullopt, std::nullopt, std::nullopt}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(memory_limit(c.sources), c.want) << c.name;
}

TEST(MemoryLimit, LoweringCopiesTheRecordAndKeepsItsErrorSlot) {
  auto original = std::make_shared<Inner>();
  const std::shared_ptr<const Inner> handle = original;
  // These compare pointers: when nothing has to be lowered, the very same record comes back. The
  // default budget is 1 GiB, so a limit equal to it changes nothing.
  EXPECT_EQ(fit_cache_to_memory(handle, 1073741824), handle);  // equal: unchanged
  EXPECT_EQ(fit_cache_to_memory(handle, 0), handle);           // no limit
  // The record is shared and const, so the lower budget goes into a copy and other holders keep
  // their 1 GiB. The copy must keep the same global_error, or a failure noted through one record
  // would not be seen through the other.
  auto lowered = fit_cache_to_memory(handle, 268435456);
  ASSERT_NE(lowered, handle);
  EXPECT_EQ(lowered->cache_capacity, 268435456u);
  EXPECT_EQ(original->cache_capacity, 1073741824u);
  EXPECT_EQ(lowered->global_error, original->global_error);
}

TEST(MemoryLimit, OpenUsesTheLoweredBudget) {
  const base::TempDir tmp = test::make_temp_dir();
  auto db = open_db(config_at(tmp.path()), MemorySources{"268435456", std::nullopt, std::nullopt});
  ASSERT_TRUE(db) << db.error().display();
  // The context and the page cache each give out a config, so both must show 256 MiB; a cache
  // built from the record before lowering would still have 1 GiB.
  EXPECT_EQ(db->db->context.inner().cache_capacity, 268435456u);
  EXPECT_EQ(db->db->context.pc().config().cache_capacity, 268435456u);
}

}  // namespace
}  // namespace dravo
