#include "p2p/swarm.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "logging/log.hpp"
#include "p2p/multistream.hpp"
#include "p2p/secure_channel.hpp"
#include "p2p/tcp.hpp"
#include "request_exchange.hpp"

namespace p2p {
namespace {

constexpr const char* kSwarmLog = "p2p::swarm";
constexpr std::string_view kNoise = "/noise";
constexpr std::string_view kYamux = "/yamux/1.0.0";

base::IoError stream_io_error(const Error& e) {
  return base::IoError::custom(
      e.code == Errc::closed ? base::IoErrorKind::ConnectionReset : base::IoErrorKind::Other, e.message);
}

// Closes a channel when a deadline passes unless disarmed first.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds after, std::function<void()> on_expiry)
      : state_(std::make_shared<State>(ex)) {
    state_->timer.expires_after(after);
    state_->on_expiry = std::move(on_expiry);
    state_->timer.async_wait([s = state_](std::error_code ec) {
      if (!ec && s->armed) {
        s->fired = true;
        s->on_expiry();
      }
    });
  }
  ~Deadline() { disarm(); }
  void disarm() {
    state_->armed = false;
    state_->timer.cancel();
  }
  bool fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::function<void()> on_expiry;
    bool armed = true, fired = false;
  };
  std::shared_ptr<State> state_;
};

// Reads to the end of the stream into `out`, stopping quietly at `cap` bytes. Reads land in
// `out` itself; each asks for what the stream holds, at least a frame's worth.
asio::awaitable<Result<void>> read_to_end(Conduit& c, std::size_t cap, Bytes& out) {
  constexpr std::size_t kLeast = 16 * 1024;
  while (out.size() < cap) {
    const std::size_t at = out.size();
    const std::size_t want = std::min(std::max(kLeast, c.buffered()), cap - at);
    out.resize(at + want);
    auto n = co_await c.read_some(std::span(out.data() + at, want));
    out.resize(at + (n ? *n : 0));
    if (!n) co_return tl::unexpected(n.error());
    if (*n == 0) break;
  }
  co_return Result<void>{};
}

// Message buffers kept between requests, so that the pages of a large message stay mapped for
// the next one instead of being faulted in afresh. Touched only on the swarm's strand.
class BufferPool {
 public:
  static constexpr std::size_t kKept = 2;
  Bytes take() {
    if (spare_.empty()) return {};
    Bytes b = std::move(spare_.back());
    spare_.pop_back();
    b.clear();
    return b;
  }
  void give_back(Bytes b) {
    if (b.capacity() > 0 && spare_.size() < kKept) spare_.push_back(std::move(b));
  }
  void clear() { spare_.clear(); }

 private:
  std::vector<Bytes> spare_;
};

// Buffers for the pieces of responses being sent, handed back when the last frame of a piece is
// written, so that each piece is made in memory that is already mapped and large enough. The
// hand-back runs wherever the piece is released; hence the lock.
class PieceBuffers : public std::enable_shared_from_this<PieceBuffers> {
 public:
  static constexpr std::size_t kKept = 8;  // two pieces in flight for each of a few answers
  Bytes take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    Bytes b = std::move(spare_.back());
    spare_.pop_back();
    b.clear();
    return b;
  }
  // `bytes` as a piece a stream can hold; its memory comes back here once released.
  std::shared_ptr<const Bytes> hand_over(Bytes bytes) {
    return std::shared_ptr<Bytes>(new Bytes(std::move(bytes)),
                                  [pool = shared_from_this()](Bytes* b) {
                                    pool->give_back(std::move(*b));
                                    delete b;
                                  });
  }

 private:
  void give_back(Bytes b) {
    std::lock_guard lock(mutex_);
    if (b.capacity() > 0 && spare_.size() < kKept) spare_.push_back(std::move(b));
  }
  std::mutex mutex_;  // guards spare_
  std::vector<Bytes> spare_;
};

// A stream and its session refer to each other until the stream ends; a request dropped half
// way (its coroutine destroyed with the executor) must end its stream, or both stay forever.
struct ResetUnlessFinished {
  std::shared_ptr<yamux::Stream> stream;
  ~ResetUnlessFinished() {
    if (stream) stream->abort();
  }
};

}  // namespace

struct Connection {
  Connection(const asio::any_io_executor& ex) : idle(ex), slot_free(ex) {}
  std::uint64_t id = 0;
  PeerId peer = PeerId::from_public_key(PublicKey({}));
  Multiaddr remote;
  bool outbound = false;
  std::shared_ptr<yamux::Session> session;
  std::size_t in_use = 0;          // request streams and requests waiting for a slot
  std::size_t inbound_active = 0;  // inbound request streams
  std::size_t outbound_active = 0;
  asio::steady_timer idle;
  detail::Notify slot_free;
};

struct PendingRequest {
  RequestId id;
  Bytes request;
  std::chrono::steady_clock::time_point created;
};

class SwarmCore : public std::enable_shared_from_this<SwarmCore> {
 public:
  SwarmCore(asio::any_io_executor ex, Keypair identity, SwarmConfig config)
      : beside_(ex),
        ex_(asio::make_strand(ex)),
        identity_(std::move(identity)),
        local_(PeerId::from_public_key(identity_.public_key())),
        static_key_(noise::DhKeypair::generate()),
        config_(std::move(config)),
        events_ready_(ex_) {}

  asio::any_io_executor beside_;  // the runtime's threads, for work that need not hold the strand
  asio::any_io_executor ex_;
  Keypair identity_;
  PeerId local_;
  noise::DhKeypair static_key_;
  SwarmConfig config_;
  std::unique_ptr<Mdns> mdns_;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<Multiaddr> listen_addrs_;
  std::map<PeerId, std::vector<Multiaddr>> known_;
  std::set<PeerId> dialing_;
  std::map<PeerId, std::deque<PendingRequest>> queued_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::uint64_t next_connection_ = 1;
  RequestId next_request_ = 1;
  std::size_t pending_inbound_ = 0;
  BufferPool buffers_;
  std::shared_ptr<PieceBuffers> pieces_ = std::make_shared<PieceBuffers>();
  bool shut_ = false;
  std::deque<SwarmEvent> events_;
  detail::Notify events_ready_;
  std::function<void()> event_listener_;

  void emit(SwarmEvent ev) {
    if (shut_) return;
    events_.push_back(std::move(ev));
    events_ready_.notify();
    if (event_listener_) event_listener_();
  }

  void shutdown() {
    if (shut_) return;
    shut_ = true;
    event_listener_ = nullptr;
    buffers_.clear();
    mdns_.reset();
    for (auto& a : acceptors_) {
      std::error_code ec;
      a->close(ec);
    }
    acceptors_.clear();
    auto conns = connections_;
    for (auto& [id, c] : conns) {
      c->idle.cancel();
      c->session->close();
    }
    events_ready_.notify();
  }

  std::size_t connections_to(const PeerId& peer) const {
    std::size_t n = 0;
    for (auto& [id, c] : connections_) n += c->peer == peer;
    return n;
  }

  std::shared_ptr<Connection> connection_for(const PeerId& peer) {
    std::shared_ptr<Connection> best;
    for (auto& [id, c] : connections_)
      if (c->peer == peer && c->session->alive() && (!best || c->in_use < best->in_use)) best = c;
    return best;
  }

  // ---- listening ----

  Result<void> listen(const Multiaddr& addr) {
    auto acceptor = tcp_listen(ex_, addr);
    if (!acceptor) return tl::unexpected(acceptor.error());
    auto a = std::make_shared<asio::ip::tcp::acceptor>(std::move(*acceptor));
    const auto ep = a->local_endpoint();
    acceptors_.push_back(a);
    std::vector<Multiaddr> concrete;
    if (ep.address().is_unspecified() && ep.address().is_v4()) {
      for (const auto& ip : local_ipv4_addresses()) concrete.push_back(Multiaddr::from_ip_port(ip, false, ep.port()));
    } else {
      concrete.push_back(to_multiaddr(ep));
    }
    for (auto& m : concrete) {
      listen_addrs_.push_back(m);
      emit(event::NewListenAddr{m});
    }
    asio::co_spawn(ex_, accept_loop(shared_from_this(), a), asio::detached);
    return {};
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<SwarmCore> self, std::shared_ptr<asio::ip::tcp::acceptor> a) {
    while (!self->shut_) {
      std::error_code ec;
      asio::ip::tcp::socket socket(self->ex_);
      co_await a->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (self->shut_ || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        LOG_DEBUG(kSwarmLog, "accept failed: {}", ec.message());
        continue;
      }
      if (self->pending_inbound_ >= self->config_.max_pending_inbound ||
          self->connections_.size() >= self->config_.max_connections) {
        LOG_DEBUG(kSwarmLog, "refusing an inbound connection: limits reached");
        socket.close(ec);
        continue;
      }
      asio::co_spawn(self->ex_, upgrade_inbound(self, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> upgrade_inbound(std::shared_ptr<SwarmCore> self, asio::ip::tcp::socket socket) {
    ++self->pending_inbound_;
    std::error_code ec;
    const auto remote_ep = socket.remote_endpoint(ec);
    const Multiaddr remote = ec ? Multiaddr() : to_multiaddr(remote_ep);
    auto tcp = std::make_unique<TcpConduit>(std::move(socket));
    auto alive = std::make_shared<bool>(true);
    TcpConduit* raw = tcp.get();
    Deadline deadline(self->ex_, self->config_.upgrade_timeout, [raw, alive] {
      if (*alive) raw->abort();
    });
    auto result = co_await upgrade(self, std::move(tcp), false);
    *alive = false;
    deadline.disarm();
    --self->pending_inbound_;
    if (!result) {
      LOG_DEBUG(kSwarmLog, "inbound upgrade from {} failed: {}", remote.to_string(),
                deadline.fired() ? "timed out" : result.error().message);
      co_return;
    }
    self->register_connection(std::move(result->first), result->second, remote, false);
  }

  using Upgraded = std::pair<std::shared_ptr<yamux::Session>, PeerId>;

  // multistream-select "/noise", the Noise handshake, multistream-select "/yamux/1.0.0".
  static asio::awaitable<Result<Upgraded>> upgrade(std::shared_ptr<SwarmCore> self, std::unique_ptr<Conduit> tcp,
                                                    bool outbound, std::optional<PeerId> expected = std::nullopt) {
    if (outbound) {
      if (auto r = co_await mss::select(*tcp, kNoise); !r) co_return tl::unexpected(r.error());
    } else {
      const std::vector<std::string> offered{std::string(kNoise)};
      auto r = co_await mss::accept(*tcp, offered);
      if (!r) co_return tl::unexpected(r.error());
    }
    auto secured = co_await secure(std::move(tcp), outbound ? noise::Role::initiator : noise::Role::responder,
                                   self->identity_, self->static_key_);
    if (!secured) co_return tl::unexpected(secured.error());
    std::unique_ptr<Conduit> channel = std::move(secured->conduit);
    if (expected && secured->remote != *expected) {
      channel->abort();
      co_return fail(Errc::crypto, "peer authenticated as " + secured->remote.to_base58() + ", not the dialed " +
                                       expected->to_base58());
    }
    if (secured->remote == self->local_) {
      channel->abort();
      co_return fail(Errc::protocol_violation, "connected to ourselves");
    }
    if (outbound) {
      if (auto r = co_await mss::select(*channel, kYamux); !r) co_return tl::unexpected(r.error());
    } else {
      const std::vector<std::string> offered{std::string(kYamux)};
      auto r = co_await mss::accept(*channel, offered);
      if (!r) co_return tl::unexpected(r.error());
    }
    auto session = yamux::Session::create(self->ex_, std::move(channel), outbound, self->config_.yamux);
    co_return Upgraded{std::move(session), secured->remote};
  }

  // ---- connections ----

  bool register_connection(std::shared_ptr<yamux::Session> session, const PeerId& peer, const Multiaddr& remote,
                           bool outbound) {
    if (shut_ || connections_.size() >= config_.max_connections ||
        connections_to(peer) >= config_.max_connections_per_peer) {
      LOG_DEBUG(kSwarmLog, "dropping a connection to {}: limits reached", peer.to_base58());
      session->start(nullptr, nullptr);
      session->close();
      return false;
    }
    auto c = std::make_shared<Connection>(ex_);
    c->id = next_connection_++;
    c->peer = peer;
    c->remote = remote;
    c->outbound = outbound;
    c->session = session;
    connections_.emplace(c->id, c);
    std::weak_ptr<SwarmCore> weak = shared_from_this();
    std::weak_ptr<Connection> wc = c;
    session->start(
        [weak, wc](std::shared_ptr<yamux::Stream> s) {
          auto self = weak.lock();
          auto conn = wc.lock();
          if (!self || !conn) return s->abort();
          asio::co_spawn(self->ex_, serve_inbound(self, conn, std::move(s)), asio::detached);
        },
        [weak, id = c->id](const Error& why) {
          if (auto self = weak.lock()) self->on_connection_closed(id, why);
        });
    LOG_DEBUG(kSwarmLog, "connection {} to {} established", c->id, peer.to_base58());
    emit(event::ConnectionEstablished{peer, remote, outbound});
    flush_queue(peer);
    maybe_idle(c);
    return true;
  }

  void on_connection_closed(std::uint64_t id, const Error& why) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    auto c = it->second;
    connections_.erase(it);
    c->idle.cancel();
    c->slot_free.notify();
    LOG_DEBUG(kSwarmLog, "connection {} to {} closed: {}", id, c->peer.to_base58(), why.message);
    emit(event::ConnectionClosed{c->peer});
  }

  void use(const std::shared_ptr<Connection>& c) {
    ++c->in_use;
    c->idle.cancel();
  }

  void release(const std::shared_ptr<Connection>& c) {
    --c->in_use;
    maybe_idle(c);
  }

  // A connection with nothing in flight closes after the idle timeout; the peer's pings and
  // streams of protocols we refuse do not count as use.
  void maybe_idle(const std::shared_ptr<Connection>& c) {
    if (c->in_use > 0 || !c->session->alive()) return;
    c->idle.expires_after(config_.idle_timeout);
    std::weak_ptr<Connection> wc = c;
    c->idle.async_wait([wc](std::error_code ec) {
      auto conn = wc.lock();
      if (ec || !conn || conn->in_use > 0) return;
      LOG_DEBUG(kSwarmLog, "closing idle connection {}", conn->id);
      conn->session->close();
    });
  }

  // ---- dialing ----

  bool dial(const PeerId& peer) {
    if (shut_ || peer == local_ || dialing_.count(peer) || connection_for(peer) || known_[peer].empty()) return false;
    dialing_.insert(peer);
    asio::co_spawn(ex_, dial_task(shared_from_this(), peer), asio::detached);
    return true;
  }

  static asio::awaitable<void> dial_task(std::shared_ptr<SwarmCore> self, PeerId peer) {
    const auto addrs = self->known_[peer];
    bool connected = false;
    for (const auto& addr : addrs) {
      if (self->shut_) break;
      auto r = co_await dial_one(self, peer, addr);
      if (r) {
        connected = true;
        break;
      }
      LOG_DEBUG(kSwarmLog, "dial of {} at {} failed: {}", peer.to_base58(), addr.to_string(), r.error().message);
    }
    self->dialing_.erase(peer);
    if (!connected || !self->connection_for(peer)) self->fail_queue(peer, {FailureKind::dial_failure, std::nullopt});
  }

  static asio::awaitable<Result<void>> dial_one(std::shared_ptr<SwarmCore> self, PeerId peer, Multiaddr addr) {
    asio::ip::tcp::socket socket(self->ex_);
    auto alive = std::make_shared<bool>(true);
    asio::ip::tcp::socket* sock = &socket;
    TcpConduit* conduit = nullptr;
    // One deadline for connect and upgrade together.
    Deadline deadline(self->ex_, self->config_.upgrade_timeout, [&sock, &conduit, alive] {
      if (!*alive) return;
      if (conduit) {
        conduit->abort();
      } else {
        std::error_code ec;
        sock->close(ec);
      }
    });
    auto connected = co_await tcp_connect(socket, addr);
    if (!connected) {
      *alive = false;
      co_return tl::unexpected(connected.error());
    }
    auto tcp = std::make_unique<TcpConduit>(std::move(socket));
    conduit = tcp.get();
    auto result = co_await upgrade(self, std::move(tcp), true, peer);
    *alive = false;
    deadline.disarm();
    if (!result) co_return tl::unexpected(result.error());
    if (self->shut_) co_return fail(Errc::closed, "swarm stopped");
    if (!self->register_connection(std::move(result->first), result->second, addr.without_peer_id(), true))
      co_return fail(Errc::limit, "connection limits reached");
    co_return Result<void>{};
  }

  // ---- outbound requests ----

  RequestId send_request(const PeerId& peer, std::any request) {
    const RequestId id = next_request_++;
    Bytes bytes = buffers_.take();
    if (auto encoded = config_.codec->encode_request(std::move(request), bytes); !encoded) {
      buffers_.give_back(std::move(bytes));
      emit(event::OutboundFailure{peer, id, {FailureKind::io, encoded.error()}});
      return id;
    }
    queued_[peer].push_back({id, std::move(bytes), std::chrono::steady_clock::now()});
    if (connection_for(peer)) {
      flush_queue(peer);
    } else if (known_[peer].empty() && !dialing_.count(peer)) {
      fail_queue(peer, {FailureKind::dial_failure, std::nullopt});
    } else {
      expire_if_still_queued(peer, id);
      dial(peer);
    }
    return id;
  }

  // The request timeout covers the dial too: a peer whose addresses each take the whole upgrade
  // timeout to fail must not hold its requests past it.
  void expire_if_still_queued(const PeerId& peer, RequestId id) {
    auto timer = std::make_shared<asio::steady_timer>(ex_, config_.request_timeout);
    std::weak_ptr<SwarmCore> weak = shared_from_this();
    timer->async_wait([weak, timer, peer, id](std::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      auto it = self->queued_.find(peer);
      if (it == self->queued_.end()) return;
      auto& list = it->second;
      auto req = std::find_if(list.begin(), list.end(), [id](const PendingRequest& p) { return p.id == id; });
      if (req == list.end()) return;
      list.erase(req);
      if (list.empty()) self->queued_.erase(it);
      self->emit(event::OutboundFailure{peer, id, {FailureKind::timeout, std::nullopt}});
    });
  }

  void flush_queue(const PeerId& peer) {
    auto it = queued_.find(peer);
    if (it == queued_.end()) return;
    auto c = connection_for(peer);
    if (!c) return;
    auto pending = std::move(it->second);
    queued_.erase(it);
    for (auto& p : pending) {
      use(c);
      asio::co_spawn(ex_, run_outbound(shared_from_this(), c, std::move(p)), asio::detached);
    }
  }

  void fail_queue(const PeerId& peer, const RequestFailure& why) {
    auto it = queued_.find(peer);
    if (it == queued_.end()) return;
    auto pending = std::move(it->second);
    queued_.erase(it);
    for (auto& p : pending) emit(event::OutboundFailure{peer, p.id, why});
  }

  static asio::awaitable<void> run_outbound(std::shared_ptr<SwarmCore> self, std::shared_ptr<Connection> c,
                                            PendingRequest req) {
    auto outcome = co_await exchange_outbound(self, c, req);
    self->buffers_.give_back(std::move(req.request));
    if (outcome) {
      self->emit(event::Response{c->peer, req.id, std::move(*outcome)});
    } else {
      self->emit(event::OutboundFailure{c->peer, req.id, std::move(outcome.error())});
    }
    self->release(c);
  }

  static asio::awaitable<tl::expected<std::any, RequestFailure>> exchange_outbound(std::shared_ptr<SwarmCore> self,
                                                                                    std::shared_ptr<Connection> c,
                                                                                    const PendingRequest& req) {
    using Failure = tl::unexpected<RequestFailure>;
    const auto deadline_at = req.created + self->config_.request_timeout;
    while (c->outbound_active >= self->config_.max_concurrent_streams && c->session->alive()) {
      if (std::chrono::steady_clock::now() >= deadline_at) co_return Failure({FailureKind::timeout, std::nullopt});
      co_await c->slot_free.wait();
    }
    if (!c->session->alive()) co_return Failure({FailureKind::connection_closed, std::nullopt});
    auto opened = c->session->open();
    if (!opened) {
      if (!c->session->alive()) co_return Failure({FailureKind::connection_closed, std::nullopt});
      co_return Failure({FailureKind::io, stream_io_error(opened.error())});
    }
    std::shared_ptr<yamux::Stream> stream = *opened;
    const ResetUnlessFinished ends{stream};
    ++c->outbound_active;
    struct SlotGuard {
      std::shared_ptr<Connection> c;
      ~SlotGuard() {
        --c->outbound_active;
        c->slot_free.notify();
      }
    } guard{c};
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_at - std::chrono::steady_clock::now());
    Deadline deadline(self->ex_, std::max(remaining, std::chrono::milliseconds(0)), [stream] { stream->abort(); });
    auto failure = [&](const Error& e) -> RequestFailure {
      if (deadline.fired()) return {FailureKind::timeout, std::nullopt};
      if (!c->session->alive()) return {FailureKind::connection_closed, std::nullopt};
      if (e.code == Errc::unsupported) return {FailureKind::unsupported_protocols, std::nullopt};
      return {FailureKind::io, stream_io_error(e)};
    };
    if (auto r = co_await mss::select(*stream, self->config_.protocol); !r) {
      stream->abort();
      co_return Failure(failure(r.error()));
    }
    if (auto r = co_await stream->write(req.request); !r) {
      stream->abort();
      co_return Failure(failure(r.error()));
    }
    if (auto r = co_await stream->close_write(); !r) co_return Failure(failure(r.error()));
    Bytes bytes = self->buffers_.take();
    if (auto r = co_await read_to_end(*stream, self->config_.max_response_bytes, bytes); !r) {
      self->buffers_.give_back(std::move(bytes));
      stream->abort();
      co_return Failure(failure(r.error()));
    }
    deadline.disarm();
    if (!stream->finished()) stream->abort();  // stopped at the cap: drop the rest
    // A large answer is decoded beside the strand, which meanwhile goes on with the Noise and
    // Yamux work of every connection; the decode resumes here, on the strand.
    auto decoding = asio::co_spawn(self->beside_, decode_response_of(self->config_.codec, bytes),
                                   asio::use_awaitable);
    auto message = co_await std::move(decoding);
    self->buffers_.give_back(std::move(bytes));
    if (!message) co_return Failure({FailureKind::io, message.error()});
    co_return std::move(*message);
  }

  static asio::awaitable<tl::expected<std::any, base::IoError>> decode_response_of(
      std::shared_ptr<Codec> codec, ByteView bytes) {
    co_return codec->decode_response(bytes);
  }

  // ---- inbound requests ----

  static asio::awaitable<void> serve_inbound(std::shared_ptr<SwarmCore> self, std::shared_ptr<Connection> c,
                                             std::shared_ptr<yamux::Stream> stream) {
    const ResetUnlessFinished ends{stream};
    // Negotiation gets the upgrade's bound; peers that probe other protocols get "na" and
    // do not keep the connection in use.
    {
      Deadline negotiation(self->ex_, self->config_.upgrade_timeout, [stream] { stream->abort(); });
      const std::vector<std::string> offered{self->config_.protocol};
      auto proto = co_await mss::accept(*stream, offered);
      if (!proto) {
        if (!stream->finished()) stream->abort();
        co_return;
      }
    }
    if (c->inbound_active >= self->config_.max_concurrent_streams) {
      LOG_DEBUG(kSwarmLog, "dropping a request stream from {}: stream limit", c->peer.to_base58());
      stream->abort();
      co_return;
    }
    ++c->inbound_active;
    self->use(c);
    const RequestId id = self->next_request_++;
    auto failure = co_await exchange_inbound(self, c, stream, id);
    if (failure) self->emit(event::InboundFailure{c->peer, id, std::move(*failure)});
    --c->inbound_active;
    self->release(c);
  }

  static asio::awaitable<std::optional<RequestFailure>> exchange_inbound(std::shared_ptr<SwarmCore> self,
                                                                         std::shared_ptr<Connection> c,
                                                                         std::shared_ptr<yamux::Stream> stream,
                                                                         RequestId id) {
    Deadline deadline(self->ex_, self->config_.request_timeout, [stream] { stream->abort(); });
    auto failure = [&](const Error& e) -> RequestFailure {
      if (deadline.fired()) return {FailureKind::timeout, std::nullopt};
      if (!c->session->alive()) return {FailureKind::connection_closed, std::nullopt};
      return {FailureKind::io, stream_io_error(e)};
    };
    Bytes bytes = self->buffers_.take();
    if (auto r = co_await read_to_end(*stream, self->config_.max_request_bytes, bytes); !r) {
      self->buffers_.give_back(std::move(bytes));
      stream->abort();
      co_return failure(r.error());
    }
    auto request = self->config_.codec->decode_request(bytes);
    self->buffers_.give_back(std::move(bytes));
    if (!request) {
      stream->abort();
      co_return RequestFailure{FailureKind::io, request.error()};
    }
    auto exchange = std::make_shared<detail::InboundExchange>(self->ex_);
    exchange->stream = stream;
    self->emit(event::InboundRequest{c->peer, id, std::move(*request), ResponseChannel(exchange)});
    while (!exchange->decided && !stream->finished() && c->session->alive()) co_await exchange->wake.wait();
    if (!exchange->response) {
      // Dropped unanswered: end our half without writing.
      if (!stream->finished() && c->session->alive()) (void)co_await stream->close_write();
      if (!stream->finished()) stream->abort();
      exchange->stream.reset();
      co_return deadline.fired() ? RequestFailure{FailureKind::timeout, std::nullopt}
                                 : RequestFailure{FailureKind::response_omission, std::nullopt};
    }
    std::shared_ptr<ResponseBody> body = std::move(exchange->response);
    exchange->stream.reset();
    if (auto sent = co_await send_body(self, *stream, std::move(body)); !sent) {
      stream->abort();
      if (auto* io = std::get_if<base::IoError>(&sent.error()))
        co_return RequestFailure{FailureKind::io, *io};
      co_return failure(std::get<Error>(sent.error()));
    }
    if (auto r = co_await stream->close_write(); !r) co_return failure(r.error());
    deadline.disarm();
    if (!stream->finished()) stream->abort();  // the requester sent more than we read
    self->emit(event::ResponseSent{c->peer, id});
    co_return std::nullopt;
  }

  // One piece of a response in the making, beside the strand.
  struct Piece {
    explicit Piece(const asio::any_io_executor& strand) : ready(strand) {}
    Bytes bytes;
    tl::expected<bool, base::IoError> made = false;
    bool done = false;
    detail::Notify ready;  // on the strand
  };

  void make_piece(const std::shared_ptr<ResponseBody>& body, const std::shared_ptr<Piece>& piece) {
    piece->done = false;
    piece->bytes = pieces_->take();
    asio::post(beside_, [strand = ex_, body, piece] {
      piece->made = body->next(piece->bytes);
      asio::post(strand, [piece] {
        piece->done = true;
        piece->ready.notify();
      });
    });
  }

  using SendFailure = std::variant<Error, base::IoError>;

  // Writes the body's pieces in order; the next piece is made while the one before is written,
  // so at most two pieces of a response exist at once.
  static asio::awaitable<tl::expected<void, SendFailure>> send_body(
      std::shared_ptr<SwarmCore> self, yamux::Stream& stream, std::shared_ptr<ResponseBody> body) {
    std::shared_ptr<Piece> ahead = std::make_shared<Piece>(self->ex_);
    std::shared_ptr<Piece> current = std::make_shared<Piece>(self->ex_);
    self->make_piece(body, ahead);
    for (;;) {
      std::swap(ahead, current);
      while (!current->done) co_await current->ready.wait();
      if (!current->made) co_return tl::unexpected(SendFailure(current->made.error()));
      if (!*current->made) co_return tl::expected<void, SendFailure>{};
      self->make_piece(body, ahead);
      // Handed over whole: its frames are sealed from it, not copied into the session's queue.
      auto piece = self->pieces_->hand_over(std::move(current->bytes));
      if (auto r = co_await stream.write(std::move(piece)); !r) {
        co_return tl::unexpected(SendFailure(r.error()));
      }
    }
  }

  Result<void> send_response(ResponseChannel& channel, std::any response) {
    auto ex = channel.exchange_;
    if (!ex || ex->decided || !ex->stream || ex->stream->finished())
      return fail(Errc::closed, "the requester's stream is gone");
    auto body = config_.codec->response_body(std::move(response));
    if (!body) {
      channel.release();
      return fail(Errc::invalid_data, body.error().display());
    }
    ex->response = std::move(*body);
    ex->decided = true;
    ex->wake.notify();
    channel.exchange_.reset();
    return {};
  }
};

// ---- Swarm ----

Result<std::unique_ptr<Swarm>> Swarm::create(asio::any_io_executor executor, Keypair identity, SwarmConfig config) {
  auto core = std::make_shared<SwarmCore>(std::move(executor), std::move(identity), std::move(config));
  if (core->config_.enable_mdns) {
    std::weak_ptr<SwarmCore> weak = core;
    Mdns::Handlers h;
    h.discovered = [weak](PeerAddrs peers) {
      if (auto s = weak.lock()) s->emit(event::Discovered{std::move(peers)});
    };
    h.expired = [weak](PeerAddrs peers) {
      if (auto s = weak.lock()) s->emit(event::Expired{std::move(peers)});
    };
    h.listen_addresses = [weak]() {
      auto s = weak.lock();
      return s ? s->listen_addrs_ : std::vector<Multiaddr>{};
    };
    auto mdns = Mdns::create(core->ex_, core->local_, core->config_.mdns, std::move(h));
    if (!mdns) return tl::unexpected(mdns.error());
    core->mdns_ = std::move(*mdns);
  }
  return std::unique_ptr<Swarm>(new Swarm(std::move(core)));
}

Swarm::~Swarm() {
  asio::dispatch(core_->ex_, [core = core_] { core->shutdown(); });
}

const asio::any_io_executor& Swarm::executor() const { return core_->ex_; }
const PeerId& Swarm::local_peer_id() const { return core_->local_; }
Result<void> Swarm::listen(const Multiaddr& address) { return core_->listen(address); }
std::vector<Multiaddr> Swarm::listen_addresses() const { return core_->listen_addrs_; }

void Swarm::add_address(const PeerId& peer, const Multiaddr& address) {
  auto& list = core_->known_[peer];
  const Multiaddr plain = address.without_peer_id();
  if (std::find(list.begin(), list.end(), plain) == list.end()) list.push_back(plain);
}

bool Swarm::dial(const PeerId& peer) { return core_->dial(peer); }
RequestId Swarm::send_request(const PeerId& peer, std::any request) { return core_->send_request(peer, std::move(request)); }
Result<void> Swarm::send_response(ResponseChannel channel, std::any response) {
  return core_->send_response(channel, std::move(response));
}

bool Swarm::is_connected(const PeerId& peer) const { return core_->connection_for(peer) != nullptr; }
std::size_t Swarm::connection_count() const { return core_->connections_.size(); }

asio::awaitable<SwarmEvent> Swarm::next_event() {
  auto core = core_;
  while (core->events_.empty()) co_await core->events_ready_.wait();
  SwarmEvent ev = std::move(core->events_.front());
  core->events_.pop_front();
  co_return ev;
}

void Swarm::set_event_listener(std::function<void()> listener) { core_->event_listener_ = std::move(listener); }

std::optional<SwarmEvent> Swarm::poll_event() {
  if (core_->events_.empty()) return std::nullopt;
  SwarmEvent ev = std::move(core_->events_.front());
  core_->events_.pop_front();
  return ev;
}

}  // namespace p2p
