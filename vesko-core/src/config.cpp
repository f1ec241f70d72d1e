/*
 * Loads and saves the configuration as JSON at the path config_path gives for the home folder.
 * Loading goes from the file's text through a UTF-8 check to from_json, which fills a Config by
 * field index; saving builds the whole text with to_json before the file is replaced. Field names
 * appear both in the table for reading and in to_json, so a new field has to be added to each, and
 * to the switch in read_config.
 */
#include "vesko-core/config.hpp"

#include <sys/stat.h>

#include "base/atomic_file.hpp"
#include "base/full_io.hpp"
#include "base/utf8.hpp"
#include "vesko-core/fs.hpp"
#include "vesko-core/home.hpp"
#include "vesko-core/json.hpp"

namespace vesko::core {

namespace {

// The position in this table is the index that the switch in read_config gets, so reordering
// entries means renumbering the cases.
constexpr json::Field kConfigFields[] = {
    {"network_id"},
    {"node_id"},
    {"node_name"},
    {"backup_paths", false},
    {"exclude_patterns", false},
};
constexpr json::RecordShape kConfigShape{"struct Config", kConfigFields};

json::Status read_config(json::Reader& r, Config& c) {
  return r.read_record(kConfigShape, [&](json::Reader& r, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return r.read_string(c.network_id);
      case 1:
        return r.read_string(c.node_id);
      case 2:
        return r.read_string(c.node_name);
      case 3:
        // The elements are appended one by one, so whatever the list held before has to go first.
        c.backup_paths.clear();
        return r.read_seq([&](json::Reader& r) -> json::Status {
          std::string p;
          if (auto s = r.read_string(p); !s) return s;
          c.backup_paths.emplace_back(std::move(p));
          return {};
        });
      default:
        return r.read_strings(c.exclude_patterns);
    }
  });
}

}  // namespace

std::vector<std::string> default_exclude_patterns() {
  return {"**/node_modules/**", "**/.git/**", "**/target/**", "**/.cache/**", "**/Downloads/**"};
}

// Any failure of stat counts as no configuration, and no content is checked: a file that load()
// would reject still exists here.
bool Config::exists() {
  struct stat st {};
  return ::stat(config_path(home_dir()).c_str(), &st) == 0;
}

CoreResult<Config> Config::from_json(std::string_view text) {
  Config c;
  json::Reader r(text);
  // finish() runs only when the record was read without error, so the first failure is the one
  // returned.
  if (auto s = read_config(r, c).and_then([&] { return r.finish(); }); !s)
    return core_fail(s.error());
  return c;
}

CoreResult<Config> Config::load() {
  const auto path = config_path(home_dir());
  struct stat st {};
  // Checked apart from the read so that a missing file is reported as not initialized rather than
  // as an I/O error.
  if (::stat(path.c_str(), &st) != 0) return core_fail(CoreError::not_initialized());
  auto text = base::read_file(path);
  if (!text) return core_fail(text.error());
  if (!base::is_valid_utf8(*text)) {
    return core_fail(base::IoError::custom(base::IoErrorKind::InvalidData,
                                           "stream did not contain valid UTF-8"));
  }
  return from_json(*text);
}

CoreResult<std::string> Config::to_json() const {
  // On Linux a path may hold arbitrary bytes, but JSON text is Unicode. Checking before anything
  // is written means a bad path yields an error and no partial text.
  for (const auto& p : backup_paths) {
    if (!base::is_valid_utf8(p.native()))
      return core_fail(JsonError("path contains invalid UTF-8 characters"));
  }
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  w.key("network_id");
  w.string(network_id);
  w.key("node_id");
  w.string(node_id);
  w.key("node_name");
  w.string(node_name);
  w.key("backup_paths");
  w.begin_array();
  for (const auto& p : backup_paths) w.string(p.native());
  w.end_array();
  w.key("exclude_patterns");
  w.strings(exclude_patterns);
  w.end_object();
  return out;
}

CoreResult<void> Config::save() const {
  const auto path = config_path(home_dir());
  if (auto s = create_dir_all(path.parent_path(), kPrivateDirMode); !s) return core_fail(s.error());
  auto text = to_json();
  // A configuration that cannot be written as JSON stops here, with the existing file untouched.
  if (!text) return core_fail(std::move(text.error()));
  // A new file is private; one that stands there keeps the mode its owner gave it.
  mode_t mode = kPrivateFileMode;
  // The mask drops the file type and keeps the permission and special bits: a regular file's
  // 0100640 becomes 0640.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto s = base::write_file_atomic(path, *text, mode); !s) return core_fail(s.error());
  return {};
}

}  // namespace vesko::core
