// Which entries of the index are this node's own. The index also keeps other nodes' entries
// (pulled by sync so that those nodes can pull them back); restore writes only the own ones.
//
// An entry is this node's own when it carries a proof made with this node's master key, or when
// it carries no proof and sync did not put it there. The proof is a keyed BLAKE3 MAC over the
// entry's path, modified time, size and chunk list, under a key derived from the master key,
// kept as a hint of the entry's first chunk: other nodes keep hints as they are, so a node that
// lost its store and pulls its own entries back (with its saved key file) knows them again.
// Entries without chunks have nowhere to keep a proof; for them (and for entries written before
// proofs existed) the store's own mark of what sync applied decides (Store::applied_by_sync).
#pragma once

#include "vesko-core/error.hpp"
#include "vesko-core/file_entry.hpp"
#include "vesko-core/secret.hpp"
#include "vesko-core/store.hpp"

namespace vesko::core {

// The MAC key, derived from the master key; never the master key itself. Read-only after
// derivation: share it across threads.
class EntryProofKey {
 public:
  explicit EntryProofKey(const MasterKey& master_key);
  const SecretBytes& bytes() const { return key_; }

 private:
  SecretBytes key_;
};

// Puts this node's proof on the entry (first hint of its first chunk, replacing an earlier
// proof there); an entry without chunks is left as it is.
void add_own_proof(FileEntry& entry, const EntryProofKey& key);

enum class EntryProof {
  None,     // no proof hint at all
  Own,      // a proof made with this node's key
  Foreign,  // proof hints, none of them this node's
};
EntryProof entry_proof(const FileEntry& entry, const EntryProofKey& key);
// Whether the entry has a proof hint at all (anyone's): then the proof alone decides.
bool carries_proof(const FileEntry& entry);

// Restore's question. Database, Serialization from the store's mark.
CoreResult<bool> is_own_entry(const Store& store, const EntryProofKey& key, const FileEntry& entry);

}  // namespace vesko::core
