/*
 * Runs a real swarm whose loop answers handshakes and parks the channel of every other inbound
 * request. The constructor and destructor post their work to the swarm's executor and block until
 * it has run, so that executor must be running on another thread. The loop shares State with the
 * object through a shared_ptr and may outlive it.
 */
#include "support/mute_peer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <stdexcept>
#include <vector>

#include "p2p/swarm.hpp"
#include "vesko-sync/codec.hpp"

namespace vesko::sync::testing {

struct MutePeer::State {  // shared with the strand-side loop
  std::unique_ptr<p2p::Swarm> swarm;
  std::vector<p2p::ResponseChannel> held;
  bool stop = false;
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<MutePeer::State> s) {
  asio::steady_timer tick(s->swarm->executor());
  // The loop suspends only in the wait below and comes straight back to this test, so it never
  // polls a swarm that the destructor reset meanwhile.
  while (!s->stop) {
    auto ev = s->swarm->poll_event();
    if (!ev) {
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(asio::use_awaitable);
      continue;
    }
    if (auto* d = std::get_if<p2p::event::Discovered>(&*ev)) {
      for (auto& [peer, addr] : d->peers) s->swarm->add_address(peer, addr);
    } else if (auto* in = std::get_if<p2p::event::InboundRequest>(&*ev)) {
      // The pointer form of any_cast gives null for another type, and such a request is held too.
      const auto* req = std::any_cast<SyncRequest>(&in->request);
      if (req && req->get<SyncRequest::Handshake>()) {
        (void)s->swarm->send_response(
            std::move(in->channel),
            std::any(SyncResponse{SyncResponse::HandshakeOk{"mute-id", "mute"}}));
      } else {
        s->held.push_back(std::move(in->channel));
      }
    }
  }
}

}  // namespace

MutePeer::MutePeer(const asio::any_io_executor& ex)
    : state_(std::make_shared<State>()), id_(p2p::PeerId::from_public_key(p2p::PublicKey({}))) {
  p2p::SwarmConfig c;
  c.protocol = "/vesko/sync/1.0.0";
  c.codec = std::make_shared<SyncWireCodec>();
  c.enable_mdns = true;
  auto swarm = p2p::Swarm::create(ex, p2p::Keypair::generate(), c);
  if (!swarm) throw std::runtime_error(swarm.error().message);
  state_->swarm = std::move(*swarm);
  id_ = state_->swarm->local_peer_id();
  std::promise<bool> listening;
  // The constructor's locals are captured by reference, but after set_value it may already have
  // returned, so from there on only s is used.
  asio::post(state_->swarm->executor(), [&, s = state_] {
    listening.set_value(bool(s->swarm->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))));
    asio::co_spawn(s->swarm->executor(), serve(s), asio::detached);
  });
  if (!listening.get_future().get()) throw std::runtime_error("the mute peer cannot listen");
}

MutePeer::~MutePeer() {
  std::promise<void> stopped;
  asio::post(state_->swarm->executor(), [&, s = state_] {
    s->stop = true;
    s->held.clear();
    s->swarm.reset();
    stopped.set_value();
  });
  stopped.get_future().wait();
}

}  // namespace vesko::sync::testing
