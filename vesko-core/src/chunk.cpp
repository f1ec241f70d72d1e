#include "vesko-core/chunk.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <blake3/blake3.hpp>
#include <memory>

#include "chunk_cipher.hpp"

namespace vesko::core {

namespace {

constexpr int kBrotliQuality = 6;
constexpr int kBrotliLgwin = 22;
constexpr std::size_t kStreamBuffer = 4096;

// The cipher's only failure carries no detail.
constexpr const char* kAeadError = "aead error";

struct EncoderDeleter {
  void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
};
struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

CoreError compression_failed(const char* why) {
  return CoreError::crypto(std::string("Compression failed: ") + why);
}

CoreError decompression_failed(const char* why) {
  return CoreError::crypto(std::string("Decompression failed: ") + why);
}

// One complete Brotli stream, appended to `out`. The whole chunk is handed over at once: the
// encoder sizes its work from the input it sees first, so feeding it bit by bit would change the
// output bytes, and with them every chunk name. How much room the output has does not change the
// bytes, so the stream goes straight into `out`, reserved up front for the worst case (plus
// `spare`) and grown a step at a time as it fills, so that only what the stream uses is touched.
CoreResult<void> compress_into(std::span<const std::uint8_t> chunk, std::vector<std::uint8_t>& out,
                               std::size_t spare) {
  std::unique_ptr<BrotliEncoderState, EncoderDeleter> enc(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!enc) return core_fail(compression_failed("out of memory"));
  if (!BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, kBrotliQuality) ||
      !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, kBrotliLgwin)) {
    return core_fail(compression_failed("invalid encoder setting"));
  }
  constexpr std::size_t kStep = 16 * kStreamBuffer;
  std::size_t used = out.size();
  out.reserve(used + BrotliEncoderMaxCompressedSize(chunk.size()) + spare);
  std::size_t avail_in = chunk.size();
  const std::uint8_t* next_in = chunk.data();
  BrotliEncoderOperation op = BROTLI_OPERATION_PROCESS;
  for (;;) {
    if (op == BROTLI_OPERATION_PROCESS && avail_in == 0) op = BROTLI_OPERATION_FINISH;
    if (used == out.size()) {
      // Within what was reserved while there is room; beyond it only if the library's bound
      // was wrong.
      const std::size_t room = out.capacity() - used;
      out.resize(used + (room > 0 ? std::min(kStep, room) : kStep));
    }
    std::uint8_t* next_out = out.data() + used;
    std::size_t avail_out = out.size() - used;
    const bool ok = BrotliEncoderCompressStream(enc.get(), op, &avail_in, &next_in, &avail_out,
                                                &next_out, nullptr);
    used = static_cast<std::size_t>(next_out - out.data());
    if (!ok) return core_fail(compression_failed("encoder error"));
    if (op == BROTLI_OPERATION_FINISH && BrotliEncoderIsFinished(enc.get()) &&
        !BrotliEncoderHasMoreOutput(enc.get())) {
      break;
    }
  }
  out.resize(used);
  return {};
}

// Reads one Brotli stream to its end; bytes after the end are not looked at. The output goes
// straight into the result, reserved at twice the input or, for input that looks well
// compressed, at what a whole chunk needs, so that a chunk is not copied on its way out; it is
// grown a step at a time, so that only what the stream fills is touched.
CoreResult<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!dec) return core_fail(decompression_failed("out of memory"));
  std::vector<std::uint8_t> out;
  out.reserve(std::max(data.size() * 2, std::min(CHUNK_SIZE, data.size() * 16)));
  std::size_t used = 0;
  std::size_t avail_in = data.size();
  const std::uint8_t* next_in = data.data();
  for (;;) {
    if (used == out.size()) {
      const std::size_t room = out.capacity() - used;
      out.resize(used + (room > 0 ? std::min(room, 16 * kStreamBuffer)
                                  : std::max(out.size(), 16 * kStreamBuffer)));
    }
    std::uint8_t* next_out = out.data() + used;
    std::size_t avail_out = out.size() - used;
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in,
                                                                &avail_out, &next_out, nullptr);
    used = static_cast<std::size_t>(next_out - out.data());
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        out.resize(used);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // All input consumed without the stream's final block.
        return core_fail(decompression_failed("unexpected end of file"));
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return core_fail(decompression_failed("Invalid Data"));
    }
  }
}

}  // namespace

std::size_t max_blob_size() {
  static const std::size_t size = BrotliEncoderMaxCompressedSize(CHUNK_SIZE) + CHUNK_OVERHEAD;
  return size;
}

// The cipher reads the key straight from the caller's zeroing buffer, so no working copy of it
// exists to be left behind. The chunk is compressed into the blob's own buffer and encrypted in
// place there, so the compressed bytes are never copied.
CoreResult<EncodedChunk> encode_chunk(std::span<const std::uint8_t> chunk, const MasterKey& key) {
  const auto encryption_failed = [] {
    return core_fail(CoreError::crypto(std::string("Encryption failed: ") + kAeadError));
  };
  if (key.size() != kMasterKeyLen) return encryption_failed();
  EncodedChunk out;
  out.blob.resize(kChunkNonceLen);
  if (auto c = compress_into(chunk, out.blob, kChunkTagLen); !c)
    return core_fail(std::move(c.error()));
  const std::size_t compressed = out.blob.size() - kChunkNonceLen;
  const blake3::Digest digest =
      blake3::hash(std::span<const std::uint8_t>(out.blob).subspan(kChunkNonceLen));
  std::copy_n(digest.begin(), kChunkNonceLen, out.blob.begin());
  out.blob.resize(CHUNK_OVERHEAD + compressed);
  const std::span<std::uint8_t> blob(out.blob);
  if (!chunk_cipher::seal_in_place(blob.subspan(kChunkNonceLen, compressed),
                                   blob.last<kChunkTagLen>(), blob.first<kChunkNonceLen>(), key)) {
    return encryption_failed();
  }
  out.hash = chunk_hash_of(out.blob);
  return out;
}

CoreResult<std::vector<std::uint8_t>> decode_chunk(std::span<const std::uint8_t> blob,
                                                   const MasterKey& key) {
  if (blob.size() < kChunkNonceLen) {
    return core_fail(CoreError::crypto("Data too short to contain nonce"));
  }
  const auto decryption_failed = [] {
    return core_fail(CoreError::crypto(std::string("Decryption failed: ") + kAeadError));
  };
  if (key.size() != kMasterKeyLen || blob.size() < CHUNK_OVERHEAD) return decryption_failed();
  const std::span<const std::uint8_t> ciphertext =
      blob.subspan(kChunkNonceLen, blob.size() - CHUNK_OVERHEAD);
  std::vector<std::uint8_t> plain(ciphertext.size());
  // No plaintext leaves here unless the tag verified.
  if (!chunk_cipher::open(ciphertext, blob.last<kChunkTagLen>(), blob.first<kChunkNonceLen>(), key,
                          plain)) {
    return decryption_failed();
  }
  return decompress(plain);
}

ChunkHash chunk_hash_of(std::span<const std::uint8_t> blob) { return blake3::hash(blob); }

std::string chunk_hash_hex(const ChunkHash& hash) { return blake3::to_hex(hash); }

}  // namespace vesko::core
