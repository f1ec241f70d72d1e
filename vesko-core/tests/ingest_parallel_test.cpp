// Many files backed up at once, small and multi-chunk, through every thread of the pipeline:
// each outcome is reported once, and every entry reads back as the file it came from. Not in the
// ThreadSanitizer subset: the data-parallel pool's library is not instrumented, so its hand-offs
// between threads read as races there.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "chunk_files.hpp"
#include "support/temp_home.hpp"
#include "vesko-core/ingest.hpp"
#include "vesko-core/restore.hpp"

namespace fs = std::filesystem;

namespace vesko::core {
namespace {

class MemorySink final : public EntrySink {
 public:
  CoreResult<void> open() override { return {}; }
  CoreResult<void> write(std::span<const std::uint8_t> bytes) override {
    content.append(bytes.begin(), bytes.end());
    return {};
  }
  CoreResult<void> commit() override { return {}; }
  std::string content;
};

TEST(IngestConcurrency, EveryFileReportedOnceAndReadsBack) {
  const base::TempDir dir = testing::make_temp_dir();
  std::map<std::string, std::string> files;
  std::mt19937 rng(3);
  for (int i = 0; i < 120; ++i) {
    std::string s(200 + rng() % 5000, '\0');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 6);
    files["s/" + std::to_string(i)] = s;
  }
  for (int i = 0; i < 2; ++i) {
    std::string s(3 * CHUNK_SIZE + 17, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    files["big" + std::to_string(i)] = s;
  }
  files["copy"] = files["big0"];  // shares every chunk with another file being read at once
  std::vector<IngestItem> items;
  for (const auto& [name, content] : files) {
    fs::create_directories((dir / "src" / name).parent_path());
    std::ofstream(dir / "src" / name, std::ios::binary) << content;
    items.push_back(IngestItem{dir / "src" / name, name, content.size()});
  }
  std::vector<std::uint8_t> k(32, 9);
  const MasterKey key(k);
  {
    auto store = Store::open_at(dir / "home");
    ASSERT_TRUE(store.has_value());
    std::vector<int> reported(items.size(), 0);
    std::size_t failed = 0;
    backup_files(*store, key, items, ThreadBudget{4}, [&](std::size_t i, BackupFileResult r) {
      ++reported[i];
      if (!r) ++failed;
    });
    EXPECT_EQ(failed, 0u);
    for (int n : reported) EXPECT_EQ(n, 1);

    auto list = store->list_files();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), files.size());
    std::vector<std::string> back(list->size());
    run_parallel(ThreadBudget{4}, list->size(), [&](std::size_t i) {
      MemorySink sink;
      if (restore_entry(*store, key, (*list)[i], sink, ThreadBudget{4}))
        back[i] = std::move(sink.content);
    });
    for (std::size_t i = 0; i < list->size(); ++i)
      EXPECT_TRUE(back[i] == files.at((*list)[i].path)) << (*list)[i].path;
  }
}

// However many files of one run carry a chunk, the run's new chunks are the chunk files it made.
TEST(IngestConcurrency, AChunkIsNewOnceHoweverManyFilesCarryIt) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, int>> contents;  // content and how many files hold it
    std::uint64_t chunks, new_chunks;
  } cases[] = {
      {"identical small files", {{std::string(3000, 'x'), 500}}, 500, 1},
      {"copies of a few", {{"one", 20}, {"two", 20}, {"three", 20}}, 60, 3},
      {"multi-chunk copies", {{std::string(2 * CHUNK_SIZE + 5, 'm') + "tail", 6}}, 18, 2},
      {"a chunk inside and across files",
       {{std::string(2 * CHUNK_SIZE, 'z'), 4}, {std::string(CHUNK_SIZE, 'z'), 4}},
       12,
       1},
  };
  std::vector<std::uint8_t> k(32, 5);
  const MasterKey key(k);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::TempDir dir = testing::make_temp_dir();
    std::vector<IngestItem> items;
    for (std::size_t v = 0; v < c.contents.size(); ++v) {
      for (int n = 0; n < c.contents[v].second; ++n) {
        const fs::path p = dir / "src" / (std::to_string(v) + "-" + std::to_string(n));
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << c.contents[v].first;
        items.push_back(IngestItem{p, p.filename().string(), c.contents[v].first.size()});
      }
    }
    auto store = Store::open_at(dir / "home");
    ASSERT_TRUE(store.has_value());
    for (const std::uint64_t want_new : {c.new_chunks, std::uint64_t{0}}) {
      BackupFileStats total;
      backup_files(*store, key, items, ThreadBudget{8}, [&](std::size_t, BackupFileResult r) {
        ASSERT_TRUE(r.has_value());
        total.chunks += r->chunks;
        total.new_chunks += r->new_chunks;
      });
      EXPECT_EQ(total.chunks, c.chunks);
      EXPECT_EQ(total.new_chunks, want_new);
      EXPECT_EQ(count_chunks(dir / "home" / "data").value_or(0), c.new_chunks);
    }
  }
}

}  // namespace
}  // namespace vesko::core
