/*
 * Checks the identity and addressing layer against fixed known answers, from the bottom up:
 * varints, base58, keys and peer ids, then multiaddr text. Most cases are table rows that go
 * through both directions, so a value must encode to the given form and come back unchanged.
 * Rejection rows sit beside them and often differ from a good input by one character or byte.
 * Generated keys are used where the test needs some other key and not a particular one.
 */
#include "p2p/identity.hpp"

#include <gtest/gtest.h>

#include "p2p/base58.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/varint.hpp"

namespace p2p {
namespace {

TEST(Varint, EncodesAndDecodesKnownForms) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  // The rows sit on size boundaries: 127 is the largest value in seven bits, and 128 needs a
  // second byte. 0xffffffff takes four full groups of seven bits plus four bits left over, hence
  // the final 0f.
  const Case cases[] = {{0, "00"},
                        {1, "01"},
                        {127, "7f"},
                        {128, "8001"},
                        {300, "ac02"},
                        {16384, "808001"},
                        {0xffffffffull, "ffffffff0f"}};
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(encode_varint(c.value)), c.hex);
    VarintRead r{};
    const Bytes raw = from_hex(c.hex);
    ASSERT_EQ(decode_varint(raw, r), VarintStatus::ok) << c.hex;
    EXPECT_EQ(r.value, c.value);
    // length must cover the whole encoding, because callers use it to find what follows.
    EXPECT_EQ(r.length, raw.size());
  }
}

TEST(Varint, RejectsNonMinimalAndOverlongAndReportsIncomplete) {
  struct Case {
    const char* hex;
    VarintStatus status;
    std::size_t max;
  };
  // The last number is the byte limit. 808001 is a proper 16384 but needs three bytes where two
  // are allowed, while 80 may still grow under a limit of 9. The final row is refused at its tenth
  // byte.
  const Case cases[] = {
      {"8000", VarintStatus::invalid, 9}, {"80", VarintStatus::incomplete, 9},
      {"", VarintStatus::incomplete, 9},  {"808001", VarintStatus::invalid, 2},
      {"8080", VarintStatus::invalid, 2}, {"ffffffffffffffffff01", VarintStatus::invalid, 9}};
  for (const auto& c : cases) {
    VarintRead r{};
    EXPECT_EQ(decode_varint(from_hex(c.hex), r, c.max), c.status) << c.hex;
  }
}

TEST(Base58, KnownAnswersAndRoundTrip) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // Leading zero bytes have no numeric weight, so they are kept as one "1" apiece: 00000001
  // becomes "111" for the zeros and "2" for the value 1.
  const Case cases[] = {{"", ""},
                        {"00", "1"},
                        {"0000", "11"},
                        {"00000001", "1112"},
                        {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},
                        {"0000287fb4cd", "11233QC4"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base58_encode(from_hex(c.hex)), c.text);
    auto back = base58_decode(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(to_hex(*back), c.hex);
  }
  // These four look-alike characters are missing from the base58 alphabet.
  EXPECT_FALSE(base58_decode("0OIl").has_value());
}

TEST(PeerIdentity, PublishedEd25519VectorGivesItsPeerId) {
  const Bytes seed = from_hex("7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d");
  auto kp = Keypair::from_seed(seed);
  ASSERT_TRUE(kp);
  // The protobuf is 08 01 for the key type, then 12 20 for a field of 32 bytes, then the raw key:
  // 36 bytes in total.
  EXPECT_EQ(to_hex(kp->public_key().encode_protobuf()),
            "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  const PeerId id = PeerId::from_public_key(kp->public_key());
  EXPECT_EQ(id.to_base58(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  // 36 bytes of protobuf plus a two-byte multihash header make 38, as a key this short is embedded
  // whole and not hashed.
  EXPECT_EQ(id.bytes().size(), 38u);

  auto parsed = PeerId::parse("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, id);
  EXPECT_TRUE(parsed->matches(kp->public_key()));
  EXPECT_FALSE(parsed->matches(Keypair::generate().public_key()));
}

TEST(PeerIdentity, SignatureVerifiesOnlyForItsMessageAndKey) {
  const Keypair a = Keypair::generate();
  const Keypair b = Keypair::generate();
  const auto sig = a.sign(as_bytes("message"));
  EXPECT_TRUE(a.public_key().verify(as_bytes("message"), sig));
  // The case of a single letter differs here, and the next check keeps the message but swaps the
  // key.
  EXPECT_FALSE(a.public_key().verify(as_bytes("messagE"), sig));
  EXPECT_FALSE(b.public_key().verify(as_bytes("message"), sig));
  EXPECT_NE(PeerId::from_public_key(a.public_key()), PeerId::from_public_key(b.public_key()));
}

TEST(PeerIdentity, ParsesBothTextFormsAndRejectsOthers) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The first form embeds the public key and the Qm form holds a SHA-256 digest. "1" is valid
  // base58, but it decodes to a single zero byte, too little for a multihash.
  const Case cases[] = {
      {"12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", true},
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", true},
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5", false},         // digest one byte short
      {"12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p", false},   // truncated key
      {"12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p0", false},  // not base58
      {"", false},
      {"1", false},
  };
  for (const auto& c : cases) {
    auto id = PeerId::parse(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id) {
      // Printing must give back the form that was parsed, not convert one into the other.
      EXPECT_EQ(id->to_base58(), c.text);
    }
  }
}

TEST(PeerIdentity, PublicKeyProtobufAcceptsAnyFieldOrderAndRefusesOtherTypes) {
  const Bytes key(32, 7);
  // 12 20 opens the 32-byte key field, and the type field 08 01 is appended after it, the reverse
  // of the order the encoder writes.
  Bytes reordered = from_hex("1220");
  reordered.insert(reordered.end(), key.begin(), key.end());
  for (auto b : from_hex("0801")) reordered.push_back(b);
  auto k = PublicKey::decode_protobuf(reordered);
  ASSERT_TRUE(k);
  EXPECT_EQ(Bytes(k->raw().begin(), k->raw().end()), key);

  // Key type 2 with a 0x21 = 33 byte key is well formed, so it must report unsupported and not
  // invalid_data.
  Bytes secp = from_hex("08021221");
  secp.resize(secp.size() + 33, 2);
  EXPECT_EQ(PublicKey::decode_protobuf(secp).error().code, Errc::unsupported);
  // The length byte 10 promises 16 key bytes and none follow; the next input has a type but no key
  // field.
  EXPECT_EQ(PublicKey::decode_protobuf(from_hex("08011210")).error().code, Errc::invalid_data);
  EXPECT_EQ(PublicKey::decode_protobuf(from_hex("0801")).error().code, Errc::invalid_data);
}

TEST(MultiaddrText, ParsesAndPrintsCanonically) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected
  };
  // Output may differ from input: /ipfs/ is printed as /p2p/, and 0:0::1 shrinks to ::1. Port
  // 65536 is one past the 16-bit range.
  const Case cases[] = {
      {"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/tcp/0"},
      {"/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
       "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
      {"/ip4/127.0.0.1/tcp/4001/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
       "/ip4/127.0.0.1/tcp/4001/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
      {"/ip6/0:0::1/tcp/80", "/ip6/::1/tcp/80"},
      {"/ip4/1.2.3.4/udp/5353", "/ip4/1.2.3.4/udp/5353"},
      {"/ip4/1.2.3.4/tcp/65536", nullptr},
      {"/ip4/1.2.3/tcp/1", nullptr},
      {"/ip4/1.2.3.4/tcp/", nullptr},
      {"/ip4/1.2.3.4/tcp/-1", nullptr},
      {"/dns4/example.com/tcp/1", nullptr},
      {"ip4/1.2.3.4", nullptr},
      {"/", nullptr},
  };
  for (const auto& c : cases) {
    auto ma = Multiaddr::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(ma) << c.in;
      continue;
    }
    ASSERT_TRUE(ma) << c.in << ": " << ma.error().message;
    EXPECT_EQ(ma->to_string(), c.out);
  }
}

TEST(MultiaddrText, TcpTargetAndPeerIdSuffix) {
  auto ma = Multiaddr::parse(
      "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  ASSERT_TRUE(ma);
  auto t = ma->tcp_target();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ip, "127.0.0.1");
  EXPECT_EQ(t->port, 4001);
  EXPECT_FALSE(t->v6);
  ASSERT_TRUE(ma->peer_id());
  EXPECT_EQ(ma->without_peer_id().to_string(), "/ip4/127.0.0.1/tcp/4001");
  // Taking the peer id off and putting it back must yield an equal address.
  EXPECT_EQ(ma->without_peer_id().with_peer_id(*ma->peer_id()), *ma);
  // A target needs both an IP and a TCP part, so these two addresses parse but give none.
  EXPECT_FALSE(Multiaddr::parse("/ip4/1.2.3.4/udp/1")->tcp_target());
  EXPECT_FALSE(Multiaddr::parse("/ip4/1.2.3.4")->tcp_target());
}

}  // namespace
}  // namespace p2p
