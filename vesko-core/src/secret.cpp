/*
 * Keeps secret bytes in one owned heap buffer and clears it through libsodium, whose zeroing is
 * not optimised away. Moves hand the buffer over and leave the source empty.
 */
#include "vesko-core/secret.hpp"

#include <sodium.h>

#include <cstring>

namespace vesko::core {

SecretBytes::SecretBytes(std::size_t n) : data_(n ? new std::uint8_t[n]() : nullptr), size_(n) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_) {
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Must come before the move, which would free the old bytes uncleared.
    wipe();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

void SecretBytes::wipe() noexcept {
  if (data_) sodium_memzero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  if (a.size_ != b.size_) return false;
  if (a.size_ == 0) return true;
  // Takes the same time wherever the bytes differ; only a difference in length returns early.
  return sodium_memcmp(a.data_.get(), b.data_.get(), a.size_) == 0;
}

void secure_zero(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

bool sodium_ready() {
  // sodium_init gives 1 when already initialised, hence >= 0. The first outcome is kept, so a
  // failure is not retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace vesko::core
