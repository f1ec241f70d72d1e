/*
 * Marks file entries with a keyed BLAKE3 code and later tells from it whether an entry was made
 * under the same master key. The code travels as a prefixed hint on the entry's first chunk, so an
 * entry without chunks cannot carry one. add_own_proof writes it, entry_proof sorts an entry into
 * Own, Foreign or None, and is_own_entry asks the store only in the case of None.
 */
#include "vesko-core/entry_origin.hpp"

#include <sodium.h>

#include <blake3/blake3.hpp>
#include <cstring>
#include <string_view>

namespace vesko::core {

namespace {

// The context is an input to the derived key: with another string, proofs already written would no
// longer match and would read as Foreign.
constexpr std::string_view kDeriveContext = "vesko 2026-12 file entry proof key v1";
constexpr std::string_view kProofPrefix = "owner-mac:";

void put_u64(blake3::Hasher& h, std::uint64_t v) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(le, sizeof le);
}

// Hints are left out of the hash, since the proof is itself stored among them. A change to any
// field hashed here, or to their order, invalidates existing proofs.
std::string proof_hint(const FileEntry& entry, const EntryProofKey& key) {
  auto h = blake3::Hasher::keyed(
      std::span<const std::uint8_t, blake3::kKeyLen>(key.bytes().data(), blake3::kKeyLen));
  // The length goes in before the bytes, so that the end of the path cannot be taken for the start
  // of the next field.
  put_u64(h, entry.path.size());
  h.update(entry.path.data(), entry.path.size());
  put_u64(h, entry.modified);
  put_u64(h, entry.size);
  put_u64(h, entry.chunks.size());
  for (const auto& c : entry.chunks) {
    h.update(c.hash.data(), c.hash.size());
    put_u64(h, c.size);
  }
  const auto mac = h.finalize();
  return std::string(kProofPrefix) + blake3::to_hex(mac);
}

bool is_proof(std::string_view hint) { return hint.starts_with(kProofPrefix); }

}  // namespace

EntryProofKey::EntryProofKey(const MasterKey& master_key) : key_(blake3::kKeyLen) {
  blake3::derive_key(kDeriveContext, master_key.span(), key_.span());
}

// Call this once path, times, size and chunks are final, as a later change to them breaks the
// match. A proof already at the front is replaced, so repeated calls do not pile up proofs.
void add_own_proof(FileEntry& entry, const EntryProofKey& key) {
  if (entry.chunks.empty()) return;
  std::string proof = proof_hint(entry, key);
  auto& hints = entry.chunks.front().hints;
  if (!hints.empty() && is_proof(hints.front())) {
    hints.front() = std::move(proof);
  } else {
    hints.insert(hints.begin(), std::move(proof));
  }
}

bool carries_proof(const FileEntry& entry) {
  if (entry.chunks.empty()) return false;
  for (const auto& hint : entry.chunks.front().hints)
    if (is_proof(hint)) return true;
  return false;
}

EntryProof entry_proof(const FileEntry& entry, const EntryProofKey& key) {
  if (entry.chunks.empty()) return EntryProof::None;
  EntryProof found = EntryProof::None;
  std::string expected;
  for (const auto& hint : entry.chunks.front().hints) {
    if (!is_proof(hint)) continue;
    // Computed at the first hint that looks like a proof and then reused, so entries without one
    // cost no hashing.
    if (expected.empty()) expected = proof_hint(entry, key);
    if (hint.size() == expected.size() &&
        sodium_memcmp(hint.data(), expected.data(), hint.size()) == 0)
      return EntryProof::Own;
    // The search goes on, because a matching proof may still follow a foreign one.
    found = EntryProof::Foreign;
  }
  return found;
}

CoreResult<bool> is_own_entry(const Store& store, const EntryProofKey& key,
                              const FileEntry& entry) {
  switch (entry_proof(entry, key)) {
    case EntryProof::Own:
      return true;
    case EntryProof::Foreign:
      return false;
    case EntryProof::None:
      break;
  }
  // Without a proof, the entry counts as own unless the store reports that sync applied it.
  auto synced = store.applied_by_sync(entry);
  if (!synced) return core_fail(std::move(synced.error()));
  return !*synced;
}

}  // namespace vesko::core
