// The core's I/O error is the general one (base::IoError): an OS error number (shown as
// "<message> (os error N)") or a kind with a message of its own (shown alone), so errors move
// between the layers unchanged.
#pragma once

#include "base/io_error.hpp"

namespace vesko::core {

using IoError = base::IoError;
using IoErrorKind = base::IoErrorKind;
using base::last_os_error;

}  // namespace vesko::core
