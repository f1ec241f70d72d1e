#include <algorithm>
#include <bit>

#include "backend.hpp"

namespace blake3 {

using namespace detail;

namespace {

// Whole subtrees up to this many chunks go through the SIMD path in one call; beyond that the
// cost of the one scalar parent per subtree is lost in the noise.
constexpr std::size_t kMaxSubtreeChunks = 512;

void key_words(std::span<const std::uint8_t, kKeyLen> key, std::uint32_t out[8]) {
  load_words(key.data(), out, 8);
}

}  // namespace

// A compression not yet run: the root flag and the output counter are decided late, because
// only finalisation knows whether this node is the root.
struct Hasher::Output {
  std::uint32_t cv[8];
  std::uint8_t block[kBlockLen];
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;

  void chaining_value(std::uint32_t out[8]) const {
    std::uint32_t words[16];
    compress(cv, block, block_len, counter, flags, words);
    std::copy_n(words, 8, out);
  }

  void root_bytes(std::span<std::uint8_t> out, std::uint64_t seek) const;

  static Output parent(const std::uint32_t left[8], const std::uint32_t right[8],
                       const std::uint32_t key[8], std::uint8_t flags) {
    Output o{};
    std::copy_n(key, 8, o.cv);
    store_words(o.block, left, 8);
    store_words(o.block + 32, right, 8);
    o.block_len = kBlockLen;
    o.counter = 0;
    o.flags = std::uint8_t(flags | PARENT);
    return o;
  }
};

// Out of line: inlined into a fixed-size caller, GCC 12 misjudges the copy bounds.
__attribute__((noinline)) void Hasher::Output::root_bytes(std::span<std::uint8_t> out,
                                                          std::uint64_t seek) const {
  std::uint64_t block_counter = seek / kBlockLen;
  std::size_t offset = std::size_t(seek % kBlockLen);
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::uint32_t words[16];
    compress(cv, block, block_len, block_counter, std::uint8_t(flags | ROOT), words);
    std::uint8_t bytes[kBlockLen];
    store_words(bytes, words, 16);
    const std::size_t take = std::min(kBlockLen - offset, out.size() - pos);
    std::memcpy(out.data() + pos, bytes + offset, take);
    pos += take;
    offset = 0;
    ++block_counter;
  }
}

Hasher::Hasher(const std::uint32_t key[8], std::uint8_t flags, const Backend* backend)
    : backend_(backend), flags_(flags), stack_len_(0) {
  std::copy_n(key, 8, key_);
  chunk_reset(0);
}

Hasher::Hasher() : Hasher(kIv, 0, &best_backend()) {}

Hasher Hasher::keyed(std::span<const std::uint8_t, kKeyLen> key) {
  return HasherAccess::keyed(best_backend(), key);
}

Hasher Hasher::derive_key(std::string_view context) {
  return HasherAccess::derive_key(best_backend(), context);
}

Hasher detail::HasherAccess::plain(const Backend& b) { return Hasher(kIv, 0, &b); }

Hasher detail::HasherAccess::keyed(const Backend& b, std::span<const std::uint8_t, kKeyLen> key) {
  std::uint32_t words[8];
  key_words(key, words);
  return Hasher(words, KEYED_HASH, &b);
}

Hasher detail::HasherAccess::derive_key(const Backend& b, std::string_view context) {
  Hasher ctx(kIv, DERIVE_KEY_CONTEXT, &b);
  ctx.update(context.data(), context.size());
  const Digest context_key = ctx.finalize();
  std::uint32_t words[8];
  key_words(context_key, words);
  return Hasher(words, DERIVE_KEY_MATERIAL, &b);
}

void Hasher::reset() {
  chunk_reset(0);
  stack_len_ = 0;
}

void Hasher::chunk_reset(std::uint64_t counter) {
  std::copy_n(key_, 8, chunk_cv_);
  chunk_counter_ = counter;
  std::memset(chunk_buf_, 0, sizeof chunk_buf_);
  chunk_buf_len_ = 0;
  chunk_blocks_done_ = 0;
}

std::size_t Hasher::chunk_len() const {
  return std::size_t(chunk_blocks_done_) * kBlockLen + chunk_buf_len_;
}

void Hasher::chunk_update(const std::uint8_t* input, std::size_t len) {
  auto compress_block = [this](const std::uint8_t* block) {
    const std::uint8_t f = std::uint8_t(flags_ | (chunk_blocks_done_ == 0 ? CHUNK_START : 0));
    std::uint32_t words[16];
    compress(chunk_cv_, block, kBlockLen, chunk_counter_, f, words);
    std::copy_n(words, 8, chunk_cv_);
    ++chunk_blocks_done_;
  };
  if (chunk_buf_len_ > 0) {
    const std::size_t take = std::min(kBlockLen - chunk_buf_len_, len);
    std::memcpy(chunk_buf_ + chunk_buf_len_, input, take);
    chunk_buf_len_ = std::uint8_t(chunk_buf_len_ + take);
    input += take;
    len -= take;
    // A full buffer with nothing after it may be the chunk's last block: keep it.
    if (len == 0) return;
    compress_block(chunk_buf_);
    std::memset(chunk_buf_, 0, sizeof chunk_buf_);
    chunk_buf_len_ = 0;
  }
  while (len > kBlockLen) {
    compress_block(input);
    input += kBlockLen;
    len -= kBlockLen;
  }
  std::memcpy(chunk_buf_, input, len);
  chunk_buf_len_ = std::uint8_t(len);
}

Hasher::Output Hasher::chunk_output() const {
  Output o{};
  std::copy_n(chunk_cv_, 8, o.cv);
  std::memcpy(o.block, chunk_buf_, chunk_buf_len_);
  o.block_len = chunk_buf_len_;
  o.counter = chunk_counter_;
  o.flags = std::uint8_t(flags_ | (chunk_blocks_done_ == 0 ? CHUNK_START : 0) | CHUNK_END);
  return o;
}

// Keeps the stack equal to the binary form of the chunk count: one entry per set bit. Entries
// are merged only once more input is known to follow, since the last merge may be the root.
void Hasher::merge_cv_stack(std::uint64_t total_chunks) {
  const std::size_t want = std::size_t(std::popcount(total_chunks));
  while (stack_len_ > want) {
    const Output p = Output::parent(stack_[stack_len_ - 2], stack_[stack_len_ - 1], key_, flags_);
    p.chaining_value(stack_[stack_len_ - 2]);
    --stack_len_;
  }
}

void Hasher::push_cv(const std::uint32_t cv[8], std::uint64_t chunk_counter) {
  merge_cv_stack(chunk_counter);
  std::copy_n(cv, 8, stack_[stack_len_]);
  ++stack_len_;
}

// Hashes `len` bytes (a power of two, at least two chunks) as one subtree and returns the
// chaining values of its two children, words 0-7 left and 8-15 right. Stopping one level short
// leaves the root decision to finalisation.
void Hasher::compress_subtree_to_two(const std::uint8_t* input, std::size_t len,
                                     std::uint64_t chunk_counter, std::uint32_t out[16]) const {
  std::size_t n = len / kChunkLen;
  const std::uint8_t* ptrs[kMaxSubtreeChunks] = {};
  alignas(64) std::uint8_t cvs[kMaxSubtreeChunks * kOutLen];
  alignas(64) std::uint8_t parents[kMaxSubtreeChunks / 2 * kOutLen];
  for (std::size_t i = 0; i < n; ++i) ptrs[i] = input + i * kChunkLen;
  backend_->hash_many(ptrs, n, kChunkLen / kBlockLen, key_, chunk_counter, true, flags_,
                      CHUNK_START, CHUNK_END, cvs);
  while (n > 2) {
    const std::size_t half = n / 2;
    for (std::size_t i = 0; i < half; ++i) ptrs[i] = cvs + i * 2 * kOutLen;
    backend_->hash_many(ptrs, half, 1, key_, 0, false, std::uint8_t(flags_ | PARENT), 0, 0,
                        parents);
    std::memcpy(cvs, parents, half * kOutLen);
    n = half;
  }
  load_words(cvs, out, 16);
}

Hasher& Hasher::update(std::span<const std::uint8_t> input) {
  return update(input.data(), input.size());
}

Hasher& Hasher::update(const void* data, std::size_t len) {
  auto p = static_cast<const std::uint8_t*>(data);
  if (len == 0) return *this;

  if (chunk_len() > 0) {
    const std::size_t take = std::min(kChunkLen - chunk_len(), len);
    chunk_update(p, take);
    p += take;
    len -= take;
    if (len == 0) return *this;
    // The chunk is full and more follows, so it is not the root.
    std::uint32_t cv[8];
    chunk_output().chaining_value(cv);
    push_cv(cv, chunk_counter_);
    chunk_reset(chunk_counter_ + 1);
  }

  // Whole subtrees straight from the input. The last chunk always stays behind for the chunk
  // state unless a subtree covers it, so that finalisation can tell which node is the root.
  while (len > kChunkLen) {
    std::size_t sub = std::bit_floor(std::min(len, kMaxSubtreeChunks * kChunkLen));
    // A subtree must start at a multiple of its own size.
    const std::uint64_t start = chunk_counter_ * kChunkLen;
    while ((start & (sub - 1)) != 0) sub /= 2;
    const std::uint64_t sub_chunks = sub / kChunkLen;
    if (sub_chunks == 1) {
      chunk_update(p, kChunkLen);
      std::uint32_t cv[8];
      chunk_output().chaining_value(cv);
      push_cv(cv, chunk_counter_);
      chunk_reset(chunk_counter_ + 1);
    } else {
      std::uint32_t two[16];
      compress_subtree_to_two(p, sub, chunk_counter_, two);
      push_cv(two, chunk_counter_);
      push_cv(two + 8, chunk_counter_ + sub_chunks / 2);
      chunk_reset(chunk_counter_ + sub_chunks);
    }
    p += sub;
    len -= sub;
  }

  if (len > 0) {
    chunk_update(p, len);
    merge_cv_stack(chunk_counter_);
  }
  return *this;
}

Hasher::Output Hasher::final_output() const {
  if (stack_len_ == 0) return chunk_output();
  std::size_t remaining;
  Output out;
  if (chunk_len() > 0) {
    remaining = stack_len_;
    out = chunk_output();
  } else {
    // Input ended on a subtree boundary: its two children are the top of the stack.
    remaining = std::size_t(stack_len_) - 2;
    out = Output::parent(stack_[remaining], stack_[remaining + 1], key_, flags_);
  }
  while (remaining > 0) {
    --remaining;
    std::uint32_t cv[8];
    out.chaining_value(cv);
    out = Output::parent(stack_[remaining], cv, key_, flags_);
  }
  return out;
}

Digest Hasher::finalize() const {
  Digest d;
  final_output().root_bytes(d, 0);
  return d;
}

void Hasher::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const {
  final_output().root_bytes(out, seek);
}

Digest hash(std::span<const std::uint8_t> input) { return Hasher().update(input).finalize(); }

Digest keyed_hash(std::span<const std::uint8_t, kKeyLen> key, std::span<const std::uint8_t> input) {
  return Hasher::keyed(key).update(input).finalize();
}

void derive_key(std::string_view context, std::span<const std::uint8_t> material,
                std::span<std::uint8_t> out) {
  Hasher::derive_key(context).update(material).finalize_xof(out);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    s[2 * i] = digits[bytes[i] >> 4];
    s[2 * i + 1] = digits[bytes[i] & 15];
  }
  return s;
}

std::string_view backend_name() { return best_backend().name; }

}  // namespace blake3
