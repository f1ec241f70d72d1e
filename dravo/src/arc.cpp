#include "arc.hpp"

#include <cstring>
#include <limits>
#include <new>

#include "fatal.hpp"

namespace dravo::arc {
namespace {

// Counted per thread: a shared counter would put a locked add on one contended line into every
// buffer's birth and death.
thread_local std::int64_t t_live = 0;

constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 63;

std::size_t alloc_size(std::size_t len) noexcept {
  return (sizeof(Header) + len + 7) & ~std::size_t{7};
}

}  // namespace

Header* make(std::span<const std::uint8_t> bytes) noexcept {
  Header* h = make_uninit(bytes.size());
  if (!bytes.empty()) std::memcpy(h->bytes(), bytes.data(), bytes.size());
  return h;
}

Header* make_uninit(std::size_t len) noexcept {
  if (len > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) - 16) {
    fatal("assertion failed: isize::try_from(len).is_ok()");
  }
  void* mem = ::operator new (alloc_size(len), std::align_val_t{8}, std::nothrow);
  if (mem == nullptr) fatal("failed to allocate Arc");
  auto* h = new (mem) Header{};
  h->count.store(1, std::memory_order_relaxed);
  ++t_live;
  return h;
}

void retain(Header* h) noexcept {
  // A new reference is made from an existing one, so no ordering is needed to increment.
  std::uint64_t before = h->count.fetch_add(1, std::memory_order_relaxed);
  if (before >= kMaxCount) std::abort();
}

void release(Header* h) noexcept {
  // acq_rel on the decrement itself (not a release decrement plus a fence): the last owner must
  // see every other owner's reads complete, and TSan models only the atomic operation.
  if (h->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    h->~Header();
    ::operator delete (h, std::align_val_t{8});
    --t_live;
  }
}

std::int64_t live_buffers() noexcept { return t_live; }

}  // namespace dravo::arc
