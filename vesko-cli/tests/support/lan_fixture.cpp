/*
 * Prepares a LAN test and lets it look at a node's state afterwards. SetUp decides whether the
 * test can run at all, and make_files writes repeatable input below the test's folder. Of the
 * readers, index_of opens the store directly and paths_of and entries_missing_chunks build on it,
 * while status_counts asks the command line program instead.
 */
#include "support/lan_fixture.hpp"

#include <random>
#include <regex>

#include "vesko-core/chunk_path.hpp"
#include "vesko-core/store.hpp"

namespace vesko::cli::testing {
namespace fs = std::filesystem;

void LanTest::SetUp() {
  if (auto why = Lan::unavailable()) GTEST_SKIP() << *why;
  // The commands print a fixed refusal until they are built.
  RunOptions o;
  o.args = {"sync"};
  // A home of its own, so the probe touches nothing that the test's nodes use.
  o.env = {{"VESKO_HOME", (root_ / "probe").string()}};
  if (run(o).err.find("is not available yet") != std::string::npos)
    GTEST_SKIP() << "'vesko sync' is not built yet";
}

fs::path LanTest::make_files(const std::string& prefix, int count, std::size_t size,
                             unsigned seed) {
  const fs::path dir = root_ / ("files-" + prefix);
  fs::create_directories(dir);
  // The same seed gives the same bytes on every run. One generator serves the whole call, so the
  // files differ from each other.
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    write_file(dir / (prefix + "-" + std::to_string(i) + ".bin"), s);
  }
  return dir;
}

std::vector<core::FileEntry> index_of(const LanNode& node) {
  auto store = core::Store::open_at(node.home());
  if (!store)
    return {core::FileEntry{"cannot open the store: " + store.error().display(), 0, 0, {}}};
  auto files = store->list_files();
  if (!files)
    return {core::FileEntry{"cannot list the index: " + files.error().display(), 0, 0, {}}};
  return *files;
}

std::set<std::string> paths_of(const LanNode& node) {
  std::set<std::string> out;
  for (const auto& e : index_of(node)) out.insert(e.path);
  return out;
}

std::vector<std::string> entries_missing_chunks(const LanNode& node) {
  std::vector<std::string> out;
  for (const auto& e : index_of(node))
    for (const auto& c : e.chunks)
      if (!fs::exists(core::chunk_path(node.data_dir(), c.hash))) {
        out.push_back(e.path);
        // One missing chunk is enough; going on would list the same path again.
        break;
      }
  return out;
}

std::pair<std::string, std::string> status_counts(const LanNode& node) {
  const Finished s = node.run({"status"}, "");
  std::smatch files, chunks;
  std::regex_search(s.out, files, std::regex("\u2502  Files:   (\\S+)"));
  std::regex_search(s.out, chunks, std::regex("\u2502  Chunks:  (\\S+)"));
  // Takes the first word after each label, so "Files:   12 total" gives "12". Without a Files line
  // the whole output is returned in its place, so that a failed comparison shows what was printed.
  return {files.empty() ? s.out + s.err : files[1].str(), chunks.empty() ? "" : chunks[1].str()};
}

}  // namespace vesko::cli::testing
