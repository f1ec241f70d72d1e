// IVec: the engine's immutable byte string for keys, values, node bounds and tree names.
//
// Up to 22 bytes live inside the value; longer strings live in one shared, reference-counted
// buffer that every copy points to, so copying is at most one atomic increment. Immutable, and
// safe to copy, read and drop from any number of threads.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dravo {

class IVec {
 public:
  static constexpr std::size_t kInlineCapacity = 22;

  IVec() noexcept {
    raw_[kFormAt] = kInlineForm;
    raw_[kLenAt] = 0;
  }
  explicit IVec(std::span<const std::uint8_t> bytes);
  explicit IVec(std::string_view bytes)
      : IVec(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size())) {}
  explicit IVec(const std::vector<std::uint8_t>& bytes)
      : IVec(std::span<const std::uint8_t>(bytes)) {}
  explicit IVec(const char* text) : IVec(std::string_view(text)) {}

  // a followed by b, built in place (one allocation at most).
  static IVec concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

  IVec(const IVec& other) noexcept;
  IVec(IVec&& other) noexcept;
  IVec& operator=(const IVec& other) noexcept;
  IVec& operator=(IVec&& other) noexcept;
  ~IVec();

  const std::uint8_t* data() const noexcept {
    if (is_inline()) return raw_;
    // A shared buffer's bytes follow its 8-byte count.
    return static_cast<const std::uint8_t*>(shared_buffer()) + 8;
  }
  std::size_t size() const noexcept {
    return is_inline() ? raw_[kLenAt] : static_cast<std::size_t>(shared_len());
  }
  bool empty() const noexcept { return size() == 0; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data(), size()}; }
  std::string_view as_string_view() const noexcept {
    return {reinterpret_cast<const char*>(data()), size()};
  }
  std::vector<std::uint8_t> to_vector() const { return {data(), data() + size()}; }
  std::string to_string() const { return std::string(as_string_view()); }

  bool is_inline() const noexcept { return raw_[kFormAt] == kInlineForm; }

  // Unsigned lexicographic order; a proper prefix sorts first.
  std::strong_ordering compare(const IVec& other) const noexcept {
    return compare_bytes(bytes(), other.bytes());
  }
  static std::strong_ordering compare_bytes(std::span<const std::uint8_t> a,
                                            std::span<const std::uint8_t> b) noexcept {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    if (common > 0) {
      const int c = std::memcmp(a.data(), b.data(), common);
      if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.size() <=> b.size();
  }

  friend bool operator==(const IVec& a, const IVec& b) noexcept {
    return a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }
  friend std::strong_ordering operator<=>(const IVec& a, const IVec& b) noexcept {
    return a.compare(b);
  }

  // FxHash over the length and the bytes; in-memory use only, never stored.
  std::uint64_t fx_hash() const noexcept;

  // "[102, 105]"; the pretty form puts each number on its own line followed by a comma.
  std::string debug() const;
  std::string debug_pretty() const;

 private:
  // raw_[0..8) holds the buffer pointer and raw_[8..16) the length in the shared form;
  // raw_[0..22) holds the bytes in the inline form.
  static constexpr std::size_t kLenAt = 22;
  static constexpr std::size_t kFormAt = 23;
  static constexpr std::uint8_t kInlineForm = 0;
  static constexpr std::uint8_t kSharedForm = 1;

  void* shared_buffer() const noexcept {
    void* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  std::uint64_t shared_len() const noexcept {
    std::uint64_t len;
    std::memcpy(&len, raw_ + 8, sizeof len);
    return len;
  }
  void release() noexcept;

  alignas(8) std::uint8_t raw_[24];
};

static_assert(sizeof(IVec) == 24);

// Bytes as a bracketed list of decimal numbers, as IVec::debug prints them.
std::string debug_bytes(std::span<const std::uint8_t> bytes);

}  // namespace dravo
