/*
 * Pins the byte encoding of page updates and the way damaged bodies are refused. Updates built in
 * memory go through write(), which sizes and fills a buffer, and the bytes are compared with fixed
 * hex and decoded back to an equal update. The message kind travels beside the bytes, not inside
 * them, so a decode needs both. The later tests feed hand-made, cut and bit-flipped bodies to the
 * same decoder, which must report an error or return a consistent node.
 */
#include "page_body.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/bytes.hpp"

namespace dravo {
namespace {

using pagecache::MessageKind;
using pagecache::Update;
using testing::hex;
using testing::to_hex;

// The buffer is allocated from update_serialized_size before anything is written, so the size
// function and the serializer must agree byte for byte. Change them together, or the written count
// differs here.
std::vector<std::uint8_t> write(const Update& u) {
  std::vector<std::uint8_t> out(update_serialized_size(u));
  ByteWriter w(out);
  update_serialize(u, w);
  EXPECT_EQ(w.written(), out.size()) << "size function is exact";
  return out;
}

Node index_ab_300() {
  Node n;
  n.data = Index{{IVec("ab")}, {300}};
  return n;
}

// Gives the node fields non-default values, so a field dropped by the encoder shows up in the
// round trip. The 300-byte key also needs a length above 240, which takes more than one byte.
Node full_leaf() {
  Node n;
  n.prefix_len = 2;
  n.next = 9;
  n.merging_child = 2288;
  n.merging = true;
  n.lo = IVec("fiab");
  n.hi = IVec("fizz");
  n.data = Leaf{{IVec("ab"), IVec(std::string(300, 'k'))}, {IVec(""), IVec(std::string(30, 'v'))}};
  return n;
}

TEST(PageBody, GoldenBytes) {
  struct Case {
    const char* name;
    Update update;
    MessageKind kind;
    const char* bytes;  // whole body, or its tail when `suffix`
    bool suffix;
  };
  // Numbers up to 240 take one byte here, while F1 followed by n stands for 240 + n: 241 is F1 01
  // and 300 is F1 3C. The set body reads as tag 00, length 1, 6B, length 1, 76.
  Case cases[] = {
      {"empty leaf", Update(Node{}), MessageKind::InlineNode, "00 00 00 00 00 00 00 00", false},
      {"index ab->300", Update(index_ab_300()), MessageKind::InlineNode, "01 01 02 61 62 F1 3C",
       true},
      {"set", Update(Link(Link::Set{IVec("k"), IVec("v")})), MessageKind::InlineLink,
       "00 01 6B 01 76", false},
      {"del", Update(Link(Link::Del{IVec("k")})), MessageKind::InlineLink, "01 01 6B", false},
      {"intention", Update(Link(Link::ParentMergeIntention{300})), MessageKind::InlineLink,
       "02 F1 3C", false},
      {"confirm", Update(Link(Link::ParentMergeConfirm{})), MessageKind::InlineLink, "03", false},
      {"cap", Update(Link(Link::ChildMergeCap{})), MessageKind::InlineLink, "04", false},
      {"counter 241", Update::counter(241), MessageKind::Counter, "F1 01", false},
      {"free", Update::free(), MessageKind::Free, "", false},
      {"meta", Update(Meta{{{IVec("a"), 3}, {IVec("b"), 241}}}), MessageKind::InlineMeta,
       "01 61 03 01 62 F1 01", false},
      {"empty meta", Update(Meta{}), MessageKind::InlineMeta, "", false},
  };
  for (auto& c : cases) {
    auto got = write(c.update);
    auto want = hex(c.bytes);
    if (c.suffix) {
      ASSERT_GE(got.size(), want.size()) << c.name;
      got.erase(got.begin(), got.end() - static_cast<std::ptrdiff_t>(want.size()));
    }
    EXPECT_EQ(to_hex(got), to_hex(want)) << c.name;
    EXPECT_EQ(update_message_kind(c.update), c.kind) << c.name;
    // Serializes again instead of using got, because a suffix case has already cut the front off
    // got.
    auto back = update_deserialize(c.kind, write(c.update));
    ASSERT_TRUE(back) << c.name;
    EXPECT_TRUE(back->repr() == c.update.repr()) << c.name;
  }
}

TEST(PageBody, FullNodeRoundTripsThroughBothKinds) {
  Node n = full_leaf();
  auto bytes = write(Update(n));
  for (MessageKind k : {MessageKind::InlineNode, MessageKind::BlobNode}) {
    auto back = update_deserialize(k, bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<Node>(back->repr()), n);
  }
  // Any non-zero merging byte reads as true.
  auto tweaked = bytes;
  // Offset 4 fits this body only. Numbers have variable width, so other values in full_leaf() can
  // move the flag.
  tweaked[4] = 7;
  EXPECT_TRUE(node_deserialize(tweaked)->merging);
}

TEST(PageBody, LenientWhereTheFormatIsLenient) {
  // F1 01 already gives 241, and the extra AA is ignored rather than refused.
  auto counter = update_deserialize(MessageKind::Counter, hex("F1 01 AA"));
  ASSERT_TRUE(counter);
  EXPECT_EQ(std::get<pagecache::CounterValue>(counter->repr()).value, 241u);
  // Pairs out of name order still give the ordered map; a repeated name keeps the later pair.
  auto meta = meta_deserialize(hex("01 62 05 01 61 03 01 62 07"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, (Meta{{{IVec("a"), 3}, {IVec("b"), 7}}}));
}

TEST(PageBody, DamagedBodiesAreCorruption) {
  struct {
    const char* name;
    MessageKind kind;
    const char* bytes;
  } cases[] = {
      {"link empty", MessageKind::InlineLink, ""},
      {"link tag 5", MessageKind::InlineLink, "05"},
      {"set without value", MessageKind::InlineLink, "00 01 6B"},
      {"meta ends inside a pair", MessageKind::InlineMeta, "01 61 03 01 62"},
      {"meta name too long", MessageKind::InlineMeta, "09 61"},
      {"node before kind byte", MessageKind::InlineNode, "00 00 00 00 00 00"},
      {"node kind 2", MessageKind::InlineNode, "00 00 00 00 00 00 02 00"},
      {"counter empty", MessageKind::Counter, ""},
      // The format would stop such lists early; a node with fewer values than keys is refused.
      {"leaf missing values", MessageKind::InlineNode, "00 00 00 00 00 00 00 02 01 61 01 62 01 76"},
      {"leaf missing keys", MessageKind::InlineNode, "00 00 00 00 00 00 00 02 01 61"},
      {"index missing child", MessageKind::InlineNode, "00 00 00 00 00 00 01 02 00 01 62 05"},
      {"not a page kind", MessageKind::Cap, ""},
      {"corrupted kind", MessageKind::Corrupted, "00"},
  };
  for (const auto& c : cases) {
    auto got = update_deserialize(c.kind, hex(c.bytes));
    ASSERT_FALSE(got) << c.name;
    // The decoder receives a kind and bytes but no disk position, so the error carries None.
    EXPECT_EQ(got.error().debug(), "Corruption { at: None, bt: () }") << c.name;
  }
}

TEST(PageBody, TruncationsAndBitFlipsNeverCrash) {
  auto bytes = write(Update(full_leaf()));
  // The loop stops before the full length, so each cut is a strict prefix and must be refused.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(update_deserialize(MessageKind::InlineNode, cut)) << "cut at " << n;
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    auto flipped = bytes;
    flipped[rng() % flipped.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    auto r = update_deserialize(MessageKind::InlineNode, flipped);
    // A flip inside key or value text still decodes, so success is allowed. What must hold then is
    // that a leaf has as many values as keys.
    if (r) {
      const Node& n = std::get<Node>(r->repr());
      if (n.is_leaf()) {
        EXPECT_EQ(n.leaf().keys.size(), n.leaf().values.size());
      }
    }
  }
}

}  // namespace
}  // namespace dravo
