/*
 * Answers sync requests from test data: ScriptedNetwork records each one and hands it to the
 * test's function, for which FakePeer's answer() can serve. Blobs and peer ids come from small
 * seeds, so they repeat from run to run.
 */
#include "support/scripted_network.hpp"

#include <random>

#include "vesko-core/chunk.hpp"

namespace vesko::sync::testing {

asio::awaitable<SyncResult<SyncResponse>> ScriptedNetwork::send_request(p2p::PeerId peer,
                                                                        SyncRequest request) {
  // Recorded before the answer is made, so requests that fail are listed too.
  sent.emplace_back(peer, request);
  co_return answer_(peer, request);
}

SyncResponse FakePeer::answer(const SyncRequest& request) const {
  if (request.get<SyncRequest::Handshake>()) return {SyncResponse::HandshakeOk{node_id, node_name}};
  if (request.get<SyncRequest::GetIndex>()) return {SyncResponse::Index{index}};
  SyncResponse::Chunks out;
  for (const auto& h : request.get<SyncRequest::GetChunks>()->hashes) {
    auto it = blobs.find(h);
    if (it != blobs.end()) out.chunks.push_back(ChunkData{h, it->second});
  }
  return {std::move(out)};
}

std::pair<core::ChunkHash, std::vector<std::uint8_t>> make_blob(std::uint32_t seed,
                                                                std::size_t size) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  // Braces evaluate left to right, so the digest is taken before bytes is moved from.
  return {core::chunk_hash_of(bytes), std::move(bytes)};
}

p2p::PeerId test_peer(std::uint8_t n) {
  std::uint8_t seed[32] = {};
  seed[0] = n;
  seed[31] = 0x5a;
  auto keys = p2p::Keypair::from_seed(p2p::ByteView(seed, sizeof seed));
  return p2p::PeerId::from_public_key(keys->public_key());
}

}  // namespace vesko::sync::testing
