// The core's I/O error is the engine's: one type for an OS error number (shown as
// "<message> (os error N)") or a kind with a message of its own (shown alone), so errors move
// between the layers unchanged.
#pragma once

#include <dravo/error.hpp>

#include <cerrno>

namespace vesko::core {

using IoError = dravo::IoError;
using IoErrorKind = dravo::IoErrorKind;

// The calling thread's current errno as an IoError.
inline IoError last_os_error() { return IoError::from_errno(errno); }

}  // namespace vesko::core
