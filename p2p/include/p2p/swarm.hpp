// The swarm: TCP transport upgraded with multistream-select, Noise and Yamux; one
// request-response protocol; optional mDNS discovery; a connection table with dial rules and
// idle close; and a queue of events for its owner.
//
// Threading: the swarm runs on a strand of the executor it is given (the caller keeps the
// io_context running, on any number of threads). Call its methods and take its events only from
// that strand (`executor()`), for example from a coroutine spawned on it; destroy it there too.
#pragma once

#include <any>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "p2p/identity.hpp"
#include "p2p/mdns.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/request_response.hpp"
#include "p2p/yamux.hpp"

namespace p2p {

struct SwarmConfig {
  std::string protocol;  // the request-response protocol id, offered both ways
  std::shared_ptr<Codec> codec = std::make_shared<BytesCodec>();
  std::chrono::milliseconds request_timeout{60'000};
  std::size_t max_concurrent_streams = 100;  // request streams per connection and direction
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds upgrade_timeout{10'000};
  // Inbound requests are small; reading far less than a response keeps any LAN host from
  // making us buffer 64 MiB per stream.
  std::size_t max_request_bytes = 1024 * 1024;
  std::size_t max_response_bytes = 64 * 1024 * 1024;
  std::size_t max_connections = 256;
  std::size_t max_connections_per_peer = 4;
  std::size_t max_pending_inbound = 32;  // TCP connections still upgrading
  yamux::Config yamux{};
  // Where the work beside the strand runs (response pieces, decoding); the swarm's own executor
  // when unset.
  std::optional<asio::any_io_executor> beside;
  bool enable_mdns = false;
  MdnsConfig mdns{};
};

namespace event {
struct Discovered {
  std::vector<std::pair<PeerId, Multiaddr>> peers;
};
struct Expired {
  std::vector<std::pair<PeerId, Multiaddr>> peers;
};
struct InboundRequest {
  PeerId peer;
  RequestId id;
  std::any request;
  ResponseChannel channel;
};
struct Response {
  PeerId peer;
  RequestId id;
  std::any response;
};
struct OutboundFailure {
  PeerId peer;
  RequestId id;
  RequestFailure failure;
};
struct InboundFailure {
  PeerId peer;
  RequestId id;
  RequestFailure failure;
};
// The whole answer reached the peer's transport, or the connection ended or the request timeout
// passed while it was on its way.
struct ResponseSent {
  PeerId peer;
  RequestId id;
};
struct NewListenAddr {
  Multiaddr address;
};
struct ConnectionEstablished {
  PeerId peer;
  Multiaddr remote;  // the TCP address of the other end
  bool outbound;
};
struct ConnectionClosed {
  PeerId peer;
};
}  // namespace event

using SwarmEvent =
    std::variant<event::Discovered, event::Expired, event::InboundRequest, event::Response,
                 event::OutboundFailure, event::InboundFailure, event::ResponseSent,
                 event::NewListenAddr, event::ConnectionEstablished, event::ConnectionClosed>;

class SwarmCore;

class Swarm {
 public:
  // Builds the swarm for `identity` (consumed). Fails only when discovery is enabled and cannot
  // start; the message then begins with "mDNS should initialize".
  static Result<std::unique_ptr<Swarm>> create(asio::any_io_executor executor, Keypair identity,
                                               SwarmConfig config);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  const asio::any_io_executor& executor() const;
  const PeerId& local_peer_id() const;

  // Listens on an /ip4|ip6/<ip>/tcp/<port> address. A new-listen-address event follows for the
  // concrete address, or one per local IPv4 address for 0.0.0.0.
  Result<void> listen(const Multiaddr& address);
  std::vector<Multiaddr> listen_addresses() const;

  // Remembers an address of a peer; requests to it dial the known addresses.
  void add_address(const PeerId& peer, const Multiaddr& address);
  // Connects to the peer with its known addresses unless a connection or a dial exists, or no
  // address is known. True when a dial started.
  bool dial(const PeerId& peer);
  // Sends a request; the id comes back at once and later in a Response or an OutboundFailure.
  RequestId send_request(const PeerId& peer, std::any request);
  // Answers an inbound request. Fails (and the request ends in an InboundFailure) when the
  // channel was used or its stream is gone.
  Result<void> send_response(ResponseChannel channel, std::any response);

  bool is_connected(const PeerId& peer) const;
  std::size_t connection_count() const;

  // The next event, waiting for one.
  asio::awaitable<SwarmEvent> next_event();
  // The next event if one is queued.
  std::optional<SwarmEvent> poll_event();
  // Called on the strand right after each event is queued, for an owner that waits on more than
  // the swarm and polls; dropped when the swarm stops.
  void set_event_listener(std::function<void()> listener);

 private:
  explicit Swarm(std::shared_ptr<SwarmCore> core) : core_(std::move(core)) {}
  std::shared_ptr<SwarmCore> core_;
};

}  // namespace p2p
