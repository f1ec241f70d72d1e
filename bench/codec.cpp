// The chunk codec on one core, against Brotli quality 6 alone on the same 1 MiB chunks: what
// the hashing and the cipher add on top of compression. Two kinds of content: compressible
// (C headers from /usr/include, or generated text where there are none) and random.
//
//   bench_codec [chunks]   (default 16 chunks of each kind)

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "blake3/blake3.hpp"
#include "chunk_cipher.hpp"
#include "vesko-core/chunk.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vesko::core::CHUNK_SIZE;

// Reads the steady clock, which wall clock adjustments don't move, so the difference between two
// calls is a true duration. A single value means nothing on its own.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Best time of three runs of fn over all chunks.
template <class F>
double best_of_three(F&& fn) {
  // Starts far above the time of a real run, so the first run replaces it. The minimum is kept
  // because noise from the machine can only add time.
  double best = 1e30;
  for (int r = 0; r < 3; ++r) {
    const double t0 = now_s();
    fn();
    best = std::min(best, now_s() - t0);
  }
  return best;
}

// Joins whole files into one byte string and cuts it into n equal chunks, so a chunk can span
// several headers. The last file may overshoot the target, and what lies past n * CHUNK_SIZE is
// dropped.
std::vector<Bytes> compressible_chunks(std::size_t n) {
  Bytes all;
  all.reserve(n * CHUNK_SIZE);
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable folder from throwing. The walk then just
  // ends, and the generated text below supplies the bytes still lacking.
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/include", ec);
       !ec && it != std::filesystem::recursive_directory_iterator() && all.size() < n * CHUNK_SIZE;
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream f(it->path(), std::ios::binary);
    all.insert(all.end(), std::istreambuf_iterator<char>(f), {});
  }
  // The fixed seed gives the same filler on each run. This loop also guarantees at least n *
  // CHUNK_SIZE bytes, which the slicing below relies on.
  std::mt19937 rng(1);
  while (all.size() < n * CHUNK_SIZE) {
    static const char* words[] = {"static ", "int ", "return ", "struct ", "const ", "{\n", "}\n"};
    for (const char* w = words[rng() % 7]; *w; ++w) all.push_back(std::uint8_t(*w));
  }
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i)
    out.emplace_back(all.begin() + std::ptrdiff_t(i * CHUNK_SIZE),
                     all.begin() + std::ptrdiff_t((i + 1) * CHUNK_SIZE));
  return out;
}

std::vector<Bytes> random_chunks(std::size_t n) {
  std::mt19937_64 rng(2);
  std::vector<Bytes> out(n, Bytes(CHUNK_SIZE));
  // Each step writes eight bytes, so the chunk size must be a multiple of 8, or the last copy
  // would run past the end.
  for (Bytes& c : out)
    for (std::size_t i = 0; i < c.size(); i += 8) {
      const std::uint64_t x = rng();
      std::copy_n(reinterpret_cast<const std::uint8_t*>(&x), 8, c.data() + i);
    }
  return out;
}

// Brotli alone, driven the way the codec drives it (whole chunk in, 4096-byte output steps), so
// that the difference is the codec's own work: two BLAKE3 passes, the cipher and the framing.
Bytes brotli_compress(const Bytes& in) {
  BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, 6);
  // A window of 2^22 bytes, about 4 MiB, lets matches reach back over a whole 1 MiB chunk.
  BrotliEncoderSetParameter(s, BROTLI_PARAM_LGWIN, 22);
  Bytes out;
  out.reserve(in.size() / 2 + 64);
  std::uint8_t buf[4096];
  std::size_t avail_in = in.size();
  const std::uint8_t* next_in = in.data();
  for (;;) {
    // PROCESS while input remains, then FINISH. One FINISH call may not drain the encoder, so the
    // loop repeats it until the encoder reports that it is finished. Empty input goes straight to
    // FINISH and still yields a valid stream.
    const BrotliEncoderOperation op = avail_in ? BROTLI_OPERATION_PROCESS : BROTLI_OPERATION_FINISH;
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    if (!BrotliEncoderCompressStream(s, op, &avail_in, &next_in, &avail_out, &next_out, nullptr))
      std::abort();
    // The call moved next_out forward, so buf up to next_out is exactly what this step produced,
    // possibly nothing.
    out.insert(out.end(), buf, next_out);
    if (op == BROTLI_OPERATION_FINISH && BrotliEncoderIsFinished(s)) break;
  }
  BrotliEncoderDestroyInstance(s);
  return out;
}

// Offers the whole input at once and collects the output in steps of at most 4096 bytes. A
// 10000-byte result arrives as 4096, 4096 and 1808 bytes.
Bytes brotli_decompress(const Bytes& in) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  Bytes out;
  out.reserve(2 * in.size());
  std::uint8_t buf[4096];
  std::size_t avail_in = in.size();
  const std::uint8_t* next_in = in.data();
  for (;;) {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    const auto r =
        BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appended before the result is checked, because the step that reports success can carry the
    // last bytes.
    out.insert(out.end(), buf, next_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    // With all input already given, a request for more means a truncated stream, so it aborts just
    // as a decoding error does.
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) std::abort();
  }
  BrotliDecoderDestroyInstance(s);
  return out;
}

void report(const char* kind, const std::vector<Bytes>& chunks) {
  vesko::core::MasterKey key(vesko::core::kMasterKeyLen);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = std::uint8_t(i * 7);
  // Decimal megabytes of plain bytes: 16 chunks of 1 MiB make 16.78 MB. The decoding rates use
  // this figure too, so every MB/s value has the same base.
  const double mb = double(chunks.size() * CHUNK_SIZE) / 1e6;

  // Prepared once outside the timed runs, so that the decoding figures don't include the cost of
  // producing their input.
  std::vector<Bytes> compressed, blobs;
  std::size_t compressed_total = 0;
  for (const Bytes& c : chunks) {
    compressed.push_back(brotli_compress(c));
    compressed_total += compressed.back().size();
    blobs.push_back(vesko::core::encode_chunk(c, key)->blob);
  }

  // Each result feeds a volatile, so the compiler can't discard the work being timed.
  volatile std::size_t sink = 0;
  const double t_brotli = best_of_three([&] {
    for (const Bytes& c : chunks) sink = sink + brotli_compress(c).size();
  });
  const double t_encode = best_of_three([&] {
    for (const Bytes& c : chunks) sink = sink + vesko::core::encode_chunk(c, key)->blob.size();
  });
  const double t_unbrotli = best_of_three([&] {
    for (const Bytes& c : compressed) sink = sink + brotli_decompress(c).size();
  });
  const double t_decode = best_of_three([&] {
    for (const Bytes& b : blobs) sink = sink + vesko::core::decode_chunk(b, key)->size();
  });
  const double t_hash = best_of_three([&] {
    for (const Bytes& c : chunks) sink = sink + blake3::hash(c)[0];
  });
  // The cipher alone over the compressed bytes, as the codec runs it, and libsodium's beside it.
  const double t_aead = best_of_three([&] {
    for (const Bytes& c : compressed) {
      // Sealing overwrites its buffer, and the later runs need the compressed bytes intact, so
      // each pass seals a copy. The time of that copy is part of the figure.
      Bytes sealed(c.begin(), c.end());
      std::array<std::uint8_t, 16> tag{};
      const std::array<std::uint8_t, 12> nonce{};
      sink = sink + vesko::core::chunk_cipher::seal_in_place(sealed, tag, nonce, key);
    }
  });
  const double t_sodium = best_of_three([&] {
    for (const Bytes& c : compressed) {
      // libsodium's combined mode appends a 16-byte tag to the ciphertext, so 1000 bytes in need
      // 1016 out.
      Bytes sealed(c.size() + 16);
      unsigned long long len = 0;
      const std::uint8_t nonce[12] = {};
      crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, c.data(), c.size(), nullptr, 0,
                                                nullptr, nonce, key.data());
      sink = sink + len;
    }
  });

  std::printf("%s: %zu chunks of 1 MiB, compressed to %.1f%%\n", kind, chunks.size(),
              100.0 * double(compressed_total) / double(chunks.size() * CHUNK_SIZE));
  std::printf("  brotli q6 compress alone  %8.1f MB/s\n", mb / t_brotli);
  // Overhead compares times, not rates: 0.10 s for Brotli and 0.11 s for the codec print as
  // +10.0%. Noise can make it negative.
  std::printf("  encode_chunk              %8.1f MB/s   overhead above brotli %+6.1f%%\n",
              mb / t_encode, 100.0 * (t_encode - t_brotli) / t_brotli);
  std::printf("  brotli decompress alone   %8.1f MB/s\n", mb / t_unbrotli);
  std::printf("  decode_chunk              %8.1f MB/s   overhead above brotli %+6.1f%%\n",
              mb / t_decode, 100.0 * (t_decode - t_unbrotli) / t_unbrotli);
  // The cipher's time is divided by the number of chunks, not by the bytes it sealed: 0.032 s over
  // 16 chunks prints as 2.00 ms. Content that compresses well therefore shows a smaller figure.
  std::printf(
      "  of which: blake3 (%s) %.2f GB/s, chacha20-poly1305 %.2f ms per MiB of chunk (libsodium's "
      "%.2f)\n",
      std::string(blake3::backend_name()).c_str(), mb / 1e3 / t_hash,
      1e3 * t_aead / double(chunks.size()), 1e3 * t_sodium / double(chunks.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  std::printf("MB/s of plain chunk bytes, one core, best of three runs\n");
  report("compressible", compressible_chunks(n));
  // Random bytes don't shrink, so here the cipher handles about the full chunk size.
  report("random", random_chunks(n));
  return 0;
}
