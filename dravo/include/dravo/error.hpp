// dravo::Error: the one error every fallible engine operation returns.
//
// Display texts reach the user (the core prints them after "Database error: "); debug texts
// appear in final error reports. Both are fixed byte for byte.
#pragma once

#include <fmt/format.h>

#include <base/io_error.hpp>
#include <dravo/ivec.hpp>
#include <dravo/types.hpp>
#include <optional>
#include <string>
#include <variant>

namespace dravo {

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
  // Operating-system failures are the general ones every library shares.
  struct Io {
    base::IoError error;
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
  Error(base::IoError e) : repr_(Io{std::move(e)}) {}

  static Error collection_not_found(IVec name) { return CollectionNotFound{std::move(name)}; }
  static Error unsupported(std::string message) { return Unsupported{std::move(message)}; }
  static Error reportable_bug(std::string message) { return ReportableBug{std::move(message)}; }
  static Error io(base::IoError e) { return Io{std::move(e)}; }
  static Error io_errno(int code) { return Io{base::IoError::from_errno(code)}; }
  static Error corruption(std::optional<DiskPointer> at = std::nullopt) { return Corruption{at}; }

  Kind kind() const noexcept { return static_cast<Kind>(repr_.index()); }
  bool is(Kind k) const noexcept { return kind() == k; }
  const Repr& repr() const noexcept { return repr_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&repr_);
  }
  // The I/O error of an Io variant, null otherwise.
  const base::IoError* io_error() const noexcept {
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

// Where a Corruption was read, for texts a person reads (the display text stays as fixed):
// "offset 4096 of \"db\"" or "blob file \"blobs/7\"", names inside the database folder. None for
// other errors and for a Corruption that names no place.
std::optional<std::string> corruption_place(const Error& e);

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
