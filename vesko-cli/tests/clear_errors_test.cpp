// What the program says when its own files or its surroundings are wrong: it names what failed,
// exits with status 1, never mistakes a damaged file for a missing one, and never aborts.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "backup_fixture.hpp"

namespace fs = std::filesystem;

namespace vesko::cli::testing {
namespace {

using ClearErrors = NodeHome;

TEST_F(ClearErrors, DamagedConfigurationAndPathsAreNamed) {
  const std::string config = (home_ / "config.json").string();
  const std::string keyfile = (home_ / "keyfile").string();
  const std::string good_config = read_file(config);
  const std::string good_key = read_file(keyfile);
  put(dir_ / "a-file", "x");
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::vector<std::string> args;
    std::string err;  // the whole of standard error, after the password prompt when one is asked
    std::string out = "";
  };
  const std::string parse_error = "Error: Cannot load " + config + ": Serialization error: ";
  const std::string folder_error =
      "Error: Cannot load " + config +
      ": IO error: Is a directory (os error 21)\n\nCaused by:\n    Is a directory (os "
      "error 21)\n";
  const auto unparsable = [&] { put(config, "{\"network_id\": "); };
  const auto folder = [&] {
    fs::remove(config);
    fs::create_directory(config);
  };
  const std::vector<Case> cases = {
      {"status, unparsable", unparsable, {"status"}, parse_error},
      {"init, unparsable", unparsable, {"init"}, parse_error},
      {"backup, unparsable", unparsable, {"backup", dir_.path().string()}, parse_error},
      {"restore, unparsable", unparsable, {"restore", dir_.path().string()}, parse_error},
      // Neither reaches the network: the configuration is read first.
      {"sync, unparsable", unparsable, {"sync"}, parse_error},
      {"nodes, a folder", folder, {"nodes"}, folder_error},
      {"status, a folder", folder, {"status"}, folder_error},
      {"init, a folder", folder, {"init"}, folder_error},
      {"key file missing",
       [&] { fs::remove(keyfile); },
       {"backup", dir_.path().string()},
       "Password: Error: Cannot read the key file " + keyfile +
           ": No such file or directory (os error 2)\n"},
      {"key file cut short",
       [&] { put(keyfile, good_key.substr(0, 60)); },
       {"restore", dir_.path().string()},
       "Password: Error: The key file " + keyfile + " is damaged: it holds 60 bytes, not 92\n"},
      {"missing path",
       [] {},
       {"backup", (dir_ / "nowhere").string()},
       "Password: Error: Cannot back up " + (dir_ / "nowhere").string() +
           ": No such file or directory (os error 2)\n"},
      {"restore target is a file",
       [&] { ASSERT_EQ(backup(dir_ / "a-file").exit_code, 0); },
       {"restore", (dir_ / "a-file").string()},
       "Password: Error: Cannot restore to " + (dir_ / "a-file").string() +
           ": Not a directory (os error 20)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto r = vesko(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.err.ends_with("\n")) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    }
    // Put everything back for the next case.
    fs::remove_all(config);
    write_file(config, good_config);
    write_file(keyfile, good_key);
  }
}

TEST(ClearErrorsOutsideANode, HomeVariableAndWorkerThreads) {
  const base::TempDir dir = testing::make_temp_dir();
  fs::create_directories(dir / "user");
  fs::create_directories(dir / "work");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string stdin_data;
    int status;
    std::string out_starts;
    std::string err_starts;
    std::vector<std::string> prefix;  // run through this program first (empty: none)
  };
  const std::string other = (dir / "other").string();  // a home folder no case may use
  const std::vector<Case> cases = {
      // An empty VESKO_HOME is unset: the node goes to the user's home, not the working folder.
      {"empty home",
       {{"VESKO_HOME", ""}, {"HOME", (dir / "user").string()}},
       {"init"},
       "pw\npw\n",
       0,
       "Initializing vesko...",
       "",
       {}},
      // A home variable that cannot be the folder's name is an error, never the default home.
      {"home not UTF-8, init",
       {{"VESKO_HOME", "\xff/home"}, {"HOME", other}},
       {"init"},
       "pw\npw\n",
       1,
       "",
       "Error: VESKO_HOME is not valid UTF-8: \uFFFD/home\n",
       {}},
      {"home not UTF-8, backup",
       {{"VESKO_HOME", "\xff/home"}, {"HOME", other}},
       {"backup", (dir / "work").string()},
       "pw\n",
       1,
       "",
       "Error: VESKO_HOME is not valid UTF-8: \uFFFD/home\n",
       {}},
      {"home not UTF-8, status",
       {{"VESKO_HOME", "a\xc3"}, {"HOME", other}},
       {"status"},
       "",
       1,
       "",
       "Error: VESKO_HOME is not valid UTF-8: a\uFFFD\n",
       {}},
      {"more workers than the machine starts",
       {{"VESKO_WORKER_THREADS", "99999"}},
       {"--version"},
       "",
       0,
       "vesko 0.1.0\n",
       "",
       {}},
      // With only a few processes allowed, the runtime's threads cannot start: an error, no abort.
      {"threads refused",
       {{"VESKO_WORKER_THREADS", "64"}, {"VESKO_HOME", (dir / "none").string()}},
       {"--version"},
       "",
       1,
       "",
       "Error: Failed building the Runtime: Resource temporarily unavailable (os error 11)\n",
       {"/usr/bin/prlimit", "--nproc=4:4", "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
        "--clear-groups"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.env = c.env;
    o.cwd = dir / "work";
    o.stdin_data = c.stdin_data;
    if (c.prefix.empty()) {
      o.args = c.args;
    } else {
      o.program = c.prefix.front();
      o.args.assign(c.prefix.begin() + 1, c.prefix.end());
      o.args.push_back(vesko_binary());
      o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    }
    auto r = run(o);
    ASSERT_TRUE(r.exited()) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, c.out_starts.size()), c.out_starts) << r.out;
    EXPECT_EQ(r.err.substr(0, c.err_starts.size()), c.err_starts) << r.err;
  }
  EXPECT_TRUE(fs::exists(dir / "user/.vesko/config.json"));
  EXPECT_FALSE(fs::exists(dir / "other"));
  EXPECT_TRUE(fs::is_empty(dir / "work"));
}

}  // namespace
}  // namespace vesko::cli::testing
