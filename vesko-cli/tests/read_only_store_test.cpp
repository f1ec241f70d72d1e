// `status` and `restore` only read the store, so they work where nothing of it can be written: a
// read-only mount, a full disk, a store the user may read but not write. Each place is made for
// one command at a time inside a mount namespace of its own (root ignores mode bits, so only a
// real read-only mount or a full file system shows that nothing is written).
#include <sys/stat.h>
#include <unistd.h>

#include "backup_fixture.hpp"

namespace fs = std::filesystem;

namespace vesko::cli::testing {
namespace {

constexpr int kFiles = 20;
// The exit status of a place's set-up that finds the place writable after all.
constexpr int kStillWritable = 97;
const std::string kExitStillWritable = "exit " + std::to_string(kStillWritable);

class ReadOnlyStore : public NodeHome {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces and another user";
    NodeHome::SetUp();
    // Left as a kill after the second backup leaves it: the snapshot is that of the first, so
    // an open has recovery to do before it can read.
    const fs::path index = home_ / "index.db";
    for (int i = 0; i < kFiles; ++i) {
      put(dir_ / "src" / ("f" + std::to_string(i)), "content " + std::to_string(i));
      if (i + 1 == kFiles / 2) {
        ASSERT_EQ(backup(dir_ / "src").exit_code, 0);
        fs::copy(index, dir_ / "first", fs::copy_options::recursive);
      }
    }
    ASSERT_EQ(backup(dir_ / "src").exit_code, 0);
    for (const auto& e : fs::directory_iterator(index))
      if (e.path().filename().string().starts_with("snap.")) fs::remove(e.path());
    for (const auto& e : fs::directory_iterator(dir_ / "first"))
      if (e.path().filename().string().starts_with("snap."))
        fs::copy(e.path(), index / e.path().filename());
    fs::remove_all(dir_ / "first");
  }

  enum class Place { ReadOnlyMount, FullDisk, OtherUsersStore };

  // `vesko args` with the store in `place`; `scratch` is a folder of the place's own.
  RunResult run_in(Place place, const fs::path& scratch, std::vector<std::string> args) {
    RunOptions o;
    o.env = env();
    o.stdin_data = std::string(kPassword) + "\n";
    if (place == Place::OtherUsersStore) {
      o.program = "/usr/bin/setpriv";
      o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", vesko_binary()};
    } else {
      // The place's set-up and then `vesko args`, in a mount namespace of its own, with the
      // store's home as $0.
      std::string script;
      if (place == Place::ReadOnlyMount) {
        script =
            "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" || exit 1\n"
            "if touch \"$0/probe\" 2>/dev/null; then " +
            kExitStillWritable +
            "; fi\n"
            "exec \"$@\"";
      } else {
        fs::create_directories(scratch);
        script = "m='" + scratch.string() +
                 "'\n"
                 "mount -t tmpfs -o size=4m tmpfs \"$m\" && cp -a \"$0\" \"$m/home\" || exit 1\n"
                 "dd if=/dev/zero of=\"$m/fill\" bs=4096 2>/dev/null\n"
                 "if printf x >\"$m/probe\" 2>/dev/null; then " +
                 kExitStillWritable +
                 "; fi\n"
                 "VESKO_HOME=\"$m/home\" exec \"$@\"";
      }
      o.program = "/usr/bin/unshare";
      o.args = {"--mount", "--propagation", "private",      "/bin/sh",
                "-c",      script,          home_.string(), vesko_binary()};
    }
    o.args.insert(o.args.end(), args.begin(), args.end());
    return run(o);
  }
};

TEST_F(ReadOnlyStore, StatusAndRestoreWorkWhereNothingCanBeWritten) {
  const struct {
    const char* name;
    Place place;
  } places[] = {
      {"read-only bind mount", Place::ReadOnlyMount},
      {"full disk", Place::FullDisk},
      {"store of another user", Place::OtherUsersStore},
  };
  // Readable by all, writable by its owner (root) alone; the restore targets are nobody's.
  RunOptions readable;
  readable.program = "/bin/chmod";
  readable.args = {"-R", "a+rX", dir_.path().string()};
  ASSERT_EQ(run(readable).exit_code, 0);

  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    const fs::path out = dir_ / ("out " + std::string(place.name));
    fs::create_directories(out);
    ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
    const fs::path scratch = dir_ / ("scratch " + std::string(place.name));

    auto status = run_in(place.place, scratch, {"status"});
    ASSERT_NE(status.exit_code, kStillWritable) << "the place could still be written";
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.out.find("\u2502  Files:   " + std::to_string(kFiles) + " "),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("\u2502  Chunks:  " + std::to_string(kFiles) + " "),
              std::string::npos)
        << status.out;

    auto restore = run_in(place.place, scratch, {"restore", out.string()});
    EXPECT_EQ(restore.exit_code, 0) << restore.err;
    EXPECT_NE(restore.out.find("\u2713 Restored " + std::to_string(kFiles) + " files"),
              std::string::npos)
        << restore.out;
    RunOptions diff;
    diff.program = "/usr/bin/diff";
    diff.args = {"-r", (dir_ / "src").string(), restored_at(out, dir_ / "src").string()};
    const auto d = run(diff);
    EXPECT_EQ(d.exit_code, 0) << d.out << d.err;
  }
}

}  // namespace
}  // namespace vesko::cli::testing
