/*
 * Checks BLAKE3 hashing against three references: the official vector file, the library's own
 * portable backend and the installed b3sum tool. Each test builds repeatable input bytes, passes
 * them to a hasher or a free function, and in most cases compares the output as hex text. The
 * parameterised suite runs once for each available backend through HasherAccess, while the other
 * tests use the public interface. The vector file is parsed once, on first use, and then shared. A
 * file that cannot be read yields no cases, so tests that use it check the case count before
 * indexing or looping.
 */
#include "blake3/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backend.hpp"

namespace {

using blake3::detail::Backend;
using blake3::detail::HasherAccess;

// Byte i is i mod 251, so index 250 holds 250 and index 251 starts again at 0. The expected hashes
// in the vector file hold only for this pattern. 251 shares no factor with the 64-byte block or
// the 1024-byte chunk, so neighbouring blocks differ and a mixed-up order shows.
std::vector<std::uint8_t> pattern_input(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i % 251);
  return v;
}

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every platform
// and a failure can be repeated.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = std::uint8_t(rng());
  return v;
}

std::string xof_hex(const blake3::Hasher& h, std::size_t len, std::uint64_t seek = 0) {
  std::vector<std::uint8_t> out(len);
  h.finalize_xof(out, seek);
  return blake3::to_hex(out);
}

struct VectorCase {
  std::size_t input_len;
  std::string hash, keyed_hash, derive_key;
};

struct Vectors {
  std::string key, context;
  std::vector<VectorCase> cases;
};

// Reads the value of the next member `name` at or after `pos` (a string without escapes, or a
// number) and moves `pos` past it; empty when there is none.
std::string next_member(const std::string& text, std::size_t& pos, const std::string& name) {
  // The opening quote belongs to the tag, so a search for "hash" does not stop inside
  // "keyed_hash". The file must have exactly one space after the colon.
  const std::string tag = "\"" + name + "\": ";
  const std::size_t at = text.find(tag, pos);
  if (at == std::string::npos) return {};
  std::size_t b = at + tag.size();
  std::size_t e;
  if (text[b] == '"') {
    ++b;
    e = text.find('"', b);
  } else {
    e = text.find_first_not_of("0123456789", b);
  }
  // A value with no terminator before the end of the text counts as missing, and pos stays where
  // it was.
  if (e == std::string::npos) return {};
  pos = e;
  return text.substr(b, e - b);
}

const Vectors& official_vectors() {
  // A static local is initialised once even when threads race for it, so callers share one parsed
  // copy that lives until the program ends.
  static const Vectors v = [] {
    std::ifstream f(VESKO_SOURCE_DIR "/blake3/tests/data/test_vectors.json");
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    Vectors out;
    std::size_t pos = 0;
    out.key = next_member(text, pos, "key");
    out.context = next_member(text, pos, "context_string");
    for (;;) {
      const std::string len = next_member(text, pos, "input_len");
      if (len.empty()) break;
      // The braces matter: they guarantee left-to-right evaluation, and each call moves pos
      // forward for the next one. With parentheses the order would be unspecified and the members
      // could be searched for out of file order.
      VectorCase c{std::stoul(len), next_member(text, pos, "hash"),
                   next_member(text, pos, "keyed_hash"), next_member(text, pos, "derive_key")};
      out.cases.push_back(std::move(c));
    }
    return out;
  }();
  return v;
}

// Feeds `data` in pieces of the given sizes, cycling through them.
void feed(blake3::Hasher& h, const std::vector<std::uint8_t>& data,
          const std::vector<std::size_t>& pieces) {
  // With 200 bytes and pieces {63, 1, 64} the updates are 63, 1, 64, 63, 1 and 8 bytes. The list
  // must not be empty and needs a non-zero size, or the loop cannot advance. Empty data makes no
  // update call.
  std::size_t pos = 0, k = 0;
  while (pos < data.size()) {
    const std::size_t n = std::min(pieces[k++ % pieces.size()], data.size() - pos);
    h.update(data.data() + pos, n);
    pos += n;
  }
}

// SIZE_MAX is clipped to the whole input, giving a single update. The others stop just short of or
// just past a boundary: 1023 + 2 ends one byte into the second chunk.
const std::vector<std::vector<std::size_t>> kSplits = {
    {SIZE_MAX}, {1}, {63, 1, 64}, {1023, 2, 1024}, {65, 4096, 3}, {7, 70000},
};

class EveryBackend : public ::testing::TestWithParam<const Backend*> {};

TEST_P(EveryBackend, MatchesOfficialVectorsInAllModesAndSplits) {
  const Backend& b = *GetParam();
  const Vectors& v = official_vectors();
  ASSERT_EQ(v.cases.size(), 22u) << "test vector file not found or not parsed";
  // The fixed-size span below requires exactly this many bytes, so the length is checked first.
  // The key's characters are used as raw bytes, not decoded from hex.
  ASSERT_EQ(v.key.size(), blake3::kKeyLen);
  const auto key = std::span<const std::uint8_t, blake3::kKeyLen>(
      reinterpret_cast<const std::uint8_t*>(v.key.data()), blake3::kKeyLen);
  for (const VectorCase& c : v.cases) {
    const auto input = pattern_input(c.input_len);
    for (const auto& split : kSplits) {
      SCOPED_TRACE("len " + std::to_string(c.input_len) + " first piece " +
                   std::to_string(split[0]));
      blake3::Hasher plain = HasherAccess::plain(b);
      blake3::Hasher keyed = HasherAccess::keyed(b, key);
      blake3::Hasher derive = HasherAccess::derive_key(b, v.context);
      feed(plain, input, split);
      feed(keyed, input, split);
      feed(derive, input, split);
      // Two hex digits make one byte. The length is taken from the plain hash and used for all
      // three modes.
      const std::size_t xof_len = c.hash.size() / 2;
      EXPECT_EQ(xof_hex(plain, xof_len), c.hash);
      EXPECT_EQ(xof_hex(keyed, xof_len), c.keyed_hash);
      EXPECT_EQ(xof_hex(derive, xof_len), c.derive_key);
      // The ordinary 32-byte hash is the start of the extended output, hence the first 64 digits.
      // Finalizing again works because it leaves the hasher's state alone.
      EXPECT_EQ(blake3::to_hex(plain.finalize()), c.hash.substr(0, 64));
      EXPECT_EQ(blake3::to_hex(keyed.finalize()), c.keyed_hash.substr(0, 64));
      EXPECT_EQ(blake3::to_hex(derive.finalize()), c.derive_key.substr(0, 64));
    }
  }
}

// The official vectors stop at 100 chunks; these sizes reach full-width subtrees, subtree
// alignment after an odd prefix and the deeper merges. The portable path is the reference.
TEST_P(EveryBackend, AgreesWithPortablePathOnLargeInputs) {
  const Backend& b = *GetParam();
  // Relies on the portable backend being first in the list. When b is that same backend, the test
  // still compares split feeding with one single update.
  const Backend& portable = *blake3::detail::available_backends().front();
  const std::uint8_t key_bytes[32] = {7, 1, 2, 3};
  const std::span<const std::uint8_t, 32> key(key_bytes);
  // For example, 512 KiB + 1 is 512 full chunks and a one-byte chunk, and 3 MiB + 5000 is 3076
  // full chunks and 904 bytes.
  for (std::size_t n : {std::size_t(16 * 1024), std::size_t(512 * 1024 + 1), std::size_t(1 << 20),
                        std::size_t((1 << 20) + 28), std::size_t(3 * (1 << 20) + 5000)}) {
    const auto data = random_bytes(n, std::uint32_t(n));
    for (const auto& split :
         {std::vector<std::size_t>{SIZE_MAX}, std::vector<std::size_t>{1000, 300000}}) {
      SCOPED_TRACE("len " + std::to_string(n) + " first piece " + std::to_string(split[0]));
      blake3::Hasher ref = HasherAccess::plain(portable);
      feed(ref, data, {SIZE_MAX});
      blake3::Hasher got = HasherAccess::plain(b);
      feed(got, data, split);
      // 100 bytes need two 64-byte output blocks, so the step from one output block to the next is
      // compared too.
      EXPECT_EQ(xof_hex(got, 100), xof_hex(ref, 100));

      blake3::Hasher kref = HasherAccess::keyed(portable, key);
      feed(kref, data, {SIZE_MAX});
      blake3::Hasher kgot = HasherAccess::keyed(b, key);
      feed(kgot, data, split);
      EXPECT_EQ(blake3::to_hex(kgot.finalize()), blake3::to_hex(kref.finalize()));
    }
  }
}

// The backend's name becomes part of the test name, so names must be unique and hold only
// characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Blake3, EveryBackend,
                         ::testing::ValuesIn(blake3::detail::available_backends()),
                         [](const auto& info) { return std::string(info.param->name); });

TEST(Blake3, ExtendedOutputSeeksIntoTheSameStream) {
  blake3::Hasher h;
  h.update(pattern_input(5000));
  std::vector<std::uint8_t> full(300);
  h.finalize_xof(full);
  for (std::uint64_t seek : {0u, 1u, 63u, 64u, 65u, 200u}) {
    // Each part ends where the full output ends: seek 65 leaves 235 bytes, starting one byte into
    // the second output block.
    std::vector<std::uint8_t> part(300 - seek);
    h.finalize_xof(part, seek);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin() + std::ptrdiff_t(seek)))
        << "seek " << seek;
  }
}

TEST(Blake3, FinalizeKeepsStateAndResetStartsOver) {
  const auto a = random_bytes(3000, 1), b = random_bytes(5000, 2);
  std::vector<std::uint8_t> ab = a;
  ab.insert(ab.end(), b.begin(), b.end());

  blake3::Hasher h;
  h.update(a);
  EXPECT_EQ(h.finalize(), blake3::hash(a));
  h.update(b);
  // The hasher was finalized after a and then went on with b, so it must match one hash over all
  // 8000 bytes.
  EXPECT_EQ(h.finalize(), blake3::hash(ab));
  h.reset();
  h.update(b);
  EXPECT_EQ(h.finalize(), blake3::hash(b));

  const Vectors& v = official_vectors();
  ASSERT_FALSE(v.cases.empty());
  const auto key = std::span<const std::uint8_t, blake3::kKeyLen>(
      reinterpret_cast<const std::uint8_t*>(v.key.data()), blake3::kKeyLen);
  blake3::Hasher k = blake3::Hasher::keyed(key);
  k.update(a);
  k.reset();
  // Nothing is fed after the reset, so this matches only if the reset drops the data but keeps the
  // key. It needs the first vector to be the empty input.
  EXPECT_EQ(blake3::to_hex(k.finalize()), v.cases[0].keyed_hash.substr(0, 64));
}

TEST(Blake3, FreeFunctionsMatchTheHasher) {
  const Vectors& v = official_vectors();
  ASSERT_GT(v.cases.size(), 4u);
  const VectorCase& c = v.cases[4];  // 1025 bytes
  const auto input = pattern_input(c.input_len);
  const auto key = std::span<const std::uint8_t, blake3::kKeyLen>(
      reinterpret_cast<const std::uint8_t*>(v.key.data()), blake3::kKeyLen);
  EXPECT_EQ(blake3::to_hex(blake3::hash(input)), c.hash.substr(0, 64));
  EXPECT_EQ(blake3::to_hex(blake3::keyed_hash(key, input)), c.keyed_hash.substr(0, 64));
  // The size of out decides how many bytes are derived, so the whole extended value is compared.
  std::vector<std::uint8_t> out(c.derive_key.size() / 2);
  blake3::derive_key(v.context, input, out);
  EXPECT_EQ(blake3::to_hex(out), c.derive_key);
}

// The system's own b3sum as an outside reference, on files of the sizes where chunk and tree
// boundaries fall.
TEST(Blake3, MatchesB3sumOnRandomFiles) {
  if (std::system("b3sum --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
  const std::string dir = ::testing::TempDir();
  for (std::size_t n : {0ul, 1ul, 1023ul, 1024ul, 1025ul, 2048ul, 2049ul, 65535ul, 65537ul,
                        1ul << 20, (1ul << 20) + 1, (1ul << 20) + 28, 3ul * (1 << 20) + 777}) {
    const auto data = random_bytes(n, std::uint32_t(n) + 17);
    const std::string path = dir + "/b3_input_" + std::to_string(n);
    {
      // The inner scope closes the stream, which flushes the bytes to disk before b3sum reads the
      // file.
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
    const std::string cmd = "b3sum --no-names '" + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    // b3sum prints 64 digits and a newline here, so the buffer has room to spare and the
    // comparison takes just the first 64 characters.
    const std::size_t got = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    std::remove(path.c_str());
    ASSERT_GE(got, 64u);
    EXPECT_EQ(blake3::to_hex(blake3::hash(data)), std::string(buf, 64)) << "size " << n;
  }
}

TEST(Blake3, HexIsLowercaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(blake3::to_hex(bytes), "000fa0ff");
  // An empty span gives an empty string.
  EXPECT_EQ(blake3::to_hex({}), "");
}

}  // namespace
