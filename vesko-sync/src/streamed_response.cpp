#include "streamed_response.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <string_view>

#include "compact_numbers.hpp"
#include "vesko-sync/codec.hpp"

namespace vesko::sync {
namespace {

constexpr std::string_view kLiterals[] = {
    R"({"Chunks":{"chunks":[)",  // prefix
    R"({"hash":[)",              // open
    R"(,"data":[)",              // middle, after the hash's ']'
    "}",                         // close, after the data's ']'
    "}}",                        // suffix, after the list's ']'
};

std::string_view literal(std::uint8_t lit) { return kLiterals[lit]; }

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

void append_number(std::string& out, unsigned v) {
  char buf[4];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_numbers(std::string& out, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    append_number(out, p[i]);
  }
}

// The number at `p` in the compact form, found eight bytes at a time: the count of leading
// digits comes from one mask, and the value from the digits shifted to fixed places, with no
// branch on how many digits there are (in random data that guess fails a third of the time).
// Needs eight readable bytes. Returns the digit count, 0 where no compact number of at most
// three digits and value up to 255 starts; `delimiter` is the byte after it.
inline std::size_t swar_number(const char* p, unsigned& value, char& delimiter) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  const std::uint64_t t = w ^ 0x3030303030303030ull;  // digits become 0..9
  const std::uint64_t not_digit =
      (((t & 0x7f7f7f7f7f7f7f7full) + 0x7676767676767676ull) | t) & 0x8080808080808080ull;
  if (not_digit == 0) return 0;
  const auto n = static_cast<std::size_t>(std::countr_zero(not_digit) >> 3);
  if (n - 1 > 2) return 0;
  if (n > 1 && (t & 0xff) == 0) return 0;  // a leading zero
  const std::uint64_t x = t << (8 * (3 - n));
  value = static_cast<unsigned>((x & 0xff) * 100 + ((x >> 8) & 0xff) * 10 + ((x >> 16) & 0xff));
  if (value > 255) return 0;
  delimiter = static_cast<char>(w >> (8 * n));
  return n;
}

}  // namespace

void StreamedResponse::begin_literal(Lit lit, std::size_t k) {
  at_ = At::literal;
  lit_ = lit;
  k_ = k;
}

void StreamedResponse::end_element() {
  current_.data.resize(length_);
  chunks_.push_back(std::move(current_));
  current_ = ChunkData{};
  in_element_ = false;
  at_ = At::list_next;
}

bool StreamedResponse::step_literal(char c) {
  const auto text = literal(static_cast<std::uint8_t>(lit_));
  if (c != text[k_]) return false;
  if (++k_ < text.size()) return true;
  switch (lit_) {
    case Lit::prefix:
      at_ = At::list_first;
      break;
    case Lit::open:
      at_ = At::hash;
      hashed_ = 0;
      break;
    case Lit::middle:
      at_ = At::data;
      length_ = 0;
      current_.data = blobs_ ? blobs_->take() : std::vector<std::uint8_t>{};
      break;
    case Lit::close:
      end_element();
      break;
    case Lit::suffix:
      at_ = At::done;
      break;
  }
  return true;
}

bool StreamedResponse::step_number(char c) {
  const bool hash = at_ == At::hash;
  if (is_digit(c)) {
    if (ndigits_ == 3 || (ndigits_ == 1 && digits_[0] == '0')) return false;
    const unsigned v = value_ * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return false;
    digits_[ndigits_++] = c;
    value_ = v;
    return true;
  }
  if (c != ',' && c != ']') return false;
  if (ndigits_ == 0) {
    // Only an empty data array may close before a number.
    if (c != ']' || hash || length_ != 0) return false;
    begin_literal(Lit::close);
    return true;
  }
  if (hash) {
    // The 32nd number must close the hash, and nothing else may.
    if ((hashed_ == 31) != (c == ']')) return false;
    current_.hash[hashed_++] = static_cast<std::uint8_t>(value_);
  } else {
    if (current_.data.size() == length_)
      current_.data.resize(std::max<std::size_t>(64, 2 * length_));
    current_.data[length_++] = static_cast<std::uint8_t>(value_);
  }
  ndigits_ = 0;
  value_ = 0;
  if (c == ']') begin_literal(hash ? Lit::middle : Lit::close);
  return true;
}

bool StreamedResponse::step(char c) {
  switch (at_) {
    case At::literal:
      return step_literal(c);
    case At::list_first:
    case At::list_next: {
      if (c == ']') {
        after_list_ = true;
        begin_literal(Lit::suffix);
        return true;
      }
      // The first element opens with its '{', each later one with the comma before it.
      const bool first = at_ == At::list_first;
      if (c != (first ? '{' : ',')) return false;
      in_element_ = true;
      begin_literal(Lit::open, first ? 1 : 0);
      return true;
    }
    case At::hash:
    case At::data:
      return step_number(c);
    case At::done:
    case At::whole:
      return false;
  }
  return false;
}

const char* StreamedResponse::bulk_data(const char* p, const char* end) {
  if (end - p < 8) return p;
  // Room for every number the rest of this piece can hold (two bytes each at least), so that
  // no byte is checked against the room; what is not used stays ahead of length_.
  const std::size_t most = length_ + static_cast<std::size_t>(end - p) / 2 + 1;
  if (current_.data.size() < most) current_.data.resize(most);
  std::uint8_t* const out = current_.data.data();
  std::size_t n = length_;
  while (end - p >= 8) {
    n += detail::read_compact_numbers(p, end, out + n);
    if (end - p < 8) break;
    unsigned v = 0;
    char delimiter = 0;
    const std::size_t digits = swar_number(p, v, delimiter);
    if (digits == 0 || (delimiter != ',' && delimiter != ']')) break;
    out[n++] = static_cast<std::uint8_t>(v);
    p += digits + 1;
    if (delimiter == ']') {
      length_ = n;
      begin_literal(Lit::close);
      return p;
    }
  }
  length_ = n;
  return p;
}

void StreamedResponse::feed(p2p::ByteView bytes) {
  const char* p = reinterpret_cast<const char*>(bytes.data());
  const char* const end = p + bytes.size();
  if (at_ == At::whole) {
    text_.append(p, end);
    return;
  }
  while (p != end) {
    // At the start of a data number (not at an empty array's ']'): the bulk path first.
    if (at_ == At::data && ndigits_ == 0 && (length_ != 0 || *p != ']')) {
      p = bulk_data(p, end);
      if (p == end) break;
    }
    if (!step(*p)) {
      leave_form(p, end);
      return;
    }
    ++p;
  }
}

void StreamedResponse::replay_element(std::string& out) const {
  const auto open = literal(static_cast<std::uint8_t>(Lit::open));
  if (at_ == At::literal && lit_ == Lit::open) {
    out.append(open.substr(0, k_));
    return;
  }
  out.append(open);
  const bool in_hash = at_ == At::hash;
  append_numbers(out, current_.hash.data(), in_hash ? hashed_ : current_.hash.size());
  if (in_hash) {
    if (hashed_ > 0) out += ',';
    out.append(digits_.data(), ndigits_);
    return;
  }
  out += ']';
  const auto middle = literal(static_cast<std::uint8_t>(Lit::middle));
  if (at_ == At::literal && lit_ == Lit::middle) {
    out.append(middle.substr(0, k_));
    return;
  }
  out.append(middle);
  append_numbers(out, current_.data.data(), length_);
  if (at_ == At::data) {
    if (length_ > 0) out += ',';
    out.append(digits_.data(), ndigits_);
    return;
  }
  out += ']';  // the close literal, nothing of it matched yet
}

std::string StreamedResponse::replay() const {
  const auto prefix = literal(static_cast<std::uint8_t>(Lit::prefix));
  if (at_ == At::literal && lit_ == Lit::prefix) return std::string(prefix.substr(0, k_));
  std::string out(prefix);
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const auto& c = chunks_[i];
    out += i ? R"(,{"hash":[)" : R"({"hash":[)";
    append_numbers(out, c.hash.data(), c.hash.size());
    out += R"(],"data":[)";
    append_numbers(out, c.data.data(), c.data.size());
    out += "]}";
  }
  if (after_list_) {
    out += ']';
    out.append(literal(static_cast<std::uint8_t>(Lit::suffix)).substr(0, at_ == At::done ? 2 : k_));
    return out;
  }
  if (in_element_) {
    if (!chunks_.empty()) out += ',';
    replay_element(out);
  }
  return out;
}

void StreamedResponse::leave_form(const char* rest, const char* end) {
  text_ = replay();
  text_.append(rest, end);
  if (blobs_) {
    for (auto& c : chunks_) blobs_->give_back(std::move(c.data));
    blobs_->give_back(std::move(current_.data));
  }
  chunks_ = {};
  current_ = ChunkData{};
  at_ = At::whole;
}

tl::expected<std::any, base::IoError> StreamedResponse::finish() {
  if (at_ == At::done) return std::any(SyncResponse{SyncResponse::Chunks{std::move(chunks_)}});
  if (at_ != At::whole) leave_form(nullptr, nullptr);
  auto m = SyncCodec::decode_response(
      {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()});
  text_ = {};
  if (!m) return tl::unexpected(m.error().io());
  return std::any(std::move(*m));
}

}  // namespace vesko::sync
