// Scratch folders for every library's tests. Fixtures hold one as a member, so a failure to make it
// throws, which GoogleTest reports as the failure of the test that asked; since no exception may
// leave a library, this form lives here, seen by test binaries only.
#pragma once

#include <string_view>

#include "base/temp_dir.hpp"

namespace base::testing {

// A fresh temporary folder, gone with everything in it when the returned owner goes.
TempDir make_temp_dir(std::string_view prefix);

}  // namespace base::testing
