// base::IoError: an operating-system failure (its error number) or a failure with a message of
// its own, classified by kind. It is the one I/O error of every library: the engine, the network
// stack and the core pass it between them unchanged. Texts are fixed byte for byte.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace base {

// Classification of an operating-system or I/O failure. Callers branch on it (NotFound, WouldBlock,
// UnexpectedEof), so it is stored, never re-derived from text.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StorageFull,
  FileTooLarge,
  ResourceBusy,
  Deadlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

const char* io_error_kind_name(IoErrorKind kind) noexcept;
IoErrorKind io_error_kind_from_errno(int code) noexcept;

// An I/O failure: either an operating-system error number, or a kind with a message of its own.
class IoError {
 public:
  // The kind follows from the number.
  static IoError from_errno(int code);
  // A failure described by its own message, displayed alone ("failed to fill whole buffer").
  static IoError custom(IoErrorKind kind, std::string message);
  // The same for a failure that carries an error of its own whose debug form is not its quoted
  // message (a parse error with its position): debug() shows `inner_debug` in its place.
  static IoError custom(IoErrorKind kind, std::string message, std::string inner_debug);

  IoErrorKind kind() const noexcept { return kind_; }
  std::optional<int> os_code() const noexcept { return os_code_; }

  // Errno errors: "<system message> (os error N)"; custom ones: the message alone.
  std::string display() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" } or
  // Custom { kind: Other, error: "message" } (or the inner debug form in place of "message").
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoErrorKind kind, std::optional<int> code, std::string message,
          std::string inner_debug = {})
      : kind_(kind),
        os_code_(code),
        message_(std::move(message)),
        inner_debug_(std::move(inner_debug)) {}

  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::string message_;      // the own message; empty for errno errors
  std::string inner_debug_;  // empty: debug() quotes the message
};

template <class T>
using IoResult = tl::expected<T, IoError>;
using IoStatus = IoResult<void>;

// The calling thread's current errno as an IoError.
inline IoError last_os_error() { return IoError::from_errno(errno); }

}  // namespace base

template <>
struct fmt::formatter<base::IoError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::IoError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
