// CoreError: the one error enumeration of the core storage. Its display texts are user messages;
// causes() gives the chain that the command layer prints under "Caused by:". A value owns all
// its data and may be moved to and shown on another thread.
#pragma once

#include <dravo/error.hpp>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "base/io_error.hpp"
#include "vesko-core/json_error.hpp"

namespace vesko::core {

class CoreError {
 public:
  // Variants in declared order.
  enum class Kind {
    Crypto,
    Storage,
    ChunkNotFound,
    InvalidPassword,
    NotInitialized,
    AlreadyInitialized,
    Io,
    Serialization,
    Database,
    // Another process holds the store's index (the text is the home folder).
    StoreInUse,
  };

  // Text variants: the producer builds the whole text.
  static CoreError crypto(std::string text) { return CoreError(Kind::Crypto, std::move(text)); }
  static CoreError storage(std::string text) { return CoreError(Kind::Storage, std::move(text)); }
  static CoreError chunk_not_found(std::string name) {
    return CoreError(Kind::ChunkNotFound, std::move(name));
  }
  static CoreError invalid_password() { return CoreError(Kind::InvalidPassword, Payload{}); }
  static CoreError not_initialized() { return CoreError(Kind::NotInitialized, Payload{}); }
  static CoreError already_initialized() { return CoreError(Kind::AlreadyInitialized, Payload{}); }
  // "Another vesko command is using the store at <home>": a user waits or stops that command.
  static CoreError store_in_use(std::string home) {
    return CoreError(Kind::StoreInUse, std::move(home));
  }

  // The three conversions of lower-level failures; implicit so that they propagate as is.
  CoreError(base::IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}
  CoreError(JsonError e) : kind_(Kind::Serialization), payload_(std::move(e)) {}
  CoreError(dravo::Error e) : kind_(Kind::Database), payload_(std::move(e)) {}

  // The same failure told in the user's terms: display() gives the kind's prefix and `what`
  // (which says what failed and whether anything was changed) in place of the wrapped error's
  // text, which stays the cause. For Io, Serialization and Database.
  CoreError within(std::string what) && {
    context_ = std::move(what);
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // The payload of Crypto, Storage, ChunkNotFound and StoreInUse; empty for the others.
  const std::string& text() const;
  // The wrapped error of Io, Serialization or Database; null for the others.
  const base::IoError* io_error() const { return std::get_if<base::IoError>(&payload_); }
  const JsonError* json_error() const { return std::get_if<JsonError>(&payload_); }
  const dravo::Error* database_error() const { return std::get_if<dravo::Error>(&payload_); }

  // "Crypto error: ...", "Invalid password", "IO error: ...", ...
  std::string display() const;
  // Crypto("Invalid keyfile format"), InvalidPassword, Io(<the I/O error's debug form>), ...
  std::string debug() const;
  // Display texts of the underlying causes, nearest first: one for Io, Serialization and
  // Database (the wrapped error, which has no cause of its own), none for the others.
  std::vector<std::string> causes() const;

 private:
  using Payload = std::variant<std::monostate, std::string, base::IoError, JsonError, dravo::Error>;
  CoreError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}
  CoreError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
  std::string context_;  // empty: the wrapped error's text is shown
};

template <class T>
using CoreResult = tl::expected<T, CoreError>;

inline tl::unexpected<CoreError> core_fail(CoreError e) { return tl::unexpected(std::move(e)); }

// Work that a stop request (base/interrupt.hpp) cut short: an Io error of kind Interrupted.
CoreError interrupted_error();
bool is_interruption(const CoreError& e);

}  // namespace vesko::core
