// The engine tests' scratch folders.
#pragma once

#include <string_view>

#include "base/temp_dir.hpp"

namespace dravo::test {

// A fresh temporary folder, gone with everything in it when the returned owner goes. A failure to
// make one throws, which GoogleTest reports as the failure of the test that asked.
base::TempDir make_temp_dir(std::string_view prefix = "dravo-test-");

}  // namespace dravo::test
