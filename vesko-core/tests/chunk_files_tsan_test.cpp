/*
 * Eight threads write the same six encoded chunks into one data folder, three rounds each, while
 * the main thread waits. After the joins it reads every chunk back, compares the bytes and counts
 * what lies on disk. Each thread counts its failures in its own slot of one vector, read only
 * after the joins, so the slots need no lock.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "chunk_files.hpp"
#include "support/temp_home.hpp"
#include "vesko-core/chunk.hpp"

namespace vesko::core {
namespace {

namespace fs = std::filesystem;

// Two files of one folder backup often hold the same chunk: their writers race on one name, and
// syncs of one shared barrier race with new entries.
TEST(ChunkFilesConcurrency, RacingWritersOfOneChunkAllSucceedWithOneCompleteFile) {
  const base::TempDir root = testing::make_temp_dir();
  const fs::path data = root / "data";
  fs::create_directory(data);
  MasterKey key(kMasterKeyLen);
  std::vector<EncodedChunk> chunks;
  // Length and fill byte both change with i, so the six plaintexts differ and the folder must end
  // up with six names.
  for (int i = 0; i < 6; ++i) {
    std::vector<std::uint8_t> plain(20000 + i * 1000, std::uint8_t(i));
    auto enc = encode_chunk(plain, key);
    ASSERT_TRUE(enc);
    chunks.push_back(std::move(*enc));
  }
  DurabilityBarrier shared;
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        DurabilityBarrier own;
        for (const EncodedChunk& c : chunks) {
          // Odd threads write through the shared barrier and even ones through their own, but all
          // of them sync both, so a shared sync can overlap another thread's write.
          DurabilityBarrier& b = (t % 2) ? shared : own;
          if (!write_chunk_file(chunk_path(data, c.hash), c.blob, b)) ++failures[t];
        }
        if (!own.sync() || !shared.sync()) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  for (const EncodedChunk& c : chunks) {
    auto back = read_chunk_file(chunk_path(data, c.hash));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.blob);
  }
  auto count = count_chunks(data);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, chunks.size());
  std::size_t files = 0;
  // The bool adds 0 for a folder and 1 for a file.
  for (const auto& e : fs::recursive_directory_iterator(data)) files += e.is_regular_file();
  EXPECT_EQ(files, chunks.size()) << "temporary files left behind";
}

}  // namespace
}  // namespace vesko::core
