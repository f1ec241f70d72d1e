#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/unique_fd.hpp"
#include "cli/commands.hpp"
#include "cli/node_config.hpp"
#include "cli/output.hpp"
#include "cli/password.hpp"
#include "cli/text.hpp"
#include "vesko-core/config.hpp"
#include "vesko-core/fs.hpp"
#include "vesko-core/home.hpp"
#include "vesko-core/keyfile.hpp"
#include "vesko-core/store.hpp"

namespace vesko::cli {
namespace {

namespace fs = std::filesystem;

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  randombytes_buf(buf.data(), buf.size());
  return hex(buf.data(), buf.size());
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, HOST_NAME_MAX) != 0) return "unknown";
  buf[HOST_NAME_MAX] = '\0';  // a truncated name may lack its NUL
  return lossy_utf8(buf);
}

// HOME when set and not empty, else the password database's non-empty entry.
std::optional<fs::path> user_home() {
  if (const char* h = getenv("HOME"); h && *h) return fs::path(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::vector<fs::path> standard_folders() {
  std::vector<fs::path> out;
  auto base = user_home();
  for (const char* name : {"Documents", "Desktop", "Pictures", "Projects"}) {
    fs::path p = base ? *base / name : fs::path(name);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) out.push_back(p);
  }
  return out;
}

// Without config.json a new key would replace one whose master key is the only way to the
// chunks already stored; that would lose them all.
CommandResult refuse_key_replacement(const fs::path& home, const fs::path& keyfile_path) {
  struct stat st;
  if (::lstat(keyfile_path.c_str(), &st) == 0 && core::Store::holds_chunks_at(home)) {
    return fail("Refusing to overwrite the key file " + shown_text(keyfile_path.native()) +
                ": stored chunks are encrypted with its master key. Restore config.json, or move "
                "the key file and the data folder away to start afresh.");
  }
  return {};
}

// An exclusive lock on the folder itself, so that it adds no file to the home folder. Returns
// the errno on failure.
int lock_folder(const fs::path& folder, base::UniqueFd& out) {
  out.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out) return errno;
  while (::flock(out.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::string_view text_of(const core::SecretBytes& s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

}  // namespace

CommandResult run_init(Node&, const Args&) {
  const fs::path home = core::home_dir();
  const fs::path config_path = core::config_path(home);
  if (core::Config::exists()) {
    // A file that cannot be used must be reported, not taken for a working node.
    if (auto loaded = load_node_config(); !loaded) return tl::unexpected(std::move(loaded.error()));
    print_out("Already initialized.\n");
    outf("Config at: {}\n", shown_text(config_path.native()));
    return {};
  }

  const fs::path keyfile_path = core::keyfile_path(home);
  if (auto refused = refuse_key_replacement(home, keyfile_path); !refused) return refused;

  print_out("Initializing vesko...\n\n");
  auto first = read_password("Create a password (this protects everything): ");
  if (!first) return tl::unexpected(from_io_error(first.error()));
  if (first->empty()) return fail("Password cannot be empty");
  auto second = read_password("Confirm password: ");
  if (!second) return tl::unexpected(from_io_error(second.error()));
  if (text_of(*first) != text_of(*second)) return fail("Passwords do not match");
  second->wipe();

  if (!core::sodium_ready()) return fail("Crypto error: random generator unavailable");
  core::Config config;
  config.network_id = "vesko-" + random_hex(4);
  config.node_id = random_hex(8);
  config.node_name = host_name();
  config.backup_paths = standard_folders();
  config.exclude_patterns = core::default_exclude_patterns();

  auto created = core::create_keyfile(first->span());
  first->wipe();
  if (!created) return tl::unexpected(from_core_error(created.error()));
  created->master_key.wipe();  // init only writes it, encrypted

  if (auto made = core::create_dir_all(home, core::kPrivateDirMode); !made)
    return tl::unexpected(from_io_error(made.error()));
  if (auto made = core::Store::create_chunk_folder_at(home); !made)
    return tl::unexpected(from_io_error(made.error()));
  // Held until config.json is written: of two inits at once, the later one finds the node made.
  base::UniqueFd lock;
  if (const int err = lock_folder(home, lock))
    return tl::unexpected(from_io_error(base::IoError::from_errno(err)));
  if (core::Config::exists())
    return tl::unexpected(from_core_error(core::CoreError::already_initialized()));
  if (auto refused = refuse_key_replacement(home, keyfile_path); !refused) return refused;
  // What stands there now is what a run that failed before config.json left: no node uses it.
  if (::unlink(keyfile_path.c_str()) != 0 && errno != ENOENT)
    return tl::unexpected(from_io_error(base::IoError::from_errno(errno)));
  if (auto written = created->keyfile.write_new(keyfile_path); !written) {
    const core::CoreError& e = written.error();
    if (const base::IoError* io = e.io_error()) return tl::unexpected(from_io_error(*io));
    return tl::unexpected(from_core_error(e));
  }
  if (auto saved = config.save(); !saved) return tl::unexpected(from_core_error(saved.error()));

  outf("\n\u2713 Network created: {}\n", shown_text(config.network_id));
  outf("\u2713 Node name: {}\n", shown_text(config.node_name));
  outf("\u2713 Config: {}\n", shown_text(config_path.native()));
  print_out(
      "\nNext steps:\n"
      "  vesko backup ~/Documents    # Backup a folder\n"
      "  vesko status                # Check status\n"
      "  vesko add-device kesta-usb  # Add another device\n");
  return {};
}

}  // namespace vesko::cli
