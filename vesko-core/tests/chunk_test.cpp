/*
 * Encodes chunks, opens the blobs again with libsodium and Brotli called directly, and decodes
 * blobs that were sealed without the codec. The helpers seal and open_blob are that second path:
 * seal feeds decode_chunk input that encode_chunk would not produce, and open_blob exposes the
 * compressed stream inside a blob. The tests pin the blob layout of nonce, ciphertext and tag, the
 * exact compressed bytes and the error texts. Names are digests of whole blobs, so a change in any
 * of those bytes changes the names too. Inputs come from fixed seeds and formulas, which makes
 * each run repeat the last.
 */
#include "vesko-core/chunk.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <blake3/blake3.hpp>
#include <random>
#include <string>
#include <vector>

namespace vesko::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The standard fixes the output of mt19937 for a given seed, so a failing size or byte position
// can be reproduced exactly.
Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = std::uint8_t(rng());
  return v;
}

Bytes text_bytes(std::size_t n) {
  static const std::string words = "the quick brown fox jumps over the lazy dog 0123456789\n";
  Bytes v(n);
  // The index moves 7 places per byte and one more at every 13th, over 55 characters: i = 12 reads
  // 84 % 55 = 29, i = 13 reads 92 % 55 = 37. The extra step keeps the text from being one short
  // cycle, yet it stays compressible.
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(words[(i * 7 + i / 13) % words.size()]);
  return v;
}

MasterKey key_of(std::uint8_t fill) {
  MasterKey k(kMasterKeyLen);
  // Bytes count up from fill, so key_of(1) starts 1, 2, 3 and key_of(2) starts 2, 3, 4:
  // neighbouring fills differ at every position.
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = std::uint8_t(fill + i);
  return k;
}

// An authentic blob around arbitrary plaintext, built with libsodium directly.
Bytes seal(const Bytes& plain, const MasterKey& key) {
  Bytes blob(kChunkNonceLen + plain.size() + kChunkTagLen);
  // A fixed nonce, 0x40 to 0x4b, not the digest of the plaintext that encode_chunk would use.
  for (std::size_t i = 0; i < kChunkNonceLen; ++i) blob[i] = std::uint8_t(0x40 + i);
  unsigned long long clen = 0;
  // The combined mode writes the tag straight after the ciphertext, which is why the blob was
  // sized for both. The nonce is read from the start of the same buffer, so it has to be filled in
  // first.
  crypto_aead_chacha20poly1305_ietf_encrypt(blob.data() + kChunkNonceLen, &clen, plain.data(),
                                            plain.size(), nullptr, 0, nullptr, blob.data(),
                                            key.data());
  return blob;
}

// The compressed chunk inside an authentic blob, opened with libsodium directly.
Bytes open_blob(const Bytes& blob, const MasterKey& key) {
  // The blob must hold at least CHUNK_OVERHEAD bytes, since the unsigned subtraction would wrap
  // below that.
  Bytes compressed(blob.size() - CHUNK_OVERHEAD);
  unsigned long long plen = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
      compressed.data(), &plen, nullptr, blob.data() + kChunkNonceLen, blob.size() - kChunkNonceLen,
      nullptr, 0, blob.data(), key.data());
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_EQ(rc, 0);
  return compressed;
}

TEST(ChunkCodec, SameChunkAndKeyGiveTheSameBlobAnotherKeyAnother) {
  const Bytes chunk = text_bytes(200000);
  const MasterKey k1 = key_of(1), k2 = key_of(2);
  auto a = encode_chunk(chunk, k1);
  auto b = encode_chunk(chunk, k1);
  auto c = encode_chunk(chunk, k2);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->blob, b->blob);
  EXPECT_EQ(a->hash, b->hash);
  // Compression takes no key, so both blobs carry the same nonce; they differ in what follows it.
  EXPECT_NE(a->blob, c->blob);
  EXPECT_NE(a->hash, c->hash);
  // The name is the digest of the whole blob.
  EXPECT_EQ(a->hash, blake3::hash(a->blob));
  EXPECT_EQ(chunk_hash_hex(a->hash), blake3::to_hex(a->hash));

  // Equal bytes at the same chunk position of two different files share one name.
  Bytes f1 = random_bytes(CHUNK_SIZE + 3000, 5), f2 = random_bytes(CHUNK_SIZE + 3000, 6);
  // From here on the two files differ only in their first chunk, and the 3000 bytes after it are
  // equal.
  std::copy(f1.begin() + CHUNK_SIZE, f1.end(), f2.begin() + CHUNK_SIZE);
  const auto first = [](const Bytes& f) { return std::span(f).first(CHUNK_SIZE); };
  const auto second = [](const Bytes& f) { return std::span(f).subspan(CHUNK_SIZE); };
  EXPECT_NE(encode_chunk(first(f1), k1)->hash, encode_chunk(first(f2), k1)->hash);
  EXPECT_EQ(encode_chunk(second(f1), k1)->hash, encode_chunk(second(f2), k1)->hash);
}

TEST(ChunkCodec, RoundTripsEverySize) {
  const MasterKey key = key_of(9);
  // The sizes sit around 64 and 4096 and end at a full chunk. Each is tried as noise, as text and
  // as zeros, so the stream is long, short or nearly empty for the same length.
  for (std::size_t n : {std::size_t(1), std::size_t(2), std::size_t(63), std::size_t(64),
                        std::size_t(1000), std::size_t(4095), std::size_t(4096), std::size_t(4097),
                        std::size_t(65536), std::size_t(300001), CHUNK_SIZE - 1, CHUNK_SIZE}) {
    for (const Bytes& chunk : {random_bytes(n, std::uint32_t(n)), text_bytes(n), Bytes(n, 0)}) {
      auto enc = encode_chunk(chunk, key);
      ASSERT_TRUE(enc) << enc.error().display();
      auto dec = decode_chunk(enc->blob, key);
      ASSERT_TRUE(dec) << "size " << n << ": " << dec.error().display();
      EXPECT_EQ(*dec, chunk) << "size " << n;
    }
  }
}

TEST(ChunkCodec, BlobIsCompressedLengthPlusNonceAndTag) {
  const MasterKey key = key_of(3);
  auto zeros = encode_chunk(Bytes(CHUNK_SIZE, 0), key);
  ASSERT_TRUE(zeros);
  // The limit includes 28 bytes of nonce and tag, which leaves at most 36 for the compressed
  // zeros.
  EXPECT_LE(zeros->blob.size(), 64u);
  EXPECT_GT(zeros->blob.size(), CHUNK_OVERHEAD);
  // Incompressible data grows by the framing and a little stream overhead, never shrinks.
  auto noise = encode_chunk(random_bytes(CHUNK_SIZE, 3), key);
  ASSERT_TRUE(noise);
  EXPECT_GT(noise->blob.size(), CHUNK_SIZE + CHUNK_OVERHEAD);
  EXPECT_LT(noise->blob.size(), CHUNK_SIZE + CHUNK_OVERHEAD + 1024);
  // The first 12 bytes are the nonce: the digest of what the cipher protects.
  const blake3::Digest d = blake3::hash(open_blob(noise->blob, key));
  // The digest covers the compressed stream, not the chunk's plain bytes.
  EXPECT_TRUE(std::equal(d.begin(), d.begin() + kChunkNonceLen, noise->blob.begin()));
}

TEST(ChunkCodec, CipherAgreesWithAnIndependentImplementation) {
  // Random input compresses to about its own length, so these sizes put the ciphertext on both
  // sides of every vector width and block boundary of the cipher's fast paths.
  const MasterKey key = key_of(11);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 1; n <= 1100; ++n) sizes.push_back(n);
  // Each pair lies around a power of two: 4092 and 4100 around 4096, 65531 and 65540 around 65536,
  // 262140 and 262150 around 262144.
  for (std::size_t n : {4092, 4100, 65531, 65540, 262140, 262150}) sizes.push_back(n);
  for (std::size_t n : sizes) {
    const Bytes chunk = random_bytes(n, std::uint32_t(n + 77));
    auto enc = encode_chunk(chunk, key);
    ASSERT_TRUE(enc) << "size " << n;
    Bytes compressed(BrotliEncoderMaxCompressedSize(n));
    // Goes in as the capacity of the buffer and comes back as the length written, so the resize
    // has to follow the call.
    std::size_t len = compressed.size();
    ASSERT_TRUE(BrotliEncoderCompress(6, 22, BROTLI_MODE_GENERIC, n, chunk.data(), &len,
                                      compressed.data()));
    compressed.resize(len);
    ASSERT_EQ(open_blob(enc->blob, key), compressed) << "size " << n;
    // And a blob sealed by the other implementation decodes here.
    Bytes sealed = seal(compressed, key);
    // The nonce from seal is not the digest of the stream, so success here shows that decoding
    // takes the nonce as it stands in the blob.
    auto dec = decode_chunk(sealed, key);
    ASSERT_TRUE(dec) << "size " << n << ": " << dec.error().display();
    ASSERT_EQ(*dec, chunk) << "size " << n;
  }
}

TEST(ChunkCodec, CompressionMatchesBrotliQuality6Window22) {
  // The stream is what the one-shot encoder with the same settings gives: the whole chunk went
  // in at once, so no buffering choice of ours shows in the bytes (and so in the names).
  const MasterKey key = key_of(4);
  // Compressible text lets the quality and window settings show in the stream, where noise would
  // hide most of their effect.
  const Bytes chunk = text_bytes(CHUNK_SIZE);
  auto enc = encode_chunk(chunk, key);
  ASSERT_TRUE(enc);
  Bytes expect(BrotliEncoderMaxCompressedSize(chunk.size()));
  std::size_t expect_len = expect.size();
  ASSERT_TRUE(BrotliEncoderCompress(6, 22, BROTLI_MODE_GENERIC, chunk.size(), chunk.data(),
                                    &expect_len, expect.data()));
  expect.resize(expect_len);
  // If this breaks, equal chunks get new names and no longer match the files already stored.
  EXPECT_EQ(open_blob(enc->blob, key), expect);
}

TEST(ChunkCodec, DecodeFailuresSayWhatFailed) {
  const MasterKey key = key_of(5), other = key_of(6);
  const Bytes good = encode_chunk(text_bytes(5000), key)->blob;
  Bytes truncated_stream = [&] {
    Bytes out(BrotliEncoderMaxCompressedSize(5000));
    std::size_t len = out.size();
    const Bytes plain = random_bytes(5000, 8);
    BrotliEncoderCompress(6, 22, BROTLI_MODE_GENERIC, plain.size(), plain.data(), &len, out.data());
    // Noise hardly compresses, so half the stream is about 2500 bytes and ends in the middle of
    // the data.
    out.resize(len / 2);
    return out;
  }();
  struct Case {
    std::string name;
    Bytes blob;
    const MasterKey* key;
    std::string text;
  };
  const std::string short_text = "Crypto error: Data too short to contain nonce";
  const std::string decrypt_text = "Crypto error: Decryption failed: aead error";
  std::vector<Case> cases;
  // Lengths 0 to 11 cannot hold the nonce and get their own message.
  for (std::size_t n = 0; n < kChunkNonceLen; ++n)
    cases.push_back({"length " + std::to_string(n), Bytes(n, 1), &key, short_text});
  // From 12 to 27 bytes the nonce is whole but the tag cannot be, and the message is the same as
  // for a wrong key.
  for (std::size_t n = kChunkNonceLen; n < CHUNK_OVERHEAD; ++n)
    cases.push_back({"length " + std::to_string(n), Bytes(n, 1), &key, decrypt_text});
  cases.push_back({"other node's key", good, &other, decrypt_text});
  // This blob and the next pass authentication, so their errors can only come from the
  // decompressor.
  cases.push_back({"authentic, not Brotli", seal(Bytes(100, 0xff), key), &key,
                   "Crypto error: Decompression failed: Invalid Data"});
  cases.push_back({"authentic, stream cut short", seal(truncated_stream, key), &key,
                   "Crypto error: Decompression failed: unexpected end of file"});
  for (const Case& c : cases) {
    auto r = decode_chunk(c.blob, *c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(CoreError::Kind::Crypto)) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
}

TEST(ChunkCodec, AnyFlippedByteFailsDecryption) {
  const MasterKey key = key_of(7);
  // Small enough to try every position: nonce, ciphertext and tag.
  const Bytes blob = encode_chunk(random_bytes(300, 9), key)->blob;
  for (std::size_t i = 0; i < blob.size(); ++i) {
    // The lowest and the highest bit of each byte, each flipped in a fresh copy so that exactly
    // one bit is wrong.
    for (std::uint8_t bit : {std::uint8_t(0x01), std::uint8_t(0x80)}) {
      Bytes bad = blob;
      bad[i] ^= bit;
      auto r = decode_chunk(bad, key);
      ASSERT_FALSE(r) << "byte " << i;
      EXPECT_EQ(r.error().display(), "Crypto error: Decryption failed: aead error") << "byte " << i;
    }
  }
  // And in a full-size blob, at both ends and the middle.
  const Bytes big = encode_chunk(text_bytes(CHUNK_SIZE), key)->blob;
  for (std::size_t i : {std::size_t(0), big.size() / 2, big.size() - 1}) {
    Bytes bad = big;
    bad[i] ^= 0x10;
    EXPECT_FALSE(decode_chunk(bad, key)) << "byte " << i;
  }
}

TEST(ChunkCodec, KeyOfTheWrongLengthIsRefused) {
  const MasterKey short_key(16);
  auto enc = encode_chunk(text_bytes(100), short_key);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().display(), "Crypto error: Encryption failed: aead error");
  const MasterKey key = key_of(1);
  // The blob is made with a full-length key, so only the short key can cause the failure.
  auto dec = decode_chunk(encode_chunk(text_bytes(100), key)->blob, short_key);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().display(), "Crypto error: Decryption failed: aead error");
}

}  // namespace
}  // namespace vesko::core
