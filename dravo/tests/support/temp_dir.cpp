/*
 * Makes a temporary folder from a prefix, turning a failed result into a std::runtime_error with
 * its text.
 */
#include "support/temp_dir.hpp"

#include <stdexcept>
#include <string>

namespace dravo::test {

base::TempDir make_temp_dir(std::string_view prefix) {
  auto made = base::TempDir::make(prefix);
  if (!made) throw std::runtime_error("cannot make a temporary folder: " + made.error().display());
  return std::move(*made);
}

}  // namespace dravo::test
