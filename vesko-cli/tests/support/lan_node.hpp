// A vesko node on one host of a Lan: its own VESKO_HOME, made with `vesko init`, renamed so
// that outputs tell the nodes apart, and every command of it run inside the host's namespace.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/lan.hpp"
#include "support/ns_process.hpp"

namespace vesko::cli::testing {

inline constexpr const char* kLanPassword = "lan password";

struct Finished {
  std::string out, err;
  std::optional<int> status;  // none: it did not end in time (and was killed)
};

class LanNode {
 public:
  // `root` must exist; the home is made below it. Throws when init fails.
  LanNode(const Lan& lan, int host, const std::filesystem::path& root, std::string name);

  const std::string& name() const { return name_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / "data"; }
  std::string network_id() const;
  std::string node_id() const;

  // Starts `vesko args...` in the host's namespace; `input` goes to its standard input, which is
  // then closed unless `keep_stdin_open`.
  std::unique_ptr<NsProcess> start(std::vector<std::string> args,
                                   const std::string& input = password_line(),
                                   bool keep_stdin_open = false) const;
  // Starts and waits for its end, at most `within` (then kills it).
  Finished run(std::vector<std::string> args, const std::string& input = password_line(),
               std::chrono::milliseconds within = std::chrono::seconds(60)) const;
  // Any program in the host's namespace with this node's environment.
  std::unique_ptr<NsProcess> start_program(
      const std::string& program, std::vector<std::string> args,
      const std::filesystem::path& cwd = {},
      const std::map<std::string, std::string>& extra_env = {}) const;

  // `join` answering yes; returns what it printed.
  Finished join(const std::string& network_id) const;
  Finished backup(const std::filesystem::path& folder) const;

  // The chunk files below data/<xy>/.
  std::set<std::filesystem::path> chunk_files() const;

  static std::string password_line() { return std::string(kLanPassword) + "\n"; }

 private:
  std::string config_field(const std::string& key) const;

  const Lan& lan_;
  int host_;
  std::string name_;
  std::filesystem::path home_;
};

// Lines of `text` that the logger did not write (a log line starts with a timestamp).
std::vector<std::string> command_lines(const std::string& text);

// Names of the files below `dir` whose name is not the BLAKE3 digest of their bytes, as b3sum
// computes it; a failure to run b3sum is reported as a name too.
std::vector<std::string> misnamed_chunks(const std::set<std::filesystem::path>& files);

}  // namespace vesko::cli::testing
