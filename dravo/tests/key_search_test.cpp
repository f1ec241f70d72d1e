#include "key_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

namespace dravo {
namespace {

std::span<const std::uint8_t> b(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every probe near the keys: each key, its prefixes, and each with a byte changed or appended.
std::vector<std::string> probes_around(const std::set<std::string>& keys) {
  std::vector<std::string> out{"", std::string(1, '\0'), std::string(40, '\xFF')};
  for (const std::string& k : keys) {
    for (std::size_t n = 0; n <= k.size(); ++n) out.push_back(k.substr(0, n));
    for (char extra : {'\0', '\x01', 'm', '\xFF'}) out.push_back(k + extra);
    for (std::size_t i = 0; i < k.size(); ++i) {
      for (int d : {-1, 1}) {
        std::string p = k;
        p[i] = static_cast<char>(static_cast<unsigned char>(p[i]) + d);
        out.push_back(p);
      }
    }
  }
  return out;
}

// The search and the bounds check agree with plain comparisons for every probe near the keys and
// the bounds. An empty hi is no upper bound.
void check(const std::set<std::string>& set, const std::string& lo = "",
           const std::string& hi = "") {
  const std::vector<std::string> keys(set.begin(), set.end());
  Node node;
  node.lo = IVec(lo);
  node.hi = IVec(hi);
  Index ix;
  for (const auto& k : keys) {
    ix.keys.emplace_back(k);
    ix.pointers.push_back(ix.pointers.size() + 10);
  }
  node.data = std::move(ix);
  const KeySearch packed(node);
  ASSERT_EQ(packed.size(), keys.size());
  std::set<std::string> near = set;
  near.insert(lo);
  near.insert(hi);
  for (const std::string& p : probes_around(near)) {
    const auto upper =
        static_cast<std::size_t>(std::upper_bound(keys.begin(), keys.end(), p) - keys.begin());
    EXPECT_EQ(packed.upper_bound(b(p)), upper) << IVec(p).debug();
    const int range = p < lo ? -1 : (!hi.empty() && p >= hi ? 1 : 0);
    EXPECT_EQ(packed.range_compare(b(p)), range) << IVec(p).debug();
  }
}

TEST(KeySearch, AgreesWithPlainSearch) {
  const std::string longp = "file:/home/user/Documents/03/item-";
  const std::vector<std::set<std::string>> cases = {
      {},
      {""},
      {"k"},
      {"", "a"},
      // The first key shares nothing with the rest (an index node's first key stands for lo).
      {"", longp + "1", longp + "2", longp + "3"},
      // Keys that end inside the shared part's next 8 bytes, and zero bytes that tie with padding.
      {longp, longp + std::string(1, '\0'), longp + std::string(2, '\0'), longp + "a",
       longp + "a\0b"},
      // Ties in the first 8 bytes past the shared part, decided after them.
      {longp + "abcdefgh1", longp + "abcdefgh2", longp + "abcdefgh2x", longp + "abcdefgi"},
      {std::string(3, '\xFF'), std::string(4, '\xFF'), std::string(30, '\xFF')},
  };
  for (const auto& c : cases) check(c);
  check({"", "b", "c"}, longp, longp + "zz");
  check({"a"}, std::string(1, '\0'));

  std::mt19937_64 rng(11);
  for (int round = 0; round < 20; ++round) {
    std::set<std::string> keys;
    const std::string head = longp.substr(0, rng() % longp.size());
    const std::size_t n = 1 + rng() % 300;
    while (keys.size() < n) {
      std::string k = head;
      const std::size_t extra = rng() % 14;
      for (std::size_t i = 0; i < extra; ++i)
        k.push_back(static_cast<char>("ab\0\xFFz"[rng() % 5]));
      keys.insert(k);
    }
    check(keys);
  }
}

}  // namespace
}  // namespace dravo
