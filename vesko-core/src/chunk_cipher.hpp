// ChaCha20-Poly1305 (RFC 8439: 96-bit nonce, 32-bit block counter, no associated data) for chunk
// blobs. OpenSSL's vector code does this several times as fast as libsodium's on CPUs with wide
// vectors, and a chunk spends more time here than anywhere but the compressor; the bytes are the
// same. Safe on any thread; the key is read from the caller's buffer and OpenSSL wipes the copy
// it schedules when its context is freed.
#pragma once

#include <cstdint>
#include <span>

#include "vesko-core/chunk.hpp"
#include "vesko-core/secret.hpp"

namespace vesko::core::chunk_cipher {

using Nonce = std::span<const std::uint8_t, kChunkNonceLen>;
using Tag = std::span<std::uint8_t, kChunkTagLen>;

// Encrypts `data` in place and writes its tag. False when the cipher refuses (a key that is not
// kMasterKeyLen bytes long, or a library failure).
bool seal_in_place(std::span<std::uint8_t> data, Tag tag, Nonce nonce, const MasterKey& key);

// Decrypts `ciphertext` into `plain` (of the same length) and checks `tag` in constant time.
// False when the tag does not verify or the cipher refuses; `plain` is then wiped.
bool open(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, kChunkTagLen> tag,
          Nonce nonce, const MasterKey& key, std::span<std::uint8_t> plain);

}  // namespace vesko::core::chunk_cipher
