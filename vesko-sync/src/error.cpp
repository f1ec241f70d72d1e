/*
 * Turns a SyncError into three views: a one-line message, a structured debug text and the list of
 * errors beneath it. Each view switches on `kind_` and then reads the part of the payload that
 * kind uses: one string, a pair of strings or a nested error. The two must agree, because the
 * nested errors are dereferenced without a check, while the string accessors fall back to a shared
 * empty string. Nested errors render themselves, and their text is placed inside this one's.
 */
#include "vesko-sync/error.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace vesko::sync {

namespace {

// The accessors below return references, so their fallback has to be an object that outlives the
// call; a temporary would dangle.
const std::string kEmpty;

const char* kind_name(SyncError::Kind k) {
  switch (k) {
    case SyncError::Kind::NetworkIdMismatch:
      return "NetworkIdMismatch";
    case SyncError::Kind::HandshakeRejected:
      return "HandshakeRejected";
    case SyncError::Kind::ConnectionFailed:
      return "ConnectionFailed";
    case SyncError::Kind::PeerNotFound:
      return "PeerNotFound";
    case SyncError::Kind::Timeout:
      return "Timeout";
    case SyncError::Kind::Protocol:
      return "Protocol";
    case SyncError::Kind::ChunkVerificationFailed:
      return "ChunkVerificationFailed";
    case SyncError::Kind::Serialization:
      return "Serialization";
    case SyncError::Kind::Core:
      return "Core";
    case SyncError::Kind::Io:
      return "Io";
  }
  // Reached only by a value that is none of the enumerators above. The switch has no default, so
  // compiler warnings can point out a newly added kind.
  return "";
}

// Indents every line of a nested debug text by four spaces for the alternate form.
std::string indent(const std::string& text) {
  // The first line gets its indent here and later lines get theirs after each newline, so "a\nb"
  // becomes "    a\n    b".
  std::string out = "    ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

// Answers for the kinds that carry one string; a pair or a nested error in the payload yields
// `kEmpty`, not a failure.
const std::string& SyncError::text() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return kEmpty;
}

// The expected value of the two mismatch kinds; second() holds what was met instead.
const std::string& SyncError::first() const {
  if (const auto* p = std::get_if<Pair>(&payload_)) return p->a;
  return kEmpty;
}

const std::string& SyncError::second() const {
  if (const auto* p = std::get_if<Pair>(&payload_)) return p->b;
  return kEmpty;
}

std::string SyncError::display() const {
  switch (kind_) {
    case Kind::NetworkIdMismatch:
      return "Network ID mismatch: expected " + first() + ", got " + second();
    case Kind::HandshakeRejected:
      return "Handshake rejected: " + text();
    case Kind::ConnectionFailed:
      return "Connection failed: " + text();
    case Kind::PeerNotFound:
      return "Peer not found: " + text();
    case Kind::Timeout:
      return "Request timed out";
    case Kind::Protocol:
      return "Protocol error: " + text();
    case Kind::ChunkVerificationFailed:
      return "Chunk verification failed: expected " + first() + ", got " + second();
    case Kind::Serialization:
      return "Serialization error: " + json_error()->display();
    case Kind::Core:
      return "Core error: " + core_error()->display();
    case Kind::Io:
      return "IO error: " + io_error()->display();
  }
  return {};
}

std::string SyncError::debug(bool alternate) const {
  const std::string name = kind_name(kind_);
  // For the two pair-carrying kinds. Doubled braces are fmt's escape for a literal one, so a pair
  // x, y gives `NetworkIdMismatch { expected: "x", actual: "y" }`.
  auto record = [&](const char* fa, const char* fb) {
    const auto qa = base::debug_quoted(first());
    const auto qb = base::debug_quoted(second());
    if (alternate) return fmt::format("{} {{\n    {}: {},\n    {}: {},\n}}", name, fa, qa, fb, qb);
    return fmt::format("{} {{ {}: {}, {}: {} }}", name, fa, qa, fb, qb);
  };
  auto tuple = [&](const std::string& inner) {
    if (alternate) return name + "(\n" + indent(inner) + ",\n)";
    return name + "(" + inner + ")";
  };
  switch (kind_) {
    case Kind::NetworkIdMismatch:
      return record("expected", "actual");
    case Kind::ChunkVerificationFailed:
      return record("expected", "got");
    case Kind::Timeout:
      return name;
    case Kind::Serialization:
      return tuple(json_error()->debug());
    case Kind::Core:
      return tuple(core_error()->debug());
    case Kind::Io:
      return tuple(io_error()->debug());
    // Takes the four kinds with a plain string: HandshakeRejected, ConnectionFailed, PeerNotFound
    // and Protocol. A new kind lands here too unless it gets its own case.
    default:
      return tuple(base::debug_quoted(text()));
  }
}

// Lists the nested errors from the outermost inward, without this error's own message; kinds that
// wrap nothing give an empty list.
std::vector<std::string> SyncError::causes() const {
  switch (kind_) {
    case Kind::Serialization:
      return {json_error()->display()};
    case Kind::Io:
      return {io_error()->display()};
    case Kind::Core: {
      std::vector<std::string> out{core_error()->display()};
      // The core error's own causes follow its message, so a core error E with causes x and y
      // gives E, x, y.
      for (auto& c : core_error()->causes()) out.push_back(std::move(c));
      return out;
    }
    default:
      return {};
  }
}

}  // namespace vesko::sync
