// The state behind a Swarm and the work on it, in three files: swarm_connections.cpp (listening,
// the upgrade to Noise and Yamux, dialing, the connection table, idle close), swarm_requests.cpp
// (request-response: queues, both exchanges, answers) and swarm.cpp (the public face, the event
// queue, shutdown).
//
// Threading: every member is touched only on the strand `ex_`, except what a coroutine hands to
// `beside_`. The coroutines hold a shared_ptr to the core, so it outlives the last of them.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "p2p/buffer_pool.hpp"
#include "p2p/conduit.hpp"
#include "p2p/detail/notify.hpp"
#include "p2p/noise.hpp"
#include "p2p/swarm.hpp"

namespace p2p {

inline constexpr const char* kSwarmLog = "p2p::swarm";

// One upgraded connection. Shared by the table and the exchanges running on it.
struct Connection {
  Connection(const asio::any_io_executor& ex) : idle(ex), slot_free(ex) {}
  std::uint64_t id = 0;  // the swarm's own number, unique for its lifetime
  PeerId peer = PeerId::from_public_key(PublicKey({}));  // as authenticated by Noise
  Multiaddr remote;                                      // the TCP address of the other end
  bool outbound = false;                                 // we dialed it
  std::shared_ptr<yamux::Session> session;
  std::size_t in_use = 0;           // request streams and requests waiting for a slot
  std::size_t inbound_active = 0;   // inbound request streams
  std::size_t outbound_active = 0;  // outbound request streams
  asio::steady_timer idle;   // closes the connection once nothing has been in use for a while
  detail::Notify slot_free;  // woken when an outbound stream ends or the connection closes
};

// An outbound request, encoded, waiting for a connection to its peer.
struct PendingRequest {
  RequestId id;
  Bytes request;                                  // the encoded request
  std::chrono::steady_clock::time_point created;  // the request timeout counts from here
};

class SwarmCore : public std::enable_shared_from_this<SwarmCore> {
 public:
  SwarmCore(asio::any_io_executor ex, Keypair identity, SwarmConfig config)
      : beside_(config.beside.value_or(ex)),
        ex_(asio::make_strand(ex)),
        identity_(std::move(identity)),
        local_(PeerId::from_public_key(identity_.public_key())),
        static_key_(noise::DhKeypair::generate()),
        config_(std::move(config)),
        events_ready_(ex_) {}

  // Fixed at creation.
  asio::any_io_executor beside_;  // the runtime's threads, for work that need not hold the strand
  asio::any_io_executor ex_;      // the strand everything here runs on
  Keypair identity_;              // our identity; signs the Noise handshake payload
  PeerId local_;                  // the peer id of `identity_`
  noise::DhKeypair static_key_;   // the Noise static key of every connection of this swarm
  SwarmConfig config_;

  // Connections (swarm_connections.cpp).
  std::unique_ptr<Mdns> mdns_;  // discovery when enabled; reset at shutdown
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;  // closed at shutdown
  std::vector<Multiaddr> listen_addrs_;             // concrete addresses, as mDNS announces them
  std::map<PeerId, std::vector<Multiaddr>> known_;  // addresses to dial, without /p2p/
  std::set<PeerId> dialing_;                        // peers whose dial task runs
  std::map<PeerId, std::deque<PendingRequest>> queued_;  // encoded, waiting for a connection
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;  // upgraded, by Connection::id
  std::uint64_t next_connection_ = 1;
  std::size_t pending_inbound_ = 0;  // accepted TCP connections still upgrading

  // Request-response (swarm_requests.cpp).
  RequestId next_request_ = 1;  // one sequence for outbound and inbound requests
  BufferPool buffers_{2};       // request and response bytes, reused
  // Pieces of responses being sent, given back when their last frame is written, wherever that
  // is: two in flight for each of a few answers.
  std::shared_ptr<BufferPool> pieces_ = std::make_shared<BufferPool>(8);
  // The buffers that answers arrive in and are decoded from: a few for each of a few answers.
  std::shared_ptr<BufferPool> received_ = std::make_shared<BufferPool>(16);

  // Events for the owner (swarm.cpp).
  bool shut_ = false;  // set once by shutdown: no more events, connections or dials
  std::deque<SwarmEvent> events_;
  detail::Notify events_ready_;           // woken when an event is queued and at shutdown
  std::function<void()> event_listener_;  // called after each queued event; dropped at shutdown

  void emit(SwarmEvent ev);
  void shutdown();

  // ---- connections ----
  std::size_t connections_to(const PeerId& peer) const;
  // The live connection to `peer` with the least in use, or null.
  std::shared_ptr<Connection> connection_for(const PeerId& peer);
  Result<void> listen(const Multiaddr& addr);
  static asio::awaitable<void> accept_loop(std::shared_ptr<SwarmCore> self,
                                           std::shared_ptr<asio::ip::tcp::acceptor> a);
  static asio::awaitable<void> upgrade_inbound(std::shared_ptr<SwarmCore> self,
                                               asio::ip::tcp::socket socket);
  using Upgraded = std::pair<std::shared_ptr<yamux::Session>, PeerId>;
  static asio::awaitable<Result<Upgraded>> upgrade(std::shared_ptr<SwarmCore> self,
                                                   std::unique_ptr<Conduit> tcp, bool outbound,
                                                   std::optional<PeerId> expected = std::nullopt);
  // False, with the session closed, when the swarm stopped or a connection limit is reached.
  bool register_connection(std::shared_ptr<yamux::Session> session, const PeerId& peer,
                           const Multiaddr& remote, bool outbound);
  void on_connection_closed(std::uint64_t id, const Error& why);
  void use(const std::shared_ptr<Connection>& c);
  void release(const std::shared_ptr<Connection>& c);
  void maybe_idle(const std::shared_ptr<Connection>& c);
  bool dial(const PeerId& peer);
  static asio::awaitable<void> dial_task(std::shared_ptr<SwarmCore> self, PeerId peer);
  static asio::awaitable<Result<void>> dial_one(std::shared_ptr<SwarmCore> self, PeerId peer,
                                                Multiaddr addr);

  // ---- request-response ----
  RequestId send_request(const PeerId& peer, std::any request);
  void expire_if_still_queued(const PeerId& peer, RequestId id);
  // Starts the queued requests of `peer` on its connection, if it has one.
  void flush_queue(const PeerId& peer);
  void fail_queue(const PeerId& peer, const RequestFailure& why);
  static asio::awaitable<void> run_outbound(std::shared_ptr<SwarmCore> self,
                                            std::shared_ptr<Connection> c, PendingRequest req);
  static asio::awaitable<tl::expected<std::any, RequestFailure>> exchange_outbound(
      std::shared_ptr<SwarmCore> self, std::shared_ptr<Connection> c, const PendingRequest& req);
  static asio::awaitable<tl::expected<std::any, base::IoError>> decode_response_of(
      std::shared_ptr<Codec> codec, ByteView bytes);
  static asio::awaitable<void> serve_inbound(std::shared_ptr<SwarmCore> self,
                                             std::shared_ptr<Connection> c,
                                             std::shared_ptr<yamux::Stream> stream);
  static asio::awaitable<std::optional<RequestFailure>> exchange_inbound(
      std::shared_ptr<SwarmCore> self, std::shared_ptr<Connection> c,
      std::shared_ptr<yamux::Stream> stream, RequestId id);
  static asio::awaitable<void> announce_when_delivered(std::shared_ptr<SwarmCore> self,
                                                       std::shared_ptr<Connection> c, RequestId id);
  Result<void> send_response(ResponseChannel& channel, std::any response);

  // One piece of a response in the making, beside the strand.
  struct Piece {
    explicit Piece(const asio::any_io_executor& strand) : ready(strand) {}
    Bytes bytes;
    tl::expected<bool, base::IoError> made = false;
    bool done = false;
    bool last = false;     // the body said this piece ends it
    detail::Notify ready;  // on the strand
  };
  void make_piece(const std::shared_ptr<ResponseBody>& body, const std::shared_ptr<Piece>& piece);
  using SendFailure = std::variant<Error, base::IoError>;
  // Writes the body's pieces in order; the next piece is made while the one before is written,
  // so at most two pieces of a response exist at once.
  static asio::awaitable<tl::expected<void, SendFailure>> send_body(
      std::shared_ptr<SwarmCore> self, yamux::Stream& stream, std::shared_ptr<ResponseBody> body);
};

}  // namespace p2p
