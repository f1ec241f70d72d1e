// A node home made with `vesko init` for the black-box tests of backup, restore and status.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "support/run_vesko.hpp"

namespace vesko::cli::testing {

inline constexpr const char* kPassword = "correct horse";

class NodeHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    auto r = run_vesko({"init"}, env(), std::string(kPassword) + "\n" + kPassword + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  std::map<std::string, std::string> env() const { return {{"VESKO_HOME", home_.string()}}; }

  // A command that asks for the password.
  RunResult vesko(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    auto e = env();
    e.insert(extra.begin(), extra.end());
    return run_vesko(std::move(args), e, std::string(kPassword) + "\n");
  }
  RunResult backup(const std::filesystem::path& p) { return vesko({"backup", p.string()}); }
  RunResult restore(const std::filesystem::path& p) { return vesko({"restore", p.string()}); }

  std::filesystem::path data_dir() const { return home_ / "data"; }

  // The index key of a backed-up path: its canonical absolute form without the leading "/".
  static std::string key_of(const std::filesystem::path& p) {
    return std::filesystem::canonical(p).relative_path().string();
  }
  // Where restoring into `target` puts what was backed up from `p`.
  static std::filesystem::path restored_at(const std::filesystem::path& target,
                                           const std::filesystem::path& p) {
    return target / key_of(p);
  }

  // Every chunk file below data/<xy>/.
  std::set<std::filesystem::path> chunk_files() const {
    std::set<std::filesystem::path> out;
    for (const auto& sub : std::filesystem::directory_iterator(data_dir())) {
      if (!sub.is_directory()) continue;
      for (const auto& f : std::filesystem::directory_iterator(sub.path())) out.insert(f.path());
    }
    return out;
  }

  // Runs `vesko args` as the unprivileged user nobody (who then owns the whole test folder), so
  // that permissions hold even when the tests run as root; as anyone else, runs it directly.
  RunResult vesko_unprivileged(std::vector<std::string> args) {
    RunOptions o;
    o.env = env();
    o.stdin_data = std::string(kPassword) + "\n";
    if (::geteuid() != 0) {
      o.args = std::move(args);
      return run(o);
    }
    for (const auto& p : {dir_.path(), home_}) ::chmod(p.c_str(), 0755);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
      (void)!::lchown(entry.path().c_str(), 65534, 65534);
    (void)!::lchown(dir_.path().c_str(), 65534, 65534);
    o.program = "/usr/bin/setpriv";
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", vesko_binary()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return run(o);
  }

  // A file with its missing folders.
  static void put(const std::filesystem::path& p, std::string_view content) {
    std::filesystem::create_directories(p.parent_path());
    write_file(p, content);
  }
  static void write_random(const std::filesystem::path& p, std::size_t n, unsigned seed) {
    std::filesystem::create_directories(p.parent_path());
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    write_file(p, s);
  }
  static void write_text(const std::filesystem::path& p, std::size_t n, unsigned seed) {
    std::filesystem::create_directories(p.parent_path());
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "store ", "chunk "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += words[rng() % 6];
    s.resize(n);
    write_file(p, s);
  }

  base::TempDir dir_ = testing::make_temp_dir();
  std::filesystem::path home_;
};

}  // namespace vesko::cli::testing
