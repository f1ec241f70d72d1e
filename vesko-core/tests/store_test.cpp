#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "support/temp_home.hpp"
#include "vesko-core/store.hpp"

namespace fs = std::filesystem;

namespace vesko::core {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  // The engine's value under `key`, read straight from the database (no store open meanwhile).
  std::optional<std::string> raw(std::string_view key) {
    dravo::Config config;
    config.path(home_ / "index.db");
    auto db = config.open();
    EXPECT_TRUE(db.has_value());
    auto v = db->get(key);
    EXPECT_TRUE(v.has_value());
    if (!v || !*v) return std::nullopt;
    return (**v).to_string();
  }
  void put_raw(std::string_view key, std::string_view value) {
    dravo::Config config;
    config.path(home_ / "index.db");
    auto db = config.open();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->insert(key, dravo::IVec(value)).has_value());
    ASSERT_TRUE(db->flush().has_value());
  }

  Store open() {
    auto s = Store::open_at(home_);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return std::move(*s);
  }
  static FileEntry entry(std::string path, std::uint64_t size = 1) {
    FileEntry e{std::move(path), 1000, size, {}};
    ChunkRef c;
    c.hash.fill(static_cast<std::uint8_t>(size));
    c.size = static_cast<std::uint32_t>(size + 28);
    e.chunks.push_back(c);
    return e;
  }

  base::TempDir base_ = testing::make_temp_dir("store_test.");
  fs::path home_ = base_ / "home";  // not created: open must make it
};

TEST_F(StoreTest, OpenCreatesTheFolders) {
  { Store s = open(); }
  EXPECT_TRUE(fs::is_directory(home_ / "data"));
  EXPECT_TRUE(fs::is_directory(home_ / "index.db"));
}

TEST_F(StoreTest, PutThenListGivesEntriesBackInKeyOrder) {
  {
    Store s = open();
    for (const char* p : {"b", "a/x", "a"}) ASSERT_TRUE(s.put_file(entry(p)).has_value());
    auto hinted = entry("h");
    hinted.chunks[0].hints = {"kept"};
    ASSERT_TRUE(s.put_file(hinted).has_value());
    ASSERT_TRUE(s.put_file(FileEntry{"empty", 0, 0, {}}).has_value());
  }
  EXPECT_EQ(raw("file:a"), encode_file_entry(entry("a")));
  // A fresh open sees what the flushes made durable.
  Store s = open();
  auto list = s.list_files();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> paths;
  for (const auto& e : *list) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/x", "b", "empty", "h"}));
  EXPECT_EQ((*list)[0], entry("a"));
  EXPECT_TRUE((*list)[3].chunks.empty());
  EXPECT_EQ((*list)[4].chunks[0].hints, std::vector<std::string>{"kept"});
}

TEST_F(StoreTest, SamePathKeepsOnlyTheLastRecord) {
  Store s = open();
  ASSERT_TRUE(s.put_file(entry("p", 1)).has_value());
  ASSERT_TRUE(s.put_file(entry("p", 2)).has_value());
  ASSERT_TRUE(s.put_file(entry("p", 2)).has_value());
  auto list = s.list_files();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].size, 2u);
}

TEST_F(StoreTest, OneUndecodableValueFailsTheWholeListing) {
  { ASSERT_TRUE(open().put_file(entry("a")).has_value()); }
  put_raw("file:b", "not json");
  put_raw("other", "ignored");
  Store s = open();
  auto list = s.list_files();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), CoreError::Kind::Serialization);
}

TEST_F(StoreTest, SecondOpenFailsWhileTheFirstHoldsTheIndex) {
  Store s = open();
  // The lock is per open file, so even this process cannot open it twice; a child shows the
  // cross-process case and the exact text.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    auto other = Store::open_at(home_);
    const std::string text = other ? "opened" : other.error().display();
    (void)!::write(pipefd[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[512];
  // Bounded: a child that never answers is killed rather than waited for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{pipefd[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "the child did not answer in time";
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(text.rfind("Database error: IO error: could not acquire lock on ", 0), 0u) << text;
}

TEST_F(StoreTest, ManyThreadsPutAtOnce) {
  {
    Store s = open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&s, t] {
        for (int i = 0; i < 50; ++i) {
          Store copy = s;
          EXPECT_TRUE(copy.put_file(entry("t" + std::to_string(t) + "/" + std::to_string(i))).has_value());
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  auto list = open().list_files();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 400u);
}

TEST_F(StoreTest, EveryAcknowledgedEntrySurvivesSigkill) {
  std::mt19937 rng(7);
  std::set<std::string> acknowledged;
  for (int round = 0; round < 8; ++round) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      auto s = Store::open_at(home_);
      if (!s) ::_exit(2);
      for (int i = 0; i < 100000; ++i) {
        const std::string path = "r" + std::to_string(round) + "/" + std::to_string(i);
        if (!s->put_file(entry(path, static_cast<std::uint64_t>(i % 200) + 1))) ::_exit(3);
        const std::string line = path + "\n";
        if (::write(pipefd[1], line.data(), line.size()) < 0) ::_exit(4);
      }
      ::_exit(0);
    }
    ::close(pipefd[1]);
    // Kill only once the child is writing (slow starts under sanitizers), then at a random moment.
    std::string text;
    char buf[4096];
    pollfd pfd{pipefd[0], POLLIN, 0};
    if (::poll(&pfd, 1, 20000) > 0) {
      const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      acknowledged.insert(text.substr(at, nl - at));

    auto s = Store::open_at(home_);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    auto list = s->list_files();
    ASSERT_TRUE(list.has_value()) << list.error().display();
    std::set<std::string> present;
    for (const auto& e : *list) present.insert(e.path);
    for (const auto& p : acknowledged) ASSERT_TRUE(present.count(p)) << "lost " << p << " in round " << round;
  }
  EXPECT_GT(acknowledged.size(), 0u);
}

}  // namespace
}  // namespace vesko::core
