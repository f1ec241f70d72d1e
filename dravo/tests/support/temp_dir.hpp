// The engine tests' scratch folders.
#pragma once

#include <string_view>

#include "base-testing/scratch_folder.hpp"
#include "base/temp_dir.hpp"

namespace dravo::test {

// This library's scratch folders, named so that a leftover one tells whose it was.
inline base::TempDir make_temp_dir(std::string_view prefix = "dravo-test-") {
  return base::testing::make_temp_dir(prefix);
}

}  // namespace dravo::test
