/*
 * Turns a CoreError into text for its readers: display gives the message, debug the kind with its
 * payload, and causes the underlying error beneath the message. Each switches on kind_ and takes
 * the detail from the payload, which is either a string or a wrapped error. The last two functions
 * build and recognise the error that stands for an interrupted run.
 */
#include "vesko-core/error.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace vesko::core {

// Returns a reference, so a payload that is not a string needs an object that outlives the call:
// the static empty string.
const std::string& CoreError::text() const {
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : empty;
}

std::string CoreError::display() const {
  // For these three kinds the context takes the place of the wrapped error's own text, which then
  // remains available through causes(). Other kinds fall through and their context is not shown
  // here.
  if (!context_.empty()) {
    switch (kind_) {
      case Kind::Io:
        return "IO error: " + context_;
      case Kind::Serialization:
        return "Serialization error: " + context_;
      case Kind::Database:
        return "Database error: " + context_;
      default:
        break;
    }
  }
  switch (kind_) {
    case Kind::Crypto:
      return "Crypto error: " + text();
    case Kind::Storage:
      return "Storage error: " + text();
    case Kind::ChunkNotFound:
      return "Chunk not found: " + text();
    case Kind::InvalidPassword:
      return "Invalid password";
    case Kind::NotInitialized:
      return "Not initialized - run 'vesko init' first";
    case Kind::AlreadyInitialized:
      return "Already initialized";
    case Kind::Io:
      // The wrapped error is dereferenced without a null check, here and in debug() and causes(),
      // so an error of kind Io, Serialization or Database must hold the payload of that kind.
      return "IO error: " + io_error()->display();
    case Kind::Serialization:
      return "Serialization error: " + json_error()->display();
    case Kind::Database:
      return "Database error: " + database_error()->display();
    case Kind::StoreInUse:
      return "Another vesko command is using the store at " + text();
  }
  return {};
}

// The context is not part of this form; string payloads are quoted through debug_quoted.
std::string CoreError::debug() const {
  switch (kind_) {
    case Kind::Crypto:
      return fmt::format("Crypto({})", base::debug_quoted(text()));
    case Kind::Storage:
      return fmt::format("Storage({})", base::debug_quoted(text()));
    case Kind::ChunkNotFound:
      return fmt::format("ChunkNotFound({})", base::debug_quoted(text()));
    case Kind::InvalidPassword:
      return "InvalidPassword";
    case Kind::NotInitialized:
      return "NotInitialized";
    case Kind::AlreadyInitialized:
      return "AlreadyInitialized";
    case Kind::Io:
      return fmt::format("Io({})", io_error()->debug());
    case Kind::Serialization:
      return fmt::format("Serialization({})", json_error()->debug());
    case Kind::Database:
      return fmt::format("Database({})", database_error()->debug());
    case Kind::StoreInUse:
      return fmt::format("StoreInUse({})", base::debug_quoted(text()));
  }
  return {};
}

// The wrapped error is listed whether or not there is a context. With a context of "reading x",
// display() gives "IO error: reading x" and the cause itself comes from here.
std::vector<std::string> CoreError::causes() const {
  switch (kind_) {
    case Kind::Io:
      return {io_error()->display()};
    case Kind::Serialization:
      return {json_error()->display()};
    case Kind::Database:
      return {database_error()->display()};
    default:
      return {};
  }
}

CoreError interrupted_error() {
  return CoreError(base::IoError::custom(base::IoErrorKind::Interrupted, "interrupted"));
}

// An error of kind Interrupted that carries an OS code does not count, which keeps a system call's
// own failure apart from the one made by interrupted_error().
bool is_interruption(const CoreError& e) {
  const base::IoError* io = e.io_error();
  return io != nullptr && io->kind() == base::IoErrorKind::Interrupted && !io->os_code();
}

}  // namespace vesko::core
