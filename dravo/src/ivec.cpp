/*
 * Byte strings up to kInlineCapacity long are kept inside the object; longer ones sit in a
 * reference-counted buffer, with its pointer in the first 8 bytes of raw_ and the length in the
 * next 8. The form byte tells the two apart, and copying and releasing go by it. A copy takes
 * another count on the same buffer, a move hands its count over.
 */
#include <fmt/format.h>

#include <dravo/ivec.hpp>

#include "arc.hpp"

namespace dravo {

// IVec::data, inline in the header, finds a shared buffer's bytes right after its count.
static_assert(sizeof(arc::Header) == 8);

IVec::IVec(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= kInlineCapacity) {
    if (!bytes.empty()) std::memcpy(raw_, bytes.data(), bytes.size());
    raw_[kLenAt] = static_cast<std::uint8_t>(bytes.size());
    raw_[kFormAt] = kInlineForm;
    return;
  }
  arc::Header* h = arc::make(bytes);
  std::uint64_t len = bytes.size();
  std::memcpy(raw_, &h, sizeof h);
  std::memcpy(raw_ + 8, &len, sizeof len);
  raw_[kFormAt] = kSharedForm;
}

IVec IVec::concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::size_t n = a.size() + b.size();
  IVec out;
  std::uint8_t* dst;
  if (n <= kInlineCapacity) {
    // Only the length is set: the form byte is relied on to be inline already in a default IVec.
    out.raw_[kLenAt] = static_cast<std::uint8_t>(n);
    dst = out.raw_;
  } else {
    // The buffer's bytes are unset until the two copies below fill all n of them.
    arc::Header* h = arc::make_uninit(n);
    std::uint64_t len = n;
    std::memcpy(out.raw_, &h, sizeof h);
    std::memcpy(out.raw_ + 8, &len, sizeof len);
    out.raw_[kFormAt] = kSharedForm;
    dst = h->bytes();
  }
  if (!a.empty()) std::memcpy(dst, a.data(), a.size());
  if (!b.empty()) std::memcpy(dst + a.size(), b.data(), b.size());
  return out;
}

IVec::IVec(const IVec& other) noexcept {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  if (!is_inline()) arc::retain(static_cast<arc::Header*>(shared_buffer()));
}

IVec::IVec(IVec&& other) noexcept {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  // The source becomes empty and inline, so its destructor gives back no count.
  other.raw_[kFormAt] = kInlineForm;
  other.raw_[kLenAt] = 0;
}

IVec& IVec::operator=(const IVec& other) noexcept {
  if (this != &other) {
    // The new count is taken before the old one is released, in case both share one buffer.
    IVec copy(other);
    *this = std::move(copy);
  }
  return *this;
}

IVec& IVec::operator=(IVec&& other) noexcept {
  // Without this check a self-move would release its own value and end up empty.
  if (this != &other) {
    release();
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[kFormAt] = kInlineForm;
    other.raw_[kLenAt] = 0;
  }
  return *this;
}

IVec::~IVec() { release(); }

void IVec::release() noexcept {
  if (!is_inline()) {
    arc::release(static_cast<arc::Header*>(shared_buffer()));
    raw_[kFormAt] = kInlineForm;
    raw_[kLenAt] = 0;
  }
}

std::uint64_t IVec::fx_hash() const noexcept {
  constexpr std::uint64_t K = 0x517cc1b727220a95ULL;
  auto mix = [](std::uint64_t h, std::uint64_t w) { return (((h << 5) | (h >> 59)) ^ w) * K; };
  const std::uint8_t* p = data();
  std::size_t n = size();
  // Mixing 0 into 0 gives 0, so without the length [0] and [0, 0] would hash alike.
  std::uint64_t h = mix(0, n);
  while (n >= 8) {
    std::uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
    h = mix(h, w);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint64_t w = std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 |
                      std::uint64_t{p[3]} << 24;
    h = mix(h, w);
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n, ++p) h = mix(h, *p);
  return h;
}

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  // At most three digits and a separator per byte, so the string need not grow.
  out.reserve(2 + bytes.size() * 5);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
  }
  out.push_back(']');
  return out;
}

std::string IVec::debug() const { return debug_bytes(bytes()); }

std::string IVec::debug_pretty() const {
  if (empty()) return "[]";
  std::string out = "[\n";
  for (std::uint8_t b : bytes()) fmt::format_to(std::back_inserter(out), "    {},\n", b);
  out.push_back(']');
  return out;
}

}  // namespace dravo
