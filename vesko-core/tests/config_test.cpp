/*
 * Saves and loads config.json in a temporary home folder and checks exact bytes, accepted input,
 * error texts and file modes. The tests go around Config on one side at a time: read_config looks
 * at the raw bytes that save wrote, and write_config plants text for load to parse. Config finds
 * its folder through the environment, so tests that need another place change VESKO_HOME or HOME
 * for a scope. Expected messages include line and column, so they also fix where the parser stops.
 */
#include "vesko-core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/full_io.hpp"
#include "support/temp_home.hpp"
#include "vesko-core/home.hpp"

namespace vesko::core {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Gives the tests raw access to the file that Config reads and writes, below the home_ folder.
class ConfigTest : public testing::TempHomeTest {
 protected:
  void write_config(std::string_view text) {
    fs::create_directories(home_);
    // The stream is a temporary, so the text is flushed and the file closed before the function
    // returns. Opening it truncates, so nothing of an earlier text remains.
    std::ofstream(home_ / "config.json", std::ios::binary) << text;
  }
  std::string read_config() { return base::read_file(home_ / "config.json").value(); }

  // Sets only the three names; the lists keep their defaults, which are no backup paths and the
  // five patterns seen in the first layout check.
  static Config sample() {
    Config c;
    c.network_id = "vesko-0a1b2c3d";
    c.node_id = "0123456789abcdef";
    c.node_name = "desk";
    return c;
  }
};

TEST_F(ConfigTest, SavesTheExactLayout) {
  Config c = sample();
  ASSERT_TRUE(c.save());
  // Two spaces of indent, an empty list on one line and no newline after the last brace.
  EXPECT_EQ(read_config(),
            "{\n"
            "  \"network_id\": \"vesko-0a1b2c3d\",\n"
            "  \"node_id\": \"0123456789abcdef\",\n"
            "  \"node_name\": \"desk\",\n"
            "  \"backup_paths\": [],\n"
            "  \"exclude_patterns\": [\n"
            "    \"**/node_modules/**\",\n"
            "    \"**/.git/**\",\n"
            "    \"**/target/**\",\n"
            "    \"**/.cache/**\",\n"
            "    \"**/Downloads/**\"\n"
            "  ]\n"
            "}");

  // The quote, the tab and the control byte must be escaped, while the slash and the é go out
  // unchanged.
  c.node_name = "my \"box\"\t\x01/é";
  c.backup_paths = {"/home/u/Documents", "/home/u/Pictures"};
  // An emptied list must load as empty, not turn back into the default patterns.
  c.exclude_patterns = {};
  ASSERT_TRUE(c.save());
  EXPECT_EQ(read_config(),
            "{\n"
            "  \"network_id\": \"vesko-0a1b2c3d\",\n"
            "  \"node_id\": \"0123456789abcdef\",\n"
            "  \"node_name\": \"my \\\"box\\\"\\t\\u0001/é\",\n"
            "  \"backup_paths\": [\n"
            "    \"/home/u/Documents\",\n"
            "    \"/home/u/Pictures\"\n"
            "  ],\n"
            "  \"exclude_patterns\": []\n"
            "}");
  auto back = Config::load();
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, c);

  // Saving again gives the same bytes and leaves no temporary file behind.
  const std::string first = read_config();
  ASSERT_TRUE(back->save());
  EXPECT_EQ(read_config(), first);
  std::size_t files = 0;
  // Counts entries of every kind, so anything beside config.json would make it more than one.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(ConfigTest, ReadsEveryAcceptedForm) {
  // The three names are required and the two lists are optional. An array is read by position:
  // network_id, node_id, node_name, backup_paths, exclude_patterns. Defaults stand in only for a
  // list that is absent, so the explicit [] in the last case stays empty.
  const struct {
    const char* name;
    std::string text;
    std::vector<fs::path> backup_paths;
    std::vector<std::string> exclude_patterns;
  } cases[] = {
      {"three members",
       R"({"network_id":"a","node_id":"b","node_name":"c"})",
       {},
       default_exclude_patterns()},
      {"any order, unknown member",
       R"({"node_name":"c", "version": [1, {"x": null}], "node_id":"b","network_id":"a"})",
       {},
       default_exclude_patterns()},
      {"all five",
       R"({"network_id":"a","node_id":"b","node_name":"c","backup_paths":["/p"],)"
       R"("exclude_patterns":["*.o"]})",
       {"/p"},
       {"*.o"}},
      {"three elements", R"(["a","b","c"])", {}, default_exclude_patterns()},
      {"four elements", R"(["a","b","c",["/p"]])", {"/p"}, default_exclude_patterns()},
      {"five elements", " [\"a\",\"b\",\"c\",[],[]]\n", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.text);
    auto got = Config::load();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->network_id, "a");
    EXPECT_EQ(got->node_id, "b");
    EXPECT_EQ(got->node_name, "c");
    EXPECT_EQ(got->backup_paths, c.backup_paths);
    EXPECT_EQ(got->exclude_patterns, c.exclude_patterns);
  }
}

TEST_F(ConfigTest, RejectsMalformedText) {
  // Columns count from 1 and point at the last character read. In {"node_id":"b"} the missing
  // field is noticed at the closing brace, column 15, and only the first one missing is named. A
  // repeated key is refused at its own end, column 41, even though its value is the same.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "Serialization error: EOF while parsing a value at line 1 column 0"},
      {"{\n  \"network_id\": \"a\",\n  \"node_name\": \"c\"\n}",
       "Serialization error: missing field `node_id` at line 4 column 1"},
      {R"({"node_id":"b"})", "Serialization error: missing field `network_id` at line 1 column 15"},
      {R"({"network_id":"a","node_id":"b","node_id":"b","node_name":"c"})",
       "Serialization error: duplicate field `node_id` at line 1 column 41"},
      {R"(["a","b"])",
       "Serialization error: invalid length 2, expected struct Config with 5 elements at line 1 "
       "column 9"},
      {R"(["a","b","c",[],[],"x"])",
       "Serialization error: trailing characters at line 1 column 20"},
      {R"({"network_id":"a","node_id":"b","node_name":"c"} x)",
       "Serialization error: trailing characters at line 1 column 50"},
      {R"("config")",
       "Serialization error: invalid type: string \"config\", expected struct Config at line 1 "
       "column 8"},
      {R"({"network_id":"a","node_id":"b","node_name":"c","backup_paths":null})",
       "Serialization error: invalid type: null, expected a sequence at line 1 column 67"},
      {R"({"network_id":1,"node_id":"b","node_name":"c"})",
       "Serialization error: invalid type: integer `1`, expected a string at line 1 column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_config(c.text);
    auto got = Config::load();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(CoreError::Kind::Serialization));
    EXPECT_EQ(got.error().display(), c.error);
  }
}

TEST_F(ConfigTest, FileProblems) {
  // Missing, then a dangling link: not initialised.
  EXPECT_FALSE(Config::exists());
  auto got = Config::load();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(CoreError::Kind::NotInitialized));

  fs::create_directories(home_);
  fs::create_symlink(home_ / "nowhere", home_ / "config.json");
  // The check follows the link, so a link without a target counts as no file.
  EXPECT_FALSE(Config::exists());
  EXPECT_TRUE(Config::load().error().is(CoreError::Kind::NotInitialized));
  // Removes the link itself, which frees the name for the folder made next.
  fs::remove(home_ / "config.json");

  // A folder: its status reads, the read fails.
  fs::create_directory(home_ / "config.json");
  // So exists() returning true does not promise that load() will succeed.
  EXPECT_TRUE(Config::exists());
  EXPECT_EQ(Config::load().error().display(), "IO error: Is a directory (os error 21)");
  fs::remove(home_ / "config.json");

  // The byte 0xff occurs nowhere in valid UTF-8. The text also lacks two members, yet the error is
  // an IO one, so the encoding is checked before the members are.
  write_config("{\"network_id\":\"\xff\"}");
  EXPECT_EQ(Config::load().error().display(), "IO error: stream did not contain valid UTF-8");
}

TEST_F(ConfigTest, SaveFailures) {
  Config c = sample();
  // A path may hold any bytes on Linux, but the file is UTF-8 text, so this one cannot be written.
  c.backup_paths = {fs::path("/bad\xff")};
  auto s = c.save();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "Serialization error: path contains invalid UTF-8 characters");
  // The failure comes before config.json is created, so no partial file is left.
  EXPECT_FALSE(fs::exists(home_ / "config.json"));

  // A regular file where the home folder should be.
  fs::remove_all(home_);
  // With a regular file at that path the folder cannot be made, and the system's error 17 reaches
  // the caller.
  std::ofstream(home_) << "x";
  s = sample().save();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "IO error: File exists (os error 17)");
}

TEST_F(ConfigTest, SaveCreatesMissingFoldersAndANewFilePrivate) {
  // Points the home two levels further down, so save has more than one folder to make.
  ScopedEnv deeper("VESKO_HOME", (home_ / "a" / "b").c_str());
  ASSERT_TRUE(sample().save());
  EXPECT_EQ(Config::load().value(), sample());
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(home_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(home_ / "a" / "b" / "config.json"), 0600u);
  // One that stands there keeps the mode its owner gave it.
  ASSERT_EQ(::chmod((home_ / "a" / "b" / "config.json").c_str(), 0640), 0);
  ASSERT_TRUE(sample().save());
  // 0640 differs from the 0600 of a new file, so a save that reset the mode would show here.
  EXPECT_EQ(mode_of(home_ / "a" / "b" / "config.json"), 0640u);
}

TEST_F(ConfigTest, EmptyHomeIsTreatedAsUnset) {
  fs::create_directories(home_);
  const fs::path before = fs::current_path();
  // If the empty value were used as a path, config.json would be relative and land in the current
  // folder. Standing in home_ makes that visible to the check after the block.
  ASSERT_EQ(::chdir(home_.c_str()), 0);
  {
    ScopedEnv user("HOME", (home_ / "user").c_str());
    ScopedEnv empty("VESKO_HOME", "");
    EXPECT_EQ(home_dir(), home_ / "user" / ".vesko");
    ASSERT_TRUE(sample().save());
    EXPECT_TRUE(Config::exists());
  }
  // The working directory belongs to the whole process, so later tests would otherwise start in
  // this test's folder.
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_FALSE(fs::exists(home_ / "config.json"));
  EXPECT_TRUE(fs::exists(home_ / "user" / ".vesko" / "config.json"));
}

}  // namespace
}  // namespace vesko::core
