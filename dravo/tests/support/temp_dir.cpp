#include "support/temp_dir.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace dravo::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dravo-log-test-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  path_ = made ? std::filesystem::path(made) : std::filesystem::path(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace dravo::test
