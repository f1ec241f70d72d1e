// The chunk codec: file content is cut into fixed-size chunks, and each chunk becomes a blob:
// Brotli-compressed, encrypted with the master key under a nonce derived from the compressed
// bytes, and named by the BLAKE3 digest of the blob. The same chunk under the same key always
// gives the same blob and name, which is what lets the store keep it once.
//
// Blob layout: nonce (12) | ChaCha20-Poly1305 ciphertext of the compressed chunk | tag (16).
//
// Pure functions of their arguments: safe on any thread; callers share the key read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vesko-core/error.hpp"
#include "vesko-core/secret.hpp"

namespace vesko::core {

inline constexpr std::size_t CHUNK_SIZE = 1 << 20;
inline constexpr std::size_t kChunkNonceLen = 12;
inline constexpr std::size_t kChunkTagLen = 16;
// A blob is the compressed chunk plus this many bytes.
inline constexpr std::size_t CHUNK_OVERHEAD = kChunkNonceLen + kChunkTagLen;

using ChunkHash = std::array<std::uint8_t, 32>;

// The largest blob encode_chunk can make of one chunk: the compressor's worst case for a full
// chunk plus CHUNK_OVERHEAD. No blob of this system is larger.
std::size_t max_blob_size();

struct EncodedChunk {
  ChunkHash hash{};                // BLAKE3 of the blob
  std::vector<std::uint8_t> blob;  // what is stored and sent
};

// Compress (Brotli quality 6, window 22), nonce = first 12 bytes of BLAKE3(compressed), encrypt.
// Fails with Crypto "Compression failed: ..." or "Encryption failed: ...".
CoreResult<EncodedChunk> encode_chunk(std::span<const std::uint8_t> chunk, const MasterKey& key);

// The chunk's bytes back. Fails with Crypto: "Data too short to contain nonce",
// "Decryption failed: ..." (wrong key, damaged or foreign blob) or "Decompression failed: ...".
// Checks only the tag: not the nonce, the name, nor the length.
CoreResult<std::vector<std::uint8_t>> decode_chunk(std::span<const std::uint8_t> blob,
                                                   const MasterKey& key);

// The name of a stored blob: its BLAKE3 digest. What a chunk received from elsewhere must hash to.
ChunkHash chunk_hash_of(std::span<const std::uint8_t> blob);

// The chunk hash as people and file names see it: 64 lowercase hexadecimal digits.
std::string chunk_hash_hex(const ChunkHash& hash);

}  // namespace vesko::core
