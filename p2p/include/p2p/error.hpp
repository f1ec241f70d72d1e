// Error values of the stack. No exception leaves the library.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace p2p {

enum class Errc {
  invalid_data,        // a peer or a caller handed bytes that do not parse
  unsupported,         // a well-formed value this stack does not handle
  protocol_violation,  // a peer broke the rules of a protocol
  crypto,              // a signature, key or authentication tag did not check
  io,                  // the operating system or the socket reported a failure
  timeout,
  closed,  // the other side or the local owner closed the channel
  limit,   // a bound of this stack was reached
};

struct Error {
  Errc code;
  std::string message;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Errc code, std::string message) {
  return tl::unexpected<Error>(Error{code, std::move(message)});
}

}  // namespace p2p
