/*
 * Tests how a password becomes a key and how a key file guards a master key with it. A key file
 * goes from create_keyfile through to_bytes and from_bytes to unlock, which must give back the
 * master key made at the start. Parsing rejects only input too short for the salt and nonce; other
 * damage comes out at unlock, so the tests compare error texts to tell the two apart. The last
 * test takes the same bytes through a real file.
 */
#include "vesko-core/keyfile.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/full_io.hpp"
#include "support/temp_home.hpp"

namespace vesko::core {
namespace {

namespace fs = std::filesystem;

// The span points into the caller's text without copying it, so that text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (auto x : b) {
    // Two hex digits and the terminating NUL.
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", x);
    out += buf;
  }
  return out;
}

// The reference tool reads the password on stdin and takes the salt as an argument.
std::string argon2_cli(const std::string& password, const std::string& salt) {
  // Both values stand inside single quotes in the shell command, so they may hold spaces but no
  // single quote. printf '%s' adds no newline, which the tool would take as part of the password.
  const std::string cmd = "printf '%s' '" + password + "' | argon2 '" + salt +
                          "' -id -t 2 -k 19456 -p 1 -l 32 -r 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  // An empty result cannot equal the hex of a derived key, so a tool that fails to start shows up
  // as a mismatch in the caller.
  if (!p) return {};
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string out(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(KeyfileTest, DeriveKeyAgreesWithTheReferenceTool) {
  if (std::system("command -v argon2 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "argon2 tool not installed";
  const std::string salt_text = "0123456789abcdef0123456789abcdef";
  std::array<std::uint8_t, 32> salt{};
  // The 32 characters are used as raw salt bytes, not decoded as hex, because the tool also takes
  // its salt argument as plain characters.
  std::memcpy(salt.data(), salt_text.data(), 32);
  for (const std::string password : {"correct horse", "pässwörd 1"}) {
    SCOPED_TRACE(password);
    auto key = derive_key(bytes_of(password), salt);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(key->span()), argon2_cli(password, salt_text));
  }
}

TEST(KeyfileTest, EmptyPasswordDerivesLikeAnyOther) {
  std::array<std::uint8_t, 32> salt{};
  // Both calls use the same salt, so only the password can make the keys differ.
  auto a = derive_key({}, salt);
  auto b = derive_key(bytes_of("x"), salt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_FALSE(*a == *b);
}

TEST(KeyfileTest, CreateThenUnlock) {
  auto made = create_keyfile(bytes_of("pw"));
  ASSERT_TRUE(made) << made.error().display();
  const auto bytes = made->keyfile.to_bytes();
  ASSERT_EQ(bytes.size(), kKeyfileLen);
  ASSERT_EQ(kKeyfileLen, 92u);

  auto parsed = Keyfile::from_bytes(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, made->keyfile);
  auto key = parsed->unlock(bytes_of("pw"));
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_TRUE(*key == made->master_key);

  // The trailing space must count: a password is taken byte for byte, without trimming.
  auto wrong = parsed->unlock(bytes_of("pw "));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "Invalid password");

  // A second creation with the same password shares nothing.
  auto other = create_keyfile(bytes_of("pw"));
  ASSERT_TRUE(other);
  EXPECT_NE(other->keyfile.salt, made->keyfile.salt);
  EXPECT_NE(other->keyfile.nonce, made->keyfile.nonce);
  EXPECT_NE(other->keyfile.encrypted_key, made->keyfile.encrypted_key);
  EXPECT_FALSE(other->master_key == made->master_key);
}

TEST(KeyfileTest, DamagedFiles) {
  auto made = create_keyfile(bytes_of("pw"));
  ASSERT_TRUE(made);
  const auto good = made->keyfile.to_bytes();
  // Flips a single bit in a fresh copy, so each case differs from the good file in one place only.
  auto flip = [&](std::size_t byte) {
    auto b = good;
    b[byte] ^= 0x10;
    return b;
  };
  auto extended = good;
  extended.push_back(0);
  // Bytes 0-31 are the salt, 32-43 the nonce, 44-75 the ciphertext and 76-91 the tag. With 43
  // bytes the nonce is incomplete and parsing fails; from 44 on, whatever follows counts as the
  // encrypted key and unlock has to reject it. The 59-byte case leaves 15 bytes there, one fewer
  // than a tag needs.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"43 bytes", {good.begin(), good.begin() + 43}, "Crypto error: Invalid keyfile format"},
      {"empty", {}, "Crypto error: Invalid keyfile format"},
      {"44 bytes", {good.begin(), good.begin() + 44}, "Invalid password"},
      {"59 bytes", {good.begin(), good.begin() + 59}, "Invalid password"},
      {"salt bit", flip(3), "Invalid password"},
      {"nonce bit", flip(40), "Invalid password"},
      {"ciphertext bit", flip(50), "Invalid password"},
      {"tag bit", flip(91), "Invalid password"},
      {"one byte more", extended, "Invalid password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Chained so that an error from parsing or from unlocking ends up in the same result.
    auto r = Keyfile::from_bytes(c.bytes).and_then(
        [](const Keyfile& k) { return k.unlock(bytes_of("pw")); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
}

// Encrypts plaintexts of the wrong length under the right password key. The tag is valid, so
// decryption succeeds and unlock gets as far as its check of the key size.
TEST(KeyfileTest, AuthenticatedButWrongSize) {
  Keyfile k;
  randombytes_buf(k.salt.data(), k.salt.size());
  randombytes_buf(k.nonce.data(), k.nonce.size());
  auto password_key = derive_key(bytes_of("pw"), k.salt);
  ASSERT_TRUE(password_key);
  for (const std::size_t len : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    SCOPED_TRACE(len);
    const std::vector<std::uint8_t> plain(len, 0x5a);
    // The 16 extra bytes hold the authentication tag: a plaintext of 31 bytes gives 47.
    k.encrypted_key.assign(len + 16, 0);
    unsigned long long out_len = 0;
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(
                  k.encrypted_key.data(), &out_len, plain.data(), plain.size(), nullptr, 0, nullptr,
                  k.nonce.data(), password_key->data()),
              0);
    auto r = k.unlock(bytes_of("pw"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Crypto error: Invalid key size after decryption");
  }
}

class KeyfileFileTest : public testing::TempHomeTest {};

TEST_F(KeyfileFileTest, CreatesTheWholeFileOwnerOnlyAndNeverReplacesOne) {
  // The fixture only names home_, and write_new does not make missing folders, as the last case of
  // this test shows.
  fs::create_directories(home_);
  const fs::path path = home_ / "keyfile";
  auto made = create_keyfile(bytes_of("pw"));
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->keyfile.write_new(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 92);
  auto back = base::read_file(path);
  ASSERT_TRUE(back);
  auto parsed = Keyfile::from_bytes(bytes_of(*back));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, made->keyfile);

  // Another key file in place stays byte for byte, and no temporary is left beside it.
  auto other = create_keyfile(bytes_of("other"));
  ASSERT_TRUE(other);
  auto second = other->keyfile.write_new(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "Already initialized");
  EXPECT_EQ(base::read_file(path).value(), *back);
  EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator()), 1);

  auto missing = made->keyfile.write_new(home_ / "no" / "keyfile");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "IO error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vesko::core
