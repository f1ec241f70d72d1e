// The common ground of the LAN tests: skip with the reason where no LAN can be made or where the
// commands are not built yet; a temporary folder for the nodes; file generators; a store reader.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/lan.hpp"
#include "support/lan_node.hpp"
#include "support/run_vesko.hpp"
#include "vesko-core/file_entry.hpp"

namespace vesko::cli::testing {

class LanTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // `count` files of `size` random bytes named "<prefix>-<i>.bin" in a new folder.
  std::filesystem::path make_files(const std::string& prefix, int count, std::size_t size,
                                   unsigned seed);

  base::TempDir root_ = testing::make_temp_dir();
};

// The file index of a home whose commands have ended, or the failure as the only entry's path.
std::vector<core::FileEntry> index_of(const LanNode& node);
// The paths of that index.
std::set<std::string> paths_of(const LanNode& node);
// Entries naming a chunk that has no file in the home.
std::vector<std::string> entries_missing_chunks(const LanNode& node);
// The "│  Files:" and "│  Chunks:" figures of `vesko status`.
std::pair<std::string, std::string> status_counts(const LanNode& node);

}  // namespace vesko::cli::testing
