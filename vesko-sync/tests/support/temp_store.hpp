// A store in a fresh temporary folder, removed with the fixture.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base-testing/scratch_folder.hpp"
#include "base/temp_dir.hpp"
#include "vesko-core/store.hpp"

namespace vesko::sync::testing {

// This library's scratch folders, named so that a leftover one tells whose it was.
inline base::TempDir make_temp_dir(std::string_view prefix = "vesko-sync-") {
  return base::testing::make_temp_dir(prefix);
}

class TempStore {
 public:
  TempStore();
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  core::Store& store() { return *store_; }
  const std::filesystem::path& home() const { return home_.path(); }
  // The chunk file the store keeps for `hash`.
  std::filesystem::path chunk_file(const core::ChunkHash& hash) const;
  // Writes a raw index value straight into the database behind the store (closed meanwhile,
  // then opened again for reading only), as a damaged or foreign index would hold it.
  void put_raw(std::string_view key, std::string_view value);

 private:
  base::TempDir home_;  // declared first, so it goes after the store
  std::optional<core::Store> store_;
};

}  // namespace vesko::sync::testing
