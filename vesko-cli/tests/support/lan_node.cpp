/*
 * Makes a node's home with the real program and runs later commands against it. Starts go through
 * start_program, which sets the environment and the namespace; start adds the input, run adds the
 * wait, and join and backup are short forms of run. What one command leaves for the next is on
 * disk in the home, as the node keeps no process. The Lan is held by reference and must outlive
 * the node. The free functions sort output lines and check chunk files with an outside program.
 */
#include "support/lan_node.hpp"

#include <unistd.h>

#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/run_vesko.hpp"

namespace vesko::cli::testing {
namespace fs = std::filesystem;

// Members are initialised in the order the class declares them, so name_ is filled before home_
// uses it. The parameter has been moved from by then and must not be used.
LanNode::LanNode(const Lan& lan, int host, const fs::path& root, std::string name)
    : lan_(lan), host_(host), name_(std::move(name)), home_(root / name_ / "home") {
  fs::create_directories(root / name_ / "user");
  const Finished init = run({"init"}, password_line() + password_line());
  // A status without a value, from an init that ran out of time, also differs from 0 and is
  // treated as a failure.
  if (init.status != 0)
    throw std::runtime_error("init of " + name_ + " failed: " + init.out + init.err);
  std::string config = read_file(home_ / "config.json");
  const std::string key = "\"node_name\": \"";
  const auto at = config.find(key);
  if (at == std::string::npos) throw std::runtime_error("no node_name in " + config);
  const auto start = at + key.size();
  // Replaces just the text between the quotes. The name goes in unescaped, so it must not contain
  // a quote or a backslash.
  config.replace(start, config.find('"', start) - start, name_);
  write_file(home_ / "config.json", config);
}

std::string LanNode::config_field(const std::string& key) const {
  const std::string config = read_file(home_ / "config.json");
  std::smatch m;
  // Expects exactly one space after the colon, as the constructor does. A key that is absent or
  // whose value is not a string gives an empty result.
  if (!std::regex_search(config, m, std::regex("\"" + key + "\": \"([^\"]*)\""))) return {};
  return m[1];
}

std::string LanNode::network_id() const { return config_field("network_id"); }
std::string LanNode::node_id() const { return config_field("node_id"); }

std::unique_ptr<NsProcess> LanNode::start_program(
    const std::string& program, std::vector<std::string> args, const fs::path& cwd,
    const std::map<std::string, std::string>& extra_env) const {
  ProcessSpec launch;
  launch.program = program;
  launch.args = std::move(args);
  launch.env = {{"VESKO_HOME", home_.string()}, {"HOME", (home_.parent_path() / "user").string()}};
  // insert keeps existing keys, so extra_env can add variables but cannot replace VESKO_HOME or
  // HOME.
  launch.env.insert(extra_env.begin(), extra_env.end());
  launch.cwd = cwd;
  launch.netns_fd = lan_.netns_fd(host_);
  return std::make_unique<NsProcess>(launch);
}

std::unique_ptr<NsProcess> LanNode::start(std::vector<std::string> args, const std::string& input,
                                          bool keep_stdin_open) const {
  auto p = start_program(vesko_binary(), std::move(args));
  p->write_stdin(input);
  if (!keep_stdin_open) p->close_stdin();
  return p;
}

Finished LanNode::run(std::vector<std::string> args, const std::string& input,
                      std::chrono::milliseconds within) const {
  auto p = start(std::move(args), input);
  Finished f;
  // Wait first: wait_exit also gives the reader time to collect the last output. If the time runs
  // out, the texts hold what came so far and the process is killed when p is dropped.
  f.status = p->wait_exit(within);
  f.out = p->out();
  f.err = p->err();
  return f;
}

Finished LanNode::join(const std::string& network_id) const {
  return run({"join", network_id}, "y\n" + password_line());
}

Finished LanNode::backup(const fs::path& folder) const { return run({"backup", folder.string()}); }

std::set<fs::path> LanNode::chunk_files() const {
  std::set<fs::path> out;
  // With an error code, a missing data folder reads as an empty set instead of throwing.
  std::error_code ec;
  for (const auto& sub : fs::directory_iterator(data_dir(), ec)) {
    if (!sub.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(sub.path(), ec)) out.insert(f.path());
  }
  return out;
}

std::vector<std::string> command_lines(const std::string& text) {
  static const std::regex log_line("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d+Z .*");
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!std::regex_match(line, log_line)) out.push_back(line);
  return out;
}

std::vector<std::string> misnamed_chunks(const std::set<fs::path>& files) {
  // Called without file names, b3sum would hash its standard input instead.
  if (files.empty()) return {};
  RunOptions o;
  o.program = access("/usr/bin/b3sum", X_OK) == 0 ? "/usr/bin/b3sum" : "/usr/local/bin/b3sum";
  // Leaves one bare digest per line in argument order. The set is walked in the same order below,
  // so line and file match up.
  o.args = {"--no-names"};
  for (const auto& f : files) o.args.push_back(f.string());
  const RunResult r = run(o);
  if (!r.exited() || r.exit_code != 0) return {"b3sum failed: " + r.err};
  std::vector<std::string> bad;
  std::istringstream digests(r.out);
  for (const auto& f : files) {
    std::string digest;
    // Output that ends early counts the remaining files as misnamed.
    if (!std::getline(digests, digest) || digest != f.filename().string())
      bad.push_back(f.string());
  }
  return bad;
}

}  // namespace vesko::cli::testing
