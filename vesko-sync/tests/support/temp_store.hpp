// A store in a fresh temporary folder, removed with the fixture.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "vesko-core/store.hpp"

namespace vesko::sync::testing {

class TempStore {
 public:
  TempStore();
  ~TempStore();
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  core::Store& store() { return *store_; }
  const std::filesystem::path& home() const { return home_; }
  // The chunk file the store keeps for `hash`.
  std::filesystem::path chunk_file(const core::ChunkHash& hash) const;
  // Writes a raw index value straight into the database behind the store (closed meanwhile,
  // then opened again), as a damaged or foreign index would hold it.
  void put_raw(std::string_view key, std::string_view value);

 private:
  std::filesystem::path home_;
  std::optional<core::Store> store_;
};

}  // namespace vesko::sync::testing
