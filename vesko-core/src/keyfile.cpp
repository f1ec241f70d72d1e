/*
 * Protects a random master key with a password. create_keyfile draws the key and encrypts it with
 * ChaCha20-Poly1305 under a second key that derive_key makes from the password and salt; unlock
 * repeats the derivation with the stored salt and decrypts. The serialised form is salt, nonce and
 * ciphertext with its tag, in that order. A wrong password and altered ciphertext both show up as
 * a failed tag and give the same error.
 */
#include "vesko-core/keyfile.hpp"

#include <argon2.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/atomic_file.hpp"

namespace vesko::core {

namespace {

// These costs are not stored in the keyfile, so changing any of the three makes existing keyfiles
// impossible to unlock.
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonLanes = 1;
constexpr std::size_t kTagLen = crypto_aead_chacha20poly1305_IETF_ABYTES;

// The cipher calls take bare pointers without lengths, so the buffer sizes must agree at compile
// time.
static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == kKeyfileNonceLen);
static_assert(crypto_aead_chacha20poly1305_IETF_KEYBYTES == kMasterKeyLen);

CoreError crypto_unavailable() { return CoreError::crypto("Random generator unavailable"); }

}  // namespace

CoreResult<SecretBytes> derive_key(std::span<const std::uint8_t> password,
                                   std::span<const std::uint8_t, kKeyfileSaltLen> salt) {
  SecretBytes key(kMasterKeyLen);
  // Argon2 accepts at most 2^32 - 1 password bytes; longer input is refused here with the
  // library's own message.
  if (password.size() > std::numeric_limits<std::uint32_t>::max()) {
    return core_fail(CoreError::crypto(std::string("Key derivation failed: ") +
                                       argon2_error_message(ARGON2_PWD_TOO_LONG)));
  }
  const int rc =
      argon2id_hash_raw(kArgonPasses, kArgonMemoryKib, kArgonLanes, password.data(),
                        password.size(), salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) {
    key.wipe();
    return core_fail(
        CoreError::crypto(std::string("Key derivation failed: ") + argon2_error_message(rc)));
  }
  return key;
}

CoreResult<Keyfile> Keyfile::from_bytes(std::span<const std::uint8_t> bytes) {
  // Input of exactly the minimum length passes with an empty encrypted_key, which unlock then
  // rejects as an invalid password.
  if (bytes.size() < KEYFILE_MIN_LEN) return core_fail(CoreError::crypto("Invalid keyfile format"));
  Keyfile k;
  std::memcpy(k.salt.data(), bytes.data(), kKeyfileSaltLen);
  std::memcpy(k.nonce.data(), bytes.data() + kKeyfileSaltLen, kKeyfileNonceLen);
  k.encrypted_key.assign(bytes.begin() + KEYFILE_MIN_LEN, bytes.end());
  return k;
}

std::vector<std::uint8_t> Keyfile::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(KEYFILE_MIN_LEN + encrypted_key.size());
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), encrypted_key.begin(), encrypted_key.end());
  return out;
}

CoreResult<MasterKey> Keyfile::unlock(std::span<const std::uint8_t> password) const {
  if (!sodium_ready()) return core_fail(crypto_unavailable());
  auto password_key = derive_key(password, salt);
  if (!password_key) return core_fail(std::move(password_key.error()));
  // Too short to hold the tag: indistinguishable from a failed authentication.
  if (encrypted_key.size() < kTagLen) return core_fail(CoreError::invalid_password());

  // The plaintext is the ciphertext less its 16-byte tag: 48 bytes give a 32-byte key.
  SecretBytes plain(encrypted_key.size() - kTagLen);
  unsigned long long plain_len = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
      plain.data(), &plain_len, nullptr, encrypted_key.data(), encrypted_key.size(), nullptr, 0,
      nonce.data(), password_key->data());
  // Wiped before the result is looked at, so the failure paths are covered as well.
  password_key->wipe();
  if (rc != 0) return core_fail(CoreError::invalid_password());
  // The tag was right here, so the password is not to blame and the error is a different one.
  if (plain_len != kMasterKeyLen)
    return core_fail(CoreError::crypto("Invalid key size after decryption"));
  // plain is exactly the key; moving it out hands over the one buffer, no copy is left behind.
  return plain;
}

CoreResult<void> Keyfile::write_new(const std::filesystem::path& path) const {
  const auto bytes = to_bytes();
  // Mode 0600 leaves access to the owner alone. A file already at the path is reported as an
  // existing setup and not as an I/O failure.
  if (auto s = base::write_file_new(path, std::span<const std::uint8_t>(bytes), 0600); !s) {
    if (s.error().os_code() == EEXIST) return core_fail(CoreError::already_initialized());
    return core_fail(s.error());
  }
  return {};
}

CoreResult<NewKeyfile> create_keyfile(std::span<const std::uint8_t> password) {
  // libsodium must be initialised before randombytes_buf is used.
  if (!sodium_ready()) return core_fail(crypto_unavailable());
  NewKeyfile out{Keyfile{}, MasterKey(kMasterKeyLen)};
  randombytes_buf(out.master_key.data(), out.master_key.size());
  randombytes_buf(out.keyfile.salt.data(), out.keyfile.salt.size());
  auto password_key = derive_key(password, out.keyfile.salt);
  if (!password_key) return core_fail(std::move(password_key.error()));
  randombytes_buf(out.keyfile.nonce.data(), out.keyfile.nonce.size());

  out.keyfile.encrypted_key.resize(kMasterKeyLen + kTagLen);
  unsigned long long len = 0;
  // No additional data is bound in; unlock passes none either, and the two must agree or the tag
  // fails.
  const int rc = crypto_aead_chacha20poly1305_ietf_encrypt(
      out.keyfile.encrypted_key.data(), &len, out.master_key.data(), out.master_key.size(), nullptr,
      0, nullptr, out.keyfile.nonce.data(), password_key->data());
  password_key->wipe();
  if (rc != 0) return core_fail(CoreError::crypto("Encryption failed: aead error"));
  return out;
}

}  // namespace vesko::core
