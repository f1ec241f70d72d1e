/*
 * Wraps Ed25519 keys from libsodium and derives peer ids from them. A public key is encoded as a
 * small protobuf message, and the peer id is a multihash of that message: the message itself when
 * short enough, otherwise its SHA-256 digest. Ids given as bytes are checked by from_bytes, which
 * parse also uses after base58 decoding, so both accept the same forms.
 */
#include "p2p/identity.hpp"

#include <sodium.h>

#include <algorithm>

#include "p2p/base58.hpp"
#include "p2p/varint.hpp"
#include "protobuf.hpp"

namespace p2p {
namespace {

constexpr std::uint64_t kKeyTypeEd25519 = 1;
constexpr std::uint8_t kIdentityHash = 0x00;
constexpr std::uint8_t kSha256Hash = 0x12;
// An encoded Ed25519 key takes 36 bytes (2 for the type, 2 for tag and length, 32 for the key), so
// it is kept inline.
constexpr std::size_t kMaxInlineKey = 42;

}  // namespace

Bytes PublicKey::encode_protobuf() const {
  Bytes out;
  pb::put_varint_field(out, 1, kKeyTypeEd25519);
  pb::put_bytes_field(out, 2, raw_);
  return out;
}

// Unknown fields are ignored, and the last of a repeated field wins.
Result<PublicKey> PublicKey::decode_protobuf(ByteView message) {
  pb::Reader reader(message);
  std::optional<std::uint64_t> type;
  std::optional<ByteView> data;
  while (auto f = reader.next()) {
    if (f->number == 1 && f->wire_type == 0) type = f->varint;
    if (f->number == 2 && f->wire_type == 2) data = f->bytes;
  }
  // next() also stops on damaged input, so failed() has to be asked before the fields are used.
  if (reader.failed() || !type || !data) return fail(Errc::invalid_data, "malformed public key");
  if (*type != kKeyTypeEd25519) return fail(Errc::unsupported, "unsupported key type");
  if (data->size() != kSize) return fail(Errc::invalid_data, "Ed25519 key must be 32 bytes");
  std::array<std::uint8_t, kSize> raw{};
  std::copy(data->begin(), data->end(), raw.begin());
  return PublicKey(raw);
}

bool PublicKey::verify(ByteView message, ByteView signature) const {
  ensure_sodium();
  // libsodium takes no signature length and would read 64 bytes regardless.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     raw_.data()) == 0;
}

Keypair Keypair::generate() {
  ensure_sodium();
  SecretBytes seed(crypto_sign_SEEDBYTES);
  randombytes_buf(seed.data(), seed.size());
  // The seed has exactly the size from_seed demands, so the result holds a value.
  return *from_seed(seed.view());
}

Result<Keypair> Keypair::from_seed(ByteView seed) {
  ensure_sodium();
  if (seed.size() != crypto_sign_SEEDBYTES)
    return fail(Errc::invalid_data, "seed must be 32 bytes");
  SecretBytes secret(crypto_sign_SECRETKEYBYTES);
  std::array<std::uint8_t, PublicKey::kSize> pub{};
  crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
  return Keypair(std::move(secret), PublicKey(pub));
}

std::array<std::uint8_t, 64> Keypair::sign(ByteView message) const {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

PeerId PeerId::from_public_key(const PublicKey& key) {
  const Bytes proto = key.encode_protobuf();
  Bytes mh;
  if (proto.size() <= kMaxInlineKey) {
    mh.push_back(kIdentityHash);
    append_varint(mh, proto.size());
    mh.insert(mh.end(), proto.begin(), proto.end());
  } else {
    mh = {kSha256Hash, 32};
    mh.resize(34);
    crypto_hash_sha256(mh.data() + 2, proto.data(), proto.size());
  }
  return PeerId(std::move(mh));
}

Result<PeerId> PeerId::from_bytes(ByteView mh) {
  VarintRead code{}, len{};
  if (decode_varint(mh, code) != VarintStatus::ok)
    return fail(Errc::invalid_data, "bad multihash code");
  if (decode_varint(mh.subspan(code.length), len) != VarintStatus::ok)
    return fail(Errc::invalid_data, "bad multihash length");
  const std::size_t header = code.length + len.length;
  // The digest must fill the rest exactly: a 34-byte id that starts with 12 20 (hex) has a header
  // of 2, leaving 32. Trailing bytes fail.
  if (mh.size() - header != len.value) return fail(Errc::invalid_data, "multihash length mismatch");
  if (code.value == kIdentityHash) {
    if (len.value > kMaxInlineKey) return fail(Errc::invalid_data, "identity multihash too long");
    // Decoded just as a check; the id keeps the raw bytes.
    auto key = PublicKey::decode_protobuf(mh.subspan(header));
    if (!key) return tl::unexpected(key.error());
  } else if (code.value == kSha256Hash) {
    if (len.value != 32) return fail(Errc::invalid_data, "sha2-256 digest must be 32 bytes");
  } else {
    return fail(Errc::unsupported, "unsupported multihash");
  }
  return PeerId(Bytes(mh.begin(), mh.end()));
}

Result<PeerId> PeerId::parse(std::string_view text) {
  auto raw = base58_decode(text);
  if (!raw || raw->empty()) return fail(Errc::invalid_data, "peer id is not base58btc");
  return from_bytes(*raw);
}

std::string PeerId::to_base58() const { return base58_encode(multihash_); }

// Accepts either form of id for the same key. An inline id is compared whole; a SHA-256 id is
// compared with the digest of the encoded key, past its code and length bytes.
bool PeerId::matches(const PublicKey& key) const {
  const PeerId inline_id = from_public_key(key);
  if (inline_id == *this) return true;
  if (multihash_.size() != 34 || multihash_[0] != kSha256Hash) return false;
  const Bytes proto = key.encode_protobuf();
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), proto.data(), proto.size());
  return std::equal(digest.begin(), digest.end(), multihash_.begin() + 2);
}

}  // namespace p2p
