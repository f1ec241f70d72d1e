#include "support/temp_store.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

namespace vesko::sync::testing {

TempStore::TempStore() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesko-sync-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  home_ = tmpl;
  auto opened = core::Store::open_at(home_);
  if (!opened) throw std::runtime_error(opened.error().display());
  store_.emplace(std::move(*opened));
}

std::filesystem::path TempStore::chunk_file(const core::ChunkHash& hash) const {
  return core::chunk_path(home_ / "data", hash);
}

void TempStore::put_raw(std::string_view key, std::string_view value) {
  store_.reset();
  {
    dravo::Config config;
    config.path(home_ / "index.db");
    auto db = config.open();
    if (!db) throw std::runtime_error("index open failed");
    if (!db->insert(key, dravo::IVec(value)) || !db->flush()) throw std::runtime_error("index write failed");
  }
  auto opened = core::Store::open_at(home_);
  if (!opened) throw std::runtime_error(opened.error().display());
  store_.emplace(std::move(*opened));
}

TempStore::~TempStore() {
  store_.reset();
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

}  // namespace vesko::sync::testing
