/*
 * Builds and parses the DNS packets used for service discovery over mDNS. The writers append
 * big-endian fields to a growing buffer and never compress names; the parser walks the packet with
 * a bounds-checked Reader, which does follow compression pointers, and sorts the records into a
 * Message. Input that breaks a length or a limit fails the whole parse, so a caller gets a full
 * Message or an error.
 */
#include "p2p/dns.hpp"

#include <algorithm>
#include <cctype>

namespace p2p::dns {
namespace {

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Writes each label behind its length byte and ends with a zero byte: "ab.c" becomes 2 a b 1 c 0.
// One trailing dot is accepted, while an empty label inside the name fails; on failure the labels
// already written stay in `out`.
Result<void> put_name(Bytes& out, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const std::size_t len = dot - start;
    if (len == 0 || len > 63) return fail(Errc::invalid_data, "bad DNS label");
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return {};
}

// Keeps pos_ at or below in_.size(), so that the unsigned subtractions in u16 and skip cannot
// wrap.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  bool u16(std::uint16_t& v) {
    if (in_.size() - pos_ < 2) return false;
    v = static_cast<std::uint16_t>(in_[pos_] << 8 | in_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi, lo;
    if (!u16(hi) || !u16(lo)) return false;
    v = static_cast<std::uint32_t>(hi) << 16 | lo;
    return true;
  }
  // Reads a possibly compressed name starting at `at`; `next` gets the offset after it.
  bool name_at(std::size_t at, std::string& out, std::size_t& next) const {
    out.clear();
    bool jumped = false;
    // Labels and pointers both use up hops, so pointers that form a loop end in failure instead of
    // spinning.
    for (int hops = 0; hops < 32; ++hops) {
      if (at >= in_.size()) return false;
      const std::uint8_t len = in_[at];
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= in_.size()) return false;
        // Only the first pointer sets `next`, since the field ends right after it in its own
        // place; bytes c0 0c continue the name at offset 12.
        if (!jumped) next = at + 2;
        jumped = true;
        at = static_cast<std::size_t>(len & 0x3f) << 8 | in_[at + 1];
        continue;
      }
      if (len & 0xc0) return false;
      if (len == 0) {
        if (!jumped) next = at + 1;
        return true;
      }
      if (at + 1 + len > in_.size() || out.size() + len + 1 > 255) return false;
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(in_.data() + at + 1), len);
      at += 1 + len;
    }
    return false;
  }
  bool name(std::string& out) { return name_at(pos_, out, pos_); }
  bool skip(std::size_t n) {
    if (in_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  std::size_t pos() const { return pos_; }
  ByteView data() const { return in_; }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

// The class is read but not kept, and a type other than PTR or TXT is stepped over with its data
// left out.
bool read_record(Reader& r, Record& rec) {
  std::uint16_t cls, rdlen;
  if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(rdlen))
    return false;
  const std::size_t start = r.pos();
  if (r.data().size() - start < rdlen) return false;
  if (rec.type == kTypePtr) {
    std::size_t after = 0;
    // The target may point back to earlier parts of the packet, so it is read from the whole
    // packet; its in-place bytes must still end inside the record.
    if (!r.name_at(start, rec.ptr, after) || after > start + rdlen) return false;
  } else if (rec.type == kTypeTxt) {
    std::size_t at = start;
    while (at < start + rdlen) {
      const std::size_t len = r.data()[at];
      if (at + 1 + len > start + rdlen) return false;
      rec.txt.emplace_back(reinterpret_cast<const char*>(r.data().data() + at + 1), len);
      at += 1 + len;
    }
  }
  return r.skip(rdlen);
}

}  // namespace

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower needs a non-negative value, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

Bytes build_query(const std::string& service) {
  Bytes out;
  put16(out, 0);  // id
  put16(out, 0);  // flags: a standard query
  // One question; the answer, authority and additional counts that follow are zero.
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  (void)put_name(out, service);
  put16(out, kTypePtr);
  put16(out, kClassIn);
  return out;
}

Result<Bytes> build_response(const std::string& service, const std::string& instance,
                             const std::vector<std::string>& txt, std::uint32_t ttl) {
  Bytes out;
  put16(out, 0);
  put16(out, 0x8400);  // response, authoritative
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(1 + txt.size()));
  put16(out, 0);
  put16(out, 0);
  const std::string full = instance + "." + service;
  if (auto r = put_name(out, service); !r) return tl::unexpected(r.error());
  put16(out, kTypePtr);
  put16(out, kClassIn);
  put32(out, ttl);
  Bytes target;
  // Encoded apart because its size must precede it, and because each TXT record reuses it as owner
  // name.
  if (auto r = put_name(target, full); !r) return tl::unexpected(r.error());
  put16(out, static_cast<std::uint16_t>(target.size()));
  out.insert(out.end(), target.begin(), target.end());
  for (const auto& s : txt) {
    if (s.size() > 255) return fail(Errc::invalid_data, "TXT string over 255 bytes");
    out.insert(out.end(), target.begin(), target.end());
    put16(out, kTypeTxt);
    put16(out, kClassIn);
    put32(out, ttl);
    // The data is one length byte and the string: 20 characters give 21 here and 20 in the next
    // byte.
    put16(out, static_cast<std::uint16_t>(s.size() + 1));
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

Result<Message> parse(ByteView packet) {
  Reader r(packet);
  Message m;
  std::uint16_t flags, qd, an, ns, ar;
  if (!r.u16(m.id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return fail(Errc::invalid_data, "short DNS header");
  m.response = flags & 0x8000;
  for (int i = 0; i < qd; ++i) {
    Question q;
    std::uint16_t cls;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(cls))
      return fail(Errc::invalid_data, "bad DNS question");
    m.questions.push_back(std::move(q));
  }
  // Authority records are read too, and land with the additionals.
  const int records = an + ns + ar;
  for (int i = 0; i < records; ++i) {
    Record rec;
    if (!read_record(r, rec)) return fail(Errc::invalid_data, "bad DNS record");
    (i < an ? m.answers : m.additionals).push_back(std::move(rec));
  }
  return m;
}

}  // namespace p2p::dns
