/*
 * Opens a store in a scratch folder, and can close it, change its index database directly and open
 * it again.
 */
#include "support/temp_store.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "vesko-core/chunk_path.hpp"

namespace vesko::sync::testing {

TempStore::TempStore() : home_(make_temp_dir()) {
  auto opened = core::Store::open_at(home_.path());
  if (!opened) throw std::runtime_error(opened.error().display());
  store_.emplace(std::move(*opened));
}

std::filesystem::path TempStore::chunk_file(const core::ChunkHash& hash) const {
  return core::chunk_path(home_ / "data", hash);
}

void TempStore::put_raw(std::string_view key, std::string_view value) {
  // If anything below throws, store_ stays empty and store() must not be called again.
  store_.reset();
  {
    // The block ends the direct use of index.db before the store opens the same database again.
    dravo::Config config;
    config.path(home_ / "index.db");
    auto db = config.open();
    if (!db) throw std::runtime_error("index open failed");
    if (!db->insert(key, dravo::IVec(value)) || !db->flush())
      throw std::runtime_error("index write failed");
  }
  // For reading: a writer refuses an index that holds what it cannot read.
  auto opened = core::Store::open_read_only_at(home_.path());
  if (!opened) throw std::runtime_error(opened.error().display());
  store_.emplace(std::move(*opened));
}

}  // namespace vesko::sync::testing
