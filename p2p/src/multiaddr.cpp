/*
 * Turns textual multiaddrs into a list of (protocol, value) parts and back. parse normalises each
 * value as it stores it, so two spellings of one address end up with equal parts and to_string
 * prints the canonical form. The remaining methods read that list or build a changed copy of it,
 * leaving the original untouched. An address may hold any sequence of known protocols; whether it
 * can be dialled is decided later, in tcp_target.
 */
#include "p2p/multiaddr.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace p2p {
namespace {

// Goes through the binary form and back, so "0:0:0:0:0:0:0:1" becomes "::1". Text of the wrong
// family yields nullopt.
std::optional<std::string> canonical_ip(std::string_view text, bool v6) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  unsigned char buf[16];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, s.c_str(), buf) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, buf, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

// The whole text must be digits, so "80x" and "-1" fail, while "0080" becomes "80". 65535 is the
// highest value accepted.
std::optional<std::string> canonical_port(std::string_view text) {
  unsigned value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty() || value > 65535)
    return std::nullopt;
  return std::to_string(value);
}

const char* proto_name(Proto p) {
  switch (p) {
    case Proto::ip4:
      return "ip4";
    case Proto::ip6:
      return "ip6";
    case Proto::tcp:
      return "tcp";
    case Proto::udp:
      return "udp";
    case Proto::p2p:
      return "p2p";
  }
  return "?";
}

}  // namespace

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail(Errc::invalid_data,
                std::string("invalid multiaddr '") + std::string(text) + "': " + std::string(why));
  };
  if (text.empty() || text[0] != '/') return bad("must start with '/'");
  std::vector<std::string_view> tokens;
  std::size_t pos = 1;
  while (pos <= text.size()) {
    const std::size_t next = text.find('/', pos);
    const std::size_t end = next == std::string_view::npos ? text.size() : next;
    tokens.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  if (!tokens.empty() && tokens.back().empty()) tokens.pop_back();  // a trailing '/'
  Multiaddr out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view name = tokens[i];
    // Checked before the name is looked at, so an unknown protocol without a value reports the
    // missing value.
    if (i + 1 >= tokens.size()) return bad("missing value");
    const std::string_view value = tokens[++i];
    if (name == "ip4" || name == "ip6") {
      auto ip = canonical_ip(value, name == "ip6");
      if (!ip) return bad("bad IP address");
      out.parts_.push_back({name == "ip4" ? Proto::ip4 : Proto::ip6, *ip});
    } else if (name == "tcp" || name == "udp") {
      auto port = canonical_port(value);
      if (!port) return bad("bad port");
      out.parts_.push_back({name == "tcp" ? Proto::tcp : Proto::udp, *port});
    } else if (name == "p2p" || name == "ipfs") {
      // "ipfs" is accepted as another name for p2p. Storing the base58 form makes differently
      // encoded ids print alike.
      auto id = PeerId::parse(value);
      if (!id) return bad("bad peer id");
      out.parts_.push_back({Proto::p2p, id->to_base58()});
    } else {
      return fail(Errc::unsupported, "unsupported multiaddr protocol '" + std::string(name) + "'");
    }
  }
  if (out.parts_.empty()) return bad("empty");
  return out;
}

Multiaddr Multiaddr::from_ip_port(const std::string& ip, bool v6, std::uint16_t port) {
  Multiaddr out;
  // An ip that does not parse is kept as given, since this function has no way to report failure.
  out.parts_.push_back({v6 ? Proto::ip6 : Proto::ip4, canonical_ip(ip, v6).value_or(ip)});
  out.parts_.push_back({Proto::tcp, std::to_string(port)});
  return out;
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& part : parts_) {
    out += '/';
    out += proto_name(part.proto);
    out += '/';
    out += part.value;
  }
  return out;
}

// Accepts exactly ip/tcp or ip/tcp/p2p, in that order; anything longer or layered differently
// gives nullopt.
std::optional<Multiaddr::TcpTarget> Multiaddr::tcp_target() const {
  const auto n = parts_.size();
  if (n < 2 || n > 3) return std::nullopt;
  if (parts_[0].proto != Proto::ip4 && parts_[0].proto != Proto::ip6) return std::nullopt;
  if (parts_[1].proto != Proto::tcp) return std::nullopt;
  if (n == 3 && parts_[2].proto != Proto::p2p) return std::nullopt;
  // Port values are put in as decimal text of at most 65535, so stoul parses them and the cast
  // loses nothing.
  return TcpTarget{parts_[0].value, parts_[0].proto == Proto::ip6,
                   static_cast<std::uint16_t>(std::stoul(parts_[1].value))};
}

// Returns the first p2p part that parses.
std::optional<PeerId> Multiaddr::peer_id() const {
  for (const auto& part : parts_)
    if (part.proto == Proto::p2p) {
      auto id = PeerId::parse(part.value);
      if (id) return *id;
    }
  return std::nullopt;
}

// Existing ids are removed first, so the result has one p2p part, at the end where tcp_target
// accepts it.
Multiaddr Multiaddr::with_peer_id(const PeerId& id) const {
  Multiaddr out = without_peer_id();
  out.parts_.push_back({Proto::p2p, id.to_base58()});
  return out;
}

Multiaddr Multiaddr::without_peer_id() const {
  Multiaddr out;
  for (const auto& part : parts_)
    if (part.proto != Proto::p2p) out.parts_.push_back(part);
  return out;
}

}  // namespace p2p
