#include "arrays_ahead.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <thread>

#include "vesko-core/json.hpp"
#include "vesko-core/threads.hpp"

namespace vesko::sync {
namespace {

constexpr std::string_view kOpening = "\"data\":[";

// The strict compact form only; false for anything else (the answer's reader then decides).
bool read_compact(const char* p, const char* end, ArraysAhead::Array& out) {
  const char* const start = p;
  if (p == end || *p != '[') return false;
  ++p;
  const char* close =
      static_cast<const char*>(std::memchr(p, ']', static_cast<std::size_t>(end - p)));
  if (close == nullptr) return false;
  if (p == close) {
    out.length = 2;
    return true;
  }
  // One byte per comma and one more: exactly the room a well-formed array fills, and never
  // exceeded (each byte read but the last ends at a comma). Counting is cheap beside clearing
  // and faulting in room that a text of two-character numbers would need and this one does not.
  out.bytes.resize(static_cast<std::size_t>(std::count(p, close, ',')) + 1);
  std::uint8_t* const o = out.bytes.data();
  std::size_t n = 0;
  for (;;) {
    unsigned v = 0;
    if (end - p >= 4) {
      const std::size_t digits = core::json::compact_byte_number(p, v);
      if (digits == 0) return false;
      p += digits;
    } else {
      const unsigned c0 = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (c0 > 9) return false;
      v = c0;
      ++p;
      for (int k = 0; k < 2 && c0 != 0; ++k) {
        const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (d > 9) break;
        v = v * 10 + d;
        ++p;
      }
      if (c0 == 0 && static_cast<unsigned char>(*p) - unsigned{'0'} <= 9) return false;
    }
    if (v > 255) return false;
    o[n++] = static_cast<std::uint8_t>(v);
    if (p == close) break;
    if (*p != ',') return false;
    ++p;
  }
  out.bytes.resize(n);
  out.length = static_cast<std::size_t>(close - start) + 1;
  return true;
}

}  // namespace

ArraysAhead ArraysAhead::read(std::span<const std::uint8_t> bytes) {
  ArraysAhead ahead;
  if (bytes.size() < kMinText) return ahead;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Each opening read ahead costs far more than its text: only a few per megabyte of text are
  // taken (many more than the chunks an answer carries), the reader reads the rest itself.
  const std::size_t most = bytes.size() / kTextPerArray;
  for (std::size_t at = text.find(kOpening);
       at != std::string_view::npos && ahead.found_.size() < most;
       at = text.find(kOpening, at + 1)) {
    ahead.found_.push_back({at + kOpening.size() - 1, false, {}});
  }
  if (ahead.found_.size() < 2) {
    ahead.found_.clear();
    return ahead;
  }
  const std::size_t threads = std::min(core::available_processors(), ahead.found_.size());
  std::atomic<std::size_t> next{0};
  const char* const end = text.data() + text.size();
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < ahead.found_.size();) {
      Found& f = ahead.found_[i];
      f.ok = read_compact(text.data() + f.open, end, f.array);
      if (!f.ok) f.array = {};
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return ahead;
}

std::optional<ArraysAhead::Array> ArraysAhead::take(std::size_t offset) {
  while (next_ < found_.size() && found_[next_].open < offset) ++next_;
  if (next_ == found_.size() || found_[next_].open != offset || !found_[next_].ok)
    return std::nullopt;
  return std::move(found_[next_++].array);
}

}  // namespace vesko::sync
