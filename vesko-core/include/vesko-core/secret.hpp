// Key material: a fixed-size heap buffer that overwrites itself with zeros (sodium_memzero, which
// the optimiser cannot drop) when it is released. Fixed size, so no reallocation leaves a stale
// copy behind; move-only, so copies are explicit (clone) and each one zeroes itself in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vesko::core {

class SecretBytes {
 public:
  SecretBytes() = default;
  // n zero bytes.
  explicit SecretBytes(std::size_t n);
  // A copy of bytes; the caller stays responsible for its own buffer.
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  ~SecretBytes() { wipe(); }

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const { return SecretBytes(span()); }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }

  // Zeroes and releases the buffer now; the value is then empty.
  void wipe() noexcept;

  // Constant-time comparison.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// The node's 32-byte master key.
using MasterKey = SecretBytes;
inline constexpr std::size_t kMasterKeyLen = 32;

// Overwrites a buffer the caller owns with zeros, in a way the optimiser keeps.
void secure_zero(std::span<std::uint8_t> bytes) noexcept;

// Makes libsodium ready; safe to call from any thread, any number of times. False only if the
// library could not initialise (no entropy source).
bool sodium_ready();

}  // namespace vesko::core
