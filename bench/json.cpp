// JSON throughput on the shapes the node moves: a 64 MiB text holding one byte array (the size
// of the largest sync message), writing that array, and an index of many small file records.
// Prints MB/s of JSON text; the reading goal is at least 300 MB/s on the byte array.
#include "vesko-core/json.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace vesko::core;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

void report(const char* what, std::size_t text_bytes, double seconds) {
  std::printf("%-34s %10.1f MB/s  (%zu bytes of JSON, %.1f ms)\n", what,
              static_cast<double>(text_bytes) / seconds / 1e6, text_bytes, seconds * 1e3);
}

}  // namespace

int main() {
  constexpr std::size_t kTextCap = 64u << 20;
  std::mt19937_64 rng(42);

  // Random blob bytes (what encrypted chunks look like), as many as fit in 64 MiB of text.
  std::vector<std::uint8_t> blob;
  std::string text;
  {
    std::vector<std::uint8_t> all(kTextCap / 3);
    for (auto& b : all) b = static_cast<std::uint8_t>(rng());
    json::Writer(text).bytes(all);
    // Trim to a whole array under the cap by shrinking the input.
    std::size_t n = all.size();
    while (text.size() > kTextCap) {
      n -= (text.size() - kTextCap) / 3 + 1;
      text.clear();
      json::Writer(text).bytes(std::span<const std::uint8_t>(all.data(), n));
    }
    blob.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  }

  std::vector<std::uint8_t> back;
  back.reserve(blob.size());
  const double read_s = best_seconds(5, [&] {
    back.clear();
    json::Reader r(text);
    if (!r.read_bytes(back).and_then([&] { return r.finish(); })) std::abort();
  });
  if (back != blob) std::abort();
  report("read byte array (64 MiB text)", text.size(), read_s);

  // Baseline: the same numbers through std::from_chars with no JSON checks at all, the floor a
  // validating reader is measured against.
  const double floor_s = best_seconds(5, [&] {
    back.clear();
    const char* p = text.data() + 1;
    const char* const end = text.data() + text.size() - 1;
    while (p < end) {
      unsigned v = 0;
      p = std::from_chars(p, end, v).ptr + 1;
      back.push_back(static_cast<std::uint8_t>(v));
    }
  });
  if (back != blob) std::abort();
  report("  baseline: from_chars loop", text.size(), floor_s);
  std::printf("  reader / baseline time ratio: %.2f\n", read_s / floor_s);

  std::string out;
  out.reserve(text.size() + 16);
  const double write_s = best_seconds(5, [&] {
    out.clear();
    json::Writer(out).bytes(blob);
  });
  if (out != text) std::abort();
  report("write byte array", out.size(), write_s);

  // An index: 20,000 entries of one chunk each, in object form, read member by member.
  std::string index;
  {
    json::Writer w(index);
    w.begin_array();
    std::vector<std::uint8_t> hash(32);
    for (int i = 0; i < 20000; ++i) {
      for (auto& b : hash) b = static_cast<std::uint8_t>(rng());
      w.begin_object();
      w.key("path");
      w.string("photos/2024/img_" + std::to_string(i) + ".jpg");
      w.key("modified");
      w.u64(1700000000 + static_cast<std::uint64_t>(i));
      w.key("size");
      w.u64(rng() % 5000000);
      w.key("chunks");
      w.begin_array();
      w.begin_object();
      w.key("hash");
      w.bytes(hash);
      w.key("size");
      w.u64(rng() % 1048604);
      w.end_object();
      w.end_array();
      w.end_object();
    }
    w.end_array();
  }
  static constexpr json::Field kEntry[] = {{"path"}, {"modified"}, {"size"}, {"chunks"}};
  static constexpr json::Field kChunk[] = {{"hash"}, {"size"}, {"hints", false}};
  const double index_s = best_seconds(5, [&] {
    json::Reader r(index);
    std::size_t entries = 0;
    auto s = r.read_seq([&](json::Reader& r) {
      std::string path;
      std::uint64_t modified = 0, size = 0;
      return r.read_record(
          {"struct FileEntry", kEntry}, [&](json::Reader& r, std::size_t f) -> json::Status {
            switch (f) {
              case 0:
                return r.read_string(path);
              case 1:
                return r.read_u64(modified);
              case 2:
                return r.read_u64(size);
              default:
                ++entries;
                return r.read_seq([&](json::Reader& r) {
                  std::array<std::uint8_t, 32> hash{};
                  std::uint32_t csize = 0;
                  std::vector<std::string> hints;
                  return r.read_record({"struct ChunkRef", kChunk},
                                       [&](json::Reader& r, std::size_t g) -> json::Status {
                                         if (g == 0) return r.read_byte_array(hash);
                                         if (g == 1) return r.read_u32(csize);
                                         return r.read_strings(hints);
                                       });
                });
            }
          });
    });
    if (!s || entries != 20000) std::abort();
  });
  report("read index (20,000 entries)", index.size(), index_s);
  return 0;
}
