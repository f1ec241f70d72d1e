// init, join and the unlock step through the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <regex>
#include <thread>

#include "support/run_vesko.hpp"

namespace vesko::cli {
namespace {

namespace fs = std::filesystem;

// The buffer is zeroed and one byte longer than the length passed on, so the name ends in a NUL
// even when gethostname cuts it off without writing one.
std::string host() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, HOST_NAME_MAX);
  return buf;
}

// Neither the home nor the user folder exists when a test starts; a test or init_node creates what
// it needs, so the tests can also check what happens while the home is missing.
class Node : public ::testing::Test {
 protected:
  fs::path home() const { return tmp_ / "home"; }
  fs::path user() const { return tmp_ / "user"; }

  // emplace leaves a key alone that the caller already put in `env`, so a test can override either
  // variable. An `input` of nullopt is passed on as it is, because the tables treat it as a case
  // of its own beside the empty string.
  testing::RunResult vesko(std::vector<std::string> args, std::optional<std::string> input,
                           std::map<std::string, std::string> env = {}) const {
    env.emplace("VESKO_HOME", home().string());
    env.emplace("HOME", user().string());
    return testing::run_vesko(std::move(args), std::move(env), std::move(input));
  }

  // An initialised home with password "pw"; its config.json text.
  std::string init_node() {
    fs::create_directories(user());
    auto r = vesko({"init"}, "pw\npw\n");
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return testing::read_file(home() / "config.json");
  }

  // Reads the id from the file on disk, so a call after a join gives the new one. An unmatched
  // search yields an empty string. `text` has to be a named variable because the match holds
  // iterators into it.
  std::string network_id() const {
    std::smatch m;
    std::string text = testing::read_file(home() / "config.json");
    std::regex_search(text, m, std::regex("\"network_id\": \"([^\"]*)\""));
    return m[1];
  }

  // googletest builds a new fixture object for each test, so no two tests share a folder.
  base::TempDir tmp_ = testing::make_temp_dir();
};

// Documents and Projects have to exist before init runs: the expected config lists exactly these
// two as backup paths.
TEST_F(Node, InitCreatesTheHomeFolder) {
  fs::create_directories(user() / "Documents");
  fs::create_directories(user() / "Projects");
  auto r = vesko({"init"}, "pw\npw\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both prompts go to standard error and stand on one line, since piped input echoes no newline
  // between them.
  EXPECT_EQ(r.err, "Create a password (this protects everything): Confirm password: ");

  std::smatch m;
  // "." does not match a newline in this regex syntax, so each "(.*)" stays within its own line
  // and an extra output line makes the match fail.
  const std::regex out_shape(
      "Initializing vesko\\.\\.\\.\n\n\n"
      "\u2713 Network created: (vesko-[0-9a-f]{8})\n"
      "\u2713 Node name: (.*)\n"
      "\u2713 Config: (.*)\n"
      "\nNext steps:\n"
      "  vesko backup ~/Documents    # Backup a folder\n"
      "  vesko status                # Check status\n"
      "  vesko add-device kesta-usb  # Add another device\n");
  ASSERT_TRUE(std::regex_match(r.out, m, out_shape)) << r.out;
  // Copied out now, because `m` is reused for the config search below.
  const std::string network = m[1];
  EXPECT_EQ(m[2], host());
  EXPECT_EQ(m[3], (home() / "config.json").string());

  // Exactly these four entries.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(home())) entries.push_back(e.path().filename());
  // Directory iteration has no specified order, so the names are sorted before they are compared.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"config.json", "data", "keyfile"}));
  EXPECT_TRUE(fs::is_empty(home() / "data"));
  EXPECT_EQ(fs::file_size(home() / "keyfile"), 92u);
  struct stat st;
  ASSERT_EQ(stat((home() / "keyfile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string config = testing::read_file(home() / "config.json");
  // The node id can't be known beforehand: its shape is checked here, and the value found is then
  // put into the expected text.
  ASSERT_TRUE(std::regex_search(config, m, std::regex("\"node_id\": \"([0-9a-f]{16})\"")));
  // Pins the whole file: key order, two-space indent and no newline after the closing brace.
  const std::string golden =
      "{\n"
      "  \"network_id\": \"" +
      network +
      "\",\n"
      "  \"node_id\": \"" +
      std::string(m[1]) +
      "\",\n"
      "  \"node_name\": \"" +
      host() +
      "\",\n"
      "  \"backup_paths\": [\n"
      "    \"" +
      (user() / "Documents").string() +
      "\",\n"
      "    \"" +
      (user() / "Projects").string() +
      "\"\n"
      "  ],\n"
      "  \"exclude_patterns\": [\n"
      "    \"**/node_modules/**\",\n"
      "    \"**/.git/**\",\n"
      "    \"**/target/**\",\n"
      "    \"**/.cache/**\",\n"
      "    \"**/Downloads/**\"\n"
      "  ]\n"
      "}";
  EXPECT_EQ(config, golden);

  // A second init changes nothing and asks nothing.
  const std::string keyfile = testing::read_file(home() / "keyfile");
  // Offers a different password, so an init that did read its input and make a new key would show
  // up in the key file comparison.
  r = vesko({"init"}, "other\nother\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Already initialized.\nConfig at: " + (home() / "config.json").string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::read_file(home() / "keyfile"), keyfile);
  EXPECT_EQ(testing::read_file(home() / "config.json"), config);
}

// The cases share one home path. The check at the end of each, that no home exists, is also what
// lets the next one start from nothing.
TEST_F(Node, InitPasswordErrorsCreateNothing) {
  struct Case {
    std::optional<std::string> input;
    std::string err_tail;
  };
  // Input that ends early counts as an empty line. With "" the first password is empty; with "a\n"
  // it is the confirmation that is empty, so the error is the mismatch and not the empty password.
  const std::vector<Case> cases = {
      {"\n", "Error: Password cannot be empty\n"},
      {"", "Error: Password cannot be empty\n"},
      {std::nullopt, "Error: Password cannot be empty\n"},
      {"a\nb\n", "Error: Passwords do not match\n"},
      {"a\n\n", "Error: Passwords do not match\n"},
      {"a\n", "Error: Passwords do not match\n"},
      {"\xff\n", "Error: stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input ? *c.input : "(no stdin)");
    auto r = vesko({"init"}, c.input);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Initializing vesko...\n\n");
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap round
    // and substr would throw.
    ASSERT_GE(r.err.size(), c.err_tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - c.err_tail.size()), c.err_tail) << r.err;
    EXPECT_FALSE(fs::exists(home()));
  }
}

// The parent of the wanted home is a regular file, so creating the folder fails with ENOTDIR,
// which is 20 on Linux. Everything from "Error: " on is compared, so a "Caused by" part, as join
// prints for a broken config, would fail the test.
TEST_F(Node, InitBelowARegularFileIsTheBareOsError) {
  testing::write_file(tmp_ / "file", "x");
  auto r =
      testing::run_vesko({"init"}, {{"VESKO_HOME", (tmp_ / "file" / "home").string()}}, "pw\npw\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.substr(r.err.find("Error: ")), "Error: Not a directory (os error 20)\n");
}

TEST_F(Node, InitKeepsAKeyFileWhoseKeyEncryptsStoredChunks) {
  init_node();
  const std::string keyfile = testing::read_file(home() / "keyfile");
  // With config.json present init would stop at "Already initialized"; removing it takes the run
  // on to the key file check.
  fs::remove(home() / "config.json");
  fs::create_directories(home() / "data" / "ab");
  // A file with a 64-character name below data/ab is enough to count as a stored chunk; its
  // content is plain text. A new key file would leave real chunks there with no key to decrypt
  // them.
  testing::write_file(home() / "data" / "ab" / std::string(64, 'a'), "chunk");

  auto r = vesko({"init"}, "new\nnew\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(
      r.err.find("Error: Refusing to overwrite the key file " + (home() / "keyfile").string()),
      std::string::npos)
      << r.err;
  EXPECT_EQ(testing::read_file(home() / "keyfile"), keyfile);
  EXPECT_FALSE(fs::exists(home() / "config.json"));

  // Without chunks (an init that failed half-way) it starts afresh.
  fs::remove_all(home() / "data");
  r = vesko({"init"}, "new\nnew\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(testing::read_file(home() / "keyfile"), keyfile);
}

// Two inits at once on an empty home: one makes the node, the other fails and changes nothing,
// so the password that was reported as set is the one that opens the node.
TEST_F(Node, InitsAtOnceMakeOneNodeThatThePasswordReportedOpens) {
  fs::create_directories(user());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Each round has a home of its own, race0 to race4, so each race starts on an empty one. Which
    // init wins depends on timing, hence several rounds.
    const std::map<std::string, std::string> env = {
        {"VESKO_HOME", (tmp_ / ("race" + std::to_string(round))).string()},
        {"HOME", user().string()}};
    const std::string passwords[2] = {"first", "second"};
    testing::RunResult results[2];
    {
      // The two runs write to different array elements, and the join comes before either is read,
      // so the results need no lock.
      std::thread other([&] {
        results[1] = testing::run_vesko({"init"}, env, passwords[1] + "\n" + passwords[1] + "\n");
      });
      results[0] = testing::run_vesko({"init"}, env, passwords[0] + "\n" + passwords[0] + "\n");
      other.join();
    }
    int made = -1;
    for (int i = 0; i < 2; ++i) {
      if (results[i].out.find("\u2713 Network created: ") == std::string::npos) continue;
      EXPECT_EQ(made, -1) << "both inits report a new node";
      EXPECT_EQ(results[i].exit_code, 0);
      made = i;
    }
    // Fatal, because `made` is used as an index below and -1 would read outside the arrays.
    ASSERT_NE(made, -1) << results[0].out << results[0].err << results[1].out << results[1].err;
    // The indexes are 0 and 1, so 1 - made is the other run.
    const testing::RunResult& lost = results[1 - made];
    // Late, it finds the node made; at the same moment, it fails.
    if (lost.exit_code == 0) {
      EXPECT_EQ(lost.out.rfind("Already initialized.\n", 0), 0u) << lost.out;
    } else {
      EXPECT_EQ(lost.exit_code, 1);
      EXPECT_TRUE(lost.err.ends_with("Error: Already initialized\n")) << lost.err;
    }
    // Restore serves as a password check: it has to unlock the node first, and with nothing backed
    // up it then ends with status 0 and a single line.
    const auto opened = [&](const std::string& password) {
      return testing::run_vesko({"restore", (tmp_ / "out").string()}, env, password + "\n");
    };
    auto right = opened(passwords[made]);
    EXPECT_EQ(right.exit_code, 0) << right.err;
    EXPECT_EQ(right.out, "No files backed up yet.\n");
    auto wrong = opened(passwords[1 - made]);
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_TRUE(wrong.err.ends_with("Error: Invalid password\n")) << wrong.err;
  }
}

// What a node keeps, every backed-up path and chunk among it, is readable by its user alone;
// restored files get the modes they always had.
TEST_F(Node, ANewHomeAndEverythingInItAreTheUsersAlone) {
  // The child processes inherit this umask. Under 022 a file or folder created with default modes
  // would be open to others, so the private modes checked below must come from the program itself.
  const mode_t before = ::umask(022);
  init_node();
  const fs::path src = tmp_ / "src";
  fs::create_directories(src / "sub");
  testing::write_file(src / "sub" / "f", "content");
  ASSERT_EQ(vesko({"backup", src.string()}, "pw\n").exit_code, 0);
  ASSERT_EQ(vesko({"restore", (tmp_ / "out").string()}, "pw\n").exit_code, 0);
  ::umask(before);

  std::size_t files = 0;
  // lstat looks at the entry itself, so a symbolic link would be reported as a link and fail the
  // regular-file check.
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  };
  // Checked on its own because the recursive iterator does not yield the folder it starts from.
  EXPECT_EQ(mode_of(home()) & 07777, 0700u);
  for (const auto& e : fs::recursive_directory_iterator(home())) {
    const mode_t mode = mode_of(e.path());
    if (S_ISDIR(mode)) {
      EXPECT_EQ(mode & 07777, 0700u) << e.path();
    } else {
      EXPECT_TRUE(S_ISREG(mode)) << e.path();
      EXPECT_EQ(mode & 07777, 0600u) << e.path();
      ++files;
    }
  }
  EXPECT_GE(files, 5u);  // key file, config.json, a chunk file, the index's files
  // Restore rebuilds the absolute source path below the target: /t/src ends up as out/t/src.
  // canonical resolves symbolic links in the temporary path, and relative_path drops the leading
  // "/", without which "/" would discard the left side.
  const fs::path restored = tmp_ / "out" / fs::canonical(src).relative_path();
  // The defaults less the umask: 0777 without 022 is 0755, and 0666 without 022 is 0644 for the
  // file below.
  EXPECT_EQ(mode_of(restored / "sub") & 07777, 0755u);
  EXPECT_EQ(mode_of(restored / "sub" / "f") & 07777, 0644u);
}

// 0751 is neither the private 0700 nor the usual 0755, so a mode that was reset either way would
// be noticed. The files inside are private all the same.
TEST_F(Node, AnExistingHomeKeepsItsMode) {
  fs::create_directories(home());
  ::chmod(home().c_str(), 0751);
  init_node();
  struct stat st {};
  ASSERT_EQ(::stat(home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  ASSERT_EQ(::stat((home() / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Node, JoinAnswersAndPassword) {
  const std::string before = init_node();
  const std::string old_id = network_id();
  const std::string warning = "WARNING: This will change your network_id!\n  Current: " + old_id +
                              "\n  New:     vesko-feedf00d\n\n";
  struct Case {
    std::optional<std::string> input;
    int status;
    std::string out_tail;  // after the warning
    std::string err;
  };
  const std::string joined =
      "\nJoined network: vesko-feedf00d\n\nRun 'vesko sync' to sync with other nodes.\n";
  // Order matters: the warning quotes the old id, so the one case that joins has to come last.
  // "yes" is refused, while "Y" passes in either case and with blanks around it. Piped passwords
  // are trimmed too, so "  pw  " opens the node. A missing password line is reported as a wrong
  // password.
  const std::vector<Case> cases = {
      {"yes\npw\n", 0, "Aborted\n", "Continue? [y/N] "},
      {"n\n", 0, "Aborted\n", "Continue? [y/N] "},
      {"\n", 0, "Aborted\n", "Continue? [y/N] "},
      {"", 0, "Aborted\n", "Continue? [y/N] "},
      {"y\nwrong\n", 1, "", "Continue? [y/N] Password: Error: Invalid password\n"},
      {"y\n", 1, "", "Continue? [y/N] Password: Error: Invalid password\n"},
      {"  Y \t\n  pw  \n", 0, joined, "Continue? [y/N] Password: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input ? *c.input : "(no stdin)");
    auto r = vesko({"join", "vesko-feedf00d"}, c.input);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, warning + c.out_tail);
    EXPECT_EQ(r.err, c.err);
    if (c.status != 0 || c.out_tail == "Aborted\n") {
      EXPECT_EQ(testing::read_file(home() / "config.json"), before);
    }
  }
  // Only network_id changed, in the same layout.
  std::string expected = before;
  // Replaces the first occurrence, which is the network_id value, as that key opens the file.
  expected.replace(expected.find(old_id), old_id.size(), "vesko-feedf00d");
  EXPECT_EQ(testing::read_file(home() / "config.json"), expected);

  // Again with the same id: nothing asked.
  auto r = vesko({"join", "vesko-feedf00d"}, "y\npw\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Already part of network: vesko-feedf00d\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Node, JoinWithoutConfigurationOrWithABrokenOne) {
  auto r = vesko({"join", "x"}, "y\npw\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Not initialized. Run 'vesko init' first, then use 'vesko join'.\n");
  EXPECT_EQ(r.err, "");

  // The one-cause report, byte for byte.
  fs::create_directories(home() / "config.json");
  // A folder stands where the file should be, so reading it fails with EISDIR, 21 on Linux.
  r = vesko({"join", "x"}, "y\npw\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: IO error: Is a directory (os error 21)\n\nCaused by:\n    Is a directory (os "
            "error 21)\n");
}

// Each report follows the password prompt, so a missing or damaged key file comes to light after
// the password has been entered. No case joins, so config.json stays the same throughout.
TEST_F(Node, UnlockKeyFileTable) {
  init_node();
  const std::string good = testing::read_file(home() / "keyfile");
  std::string flipped = good;
  // Flipping the lowest bit of one byte keeps the length at 92, so the length check passes and the
  // failure has to come from the unlock itself.
  flipped[60] = static_cast<char>(flipped[60] ^ 0x01);
  struct Case {
    std::optional<std::string> keyfile;  // none: missing
    std::string report;
  };
  const std::string path = (home() / "keyfile").string();
  const auto damaged = [&](std::size_t n) {
    return "Error: The key file " + path + " is damaged: it holds " + std::to_string(n) +
           " bytes, not 92\n";
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       "Error: Cannot read the key file " + path + ": No such file or directory (os error 2)\n"},
      {"", damaged(0)},
      {good.substr(0, 43), damaged(43)},
      {good.substr(0, 44), damaged(44)},
      {good.substr(0, 91), damaged(91)},
      {good + "x", damaged(93)},
      // The right length and one bit changed: only the password check can tell.
      {flipped, "Error: Invalid password\n"},
  };
  for (const auto& c : cases) {
    // Removed first in each round, so the case without content really runs with no key file.
    fs::remove(home() / "keyfile");
    if (c.keyfile) testing::write_file(home() / "keyfile", *c.keyfile);
    auto r = vesko({"join", "vesko-00000000"}, "y\npw\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Continue? [y/N] Password: " + c.report);
  }
}

}  // namespace
}  // namespace vesko::cli

namespace vesko::cli {
namespace {

TEST_F(Node, PasswordsOnATerminal) {
  if (!testing::have_pty()) GTEST_SKIP() << "no pseudo-terminal here";
  fs::create_directories(user());
  testing::RunOptions o;
  o.env = {{"VESKO_HOME", home().string()}, {"HOME", user().string()}};
  o.args = {"init"};
  std::string screen;
  auto r =
      testing::run_on_terminal(o,
                               {{"Create a password (this protects everything): ", "pw\n", true},
                                {"Confirm password: ", "pw\n", true}},
                               screen);
  ASSERT_EQ(r.exit_code, 0) << r.err << screen;
  // Prompts on the terminal, not on standard error; what was typed never shown.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(screen.find("pw"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Confirm password: "), std::string::npos);

  // The answer is read with echo on, the password with echo off and nothing trimmed.
  struct Case {
    std::string typed;
    int status;
  };
  // Unlike piped input, a password typed on a terminal keeps its blanks, so " pw" and "pw " are
  // wrong. The line ending is still dropped whole, "\r\n" included.
  for (const auto& c : std::vector<Case>{{" pw\n", 1}, {"pw \n", 1}, {"pw\r\n", 0}}) {
    SCOPED_TRACE(c.typed);
    screen.clear();
    // All three inputs are 4 bytes long, so each round asks for vesko-40000000. That works because
    // the first two fail and leave the id alone; had one joined, the last would be told it is
    // already part of that network.
    o.args = {"join", "vesko-" + std::to_string(c.typed.size()) + "0000000"};
    r = testing::run_on_terminal(o, {{"", "y\n"}, {"Password: ", c.typed, true}}, screen);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    // The question still goes to standard error, but the password prompt is missing here because
    // it appears on the terminal.
    EXPECT_EQ(r.err,
              c.status == 0 ? "Continue? [y/N] " : "Continue? [y/N] Error: Invalid password\n");
    EXPECT_EQ(screen.find("pw"), std::string::npos) << screen;
  }
}

}  // namespace
}  // namespace vesko::cli
