// dravo::Error: the one error every fallible engine operation returns.
//
// Display texts reach the user (the core prints them after "Database error: "); debug texts
// appear in final error reports. Both are fixed byte for byte.
#pragma once

#include <dravo/ivec.hpp>
#include <dravo/types.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <variant>

namespace dravo {

// Classification of an operating-system or I/O failure. Logic depends on it (NotFound selects a
// dangling blob, UnexpectedEof a short read), so it is stored, never re-derived from text.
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

  IoErrorKind kind() const noexcept { return kind_; }
  std::optional<int> os_code() const noexcept { return os_code_; }

  // Errno errors: "<system message> (os error N)"; custom ones: the message alone.
  std::string display() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" } or
  // Custom { kind: Other, error: "message" }.
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoErrorKind kind, std::optional<int> code, std::string message)
      : kind_(kind), os_code_(code), message_(std::move(message)) {}

  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::string message_;  // the own message; empty for errno errors
};

class Error {
 public:
  // Variants in declared order.
  struct CollectionNotFound {
    IVec name;
  };
  struct Unsupported {
    std::string message;
  };
  struct ReportableBug {
    std::string message;
  };
  struct Io {
    IoError error;
  };
  struct Corruption {
    std::optional<DiskPointer> at;  // where the bad data was read, none when no place applies
  };
  using Repr = std::variant<CollectionNotFound, Unsupported, ReportableBug, Io, Corruption>;

  enum class Kind : std::uint8_t { CollectionNotFound, Unsupported, ReportableBug, Io, Corruption };

  Error(CollectionNotFound v) : repr_(std::move(v)) {}
  Error(Unsupported v) : repr_(std::move(v)) {}
  Error(ReportableBug v) : repr_(std::move(v)) {}
  Error(Io v) : repr_(std::move(v)) {}
  Error(Corruption v) : repr_(std::move(v)) {}
  Error(IoError e) : repr_(Io{std::move(e)}) {}

  static Error collection_not_found(IVec name) { return CollectionNotFound{std::move(name)}; }
  static Error unsupported(std::string message) { return Unsupported{std::move(message)}; }
  static Error reportable_bug(std::string message) { return ReportableBug{std::move(message)}; }
  static Error io(IoError e) { return Io{std::move(e)}; }
  static Error io_errno(int code) { return Io{IoError::from_errno(code)}; }
  static Error corruption(std::optional<DiskPointer> at = std::nullopt) { return Corruption{at}; }

  Kind kind() const noexcept { return static_cast<Kind>(repr_.index()); }
  bool is(Kind k) const noexcept { return kind() == k; }
  const Repr& repr() const noexcept { return repr_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&repr_);
  }
  // The I/O error of an Io variant, null otherwise.
  const IoError* io_error() const noexcept {
    const Io* v = get_if<Io>();
    return v ? &v->error : nullptr;
  }

  std::string display() const;
  std::string debug() const;

  // The engine's errors carry no underlying cause of their own.
  const Error* source() const noexcept { return nullptr; }

 private:
  Repr repr_;
};

}  // namespace dravo

template <>
struct fmt::formatter<dravo::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dravo::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};

// Log lines show a DiskPointer by its debug text.
template <>
struct fmt::formatter<dravo::DiskPointer> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dravo::DiskPointer& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.debug(), ctx);
  }
};

template <>
struct fmt::formatter<dravo::IoError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dravo::IoError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
