// Files that change under a running backup: swapped after the walk for a named pipe (which would
// block a reader for ever) or for a symbolic link (to a device, or to a secret outside the tree),
// or with a folder on their way swapped for a link to a folder outside the tree.
// None of them is followed or read; each is named, counted and fails the command.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "backup_fixture.hpp"

namespace fs = std::filesystem;

namespace vesko::cli::testing {
namespace {

using UnsafeInput = NodeHome;

// Waits up to `ms` for `path` to be opened; false when it was not.
bool wait_opened(int inotify, int ms) {
  pollfd p{inotify, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char buf[4096];
  return ::read(inotify, buf, sizeof buf) > 0;
}

TEST_F(UnsafeInput, EntriesSwappedAfterTheWalkAreNeverFollowedOrRead) {
  const fs::path src = dir_ / "src";
  // One large file is read first (largest first, one worker): while it is read the walk is over
  // and the small ones are not opened yet.
  write_random(src / "large", 40 * 1048576, 1);
  const std::string kReplaced =
      "IO error: replaced during the backup by a link or another kind of file; not followed";
  put(dir_ / "secret", "outside the tree");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> swap;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "IO error: not a regular file"},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       kReplaced},
      {"link to a secret", [&](const fs::path& p) { fs::create_symlink(dir_ / "secret", p); },
       kReplaced},
      {"folder/inner",
       [&](const fs::path& p) {
         fs::remove_all(p.parent_path());
         fs::create_directory_symlink(dir_ / "outside", p.parent_path());
       },
       kReplaced},
  };
  put(dir_ / "outside" / "inner", "outside the tree");
  for (const auto& c : cases) put(src / c.name, "small");

  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(inotify, 0);
  ASSERT_GE(::inotify_add_watch(inotify, (src / "large").c_str(), IN_OPEN), 0);
  RunResult r;
  std::thread backup_thread([&] {
    RunOptions o;
    o.program = "/usr/bin/taskset";
    o.args = {"-c", "0", vesko_binary(), "backup", src.string()};
    o.env = env();
    o.stdin_data = std::string(kPassword) + "\n";
    o.timeout = std::chrono::milliseconds(60000);
    r = run(o);
  });
  const bool opened = wait_opened(inotify, 30000);
  if (opened) {
    for (const auto& c : cases) {
      fs::remove(src / c.name);
      c.swap(src / c.name);
    }
  }
  backup_thread.join();
  ::close(inotify);
  ASSERT_TRUE(opened) << r.out << r.err;

  ASSERT_TRUE(r.exited()) << "the backup hung or died: " << r.out;
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  for (const auto& c : cases) {
    EXPECT_NE(r.out.find("Failed to backup " + (fs::canonical(src) / c.name).string() + ": " +
                         c.reason + "\n"),
              std::string::npos)
        << c.name << "\n"
        << r.out;
  }
  EXPECT_NE(r.out.find("\n  1 files, 40.0 MB total\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Password: Error: 4 files could not be backed up\n");
  // Only the large file is in the index.
  auto status = run_vesko({"status"}, env());
  EXPECT_NE(status.out.find("\u2502  Files:   1 "), std::string::npos) << status.out;
}

}  // namespace
}  // namespace vesko::cli::testing
