/*
 * Satisfies the Mdns interface without any discovery: create returns Errc::unsupported whatever it
 * is given.
 */
#include "p2p/mdns.hpp"

namespace p2p {
class MdnsCore {};
Result<std::unique_ptr<Mdns>> Mdns::create(asio::any_io_executor, PeerId, MdnsConfig, Handlers) {
  return fail(Errc::unsupported, "mDNS should initialize: not built");
}
Mdns::~Mdns() = default;
}  // namespace p2p
