// The sync client against a responder in the same process: every request and answer goes
// through its JSON text, as over the wire, with no network between.
#pragma once

#include "vesko-sync/codec.hpp"
#include "vesko-sync/responder.hpp"
#include "vesko-sync/sync_client.hpp"

namespace vesko::sync::bench {

// A handle whose requests go straight to a responder, through the wire text.
class LoopbackHandle final : public NetworkHandle {
 public:
  LoopbackHandle(NetworkConfig config, Responder& responder)
      : config_(std::move(config)), responder_(responder) {}
  const NetworkConfig& config() const override { return config_; }
  asio::awaitable<SyncResult<SyncResponse>> send_request(p2p::PeerId peer,
                                                         SyncRequest request) override {
    auto in = SyncCodec::decode_request(dravo::as_bytes(SyncCodec::encode(request)));
    const std::string text = answer_text(responder_.answer(peer, *in));
    json_bytes += text.size();
    auto out = SyncCodec::decode_response(dravo::as_bytes(text));
    if (!out) co_return sync_fail(SyncError::connection_failed(out.error().display()));
    co_return std::move(*out);
  }
  asio::awaitable<std::vector<PeerInfo>> get_peers() override { co_return std::vector<PeerInfo>{}; }
  asio::awaitable<void> shutdown_network() override { co_return; }

  std::size_t json_bytes = 0;

 private:
  NetworkConfig config_;
  Responder& responder_;
};

}  // namespace vesko::sync::bench
