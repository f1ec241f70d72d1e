#include "p2p/secure_channel.hpp"

#include <algorithm>
#include <cstring>

namespace p2p {
namespace {

asio::awaitable<Result<void>> write_frame(Conduit& c, ByteView body) {
  Bytes out;
  out.reserve(body.size() + 2);
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  co_return co_await c.write(out);
}

// Reads one frame; an end of stream before its first byte gives an empty optional.
asio::awaitable<Result<std::optional<Bytes>>> read_frame(Conduit& c) {
  std::uint8_t len[2];
  auto n = co_await c.read_some(std::span(len, 1));
  if (!n) co_return tl::unexpected(n.error());
  if (*n == 0) co_return std::optional<Bytes>{};
  if (auto r = co_await read_exact(c, std::span(len + 1, 1)); !r)
    co_return tl::unexpected(r.error());
  Bytes body(static_cast<std::size_t>(len[0]) << 8 | len[1]);
  if (auto r = co_await read_exact(c, body); !r) co_return tl::unexpected(r.error());
  co_return std::optional<Bytes>(std::move(body));
}

Result<SecureChannel> finish_channel(std::unique_ptr<Conduit> lower, noise::HandshakeState& hs,
                                     const PublicKey& key) {
  auto ciphers = hs.split();
  return SecureChannel{std::make_unique<NoiseConduit>(std::move(lower), std::move(ciphers.first),
                                                      std::move(ciphers.second)),
                       PeerId::from_public_key(key)};
}

asio::awaitable<Result<Bytes>> receive_message(Conduit& c, noise::HandshakeState& hs) {
  auto frame = co_await read_frame(c);
  if (!frame) co_return tl::unexpected(frame.error());
  if (!*frame) co_return fail(Errc::closed, "connection closed during the handshake");
  co_return hs.read_message(**frame);
}

asio::awaitable<Result<void>> send_message(Conduit& c, noise::HandshakeState& hs,
                                           ByteView payload) {
  auto msg = hs.write_message(payload);
  if (!msg) co_return tl::unexpected(msg.error());
  co_return co_await write_frame(c, *msg);
}

}  // namespace

namespace {
// Reads from below this much at a time: several frames, so that one read serves many.
constexpr std::size_t kReadAhead = 4 * (noise::kMaxFrame + 2);
}  // namespace

NoiseConduit::NoiseConduit(std::unique_ptr<Conduit> lower, noise::CipherState send,
                           noise::CipherState recv)
    : lower_(std::move(lower)), send_(std::move(send)), recv_(std::move(recv)) {}

Result<bool> NoiseConduit::open_buffered_frame() {
  const std::size_t have = in_end_ - next_;
  if (have < 2) return false;
  const std::size_t len = static_cast<std::size_t>(in_[next_]) << 8 | in_[next_ + 1];
  if (have < 2 + len) return false;
  const std::span<std::uint8_t> frame(in_.data() + next_ + 2, len);
  if (auto r = recv_.open_in_place(frame); !r) return tl::unexpected(r.error());
  plain_at_ = next_ + 2;
  plain_end_ = plain_at_ + len - noise::kTagSize;
  next_ += 2 + len;
  return true;
}

Result<std::size_t> NoiseConduit::read_ready(std::span<std::uint8_t> out) {
  std::size_t n = 0;
  while (n < out.size()) {
    if (plain_at_ == plain_end_) {
      auto opened = open_buffered_frame();
      if (!opened) return tl::unexpected(opened.error());
      if (!*opened) break;
      continue;
    }
    const std::size_t take = std::min(out.size() - n, plain_end_ - plain_at_);
    std::memcpy(out.data() + n, in_.data() + plain_at_, take);
    plain_at_ += take;
    n += take;
  }
  return n;
}

asio::awaitable<Result<bool>> NoiseConduit::next_frame() {
  for (;;) {
    auto opened = open_buffered_frame();
    if (!opened) co_return tl::unexpected(opened.error());
    if (*opened) co_return true;
    const std::size_t have = in_end_ - next_;
    // Keep the unopened tail at the front, then read behind it.
    if (next_ > 0) {
      std::memmove(in_.data(), in_.data() + next_, have);
      plain_at_ = plain_end_ = next_ = 0;
      in_end_ = have;
    }
    if (in_.size() < kReadAhead) in_.resize(kReadAhead);
    auto n = co_await lower_->read_some(std::span(in_.data() + in_end_, in_.size() - in_end_));
    if (!n) co_return tl::unexpected(n.error());
    if (*n == 0) {
      if (have == 0) co_return false;
      co_return fail(Errc::closed, "unexpected end of stream");
    }
    in_end_ += *n;
  }
}

asio::awaitable<Result<std::size_t>> NoiseConduit::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) co_return 0;
  while (plain_at_ == plain_end_) {
    auto got = co_await next_frame();
    if (!got) co_return tl::unexpected(got.error());
    if (!*got) co_return 0;
  }
  const std::size_t n = std::min(out.size(), plain_end_ - plain_at_);
  std::memcpy(out.data(), in_.data() + plain_at_, n);
  plain_at_ += n;
  co_return n;
}

asio::awaitable<Result<void>> NoiseConduit::write(ByteView data) {
  const ByteView parts[] = {data};
  co_return co_await write_parts(parts);
}

asio::awaitable<Result<void>> NoiseConduit::write_parts(std::span<const ByteView> parts) {
  std::size_t left = 0;
  for (const ByteView part : parts) left += part.size();
  const std::size_t frames =
      left == 0 ? 1 : (left + noise::kMaxPlaintext - 1) / noise::kMaxPlaintext;
  const std::size_t total = left + frames * (2 + noise::kTagSize);
  if (frame_.size() < total) frame_.resize(total);
  std::size_t at = 0, part = 0, offset = 0;
  do {
    const std::size_t n = std::min(left, noise::kMaxPlaintext);
    frame_parts_.clear();
    for (std::size_t need = n; need > 0;) {
      const ByteView p = parts[part];
      const std::size_t take = std::min(need, p.size() - offset);
      if (take > 0) frame_parts_.push_back(p.subspan(offset, take));
      offset += take;
      need -= take;
      if (offset == p.size()) {
        ++part;
        offset = 0;
      }
    }
    const std::size_t len = n + noise::kTagSize;
    frame_[at] = static_cast<std::uint8_t>(len >> 8);
    frame_[at + 1] = static_cast<std::uint8_t>(len);
    if (auto r = send_.seal_parts(frame_parts_, frame_.data() + at + 2); !r) co_return r;
    at += 2 + len;
    left -= n;
  } while (left > 0);
  co_return co_await lower_->write(ByteView(frame_.data(), at));
}

asio::awaitable<Result<SecureChannel>> secure(std::unique_ptr<Conduit> lower, noise::Role role,
                                              const Keypair& identity,
                                              const noise::DhKeypair& static_key) {
  noise::HandshakeState hs(role, static_key, {});
  const Bytes payload = noise::make_signed_payload(identity, static_key.public_key);
  Result<Bytes> remote_payload = fail(Errc::invalid_data, "no payload");
  if (role == noise::Role::initiator) {
    if (auto r = co_await send_message(*lower, hs, {}); !r) co_return tl::unexpected(r.error());
    remote_payload = co_await receive_message(*lower, hs);
    if (!remote_payload) co_return tl::unexpected(remote_payload.error());
    if (auto r = co_await send_message(*lower, hs, payload); !r)
      co_return tl::unexpected(r.error());
  } else {
    auto first = co_await receive_message(*lower, hs);
    if (!first) co_return tl::unexpected(first.error());
    if (auto r = co_await send_message(*lower, hs, payload); !r)
      co_return tl::unexpected(r.error());
    remote_payload = co_await receive_message(*lower, hs);
    if (!remote_payload) co_return tl::unexpected(remote_payload.error());
  }
  auto key = noise::verify_payload(*remote_payload, *hs.remote_static());
  if (!key) co_return tl::unexpected(key.error());
  co_return finish_channel(std::move(lower), hs, *key);
}

}  // namespace p2p
