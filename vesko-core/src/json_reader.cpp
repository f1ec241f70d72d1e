/*
 * Reads JSON by moving one cursor forward over a buffer it does not own. A typed read peeks past
 * whitespace, checks the first byte and then scans; a wrong type goes to invalid_type, which scans
 * a scalar to name it in the message. Containers follow a fixed order: begin, then next_element or
 * next_key before an item, then end, which takes the body's status, restores the depth and gives a
 * position to an error that lacks one. skip_value checks and discards a value with its own loop
 * and stack.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/debug_text.hpp"
#include "base/utf8.hpp"
#include "vesko-core/json.hpp"

namespace vesko::core::json {

namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

tl::unexpected<JsonError> fail(JsonError e) { return tl::unexpected(std::move(e)); }

// A number as scanned: integers exactly when they fit, everything else as a double.
struct Number {
  enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

std::string float_text(double f) {
  std::string s = fmt::format("{}", f);
  if (std::isfinite(f) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::Negative:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::Float:
      return fmt::format("floating point `{}`", float_text(n.f));
  }
  return {};
}

// Takes a code point that is not a surrogate; scan_string rules those out first. U+00E9 takes the
// two-byte branch: 0xe9 >> 6 is 3, giving 0xc3, and the low six bits, 0x29, give 0xa9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Scanning helpers that need the reader's cursor; kept out of the header.
class ReaderAccess {
 public:
  // Scans a number starting at the cursor (a '-' or a digit). Syntax faults as errors.
  static Status scan_number(Reader& r, Number* out);
  // Scans true/false/null given its first byte at the cursor.
  static Status scan_ident(Reader& r, std::string_view word);
  // Reads four hex digits after "\u".
  static Status hex4(Reader& r, std::uint32_t& out);
};

// Keeps pointers into the text and copies nothing, so the buffer must outlive the reader.
Reader::Reader(std::string_view text)
    : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

Reader::Reader(std::span<const std::uint8_t> bytes)
    : Reader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {}

// Moves the cursor over whitespace but not over the byte it returns, so a following eat or scan
// starts exactly at that byte. An empty result means the end of the text.
std::optional<char> Reader::peek() {
  while (cur_ != end_ && is_ws(*cur_)) ++cur_;
  if (cur_ == end_) return std::nullopt;
  return *cur_;
}

namespace {

JsonError positioned(std::string message, const char* begin, const char* at) {
  std::size_t line = 1;
  const char* line_start = begin;
  for (const char* p = begin; p != at; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  return JsonError(std::move(message), line, static_cast<std::size_t>(at - line_start));
}

}  // namespace

JsonError Reader::error(std::string message) const {
  return positioned(std::move(message), begin_, cur_);
}

// Points at the next byte, still unread, where error() points at the one consumed last. At the end
// of the text nothing is added, since the walk would then run past end_.
JsonError Reader::peek_error(std::string message) const {
  return positioned(std::move(message), begin_, cur_ == end_ ? cur_ : cur_ + 1);
}

JsonError Reader::fix_position(JsonError e) const {
  if (e.has_position()) return e;
  return error(e.message());
}

Status Reader::finish() {
  if (peek()) return fail(peek_error("trailing characters"));
  return {};
}

// The counter drops before the test, so a starting value of N permits N - 1 open containers.
// begin_seq and begin_map call this; end_seq and end_map call leave in turn.
Status Reader::enter() {
  if (--remaining_depth_ == 0) return fail(peek_error("recursion limit exceeded"));
  return {};
}

// ---- scalars ----

Status ReaderAccess::scan_ident(Reader& r, std::string_view word) {
  // The callers have eaten the first letter, so "null" is matched here as "ull". A wrong letter is
  // consumed before the error, which places the error on it.
  for (char expected : word) {
    if (r.cur_ == r.end_) return fail(r.error("EOF while parsing a value"));
    const char c = *r.cur_++;
    if (c != expected) return fail(r.error("expected ident"));
  }
  return {};
}

// The first byte is read with no end check, so callers peek first. A null out checks syntax and
// range without storing anything, which is how skip_value uses it.
Status ReaderAccess::scan_number(Reader& r, Number* out) {
  const char* start = r.cur_;
  bool negative = false;
  if (*r.cur_ == '-') {
    negative = true;
    ++r.cur_;
  }
  if (r.cur_ == r.end_) return fail(r.error("EOF while parsing a value"));
  if (!is_digit(*r.cur_)) {
    ++r.cur_;
    return fail(r.error("invalid number"));
  }
  std::uint64_t value = 0;
  bool overflow = false;
  if (*r.cur_ == '0') {
    ++r.cur_;
    if (r.cur_ != r.end_ && is_digit(*r.cur_)) return fail(r.peek_error("invalid number"));
  } else {
    while (r.cur_ != r.end_ && is_digit(*r.cur_)) {
      const auto d = static_cast<std::uint64_t>(*r.cur_ - '0');
      // Tests before multiplying, so the value never wraps. With 1844674407370955161 read so far,
      // a next digit 5 still fits the maximum 18446744073709551615, while 6 sets overflow. The
      // remaining digits are still consumed, and the number is then read as a double.
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) value = value * 10 + d;
      ++r.cur_;
    }
  }
  bool is_float = overflow;
  if (r.cur_ != r.end_ && *r.cur_ == '.') {
    is_float = true;
    ++r.cur_;
    if (r.cur_ == r.end_) return fail(r.error("EOF while parsing a value"));
    if (!is_digit(*r.cur_)) return fail(r.peek_error("invalid number"));
    while (r.cur_ != r.end_ && is_digit(*r.cur_)) ++r.cur_;
  }
  if (r.cur_ != r.end_ && (*r.cur_ == 'e' || *r.cur_ == 'E')) {
    is_float = true;
    ++r.cur_;
    if (r.cur_ != r.end_ && (*r.cur_ == '+' || *r.cur_ == '-')) ++r.cur_;
    if (r.cur_ == r.end_) return fail(r.error("EOF while parsing a value"));
    if (!is_digit(*r.cur_)) return fail(r.peek_error("invalid number"));
    while (r.cur_ != r.end_ && is_digit(*r.cur_)) ++r.cur_;
  }
  if (!is_float && negative) {
    // Magnitudes up to 2^63 fit an int64 when negated; larger ones are read as doubles.
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      if (out) {
        out->kind = Number::Kind::Negative;
        // Negates in unsigned arithmetic, because 2^63 has no positive int64: 5 becomes 2^64 - 5,
        // which converts to -5, and 2^63 becomes the lowest int64.
        out->i = value == 0 ? 0 : static_cast<std::int64_t>(~value + 1);
      }
      return {};
    }
    is_float = true;
  }
  if (!is_float) {
    if (out) {
      out->kind = Number::Kind::Unsigned;
      out->u = value;
    }
    return {};
  }
  // strtod needs a terminating zero, which a string view does not promise, so the token is copied.
  const std::string token(start, r.cur_);
  const double f = std::strtod(token.c_str(), nullptr);
  // A magnitude too large, such as 1e999, comes back infinite and is refused; one too small
  // becomes zero or close to it and is accepted.
  if (std::isinf(f)) return fail(r.error("number out of range"));
  if (out) {
    out->kind = Number::Kind::Float;
    out->f = f;
  }
  return {};
}

// Shared by the sized reads. out is written on success alone; max is an inclusive bound, and type
// goes into the message, so 300 read as u8 is reported as an invalid value that names u8.
Status Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view type) {
  const auto c = peek();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c != '-' && !is_digit(*c)) return fail(invalid_type(type));
  Number n;
  if (auto s = ReaderAccess::scan_number(*this, &n); !s) return s;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > max) {
        return fail(error(fmt::format("invalid value: integer `{}`, expected {}", n.u, type)));
      }
      out = n.u;
      return {};
    case Number::Kind::Negative:
      // "-0" is accepted as zero; other negative integers are refused.
      if (n.i == 0) {
        out = 0;
        return {};
      }
      return fail(error(fmt::format("invalid value: integer `{}`, expected {}", n.i, type)));
    // No float is converted, even a whole one: 1.0 is a type error, and so is an integer beyond 64
    // bits, because scan_number turned it into a double.
    case Number::Kind::Float:
      return fail(error(fmt::format("invalid type: {}, expected {}", describe(n), type)));
  }
  return {};
}

Status Reader::read_u8(std::uint8_t& out) {
  std::uint64_t v = 0;
  if (auto s = read_unsigned(v, 0xff, "u8"); !s) return s;
  out = static_cast<std::uint8_t>(v);
  return {};
}

Status Reader::read_u32(std::uint32_t& out) {
  std::uint64_t v = 0;
  if (auto s = read_unsigned(v, 0xffffffffu, "u32"); !s) return s;
  out = static_cast<std::uint32_t>(v);
  return {};
}

Status Reader::read_u64(std::uint64_t& out) {
  return read_unsigned(out, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Status Reader::read_null(std::string_view expecting) {
  const auto c = peek();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c != 'n') return fail(invalid_type(expecting));
  eat();
  return ReaderAccess::scan_ident(*this, "ull");
}

// ---- strings ----

Status ReaderAccess::hex4(Reader& r, std::uint32_t& out) {
  if (r.end_ - r.cur_ < 4) {
    r.cur_ = r.end_;
    return fail(r.error("EOF while parsing a string"));
  }
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(*r.cur_++);
    if (h < 0) return fail(r.error("invalid escape"));
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  out = v;
  return {};
}

// The cursor is just past the opening quote; on success it is past the closing one.
Status Reader::scan_string(std::string* out) {
  // Each round takes one plain run, then the byte that ended it: a quote finishes, a backslash
  // starts an escape, anything else is a fault. On failure out keeps what was decoded so far.
  for (;;) {
    // Plain run: no quote, backslash or control byte; ASCII needs no further check.
    const char* run = cur_;
    while (cur_ != end_) {
      const auto u = static_cast<unsigned char>(*cur_);
      if (u == '"' || u == '\\' || u < 0x20) break;
      if (u < 0x80) {
        ++cur_;
        continue;
      }
      const std::size_t n =
          base::utf8_sequence_length(std::string_view(cur_, static_cast<std::size_t>(end_ - cur_)));
      if (n == 0) {
        ++cur_;
        return fail(error("invalid unicode code point"));
      }
      cur_ += n;
    }
    if (out) out->append(run, cur_);
    if (cur_ == end_) return fail(error("EOF while parsing a string"));
    const char c = *cur_++;
    if (c == '"') return {};
    if (c != '\\')
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (cur_ == end_) return fail(error("EOF while parsing a string"));
    const char e = *cur_++;
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (auto s = ReaderAccess::hex4(*this, cp); !s) return s;
        if (cp >= 0xdc00 && cp <= 0xdfff) return fail(error("invalid unicode code point"));
        if (cp >= 0xd800 && cp <= 0xdbff) {
          if (end_ - cur_ < 2 || cur_[0] != '\\' || cur_[1] != 'u') {
            return fail(error("lone leading surrogate in hex escape"));
          }
          cur_ += 2;
          std::uint32_t low = 0;
          if (auto s = ReaderAccess::hex4(*this, low); !s) return s;
          if (low < 0xdc00 || low > 0xdfff) return fail(error("invalid unicode code point"));
          // Joins the two ten-bit halves: 0xd83d and 0xde00 give 0x10000 + (0x3d << 10) + 0x200,
          // which is 0x1f600.
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        if (out) append_utf8(*out, cp);
        // Goes on to the next run, past the push of plain, which is still 0 here.
        continue;
      }
      default:
        return fail(error("invalid escape"));
    }
    if (out) out->push_back(plain);
  }
}

Status Reader::read_string(std::string& out, std::string_view expecting) {
  const auto c = peek();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c != '"') return fail(invalid_type(expecting));
  eat();
  out.clear();
  return scan_string(&out);
}

Status Reader::read_key(std::string& out) {
  // next_key has checked that a quote is next.
  eat();
  out.clear();
  return scan_string(&out);
}

// ---- errors about the value ahead ----

JsonError Reader::invalid_type(std::string_view expecting) {
  // A scalar of the wrong type is scanned in full, so a malformed one returns its own syntax error
  // instead, and a good one is named in the message. Arrays and objects are named but left unread.
  const auto c = peek();
  if (!c) return peek_error("EOF while parsing a value");
  std::string found;
  switch (*c) {
    case 'n':
      eat();
      if (auto s = ReaderAccess::scan_ident(*this, "ull"); !s) return s.error();
      found = "null";
      break;
    case 't':
      eat();
      if (auto s = ReaderAccess::scan_ident(*this, "rue"); !s) return s.error();
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto s = ReaderAccess::scan_ident(*this, "alse"); !s) return s.error();
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string text;
      if (auto s = scan_string(&text); !s) return s.error();
      found = "string " + base::debug_quoted(text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (*c == '-' || is_digit(*c)) {
        Number n;
        if (auto s = ReaderAccess::scan_number(*this, &n); !s) return s.error();
        found = describe(n);
        break;
      }
      return peek_error("expected value");
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expecting));
}

// ---- containers ----

Status Reader::begin_seq(std::string_view expecting) {
  // The depth is checked while the bracket is still unread, so a limit error points at it. Once
  // this succeeds, the caller must finish with end_seq even if the body fails, since that is where
  // leave is called.
  const auto c = peek();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c != '[') return fail(invalid_type(expecting));
  if (auto s = enter(); !s) return s;
  eat();
  return {};
}

// Sets has when an element should follow and clears it at ']', which is left for end_seq. The
// caller starts with first set to true; later calls require a comma. In "[,1]" the stray comma is
// caught by the read of the value, not here.
Status Reader::next_element(bool& first, bool& has) {
  const auto c = peek();
  if (!c) return fail(peek_error("EOF while parsing a list"));
  if (*c == ']') {
    has = false;
    return {};
  }
  if (first) {
    first = false;
    has = true;
    return {};
  }
  if (*c != ',') return fail(peek_error("expected `,` or `]`"));
  eat();
  const auto n = peek();
  if (!n) return fail(peek_error("EOF while parsing a value"));
  if (*n == ']') return fail(peek_error("trailing comma"));
  has = true;
  return {};
}

Status Reader::end_seq(Status body) {
  // Comes first so that the depth is restored on each way out.
  leave();
  if (!body && body.error().has_position()) return body;
  // Runs even when the body failed without a position: stepping over the ']' places that error at
  // the end of the sequence. For "[1,2]" read as three bytes, the length error gets column 5.
  Status closing = [&]() -> Status {
    const auto c = peek();
    if (!c) return fail(peek_error("EOF while parsing a list"));
    if (*c == ']') {
      eat();
      return {};
    }
    // Reached when the body stopped early. The comma is stepped over so that the error points at
    // the extra element: with "[1,2,3]" read as two bytes, column 6.
    if (*c == ',') {
      eat();
      if (peek() == ']') return fail(peek_error("trailing comma"));
    }
    return fail(peek_error("trailing characters"));
  }();
  if (!body) return fail(fix_position(std::move(body.error())));
  return closing;
}

Status Reader::begin_map(std::string_view expecting) {
  const auto c = peek();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c != '{') return fail(invalid_type(expecting));
  if (auto s = enter(); !s) return s;
  eat();
  return {};
}

// Works like next_element, with the added promise that the cursor is on a quote when has is set.
// read_key relies on that; expect_colon and then the value must follow.
Status Reader::next_key(bool& first, bool& has) {
  const auto c = peek();
  if (!c) return fail(peek_error("EOF while parsing an object"));
  if (*c == '}') {
    has = false;
    return {};
  }
  if (first) {
    first = false;
    if (*c != '"') return fail(peek_error("key must be a string"));
    has = true;
    return {};
  }
  if (*c != ',') return fail(peek_error("expected `,` or `}`"));
  eat();
  const auto n = peek();
  if (!n) return fail(peek_error("EOF while parsing a value"));
  if (*n == '}') return fail(peek_error("trailing comma"));
  if (*n != '"') return fail(peek_error("key must be a string"));
  has = true;
  return {};
}

Status Reader::expect_colon() {
  const auto c = peek();
  if (!c) return fail(peek_error("EOF while parsing an object"));
  if (*c != ':') return fail(peek_error("expected `:`"));
  eat();
  return {};
}

Status Reader::end_map(Status body) {
  leave();
  if (!body && body.error().has_position()) return body;
  Status closing = [&]() -> Status {
    const auto c = peek();
    if (!c) return fail(peek_error("EOF while parsing an object"));
    if (*c == '}') {
      eat();
      return {};
    }
    if (*c == ',') return fail(peek_error("trailing comma"));
    return fail(peek_error("trailing characters"));
  }();
  if (!body) return fail(fix_position(std::move(body.error())));
  return closing;
}

Status Reader::read_strings(std::vector<std::string>& out) {
  out.clear();
  return read_seq([&](Reader& r) { return r.read_string(out.emplace_back()); });
}

// Appends to out without clearing it. Each round reads a compact run by the fast path, then takes
// one general step for what stopped it. In "[1, 2,3]" the space sends 2 through next_element and
// read_u8, while 1 and 3 go the fast way.
Status Reader::read_bytes(std::vector<std::uint8_t>& out) {
  if (auto s = begin_seq("a sequence"); !s) return s;
  // A long array gets its room once, from its text (two characters a byte at least), so that
  // reading it never moves what was read; room beyond what is read is never touched. The scan
  // stops at the first ']', which in a valid text is this array's own end.
  if (const void* close = std::memchr(cur_, ']', static_cast<std::size_t>(end_ - cur_))) {
    const auto text = static_cast<std::size_t>(static_cast<const char*>(close) - cur_);
    if (text > 4096) out.reserve(out.size() + text / 2 + 1);
  }
  auto body = [&]() -> Status {
    bool first = true;
    for (;;) {
      // Fast path over compact runs "12,0,255,...": no whitespace, one to three digits, no
      // leading zero. Anything else falls through to the general steps, which give the errors.
      const char* p = cur_;
      const char* const e = end_;
      // Bytes go straight into room made ahead, not one push_back at a time; the room grows with
      // what was read (so a short array keeps a short vector) and never exceeds what the rest of
      // the text can hold (two characters a byte at least). What is left over is cut off below.
      std::size_t n = out.size();
      // A vector of up to 256 bytes gets 256 more; beyond that the room equals what is held,
      // doubling the size per round, until it stops at 65536.
      const std::size_t room = std::clamp<std::size_t>(n, 256, 64 * 1024);
      // The + 1 keeps limit above n even at the end of the text, so a round without progress
      // cannot pass for a full one and repeat forever.
      const std::size_t limit =
          n + std::min<std::size_t>(static_cast<std::size_t>(e - p) / 2 + 1, room);
      out.resize(limit);
      std::uint8_t* const o = out.data();
      while (n < limit) {
        // p moves only when a whole number and its terminator have been seen. A break therefore
        // leaves the separating comma unread, as next_element expects.
        const char* q = p;
        if (!first) {
          if (q == e || *q != ',') break;
          ++q;
        }
        // Four bytes hold three digits and the terminator, so *q after the digits is still within
        // the text.
        if (e - q >= 4) {
          unsigned v = 0;
          const std::size_t digits = compact_byte_number(q, v);
          if (digits == 0) break;
          q += digits;
          if ((*q != ',' && *q != ']') || v > 255) break;
          o[n++] = static_cast<std::uint8_t>(v);
          p = q;
          first = false;
          continue;
        }
        if (q == e) break;
        // Fewer than four bytes remain, so bounds are tested at each step. In "01" the 1 is no
        // terminator, and the general steps then report it.
        unsigned v = static_cast<unsigned char>(*q - '0');
        if (v > 9) break;
        ++q;
        if (v != 0 && q != e && is_digit(*q)) {
          v = v * 10 + static_cast<unsigned>(*q++ - '0');
          if (q != e && is_digit(*q)) v = v * 10 + static_cast<unsigned>(*q++ - '0');
        }
        if (q == e || (*q != ',' && *q != ']') || v > 255) break;
        o[n++] = static_cast<std::uint8_t>(v);
        p = q;
        first = false;
      }
      // Cuts off the unused room before next_element and push_back, or zero bytes never read would
      // become part of the result.
      out.resize(n);
      cur_ = p;
      if (n == limit) continue;
      bool has = false;
      if (auto s = next_element(first, has); !s) return s;
      if (!has) return {};
      std::uint8_t b = 0;
      if (auto s = read_u8(b); !s) return s;
      out.push_back(b);
    }
  };
  return end_seq(body());
}

Status Reader::read_byte_array(std::span<std::uint8_t> out) {
  const std::string expecting = fmt::format("an array of length {}", out.size());
  if (auto s = begin_seq(expecting); !s) return s;
  auto body = [&]() -> Status {
    bool first = true;
    // Stops at the wanted count without asking for more; end_seq then rejects any extra element.
    for (std::size_t i = 0; i < out.size(); ++i) {
      bool has = false;
      if (auto s = next_element(first, has); !s) return s;
      if (!has) return fail(JsonError(fmt::format("invalid length {}, expected {}", i, expecting)));
      if (auto s = read_u8(out[i]); !s) return s;
    }
    return {};
  };
  return end_seq(body());
}

// ---- records ----

std::optional<std::size_t> Reader::field_index(const RecordShape& shape,
                                               std::string_view key) const {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].name == key) return i;
  }
  return std::nullopt;
}

// seen needs one entry per field of the shape, false at the start. The error carries no position;
// end_map adds one if the error is passed to it.
Status Reader::record_field(const RecordShape& shape, std::size_t index, bool* seen) {
  if (seen[index])
    return fail(JsonError(fmt::format("duplicate field `{}`", shape.fields[index].name)));
  seen[index] = true;
  return {};
}

Status Reader::missing_field(const RecordShape& shape, const bool* seen) const {
  // Reports the first required field, in shape order, that record_field has not marked; optional
  // ones are passed over.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].required && !seen[i]) {
      return fail(JsonError(fmt::format("missing field `{}`", shape.fields[i].name)));
    }
  }
  return {};
}

JsonError Reader::invalid_length(std::size_t n, const RecordShape& shape) const {
  const std::size_t count = shape.fields.size();
  return JsonError(fmt::format("invalid length {}, expected {} with {} element{}", n,
                               shape.expecting, count, count == 1 ? "" : "s"));
}

// ---- skipping ----

Status Reader::skip_value() {
  // Open containers, innermost last: '[' or '{'. Iterative so that depth costs heap, not stack.
  std::vector<char> open;
  // Each round starts one value. A container with content goes on the stack, and the next round
  // reads its first value. In {"a":[1,2]}, '{' and '[' are pushed, then after 2 the ']' and '}'
  // pop them, and the empty stack ends the call.
  for (;;) {
    // A value is expected here.
    const auto c = peek();
    if (!c) return fail(peek_error("EOF while parsing a value"));
    bool scalar = true;
    switch (*c) {
      case '"':
        eat();
        if (auto s = scan_string(nullptr); !s) return s;
        break;
      case 'n':
        eat();
        if (auto s = ReaderAccess::scan_ident(*this, "ull"); !s) return s;
        break;
      case 't':
        eat();
        if (auto s = ReaderAccess::scan_ident(*this, "rue"); !s) return s;
        break;
      case 'f':
        eat();
        if (auto s = ReaderAccess::scan_ident(*this, "alse"); !s) return s;
        break;
      case '[': {
        eat();
        const auto n = peek();
        if (!n) return fail(peek_error("EOF while parsing a list"));
        if (*n == ']') {
          eat();
        } else {
          open.push_back('[');
          scalar = false;
        }
        break;
      }
      case '{': {
        eat();
        const auto n = peek();
        if (!n) return fail(peek_error("EOF while parsing an object"));
        if (*n == '}') {
          eat();
        } else {
          if (*n != '"') return fail(peek_error("key must be a string"));
          // The first key and its colon are taken here, so the next round finds a value, as it
          // does in an array.
          eat();
          if (auto s = scan_string(nullptr); !s) return s;
          if (auto s = expect_colon(); !s) return s;
          open.push_back('{');
          scalar = false;
        }
        break;
      }
      default:
        if (*c == '-' || is_digit(*c)) {
          // Range is still checked: a skipped 1e999 fails.
          if (auto s = ReaderAccess::scan_number(*this, nullptr); !s) return s;
          break;
        }
        return fail(peek_error("expected value"));
    }
    if (!scalar) continue;
    // A value ended: close containers until one wants another element.
    for (;;) {
      if (open.empty()) return {};
      const auto n = peek();
      if (open.back() == '[') {
        if (!n) return fail(peek_error("EOF while parsing a list"));
        if (*n == ']') {
          eat();
          open.pop_back();
          // The closed container was itself a value, so the one around it is looked at next.
          continue;
        }
        if (*n != ',') return fail(peek_error("expected `,` or `]`"));
        eat();
        const auto v = peek();
        if (!v) return fail(peek_error("EOF while parsing a value"));
        if (*v == ']') return fail(peek_error("trailing comma"));
        break;
      }
      if (!n) return fail(peek_error("EOF while parsing an object"));
      if (*n == '}') {
        eat();
        open.pop_back();
        continue;
      }
      if (*n != ',') return fail(peek_error("expected `,` or `}`"));
      eat();
      const auto k = peek();
      if (!k) return fail(peek_error("EOF while parsing a value"));
      if (*k == '}') return fail(peek_error("trailing comma"));
      if (*k != '"') return fail(peek_error("key must be a string"));
      eat();
      if (auto s = scan_string(nullptr); !s) return s;
      if (auto s = expect_colon(); !s) return s;
      break;
    }
  }
}

}  // namespace vesko::core::json
