#include "p2p/secure_channel.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>

#include "p2p/detail/notify.hpp"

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

// Reads from below this much at a time: several frames, so that one read serves many.
constexpr std::size_t kReadAhead = 4 * (noise::kMaxFrame + 2);
// With the cipher spread, a write of kSpreadFrames frames or more is sealed in groups of
// kGroupFrames (a quarter MiB): kCipherLanes lanes beside the writer seal them while it seals
// whatever no lane has started and sends each group once it is sealed.
constexpr std::size_t kGroupFrames = 4;
constexpr std::size_t kSpreadFrames = 2 * kGroupFrames;
constexpr std::size_t kCipherLanes = 4;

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

std::size_t NoiseConduit::plan_frames(std::span<const ByteView> parts) {
  std::size_t left = 0;
  for (const ByteView part : parts) left += part.size();
  const std::size_t frames =
      left == 0 ? 1 : (left + noise::kMaxPlaintext - 1) / noise::kMaxPlaintext;
  const std::size_t total = left + frames * (2 + noise::kTagSize);
  if (frame_.size() < total) frame_.resize(total);
  frame_parts_.clear();
  plans_.clear();
  std::size_t at = 0, part = 0, offset = 0;
  do {
    const std::size_t n = std::min(left, noise::kMaxPlaintext);
    FramePlan plan{at, frame_parts_.size(), 0};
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
    plan.parts_to = frame_parts_.size();
    plans_.push_back(plan);
    const std::size_t len = n + noise::kTagSize;
    frame_[at] = static_cast<std::uint8_t>(len >> 8);
    frame_[at + 1] = static_cast<std::uint8_t>(len);
    at += 2 + len;
    left -= n;
  } while (left > 0);
  return at;
}

asio::awaitable<Result<void>> NoiseConduit::write_parts(std::span<const ByteView> parts) {
  const std::size_t wire_size = plan_frames(parts);
  if (seal_lanes_ && plans_.size() >= kSpreadFrames)
    co_return co_await seal_beside_and_send(wire_size);
  for (const FramePlan& plan : plans_) {
    if (auto r = send_.seal_parts(plaintext_of(plan), frame_.data() + plan.at + 2); !r) co_return r;
  }
  co_return co_await lower_->write(ByteView(frame_.data(), wire_size));
}

// The sealing lanes and the strands they run on: lane i on strands[i], and one lane more for the
// caller itself.
struct NoiseConduit::Lanes {
  noise::CipherLanes cipher;
  std::vector<asio::strand<asio::any_io_executor>> strands;
  std::size_t caller_lane() const { return strands.size(); }
};

namespace {

// Work cut into groups, offered to the lanes: whoever claims a group first does it, a lane or
// the caller, which would otherwise wait for a lane that has not started. The caller reads and
// changes everything but the claims on its own executor, where the lanes report back.
class LaneBatch {
 public:
  using Work = std::function<Result<void>(std::size_t group, std::size_t lane)>;

  // Offers every group but the first, which the caller is about to need, to the lanes in turn.
  static std::shared_ptr<LaneBatch> start(const asio::any_io_executor& caller,
                                          std::shared_ptr<NoiseConduit::Lanes> lanes,
                                          std::size_t groups, Work work) {
    auto batch = std::make_shared<LaneBatch>(caller, std::move(lanes), groups, std::move(work));
    const auto& strands = batch->lanes_->strands;
    for (std::size_t g = 1; g < groups; ++g) {
      const std::size_t lane = g % strands.size();
      // The caller's context counts the group as its work until the group reports back.
      auto back = asio::prefer(caller, asio::execution::outstanding_work.tracked);
      asio::post(strands[lane], [batch, g, lane, back = std::move(back)] {
        if (!batch->claim(g)) return;  // the caller took it
        auto done = batch->work_(g, lane);
        asio::post(back, [batch, g, done = std::move(done)] { batch->record(g, done); });
      });
    }
    return batch;
  }

  LaneBatch(const asio::any_io_executor& caller, std::shared_ptr<NoiseConduit::Lanes> lanes,
            std::size_t groups, Work work)
      : lanes_(std::move(lanes)),
        work_(std::move(work)),
        claims_(std::make_unique<std::atomic<bool>[]>(groups)),
        reported_(groups, false),
        ok_(groups, false),
        changed_(caller) {}

  // How many groups from the front are done, once more than `known` are (or one failed). Where
  // the first not done is unclaimed, the caller does it rather than wait.
  asio::awaitable<std::size_t> done_from_front(std::size_t known) {
    for (;;) {
      std::size_t n = known;
      while (n < ok_.size() && ok_[n]) ++n;
      if (n > known || failure_ || n == ok_.size()) co_return n;
      if (claim(n)) {
        record(n, work_(n, lanes_->caller_lane()));
        continue;
      }
      co_await changed_.wait();
    }
  }
  // Does what no lane has claimed, waits for the lanes that did, and says how it went. After
  // this no lane touches the work's memory.
  asio::awaitable<Result<void>> finished() {
    for (std::size_t g = 0; g < ok_.size(); ++g) {
      if (!failure_ && claim(g)) record(g, work_(g, lanes_->caller_lane()));
    }
    for (std::size_t g = 0; g < ok_.size(); ++g) {
      // A group still unclaimed (after a failure) is claimed here so that no lane starts it.
      while (!claim(g) && !reported_[g]) co_await changed_.wait();
    }
    if (failure_) co_return tl::unexpected(*failure_);
    co_return Result<void>{};
  }
  void fail_with(Error e) {
    if (!failure_) failure_ = std::move(e);
  }
  bool failed() const { return failure_.has_value(); }

 private:
  bool claim(std::size_t g) { return !claims_[g].exchange(true, std::memory_order_acq_rel); }
  void record(std::size_t g, const Result<void>& done) {
    reported_[g] = true;
    ok_[g] = done.has_value();
    if (!done) fail_with(done.error());
    changed_.notify();
  }

  std::shared_ptr<NoiseConduit::Lanes> lanes_;
  Work work_;
  std::unique_ptr<std::atomic<bool>[]> claims_;
  std::vector<bool> reported_, ok_;
  std::optional<Error> failure_;
  detail::Notify changed_;
};

std::shared_ptr<NoiseConduit::Lanes> make_lanes(noise::CipherLanes cipher,
                                                const asio::any_io_executor& helpers) {
  auto lanes = std::make_shared<NoiseConduit::Lanes>();
  lanes->cipher = std::move(cipher);
  for (std::size_t i = 0; i + 1 < lanes->cipher.size(); ++i)
    lanes->strands.push_back(asio::make_strand(helpers));
  return lanes;
}

}  // namespace

Result<void> NoiseConduit::spread_cipher(const asio::any_io_executor& helpers) {
  auto seal = noise::CipherLanes::copy_of(send_, kCipherLanes + 1);
  if (!seal) return tl::unexpected(seal.error());
  seal_lanes_ = make_lanes(std::move(*seal), helpers);
  return {};
}

// Whatever is sealed from the front goes to the socket while the rest is sealed. It returns only
// once no lane touches this write's memory any more.
asio::awaitable<Result<void>> NoiseConduit::seal_beside_and_send(std::size_t wire_size) {
  const std::size_t frames = plans_.size();
  auto first_nonce = send_.reserve(frames);
  if (!first_nonce) co_return tl::unexpected(first_nonce.error());
  const std::size_t groups = (frames + kGroupFrames - 1) / kGroupFrames;
  // No co_await in the call below: GCC 12 mishandles the temporaries of such an expression.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  auto batch = LaneBatch::start(
      here, seal_lanes_, groups,
      [this, lanes = seal_lanes_.get(), nonce = *first_nonce](std::size_t g, std::size_t lane) {
        const std::size_t to = std::min(plans_.size(), (g + 1) * kGroupFrames);
        for (std::size_t f = g * kGroupFrames; f < to; ++f) {
          const FramePlan& plan = plans_[f];
          auto sealed = lanes->cipher.seal_parts(lane, nonce + f, plaintext_of(plan),
                                                 frame_.data() + plan.at + 2);
          if (!sealed) return sealed;
        }
        return Result<void>{};
      });
  std::size_t sent_groups = 0, sent_bytes = 0;
  while (sent_groups < groups && !batch->failed()) {
    const std::size_t ready = co_await batch->done_from_front(sent_groups);
    if (ready == sent_groups) break;
    const std::size_t until = ready == groups ? wire_size : plans_[ready * kGroupFrames].at;
    auto written = co_await lower_->write(ByteView(frame_.data() + sent_bytes, until - sent_bytes));
    if (!written) batch->fail_with(written.error());
    sent_groups = ready;
    sent_bytes = until;
  }
  co_return co_await batch->finished();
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
