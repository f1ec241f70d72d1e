/*
 * Turns an errno number or a custom message into an IoError and renders it as text. The kind is
 * settled once, when the error is made, and stored beside the number. display() and debug() then
 * branch on whether a number is present: with one they ask the system for its message at that
 * moment, without one they use the stored strings.
 */
#include "base/io_error.hpp"

#include <cerrno>
#include <cstring>

#include "base/debug_text.hpp"

namespace base {

// Returns string literals, so the result needs no freeing and stays valid for the whole run. The
// names are part of what debug() prints, so renaming one changes that text. The switch has no
// default, which lets the compiler warn about an enumerator left out.
const char* io_error_kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoErrorKind::ConnectionReset:
      return "ConnectionReset";
    case IoErrorKind::ConnectionAborted:
      return "ConnectionAborted";
    case IoErrorKind::NotConnected:
      return "NotConnected";
    case IoErrorKind::AddrInUse:
      return "AddrInUse";
    case IoErrorKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case IoErrorKind::BrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::NotADirectory:
      return "NotADirectory";
    case IoErrorKind::IsADirectory:
      return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty:
      return "DirectoryNotEmpty";
    case IoErrorKind::ReadOnlyFilesystem:
      return "ReadOnlyFilesystem";
    case IoErrorKind::StorageFull:
      return "StorageFull";
    case IoErrorKind::FileTooLarge:
      return "FileTooLarge";
    case IoErrorKind::ResourceBusy:
      return "ResourceBusy";
    case IoErrorKind::Deadlock:
      return "Deadlock";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::Other:
      return "Other";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Other";
}

// Several numbers may share a kind, and unlisted ones become Other; from_errno() keeps the number
// itself, so the exact cause can still be told. InvalidData, WriteZero and UnexpectedEof are never
// returned here and come only through custom().
IoErrorKind io_error_kind_from_errno(int code) noexcept {
  switch (code) {
    case ENOENT:
      return IoErrorKind::NotFound;
    // Two such errors have the same kind yet compare unequal, since equality includes the number.
    case EPERM:
    case EACCES:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK has this same value, so a case of its own would be a duplicate label
    // and fail to compile.
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ENOTEMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    case EROFS:
      return IoErrorKind::ReadOnlyFilesystem;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case EFBIG:
      return IoErrorKind::FileTooLarge;
    case EBUSY:
      return IoErrorKind::ResourceBusy;
    case EDEADLK:
      return IoErrorKind::Deadlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOSYS:
    // ENOTSUP is the same number on Linux and is covered by this label.
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    default:
      return IoErrorKind::Other;
  }
}

// The message stays empty because the number is enough to look it up later.
IoError IoError::from_errno(int code) { return IoError(io_error_kind_from_errno(code), code, {}); }

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError(kind, std::nullopt, std::move(message));
}

// An empty inner_debug acts like the two-argument form: debug() falls back to the quoted message.
IoError IoError::custom(IoErrorKind kind, std::string message, std::string inner_debug) {
  return IoError(kind, std::nullopt, std::move(message), std::move(inner_debug));
}

namespace {

std::string system_message(int code) {
  // The result may point into this buffer, so it is copied into a string before the function
  // returns.
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = ::strerror_r(code, buf, sizeof buf);
  return msg ? std::string(msg) : std::string("Unknown error");
}

}  // namespace

std::string IoError::display() const {
  // Number 2 gives "No such file or directory (os error 2)".
  if (os_code_) return fmt::format("{} (os error {})", system_message(*os_code_), *os_code_);
  return message_;
}

std::string IoError::debug() const {
  if (os_code_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code_,
                       io_error_kind_name(kind_), debug_quoted(system_message(*os_code_)));
  }
  // The inner form goes in verbatim, so any quotes it needs must already be in it.
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_),
                     inner_debug_.empty() ? debug_quoted(message_) : inner_debug_);
}

}  // namespace base
