// The public face of the swarm over its core, the event queue and shutdown; the connections and
// request-response live in swarm_connections.cpp and swarm_requests.cpp.
#include "p2p/swarm.hpp"

#include <asio/dispatch.hpp>

#include "swarm_core.hpp"

namespace p2p {

// Queues first and then signals, so both a coroutine in next_event() and a listener that calls
// poll_event() find the event. The listener runs inside this call, in the middle of whatever the
// core was doing. After shutdown events are discarded.
void SwarmCore::emit(SwarmEvent ev) {
  if (shut_) return;
  events_.push_back(std::move(ev));
  events_ready_.notify();
  if (event_listener_) event_listener_();
}

void SwarmCore::shutdown() {
  if (shut_) return;
  // Set before anything is closed, so the closings below emit no events and a second call returns
  // at once.
  shut_ = true;
  event_listener_ = nullptr;
  buffers_.clear();
  mdns_.reset();
  for (auto& a : acceptors_) {
    std::error_code ec;
    a->close(ec);
  }
  acceptors_.clear();
  // Iterates over a copy because closing a session can lead to on_connection_closed(), which
  // erases from connections_ and would invalidate the loop's iterator.
  auto conns = connections_;
  for (auto& [id, c] : conns) {
    c->idle.cancel();
    c->session->close();
  }
  events_ready_.notify();
}

// ---- Swarm ----

Result<std::unique_ptr<Swarm>> Swarm::create(asio::any_io_executor executor, Keypair identity,
                                             SwarmConfig config) {
  auto core =
      std::make_shared<SwarmCore>(std::move(executor), std::move(identity), std::move(config));
  if (core->config_.enable_mdns) {
    // The core owns the Mdns object, which takes these handlers. Strong pointers in them would
    // form a cycle and keep the core alive, so each handler locks a weak one and does nothing, or
    // returns an empty list, once the core is gone.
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
  // Shutdown has to run on the core's executor, like the rest of its work. The captured pointer
  // keeps the core alive until then, even though the Swarm is already destroyed; if the caller is
  // on that executor, it runs inline.
  asio::dispatch(core_->ex_, [core = core_] { core->shutdown(); });
}

const asio::any_io_executor& Swarm::executor() const { return core_->ex_; }
const PeerId& Swarm::local_peer_id() const { return core_->local_; }
Result<void> Swarm::listen(const Multiaddr& address) { return core_->listen(address); }
std::vector<Multiaddr> Swarm::listen_addresses() const { return core_->listen_addrs_; }

void Swarm::add_address(const PeerId& peer, const Multiaddr& address) {
  // Creates the peer's list on first use. The peer id is stripped before the comparison, so the
  // same address given with and without it is stored once. New addresses go to the end, and
  // dialing tries them in that order.
  auto& list = core_->known_[peer];
  const Multiaddr plain = address.without_peer_id();
  if (std::find(list.begin(), list.end(), plain) == list.end()) list.push_back(plain);
}

bool Swarm::dial(const PeerId& peer) { return core_->dial(peer); }
RequestId Swarm::send_request(const PeerId& peer, std::any request) {
  return core_->send_request(peer, std::move(request));
}
Result<void> Swarm::send_response(ResponseChannel channel, std::any response) {
  return core_->send_response(channel, std::move(response));
}

bool Swarm::is_connected(const PeerId& peer) const {
  return core_->connection_for(peer) != nullptr;
}
std::size_t Swarm::connection_count() const { return core_->connections_.size(); }

asio::awaitable<SwarmEvent> Swarm::next_event() {
  // Keeps the core, and with it the queue and the notifier, alive across the wait even if the
  // Swarm is destroyed meanwhile.
  auto core = core_;
  while (core->events_.empty()) co_await core->events_ready_.wait();
  SwarmEvent ev = std::move(core->events_.front());
  core->events_.pop_front();
  co_return ev;
}

void Swarm::set_event_listener(std::function<void()> listener) {
  core_->event_listener_ = std::move(listener);
}

// Takes from the same queue as next_event(), so an event goes to whichever asks first and is not
// seen by the other.
std::optional<SwarmEvent> Swarm::poll_event() {
  if (core_->events_.empty()) return std::nullopt;
  SwarmEvent ev = std::move(core_->events_.front());
  core_->events_.pop_front();
  return ev;
}

}  // namespace p2p
