#include "key_search.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "prefix.hpp"

namespace dravo {

namespace {

using Bytes = std::span<const std::uint8_t>;

// The 8 bytes at p as a number that orders like the bytes.
std::uint64_t big_endian_at(const std::uint8_t* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// The 8 bytes of b from `at` on, zero-padded, as a number: where two numbers differ, the keys
// differ the same way; where they tie, only the bytes can tell.
std::uint64_t head_at(Bytes b, std::size_t at) noexcept {
  std::uint8_t buf[8] = {};
  if (b.size() > at) std::memcpy(buf, b.data() + at, std::min<std::size_t>(8, b.size() - at));
  return big_endian_at(buf);
}

// <0, 0, >0 in unsigned lexicographic order, a proper prefix first. Searches compare keys of a few
// dozen bytes that often agree for most of their length (one folder's names), where comparing a
// word at a time in place beats a call into memcmp.
int compare(Bytes a, Bytes b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t at = 0;
  for (; at + 8 <= n; at += 8) {
    const std::uint64_t x = big_endian_at(a.data() + at), y = big_endian_at(b.data() + at);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; at < n; ++at) {
    if (a[at] != b[at]) return a[at] < b[at] ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

KeySearch::KeySearch(const Node& node) {
  const std::vector<IVec>& keys = node.keys();
  count_ = keys.size();
  lo_len_ = node.lo.size();
  hi_len_ = node.hi.size();
  if (count_ >= 2) shared_ = common_head(keys[1].bytes(), keys[count_ - 1].bytes());
  shared_at_ = lo_len_ + hi_len_;
  std::size_t total = shared_at_ + shared_ + (count_ > 0 ? keys[0].size() : 0);
  for (std::size_t i = 1; i < count_; ++i) total += keys[i].size() - shared_;

  const std::size_t words = count_ + (count_ + 1) + (total + 7) / 8;
  block_ = std::make_unique_for_overwrite<std::uint64_t[]>(words);
  std::uint64_t* heads = block_.get();
  std::uint64_t* offsets = heads + count_;
  auto* out = reinterpret_cast<std::uint8_t*>(offsets + count_ + 1);
  heads_ = heads;
  offsets_ = offsets;
  bytes_ = out;

  if (lo_len_ > 0) std::memcpy(out, node.lo.data(), lo_len_);
  if (hi_len_ > 0) std::memcpy(out + lo_len_, node.hi.data(), hi_len_);
  if (count_ >= 2 && shared_ > 0) std::memcpy(out + shared_at_, keys[1].data(), shared_);
  std::size_t at = shared_at_ + shared_;
  for (std::size_t i = 0; i < count_; ++i) {
    const Bytes key = keys[i].bytes();
    const Bytes rest = i == 0 ? key : key.subspan(shared_);
    offsets[i] = at;
    if (!rest.empty()) std::memcpy(out + at, rest.data(), rest.size());
    at += rest.size();
    heads[i] = i == 0 ? 0 : head_at(key, shared_);
  }
  offsets[count_] = at;
}

int KeySearch::range_compare(Bytes full_key) const noexcept {
  if (compare(full_key, {bytes_, lo_len_}) < 0) return -1;
  if (hi_len_ > 0 && compare(full_key, {bytes_ + lo_len_, hi_len_}) >= 0) return 1;
  return 0;
}

int KeySearch::compare_shared(Bytes probe) const noexcept {
  const std::size_t n = std::min(probe.size(), shared_);
  if (const int c = compare(probe.first(n), {bytes_ + shared_at_, n}); c != 0) return c;
  // A probe that stops inside the shared part is a proper prefix of every key from the second on.
  return probe.size() < shared_ ? -1 : 0;
}

int KeySearch::compare_at(std::size_t i, Bytes probe, std::uint64_t probe_head) const noexcept {
  if (heads_[i] != probe_head) return heads_[i] < probe_head ? -1 : 1;
  return compare(tail(i), probe.subspan(shared_));
}

std::size_t KeySearch::upper_bound(Bytes probe) const noexcept {
  if (count_ == 0 || compare(tail(0), probe) > 0) return 0;
  if (count_ == 1) return 1;
  if (const int c = compare_shared(probe); c != 0) return c < 0 ? 1 : count_;
  const std::uint64_t head = head_at(probe, shared_);
  std::size_t lo = 1, hi = count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (compare_at(mid, probe, head) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace dravo
