// Encode and decode of a Chunks answer whose JSON text is about 64 MiB (the read cap): 17 blobs
// of 1 MiB of random bytes, as an encrypted chunk looks. Prints MB/s of JSON text, for a fresh
// text and for the stack's kept buffer (the copy of the message into std::any counts there), and
// for the decoder that reads the answer as it arrives, fed in the stack's 1 MiB pieces with
// its blobs from a pool (the pulling side's path).
#include <any>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "vesko-sync/blob_pool.hpp"
#include "vesko-sync/codec.hpp"

using namespace vesko::sync;
using Clock = std::chrono::steady_clock;

int main() {
  std::mt19937_64 rng(7);
  SyncResponse::Chunks chunks;
  for (int i = 0; i < 17; ++i) {
    ChunkData c;
    c.hash[0] = static_cast<std::uint8_t>(i);
    c.data.resize(1u << 20);
    for (auto& b : c.data) b = static_cast<std::uint8_t>(rng());
    chunks.chunks.push_back(std::move(c));
  }
  const SyncResponse message{std::move(chunks)};

  double best_encode = 1e9;
  double best_reused = 1e9;
  double best_decode = 1e9;
  // The stack's path: the answer encoded into a buffer kept from the previous one, whose pages
  // are mapped already.
  SyncWireCodec wire;
  p2p::Bytes kept;
  std::string text;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    text = SyncCodec::encode(message);
    const auto t1 = Clock::now();
    auto back = SyncCodec::decode_response(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    const auto t2 = Clock::now();
    if (!back || back->get<SyncResponse::Chunks>()->chunks.size() != 17) {
      std::fprintf(stderr, "decode failed\n");
      return 1;
    }
    kept.clear();
    const auto t3 = Clock::now();
    if (!wire.encode_response(std::any(message), kept)) return 1;
    const auto t4 = Clock::now();
    best_reused = std::min(best_reused, std::chrono::duration<double>(t4 - t3).count());
    best_encode = std::min(best_encode, std::chrono::duration<double>(t1 - t0).count());
    best_decode = std::min(best_decode, std::chrono::duration<double>(t2 - t1).count());
  }
  double best_streamed = 1e9;
  auto pool = std::make_shared<BlobPool>(17);
  SyncWireCodec pulling(nullptr, std::nullopt, pool);
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    auto decoder = pulling.response_decoder();
    constexpr std::size_t kPiece = 1024 * 1024;
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, text.size() - at);
      decoder->feed({reinterpret_cast<const std::uint8_t*>(text.data()) + at, n});
    }
    auto back = decoder->finish();
    const auto t1 = Clock::now();
    auto* m = back ? std::any_cast<SyncResponse>(&*back) : nullptr;
    if (!m || m->get<SyncResponse::Chunks>()->chunks.size() != 17) {
      std::fprintf(stderr, "streamed decode failed\n");
      return 1;
    }
    for (auto& c : m->get<SyncResponse::Chunks>()->chunks) pool->give_back(std::move(c.data));
    best_streamed = std::min(best_streamed, std::chrono::duration<double>(t1 - t0).count());
  }
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("Chunks answer: %.1f MB of JSON (%.2f chars per blob byte), cap %s\n", mb,
              static_cast<double>(text.size()) / (17.0 * (1u << 20)),
              text.size() <= SyncCodec::MAX_MESSAGE_SIZE ? "kept" : "exceeded");
  std::printf("encode: %.0f MB/s\nencode into a kept buffer: %.0f MB/s\ndecode: %.0f MB/s\n",
              mb / best_encode, mb / best_reused, mb / best_decode);
  std::printf("decode as it arrives: %.0f MB/s\n", mb / best_streamed);
  return 0;
}
