/*
 * Finds the node program's process id in the pid file and decides whether that process is really
 * the node. The file's text goes through parse_daemon_pid, and is_daemon_running then checks the
 * number against /proc. Nothing is cached, so a caller that wants the id after is_daemon_running
 * reads the file again through read_daemon_pid and must accept finding none.
 */
#include "cli/daemon_pid.hpp"

#include <sys/stat.h>

#include "base/full_io.hpp"
#include "cli/text.hpp"
#include "vesko-core/home.hpp"

namespace vesko::cli {
namespace {

std::filesystem::path pid_path() { return core::pid_path(core::home_dir()); }

std::optional<std::uint32_t> pid_from_file() {
  auto bytes = base::read_file(pid_path());
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return parse_daemon_pid(*bytes);
}

}  // namespace

std::optional<std::uint32_t> parse_daemon_pid(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  text = trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // the 64-bit sum cannot wrap: "4294967296" is refused at its last digit.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> read_daemon_pid() { return pid_from_file(); }

bool is_node_process(std::uint32_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st;
  if (::stat(proc.c_str(), &st) != 0) return false;
  auto comm = base::read_file(proc + "/comm");
  if (!comm) return false;
  std::string_view name = *comm;
  // The kernel ends comm with a line feed, which would defeat the exact comparison.
  if (!name.empty() && name.back() == '\n') name.remove_suffix(1);
  return name == "vesko-node";
}

bool is_daemon_running() {
  struct stat st;
  if (::stat(pid_path().c_str(), &st) != 0) return false;
  auto pid = pid_from_file();
  return pid && is_node_process(*pid);
}

}  // namespace vesko::cli
