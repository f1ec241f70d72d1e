// Connections: listening and accepting, the upgrade of a TCP connection to Noise and Yamux,
// dialing, the connection table and idle close.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "deadline.hpp"
#include "logging/log.hpp"
#include "p2p/multistream.hpp"
#include "p2p/secure_channel.hpp"
#include "p2p/tcp.hpp"
#include "swarm_core.hpp"

namespace p2p {
namespace {

constexpr std::string_view kNoise = "/noise";
constexpr std::string_view kYamux = "/yamux/1.0.0";

// The dialer proposes `protocol`; the listener takes it and nothing else.
asio::awaitable<Result<void>> agree_on(Conduit& c, std::string_view protocol, bool outbound) {
  // The two sides must call this with opposite values of outbound, since one proposes and the
  // other answers. The accepting side offers a list of one, so the name accept returns carries no
  // news and is dropped.
  if (outbound) co_return co_await mss::select(c, protocol);
  const std::vector<std::string> offered{std::string(protocol)};
  if (auto r = co_await mss::accept(c, offered); !r) co_return tl::unexpected(r.error());
  co_return Result<void>{};
}

}  // namespace

// Counts table entries, including sessions that no longer take streams: a closing connection fills
// its place under the per-peer limit until on_connection_closed() removes it.
std::size_t SwarmCore::connections_to(const PeerId& peer) const {
  std::size_t n = 0;
  for (auto& [id, c] : connections_) n += c->peer == peer;
  return n;
}

// A connection closing (idle, or the peer going away) takes no new request: one sent there would
// fail with it, and the next connection is dialed instead.
std::shared_ptr<Connection> SwarmCore::connection_for(const PeerId& peer) {
  // Picks the least busy connection. With in_use counts of 3, 1 and 1 the first of the two with 1
  // wins, as a later one must be strictly lower to replace it. Null means a new dial is needed.
  std::shared_ptr<Connection> best;
  for (auto& [id, c] : connections_)
    if (c->peer == peer && c->session->accepts_streams() && (!best || c->in_use < best->in_use))
      best = c;
  return best;
}

// ---- listening ----

Result<void> SwarmCore::listen(const Multiaddr& addr) {
  auto acceptor = tcp_listen(ex_, addr);
  if (!acceptor) return tl::unexpected(acceptor.error());
  auto a = std::make_shared<asio::ip::tcp::acceptor>(std::move(*acceptor));
  // Read back from the bound socket, so if port 0 was asked for, the port the system chose is the
  // one published.
  const auto ep = a->local_endpoint();
  acceptors_.push_back(a);
  std::vector<Multiaddr> concrete;
  // The IPv4 wildcard is not an address a peer can dial, so it is expanded to one entry per local
  // IPv4 address, all with the bound port: three local addresses give three NewListenAddr events.
  // Other endpoints are published as they are.
  if (ep.address().is_unspecified() && ep.address().is_v4()) {
    for (const auto& ip : local_ipv4_addresses())
      concrete.push_back(Multiaddr::from_ip_port(ip, false, ep.port()));
  } else {
    concrete.push_back(to_multiaddr(ep));
  }
  for (auto& m : concrete) {
    listen_addrs_.push_back(m);
    emit(event::NewListenAddr{m});
  }
  // The loop owns a reference to the core and to the acceptor, so both live until shutdown()
  // closes the acceptor and the pending accept aborts.
  asio::co_spawn(ex_, accept_loop(shared_from_this(), a), asio::detached);
  return {};
}

asio::awaitable<void> SwarmCore::accept_loop(std::shared_ptr<SwarmCore> self,
                                             std::shared_ptr<asio::ip::tcp::acceptor> a) {
  while (!self->shut_) {
    std::error_code ec;
    asio::ip::tcp::socket socket(self->ex_);
    co_await a->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (self->shut_ || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      LOG_DEBUG(kSwarmLog, "accept failed: {}", ec.message());
      continue;
    }
    // Only an early check that spares the cost of a handshake. Several upgrades running at once
    // can all pass it, so register_connection() checks the connection limit again when they
    // finish.
    if (self->pending_inbound_ >= self->config_.max_pending_inbound ||
        self->connections_.size() >= self->config_.max_connections) {
      LOG_DEBUG(kSwarmLog, "refusing an inbound connection: limits reached");
      // Accepted and then closed, so that the remote learns of the refusal instead of waiting in
      // the backlog.
      socket.close(ec);
      continue;
    }
    asio::co_spawn(self->ex_, upgrade_inbound(self, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> SwarmCore::upgrade_inbound(std::shared_ptr<SwarmCore> self,
                                                 asio::ip::tcp::socket socket) {
  // Counted for as long as the upgrade runs; every way out of the upgrade passes the matching
  // decrement below.
  ++self->pending_inbound_;
  std::error_code ec;
  // Must be read before the socket is moved into the conduit. It fails if the remote has already
  // gone; the address is then left empty and the upgrade itself reports the error.
  const auto remote_ep = socket.remote_endpoint(ec);
  const Multiaddr remote = ec ? Multiaddr() : to_multiaddr(remote_ep);
  auto tcp = std::make_unique<TcpConduit>(std::move(socket));
  // The deadline holds a bare pointer to a conduit that upgrade() takes over and destroys on
  // failure. Clearing this flag as soon as upgrade() returns stops a late expiry from touching a
  // dead conduit or aborting an established connection.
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
    // Aborting the conduit makes the upgrade fail with some I/O error, so a fired deadline is
    // named as the real cause.
    LOG_DEBUG(kSwarmLog, "inbound upgrade from {} failed: {}", remote.to_string(),
              deadline.fired() ? "timed out" : result.error().message);
    co_return;
  }
  self->register_connection(std::move(result->first), result->second, remote, false);
}

// multistream-select "/noise", the Noise handshake, multistream-select "/yamux/1.0.0".
asio::awaitable<Result<SwarmCore::Upgraded>> SwarmCore::upgrade(std::shared_ptr<SwarmCore> self,
                                                                std::unique_ptr<Conduit> tcp,
                                                                bool outbound,
                                                                std::optional<PeerId> expected) {
  if (auto r = co_await agree_on(*tcp, kNoise, outbound); !r) co_return tl::unexpected(r.error());
  // The side that dialed is also the Noise initiator and sends the first message, so both ends
  // derive opposite roles without negotiating them.
  auto secured =
      co_await secure(std::move(tcp), outbound ? noise::Role::initiator : noise::Role::responder,
                      self->identity_, self->static_key_);
  if (!secured) co_return tl::unexpected(secured.error());
  // The strand's thread carries every connection's socket; the cipher of large writes can go
  // beside it.
  if (self->config_.beside) {
    if (auto r = secured->conduit->spread_cipher(*self->config_.beside); !r)
      co_return tl::unexpected(r.error());
  }
  // Leaves secured->conduit empty, so the cipher has to be spread before this. What follows, the
  // Yamux selection included, travels encrypted.
  std::unique_ptr<Conduit> channel = std::move(secured->conduit);
  // Noise proves who the remote is, not that it is the peer we wanted. This comes before Yamux, so
  // a wrong peer never gets a session. Inbound upgrades pass no expected peer and accept any
  // identity but our own.
  if (expected && secured->remote != *expected) {
    channel->abort();
    co_return fail(Errc::crypto, "peer authenticated as " + secured->remote.to_base58() +
                                     ", not the dialed " + expected->to_base58());
  }
  if (secured->remote == self->local_) {
    channel->abort();
    co_return fail(Errc::protocol_violation, "connected to ourselves");
  }
  if (auto r = co_await agree_on(*channel, kYamux, outbound); !r)
    co_return tl::unexpected(r.error());
  auto session =
      yamux::Session::create(self->ex_, std::move(channel), outbound, self->config_.yamux);
  co_return Upgraded{std::move(session), secured->remote};
}

// ---- connections ----

bool SwarmCore::register_connection(std::shared_ptr<yamux::Session> session, const PeerId& peer,
                                    const Multiaddr& remote, bool outbound) {
  // Tested here, with no suspension before the insertion below, so upgrades that finish together
  // cannot overshoot: with a per-peer limit of 2 and one connection in the table, the first to
  // arrive is kept and the next is dropped.
  if (shut_ || connections_.size() >= config_.max_connections ||
      connections_to(peer) >= config_.max_connections_per_peer) {
    LOG_DEBUG(kSwarmLog, "dropping a connection to {}: limits reached", peer.to_base58());
    // Started without handlers, so closing it reports nothing to the core, which holds no entry
    // for it.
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
  // In the table before the session starts, because the close handler finds the connection by its
  // id.
  connections_.emplace(c->id, c);
  // The connection owns the session and the session takes these handlers, so a strong pointer to
  // the connection here would be a cycle. A stream that arrives after either object is gone is
  // aborted.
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
  // Emitted before the queued requests are flushed, so the application hears of the connection
  // before any outcome of a request sent on it.
  emit(event::ConnectionEstablished{peer, remote, outbound});
  flush_queue(peer);
  // Starts the idle timer if flushing left nothing in flight; otherwise the last release() starts
  // it.
  maybe_idle(c);
  return true;
}

void SwarmCore::on_connection_closed(std::uint64_t id, const Error& why) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // Holds the connection past its removal from the table. Removing it before the event is emitted
  // means a listener that asks about this connection no longer finds it.
  auto c = it->second;
  connections_.erase(it);
  c->idle.cancel();
  // Wakes a task waiting on slot_free, which would otherwise wait on a connection that is gone.
  c->slot_free.notify();
  LOG_DEBUG(kSwarmLog, "connection {} to {} closed: {}", id, c->peer.to_base58(), why.message);
  emit(event::ConnectionClosed{c->peer});
}

// Must be paired with one release(). The first use stops the idle timer, and while the count is
// above zero maybe_idle() does not restart it.
void SwarmCore::use(const std::shared_ptr<Connection>& c) {
  ++c->in_use;
  c->idle.cancel();
}

void SwarmCore::release(const std::shared_ptr<Connection>& c) {
  --c->in_use;
  maybe_idle(c);
}

// A connection with nothing in flight closes after the idle timeout; the peer's pings and
// streams of protocols we refuse do not count as use.
void SwarmCore::maybe_idle(const std::shared_ptr<Connection>& c) {
  if (c->in_use > 0 || !c->session->alive()) return;
  // Setting a new expiry also cancels an earlier wait, whose handler then returns on its error
  // code, so at most one countdown runs and it starts from the latest moment of idleness.
  c->idle.expires_after(config_.idle_timeout);
  std::weak_ptr<Connection> wc = c;
  c->idle.async_wait([wc](std::error_code ec) {
    auto conn = wc.lock();
    // Cancelling cannot recall a handler that is already queued without an error, so the count is
    // tested again; a request that began in that gap keeps its connection.
    if (ec || !conn || conn->in_use > 0) return;
    LOG_DEBUG(kSwarmLog, "closing idle connection {}", conn->id);
    conn->session->close();
  });
}

// ---- dialing ----

bool SwarmCore::dial(const PeerId& peer) {
  // False means that no dial was started, which is not always a failure: the peer may already be
  // connected or being dialed.
  if (shut_ || peer == local_ || dialing_.count(peer) || connection_for(peer) ||
      known_[peer].empty())
    return false;
  // Entered before the task is spawned, so a second dial() made before the task first runs is
  // turned away.
  dialing_.insert(peer);
  asio::co_spawn(ex_, dial_task(shared_from_this(), peer), asio::detached);
  return true;
}

asio::awaitable<void> SwarmCore::dial_task(std::shared_ptr<SwarmCore> self, PeerId peer) {
  // A copy, since add_address() can change the list while the task is suspended. Addresses are
  // tried one after another, each with a deadline of its own: three silent addresses and a timeout
  // of 10 seconds take about 30 seconds to fail.
  const auto addrs = self->known_[peer];
  bool connected = false;
  for (const auto& addr : addrs) {
    if (self->shut_) break;
    auto r = co_await dial_one(self, peer, addr);
    if (r) {
      connected = true;
      break;
    }
    LOG_DEBUG(kSwarmLog, "dial of {} at {} failed: {}", peer.to_base58(), addr.to_string(),
              r.error().message);
  }
  self->dialing_.erase(peer);
  // A connection that was made but takes no streams any more counts as a failed dial too, so
  // requests still queued for the peer are failed rather than left waiting.
  if (!connected || !self->connection_for(peer))
    self->fail_queue(peer, {FailureKind::dial_failure, std::nullopt});
}

asio::awaitable<Result<void>> SwarmCore::dial_one(std::shared_ptr<SwarmCore> self, PeerId peer,
                                                  Multiaddr addr) {
  asio::ip::tcp::socket socket(self->ex_);
  auto alive = std::make_shared<bool>(true);
  asio::ip::tcp::socket* sock = &socket;
  // Tells the deadline which object to stop: null while connecting, when the socket is closed,
  // then the conduit once it has taken the socket over. The handler refers to these locals, so
  // alive must be cleared before this coroutine ends.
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
  // A shutdown during the upgrade is told apart here; register_connection() would refuse as well,
  // but its false reads as a limit.
  if (self->shut_) co_return fail(Errc::closed, "swarm stopped");
  if (!self->register_connection(std::move(result->first), result->second, addr.without_peer_id(),
                                 true))
    co_return fail(Errc::limit, "connection limits reached");
  co_return Result<void>{};
}

}  // namespace p2p
