#include "chunk_cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace vesko::core::chunk_cipher {

namespace {

struct ContextDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

// OpenSSL counts lengths in int; longer input goes through in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

Context start(bool encrypt, Nonce nonce, const MasterKey& key) {
  if (key.size() != kMasterKeyLen) return nullptr;
  Context ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr,
                                              key.data(), nonce.data())
                         : EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr,
                                              key.data(), nonce.data());
  return ok == 1 ? std::move(ctx) : nullptr;
}

// Runs the cipher over `in` into `out` (the same length; they may be the same bytes).
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const std::uint8_t> in,
            std::uint8_t* out) {
  for (std::size_t at = 0; at < in.size();) {
    const int n = static_cast<int>(std::min(kPiece, in.size() - at));
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + at, &written, in.data() + at, n)
                           : EVP_DecryptUpdate(ctx, out + at, &written, in.data() + at, n);
    if (ok != 1 || written != n) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool seal_in_place(std::span<std::uint8_t> data, Tag tag, Nonce nonce, const MasterKey& key) {
  Context ctx = start(true, nonce, key);
  if (!ctx || !update(ctx.get(), true, data, data.data())) return false;
  std::uint8_t none[16];  // a stream cipher leaves nothing for the final step
  int written = 0;
  return EVP_EncryptFinal_ex(ctx.get(), none, &written) == 1 && written == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()),
                             tag.data()) == 1;
}

bool open(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, kChunkTagLen> tag,
          Nonce nonce, const MasterKey& key, std::span<std::uint8_t> plain) {
  if (plain.size() != ciphertext.size()) return false;
  Context ctx = start(false, nonce, key);
  // The library takes the expected tag through a non-const pointer but only reads it.
  bool ok =
      ctx && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                                 const_cast<std::uint8_t*>(tag.data())) == 1;
  ok = ok && update(ctx.get(), false, ciphertext, plain.data());
  std::uint8_t none[16];
  int written = 0;
  // The final step compares the tags in constant time; until it passes, `plain` is unauthentic.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), none, &written) == 1 && written == 0;
  if (!ok) OPENSSL_cleanse(plain.data(), plain.size());
  return ok;
}

}  // namespace vesko::core::chunk_cipher
