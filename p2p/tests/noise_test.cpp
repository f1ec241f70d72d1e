/*
 * Tests the Noise handshake, the transport cipher and the conduit built on them. Two
 * HandshakeStates exchange three messages, initiator first, and then split into one CipherState
 * per direction; sender and receiver must step through nonces in the same order. The conduit tests
 * replace the network with a shared Wire: a NoiseConduit writes sealed frames into it through
 * WireWriter, and another reads a copy back through WireReader in awkward pieces. Helpers at the
 * end run a coroutine to completion and collect what a conduit yields.
 */
#include "p2p/noise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/secure_channel.hpp"

namespace p2p::noise {
namespace {

// The public cacophony vector for this protocol name (prologue "John Galt").
struct Vector {
  const char* init_static = "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
  const char* init_ephemeral = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
  const char* resp_static = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
  const char* resp_ephemeral = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
  const char* prologue = "4a6f686e2047616c74";
  struct Msg {
    const char* payload;
    const char* ciphertext;
  };
  // Entries 0 to 2 are handshake messages and 3 to 5 transport messages. The first ciphertext ends
  // with its payload in the clear, as no key is agreed yet. A transport message grows by the
  // 16-byte tag alone: entry 3 goes from 11 bytes to 27.
  Msg messages[6] = {
      {"4c756477696720766f6e204d69736573",
       "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d697"
       "36573"},
      {"4d757272617920526f746862617264",
       "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b"
       "65285e08d6b68aaa3629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c41"
       "2f8a0db50f8814c7194e83f23dbd8d162c9326ad"},
      {"462e20412e20486179656b",
       "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be086"
       "5b57f58c9fea0d4ec82a286427402f113e4b6ae769a1d95941d49b25030"},
      {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
      {"4a65616e2d426170746973746520536179",
       "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
      {"457567656e2042f6686d20766f6e2042617765726b",
       "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
  };
};

TEST(NoiseHandshake, ReproducesThePublishedVectorByteForByte) {
  const Vector v;
  // Fixing the ephemeral keys as well as the static ones removes the randomness from the
  // handshake, so its output can be compared byte for byte.
  HandshakeState init(Role::initiator, DhKeypair::from_secret(from_hex(v.init_static)),
                      from_hex(v.prologue), DhKeypair::from_secret(from_hex(v.init_ephemeral)));
  HandshakeState resp(Role::responder, DhKeypair::from_secret(from_hex(v.resp_static)),
                      from_hex(v.prologue), DhKeypair::from_secret(from_hex(v.resp_ephemeral)));
  for (int i = 0; i < 3; ++i) {
    // Messages 0 and 2 come from the initiator, message 1 from the responder.
    HandshakeState& w = i % 2 == 0 ? init : resp;
    HandshakeState& r = i % 2 == 0 ? resp : init;
    auto msg = w.write_message(from_hex(v.messages[i].payload));
    ASSERT_TRUE(msg) << i;
    EXPECT_EQ(to_hex(*msg), v.messages[i].ciphertext) << "message " << i;
    auto payload = r.read_message(*msg);
    ASSERT_TRUE(payload) << i;
    EXPECT_EQ(to_hex(*payload), v.messages[i].payload);
  }
  ASSERT_TRUE(init.finished() && resp.finished());
  // Equal hashes mean that both sides took in the same transcript, prologue included.
  EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
  // The initiator was never given this key; it learns it from the responder's message.
  EXPECT_EQ(to_hex(*init.remote_static()),
            to_hex(DhKeypair::from_secret(from_hex(v.resp_static)).public_key));

  // Each side gets its pair as (send, receive) from its own point of view, so init_send matches
  // resp_recv and resp_send matches init_recv.
  auto [init_send, init_recv] = init.split();
  auto [resp_send, resp_recv] = resp.split();
  for (int i = 3; i < 6; ++i) {
    // Transport messages alternate, starting with the responder.
    CipherState& send = i % 2 == 0 ? init_send : resp_send;
    // Message 3 goes from resp_send to init_recv and message 4 the other way. Message 5 uses the
    // same pair as message 3, so it also checks that the nonce has moved on to 1.
    CipherState& recv = i % 2 == 0 ? resp_recv : init_recv;
    Bytes ct, pt;
    ASSERT_TRUE(send.encrypt({}, from_hex(v.messages[i].payload), ct));
    EXPECT_EQ(to_hex(ct), v.messages[i].ciphertext) << "message " << i;
    ASSERT_TRUE(recv.decrypt({}, ct, pt));
    EXPECT_EQ(to_hex(pt), v.messages[i].payload);
  }
}

// Each side has two unrelated keys: a long-term identity that signs, and a Noise static key used
// in the handshake. The signed payload is what ties them together.
struct Pair {
  Keypair id_a = Keypair::generate(), id_b = Keypair::generate();
  DhKeypair sa = DhKeypair::generate(), sb = DhKeypair::generate();
};

TEST(NoiseHandshake, Libp2pPayloadAuthenticatesBothIdentities) {
  Pair p;
  // Copied first, because the key pairs are moved into the handshake states below.
  const Key32 sa_pub = p.sa.public_key, sb_pub = p.sb.public_key;
  HandshakeState a(Role::initiator, std::move(p.sa), {});
  HandshakeState b(Role::responder, std::move(p.sb), {});
  auto m1 = a.write_message({});
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 32u);  // the ephemeral key and an empty, unencrypted payload
  ASSERT_TRUE(b.read_message(*m1));
  const Bytes payload_b = make_signed_payload(p.id_b, sb_pub);
  // The key field takes 2 + 36 bytes and the signature field 2 + 64, which makes 104.
  EXPECT_EQ(payload_b.size(), 104u);
  // Protobuf: 0a 24 is field 1 with 36 bytes, 08 01 the key type Ed25519, and 12 20 the 32 key
  // bytes that follow.
  EXPECT_EQ(to_hex(ByteView(payload_b).first(6)), "0a2408011220");
  auto m2 = b.write_message(payload_b);
  ASSERT_TRUE(m2);
  auto got_b = a.read_message(*m2);
  ASSERT_TRUE(got_b);
  // Checked against the static key this handshake received, so a payload copied from a session
  // with another static key would not pass.
  auto key_b = verify_payload(*got_b, *a.remote_static());
  ASSERT_TRUE(key_b);
  EXPECT_EQ(*key_b, p.id_b.public_key());

  auto m3 = a.write_message(make_signed_payload(p.id_a, sa_pub));
  ASSERT_TRUE(m3);
  auto got_a = b.read_message(*m3);
  ASSERT_TRUE(got_a);
  EXPECT_EQ(*verify_payload(*got_a, *b.remote_static()), p.id_a.public_key());

  // A payload signed over another static key does not verify.
  EXPECT_EQ(verify_payload(*got_a, sb_pub).error().code, Errc::crypto);
}

TEST(NoiseHandshake, PayloadReaderSkipsExtensionsAndUnknownFields) {
  const Keypair id = Keypair::generate();
  const Key32 s = DhKeypair::generate().public_key;
  Bytes payload = make_signed_payload(id, s);
  // extensions { stream_muxers: "/yamux/1.0.0" } and an unknown varint field 9.
  for (auto b : from_hex("220e120c2f79616d75782f312e302e30")) payload.push_back(b);
  // 0x48 is field 9 shifted left by 3 with wire type 0, and its value is 1. The reader has to step
  // over a field it does not know without failing.
  for (auto b : from_hex("4801")) payload.push_back(b);
  auto key = verify_payload(payload, s);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, id.public_key());
  // The key field fills the first 38 bytes and the signature's tag and length the next 2, so only
  // 10 of its 64 bytes remain.
  Bytes truncated(payload.begin(), payload.begin() + 50);
  EXPECT_FALSE(verify_payload(truncated, s));
}

TEST(NoiseHandshake, TamperedOrOutOfTurnMessagesFail) {
  Pair p;
  HandshakeState a(Role::initiator, std::move(p.sa), {});
  HandshakeState b(Role::responder, std::move(p.sb), {});
  EXPECT_FALSE(b.write_message({}));  // the responder does not speak first
  auto m1 = a.write_message({});
  ASSERT_TRUE(m1);
  // One byte less than the ephemeral key needs. Neither this failure nor the refused write above
  // may spoil b's state, since the same b goes on to read the full message.
  EXPECT_FALSE(b.read_message(ByteView(*m1).first(31)));
  ASSERT_TRUE(b.read_message(*m1));
  auto m2 = b.write_message(as_bytes("x"));
  ASSERT_TRUE(m2);
  (*m2)[40] ^= 1;  // inside the encrypted static key
  // Message two opens with the 32-byte ephemeral key in the clear, followed by the static key
  // sealed into 48 bytes at offsets 32 to 79. Byte 40 lies there, so authentication fails and the
  // error is crypto.
  auto r = a.read_message(*m2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::crypto);
}

TEST(NoiseCipher, RejectsShortAndForgedFramesAndCountsNonces) {
  const Bytes key(32, 9);
  // Both start from the same key and nonce 0, so recv opens what send seals as long as they keep
  // step.
  CipherState send(key), recv(key);
  Bytes ct, pt;
  ASSERT_TRUE(send.encrypt({}, as_bytes("hello"), ct));
  EXPECT_EQ(ct.size(), 5 + kTagSize);
  // Ten bytes cannot even hold the tag.
  EXPECT_FALSE(recv.decrypt({}, ByteView(ct).first(10), pt));
  Bytes forged = ct;
  forged.back() ^= 0x80;
  EXPECT_FALSE(recv.decrypt({}, forged, pt));
  EXPECT_EQ(recv.nonce(), 0u);  // a failed frame does not advance the counter
  ASSERT_TRUE(recv.decrypt({}, ct, pt));
  EXPECT_EQ(std::string(pt.begin(), pt.end()), "hello");
  EXPECT_FALSE(recv.decrypt({}, ct, pt));  // a replay is out of step
}

TEST(NoiseCipher, TransportFramesSealAsEncryptDoesAndOpenInPlace) {
  const Bytes key(32, 5);
  // The edges are an empty frame, which is a bare tag, and the largest plaintext allowed.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{1000}, kMaxPlaintext}) {
    // Fresh states for each size, so that a and b both seal at nonce 0 and their outputs can be
    // compared.
    CipherState a(key), b(key), recv(key);
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
    Bytes expected;
    ASSERT_TRUE(a.encrypt({}, plain, expected));
    // Sealed in place: the plaintext and room for the tag in one buffer.
    Bytes frame = plain;
    frame.resize(size + kTagSize);
    ASSERT_TRUE(b.seal(ByteView(frame.data(), size), frame.data()));
    EXPECT_EQ(frame, expected) << size;
    Bytes forged = frame;
    // For size 0 this hits the first byte of the tag, for the other sizes a byte of the
    // ciphertext. The damage is done to a copy, as the intact frame is opened next.
    forged[size / 2] ^= 0x40;
    EXPECT_FALSE(recv.open_in_place(forged)) << size;
    EXPECT_EQ(recv.nonce(), 0u);
    ASSERT_TRUE(recv.open_in_place(frame)) << size;
    // The plaintext ends up at the front of the frame, so only its first `size` bytes are
    // compared.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), frame.begin())) << size;
    EXPECT_EQ(recv.nonce(), 1u);
  }
  CipherState recv(key);
  // One byte short of the smallest possible frame, the bare tag.
  Bytes short_frame(kTagSize - 1);
  EXPECT_FALSE(recv.open_in_place(short_frame));
}

// A frame sealed from parts (yamux headers between payloads that stay in their writers'
// buffers) is the frame sealed from their concatenation, however the parts are cut.
TEST(NoiseCipher, SealingPartsIsSealingTheirConcatenation) {
  const Bytes key(32, 9);
  Bytes plain(5000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + 1);
  // These are offsets into the plaintext, not lengths, and must not decrease, or the subtraction
  // below would wrap. For example, {12, 12, 4000} gives parts of 12, 0, 3988 and 1000 bytes; {0}
  // gives an empty first part and {5000} an empty last one.
  const std::vector<std::vector<std::size_t>> cuts = {
      {}, {0}, {12}, {12, 12, 4000}, {1, 2, 3, 4, 4999}, {5000}};
  for (const auto& cut : cuts) {
    std::vector<ByteView> parts;
    std::size_t from = 0;
    for (const std::size_t at : cut) {
      parts.push_back(ByteView(plain).subspan(from, at - from));
      from = at;
    }
    // The rest after the last cut; with no cuts this is the whole plaintext as a single part.
    parts.push_back(ByteView(plain).subspan(from));
    CipherState whole(key), pieces(key);
    Bytes expected(plain.size() + kTagSize), got(plain.size() + kTagSize);
    for (int frame = 0; frame < 2; ++frame) {  // the nonce moves on alike
      ASSERT_TRUE(whole.seal(plain, expected.data()));
      ASSERT_TRUE(pieces.seal_parts(parts, got.data()));
      EXPECT_EQ(got, expected) << cut.size() << " cuts, frame " << frame;
    }
  }
}

}  // namespace
}  // namespace p2p::noise

namespace p2p {
namespace {

// The sealed frames of one side, handed to the other side's reader in pieces of the sizes given
// (cycled), as TCP may cut them.
struct Wire {
  Bytes bytes;
  // The position belongs to the wire, not to the reader, so a second reader on the same Wire would
  // carry on where the first stopped.
  std::size_t read_at = 0;
};

// The sending end: written bytes are appended to the shared Wire, which the test keeps hold of to
// inspect them. The other methods are there to satisfy Conduit; read_some reports 0, the end of
// the stream.
class WireWriter final : public Conduit {
 public:
  explicit WireWriter(std::shared_ptr<Wire> w) : wire_(std::move(w)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return 0; }
  asio::awaitable<Result<void>> write(ByteView data) override {
    wire_->bytes.insert(wire_->bytes.end(), data.begin(), data.end());
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> close_write() override { co_return Result<void>{}; }
  void abort() override {}

 private:
  std::shared_ptr<Wire> wire_;
};

// The receiving end: each read returns at most the next size from pieces_, taken in turn, so {3,
// 65537} alternates between 3 and up to 65537 bytes. The list must not be empty, as it is the
// divisor of the turn counter, and must hold no 0, since a read of 0 bytes means the end.
class WireReader final : public Conduit {
 public:
  WireReader(std::shared_ptr<Wire> w, std::vector<std::size_t> pieces)
      : wire_(std::move(w)), pieces_(std::move(pieces)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    const std::size_t left = wire_->bytes.size() - wire_->read_at;
    // Once the wire is used up, left is 0 and so is n, which gives the end of the stream without a
    // separate case.
    const std::size_t n = std::min({out.size(), left, pieces_[turn_++ % pieces_.size()]});
    std::memcpy(out.data(), wire_->bytes.data() + wire_->read_at, n);
    wire_->read_at += n;
    co_return n;
  }
  asio::awaitable<Result<void>> write(ByteView) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> close_write() override { co_return Result<void>{}; }
  void abort() override {}

 private:
  std::shared_ptr<Wire> wire_;
  std::vector<std::size_t> pieces_;
  std::size_t turn_ = 0;
};

// Bytes that step by 7 modulo 256 from the seed. Seeding with the index of the write makes
// neighbouring writes differ, so swapped or repeated data shows up.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

// Runs one coroutine on an io_context of its own and returns its value. io.run() comes back when
// no work is left, so the task must be able to finish without outside help. It must not throw
// either, as the result is set only when there is no exception.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

// Everything the reader yields until the end or an error, with the error's code. Between waits
// it takes what is ready without waiting, as the session's reader does.
asio::awaitable<std::pair<Bytes, std::optional<Errc>>> drain(Conduit& c) {
  Bytes got;
  std::uint8_t buf[5000];
  for (;;) {
    auto ready = c.read_ready(buf);
    // An error is returned along with the bytes gathered so far, so the caller can check what came
    // out before the failure.
    if (!ready) co_return std::pair{got, std::optional<Errc>(ready.error().code)};
    got.insert(got.end(), buf, buf + *ready);
    auto n = co_await c.read_some(buf);
    if (!n) co_return std::pair{got, std::optional<Errc>(n.error().code)};
    // Only a 0 from read_some is the end; a 0 from read_ready just means that nothing is waiting.
    if (*n == 0) co_return std::pair{got, std::optional<Errc>()};
    got.insert(got.end(), buf, buf + *n);
  }
}

// The sender runs with and without its cipher spread over helper threads: written large, the
// frames are sealed there in groups, and must give the same wire and the same reads.
TEST(NoiseConduit, FramesCutAnywhereReadBackWholeAndDamageOrATruncatedFrameFails) {
  const Bytes key(32, 3);
  // Writes around the frame size and past the size that is sealed beside; the wire is read
  // back in pieces that cut lengths and tags.
  const std::vector<std::size_t> writes{1,
                                        noise::kMaxPlaintext,
                                        noise::kMaxPlaintext + 1,
                                        200'000,
                                        0,
                                        5,
                                        600'000,
                                        8 * noise::kMaxPlaintext,
                                        3};
  // Pieces of 1 split each length and tag, while pieces of 1 MiB can deliver many frames in a
  // single read.
  const std::vector<std::vector<std::size_t>> cuts{{1}, {3, 65537}, {1u << 20}, {17, 2, 40'000}};
  // Declared outside the loop so that the threads outlive the sender that seals on them.
  asio::thread_pool helpers(3);
  // Filled by the first pass, without helpers, and compared in the second, so false has to come
  // before true.
  std::optional<Bytes> plain_wire;
  for (const bool spread : {false, true}) {
    auto wire = std::make_shared<Wire>();
    // Both directions get the same key, as each conduit here is used in one direction only.
    NoiseConduit sender(std::make_unique<WireWriter>(wire), noise::CipherState(key),
                        noise::CipherState(key));
    if (spread) {
      ASSERT_TRUE(sender.spread_cipher(helpers.get_executor()));
    }
    Bytes sent;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const Bytes data = pattern(writes[i], static_cast<std::uint8_t>(i));
      // The lambda is a temporary whose captures the coroutine uses; it lives until the end of
      // this expression, and run() returns only when the coroutine has finished.
      ASSERT_TRUE(
          run([&]() -> asio::awaitable<Result<void>> { co_return co_await sender.write(data); }()));
      sent.insert(sent.end(), data.begin(), data.end());
    }
    if (plain_wire) {
      // Same key, same nonces and same frame boundaries must give the same bytes, whichever thread
      // did the sealing.
      EXPECT_EQ(wire->bytes, *plain_wire) << "sealed beside";
    } else {
      plain_wire = wire->bytes;
    }
    for (const auto& cut : cuts) {
      struct Case {
        const char* what;
        std::size_t keep;     // bytes of the wire the reader gets
        std::ptrdiff_t flip;  // a byte damaged, or -1
        std::optional<Errc> ends;
      };
      const auto size = static_cast<std::ptrdiff_t>(wire->bytes.size());
      // Losing the last 3 bytes leaves the final tag incomplete, which must be reported as closed
      // and not pass for a normal end. The flip at size - 1 hits the last tag; the one at size / 2
      // has sound frames after it, and reading must still stop there.
      const Case cases[] = {
          {"whole", wire->bytes.size(), -1, std::nullopt},
          {"cut inside the last frame", wire->bytes.size() - 3, -1, Errc::closed},
          {"a damaged tag", wire->bytes.size(), size - 1, Errc::crypto},
          {"a damaged frame amid many", wire->bytes.size(), size / 2, Errc::crypto}};
      for (const auto& c : cases) {
        // Each case damages a copy of its own that starts at position 0, so the sender's wire
        // stays intact for the next case.
        auto copy = std::make_shared<Wire>();
        copy->bytes.assign(wire->bytes.begin(),
                           wire->bytes.begin() + static_cast<std::ptrdiff_t>(c.keep));
        if (c.flip >= 0) copy->bytes[static_cast<std::size_t>(c.flip)] ^= 1;
        NoiseConduit reader(std::make_unique<WireReader>(copy, cut), noise::CipherState(key),
                            noise::CipherState(key));
        auto [got, error] = run(drain(reader));
        const auto where = std::string(c.what) + ", pieces of " + std::to_string(cut.front()) +
                           (spread ? ", spread" : "");
        EXPECT_EQ(error, c.ends) << where;
        if (!c.ends) {
          // The empty write in the middle adds nothing to `sent`, and the reader must not take it
          // for the end: all later writes have to arrive too.
          EXPECT_EQ(got, sent) << where;
        }
        // Whatever was handed out before a failure is a prefix of what was sent.
        ASSERT_LE(got.size(), sent.size());
        // The three-iterator std::equal runs for the length of `got`, so the size check before it
        // keeps it inside `sent`.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << where;
      }
    }
  }
}

}  // namespace
}  // namespace p2p
