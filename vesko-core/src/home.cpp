/*
 * Decides where the program's home folder is and names the files inside it. The order is
 * VESKO_HOME, then HOME, then the password database, and last a relative ".vesko". resolve_home
 * holds that rule over plain arguments, while home_dir fetches the inputs and looks up the
 * password database only if the variables do not settle it.
 */
#include "vesko-core/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "home_rules.hpp"

namespace vesko::core {

namespace detail {

std::filesystem::path resolve_home(const char* vesko_home, const char* home,
                                   const char* passwd_dir) {
  // An empty value would put the store in whatever folder the command runs from.
  if (vesko_home && *vesko_home && base::is_valid_utf8(vesko_home))
    return std::filesystem::path(vesko_home);
  // VESKO_HOME is taken as the folder itself, while the others get ".vesko" added: HOME=/home/u
  // gives /home/u/.vesko.
  if (home && *home) return std::filesystem::path(home) / ".vesko";
  if (passwd_dir && *passwd_dir) return std::filesystem::path(passwd_dir) / ".vesko";
  return ".vesko";
}

}  // namespace detail

namespace {

// The current user's home folder from the password database; empty when there is none.
std::string passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, so a fixed buffer size stands in.
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<std::size_t>(size));
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user without an entry gives a return of 0 with found left null, so both need testing.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) {
    return {};
  }
  // pw_dir points into buf; returning a std::string copies the text before the buffer is freed.
  return pw.pw_dir;
}

}  // namespace

std::filesystem::path home_dir() {
  const char* vesko_home = std::getenv("VESKO_HOME");
  const char* home = std::getenv("HOME");
  // Must accept the same values as resolve_home. If it accepted more, the null passed below would
  // skip the password database and end in the relative ".vesko".
  if ((vesko_home && *vesko_home && base::is_valid_utf8(vesko_home)) || (home && *home)) {
    return detail::resolve_home(vesko_home, home, nullptr);
  }
  const std::string pw = passwd_home();
  // A failed lookup arrives as an empty string, which resolve_home passes over.
  return detail::resolve_home(vesko_home, home, pw.c_str());
}

// home_dir passes over an invalid VESKO_HOME without a word; this gives callers the text to report
// it.
std::optional<std::string> unusable_home_variable() {
  const char* vesko_home = std::getenv("VESKO_HOME");
  if (!vesko_home || base::is_valid_utf8(vesko_home)) return std::nullopt;
  return "VESKO_HOME is not valid UTF-8: " + base::lossy_utf8(vesko_home);
}

namespace fs = std::filesystem;

fs::path config_path(const fs::path& home) { return home / "config.json"; }
fs::path keyfile_path(const fs::path& home) { return home / "keyfile"; }
fs::path data_path(const fs::path& home) { return home / "data"; }
fs::path index_path(const fs::path& home) { return home / "index.db"; }
fs::path pid_path(const fs::path& home) { return home / "daemon.pid"; }

// Reads the environment anew on each call.
std::filesystem::path keyfile_path() { return keyfile_path(home_dir()); }

}  // namespace vesko::core
