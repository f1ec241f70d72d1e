// The key file: the node's master key, encrypted with ChaCha20-Poly1305 (IETF, 96-bit nonce)
// under a password key that Argon2id derives from the password and a random salt.
//
// Layout, 92 bytes as written: salt (32) | nonce (12) | encrypted master key with its tag (48).
// No header, version or checksum; any file of at least 44 bytes parses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "vesko-core/error.hpp"
#include "vesko-core/secret.hpp"

namespace vesko::core {

inline constexpr std::size_t kKeyfileSaltLen = 32;
inline constexpr std::size_t kKeyfileNonceLen = 12;
inline constexpr std::size_t KEYFILE_MIN_LEN = kKeyfileSaltLen + kKeyfileNonceLen;
inline constexpr std::size_t kKeyfileLen = KEYFILE_MIN_LEN + kMasterKeyLen + 16;

// Argon2id v0x13, 19456 KiB, 2 passes, 1 lane, 32-byte output: the password key.
// Crypto "Key derivation failed: ..." only for inputs beyond Argon2's limits.
CoreResult<SecretBytes> derive_key(std::span<const std::uint8_t> password,
                                   std::span<const std::uint8_t, kKeyfileSaltLen> salt);

struct Keyfile {
  std::array<std::uint8_t, kKeyfileSaltLen> salt{};
  std::array<std::uint8_t, kKeyfileNonceLen> nonce{};
  std::vector<std::uint8_t> encrypted_key;  // 48 bytes as written; any length when parsed

  // Crypto "Invalid keyfile format" below 44 bytes.
  static CoreResult<Keyfile> from_bytes(std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> to_bytes() const;

  // The master key. InvalidPassword for any authentication failure (wrong password, any changed
  // byte, an encrypted part shorter than the tag); Crypto "Invalid key size after decryption"
  // when what authenticates is not 32 bytes. The password key and the decrypted buffer are
  // zeroed on every path.
  CoreResult<MasterKey> unlock(std::span<const std::uint8_t> password) const;

  // Creates the file whole (temporary, sync, link into place), with mode 0600: it is what an
  // offline password guesser wants, so no other user may read it. A file already standing at
  // `path` is left as it is: AlreadyInitialized.
  CoreResult<void> write_new(const std::filesystem::path& path) const;

  friend bool operator==(const Keyfile&, const Keyfile&) = default;
};

// A new master key and its key file: master key, salt, password key, nonce, encryption, in that
// order; every value fresh from the OS's random generator.
struct NewKeyfile {
  Keyfile keyfile;
  MasterKey master_key;
};
CoreResult<NewKeyfile> create_keyfile(std::span<const std::uint8_t> password);

}  // namespace vesko::core
