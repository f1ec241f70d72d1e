// A store in a fresh temporary folder, removed with the fixture.
#pragma once

#include <filesystem>
#include <optional>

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

 private:
  std::filesystem::path home_;
  std::optional<core::Store> store_;
};

}  // namespace vesko::sync::testing
