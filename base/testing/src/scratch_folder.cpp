/*
 * Turns a failure to make a temporary folder into an exception, so callers get the TempDir
 * directly.
 */
#include "base-testing/scratch_folder.hpp"

#include <stdexcept>
#include <string>

namespace base::testing {

TempDir make_temp_dir(std::string_view prefix) {
  auto made = TempDir::make(prefix);
  if (!made) throw std::runtime_error("cannot make a temporary folder: " + made.error().display());
  return std::move(*made);
}

}  // namespace base::testing
