// The database folder seen from outside: the exact "conf" bytes, the lock against a second
// process, and the texts an open gives for a "conf" that disagrees or does not parse.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <fstream>

#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_child.hpp"

namespace dravo::test {
namespace {

// Builds the expected file: the text, then its CRC-32 with the lowest byte first. Each cast keeps
// only the low eight bits of the shifted value.
std::vector<std::uint8_t> conf_bytes(const std::string& text) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  const auto crc =
      static_cast<std::uint32_t>(::crc32(0L, out.data(), static_cast<uInt>(out.size())));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return out;
}

// Creates the parent folder too, so a test can place a "conf" before any open has run.
void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

const std::string kDefaultConf = "segment_size: 524288\nuse_compression: false\nversion: 0.34\n";

// Each test gets a new fixture object and with it an empty folder of its own. A skip in SetUp also
// keeps the test body from running.
class Outside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (engine_is_standin()) GTEST_SKIP() << "the stand-in engine keeps no \"conf\" file";
  }
  base::TempDir dir_ = test::make_temp_dir();
};

TEST_F(Outside, FirstOpenWritesTheExactConfAndTheSecondLeavesIt) {
  {
    // The inner scope matters: the handle must be gone before the second open, which would
    // otherwise fail on the lock.
    auto db = Config().path(dir_.path()).open();
    ASSERT_TRUE(db.has_value()) << db.error().display();
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "blobs"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / "db"));
  }
  const auto conf = read_file(dir_.path() / "conf");
  EXPECT_EQ(conf.size(), 62u);
  EXPECT_EQ(conf, conf_bytes(kDefaultConf));

  // A matching file is left alone, even one whose checksum is wrong.
  auto damaged = conf;
  // Flips every bit of the last checksum byte, so the checksum is certain to be wrong while the
  // text still matches.
  damaged.back() ^= 0xFF;
  write_file(dir_.path() / "conf", damaged);
  {
    auto db = Config().path(dir_.path()).open();
    ASSERT_TRUE(db.has_value()) << db.error().display();
  }
  EXPECT_EQ(read_file(dir_.path() / "conf"), damaged);
}

TEST_F(Outside, ConfRecordsTheSegmentSize) {
  // The handle is a temporary that dies at the end of this statement, so the database is closed
  // before "conf" is read.
  ASSERT_TRUE(Config().path(dir_.path()).segment_size(1024).open().has_value());
  EXPECT_EQ(read_file(dir_.path() / "conf"),
            conf_bytes("segment_size: 1024\nuse_compression: false\nversion: 0.34\n"));
}

TEST_F(Outside, ConfTooShortToReadIsWrittenAgain) {
  // Covers an empty file, a single byte and eight bytes; all of them are replaced by the full
  // default file instead of being refused.
  for (std::size_t len : {0u, 1u, 8u}) {
    const base::TempDir dir = test::make_temp_dir();
    write_file(dir.path() / "conf", std::vector<std::uint8_t>(len, 'x'));
    ASSERT_TRUE(Config().path(dir.path()).open().has_value()) << len;
    EXPECT_EQ(read_file(dir.path() / "conf"), conf_bytes(kDefaultConf)) << len;
  }
}

// conf is both the file put in place and the content expected after the refusal.
struct Mismatch {
  const char* name;
  std::vector<std::uint8_t> conf;
  std::string display;
};

TEST_F(Outside, ConfThatDisagreesOrDoesNotParseRefusesTheOpen) {
  const std::string corrupt = "Read corrupted data at file offset None backtrace ()";
  std::vector<std::uint8_t> not_utf8 =
      conf_bytes("segment_size: 524288\nuse_compression: false\nversion: 0.34\n");
  // Overwrites the "g" of "segment_size" with a byte that never occurs in UTF-8. The checksum was
  // computed before this, so it is wrong as well, yet the encoding error is the one reported.
  not_utf8[2] = 0xFF;
  // Values that parse but differ give an Unsupported text naming the old value. A missing minor
  // version, a line without its colon and a size that is not a number all give the same corruption
  // text.
  const std::vector<Mismatch> cases = {
      {"segment_size", conf_bytes("segment_size: 1048576\nuse_compression: false\nversion: 0.34\n"),
       "Unsupported: cannot change the io buffer size across restarts. please change it back to "
       "1048576"},
      {"version", conf_bytes("segment_size: 524288\nuse_compression: false\nversion: 0.33\n"),
       "Unsupported: This database was created using pagecache version 0.33, but our pagecache "
       "version is 0.34. "
       "Please perform an upgrade using the dravo::Db::export and dravo::Db::import methods."},
      {"compression", conf_bytes("segment_size: 524288\nuse_compression: true\nversion: 0.34\n"),
       "Unsupported: cannot change compression values across restarts. old value of "
       "use_compression loaded from "
       "disk: true, currently set value: false."},
      {"not_utf8", not_utf8,
       "Unsupported: failed to open database that may have been created using a dravo version "
       "earlier than 0.29"},
      {"minor_missing", conf_bytes("segment_size: 524288\nuse_compression: false\nversion: 0\n"),
       corrupt},
      {"line_without_separator",
       conf_bytes("segment_size: 524288\nuse_compression false\nversion: 0.34\n"), corrupt},
      {"segment_size_not_a_number",
       conf_bytes("segment_size: big\nuse_compression: false\nversion: 0.34\n"), corrupt},
  };
  for (const auto& c : cases) {
    const base::TempDir dir = test::make_temp_dir();
    write_file(dir.path() / "conf", c.conf);
    auto db = Config().path(dir.path()).open();
    ASSERT_FALSE(db.has_value()) << c.name;
    EXPECT_EQ(db.error().display(), c.display) << c.name;
    EXPECT_EQ(read_file(dir.path() / "conf"), c.conf) << c.name << ": a refused open rewrote conf";
  }
}

// Opens the folder and reports "opened" or the error's display text.
TEST(OutsideChild, DISABLED_OpenAndReport) {
  const std::string dir = child_env("DRAVO_OPEN_DIR");
  if (dir.empty()) GTEST_SKIP() << "run by LockAgainstAnotherProcess only";
  auto db = Config().path(dir).open();
  report_line(db ? "opened" : db.error().display());
}

// Returns the first line the child reports. The fallback texts match no expected result, so a
// child that fails to start or stays silent shows up as a failed comparison instead of a pass.
std::string open_in_child(const std::filesystem::path& dir) {
  auto child =
      TestChild::spawn("OutsideChild.DISABLED_OpenAndReport", {{"DRAVO_OPEN_DIR", dir.string()}});
  if (!child.started()) return "spawn failed";
  // Output is read to its end before waiting, so lines() sees the full report; both steps have a
  // time limit, so a stuck child cannot hang the test.
  child.read_to_end(std::chrono::seconds(30));
  child.wait(std::chrono::seconds(10));
  const auto lines = child.lines();
  return lines.empty() ? "no report" : lines.front();
}

// Served by the stand-in too: the lock is on "db" either way.
TEST(OutsideLock, ASecondProcessFailsWhileTheFirstHoldsTheFolder) {
  const base::TempDir dir = test::make_temp_dir();
  {
    auto db = Config().path(dir.path()).open();
    ASSERT_TRUE(db.has_value()) << db.error().display();
    // Runs while db is still in scope and holds the lock. Only the start of the message is
    // compared, leaving out the system's own description of the cause.
    const std::string text = open_in_child(dir.path());
    const std::string expected =
        "IO error: could not acquire lock on \"" + (dir.path() / "db").string() + "\": ";
    EXPECT_TRUE(text.starts_with(expected)) << text;
  }
  // The handle went with the scope above, so the same folder must now open in another process.
  EXPECT_EQ(open_in_child(dir.path()), "opened");
}

}  // namespace
}  // namespace dravo::test
