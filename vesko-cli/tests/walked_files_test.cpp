/*
 * Checks WalkedFiles by feeding it one shared list of awkward paths and comparing what comes back,
 * index by index, with the plain vector they came from. One test covers paths and optional states
 * as added, the other what is left after keep_if and whether adding still works then. States carry
 * numbers made from the index, so a record that ends up beside the wrong path shows.
 */
#include "cli/walked_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesko::cli {
namespace {

// Paths as a walk yields them: folders left for a subfolder and come back to, the root's own
// files, names of every length up to what no file system gives.
std::vector<std::string> walk_order_paths() {
  std::vector<std::string> paths = {"/f",
                                    "/a/one",
                                    "/a/b/two",
                                    "/a/b/three",
                                    "/a/four",
                                    "/a/b/five",
                                    "relative",
                                    "/a/" + std::string(300, 'n'),
                                    "/a/" + std::string(70000, 'x'),
                                    "/c/" + std::string(70000, 'y') + "/z"};
  // More than one block of records and of names.
  for (int i = 0; i < 10000; ++i)
    paths.push_back("/many/" + std::to_string(i / 1000) + "/file-" + std::to_string(i));
  return paths;
}

TEST(WalkedFiles, GivesBackEveryPathAndStateAsAdded) {
  const auto paths = walk_order_paths();
  WalkedFiles files;
  for (const auto& p : paths) files.add(p);
  ASSERT_EQ(files.size(), paths.size());
  // Two files in three get no state, so the loop below also sees that a state does not spread to
  // its neighbours.
  for (std::size_t i = 0; i < paths.size(); i += 3) {
    files.set_state(i, core::FileState{i, static_cast<std::int64_t>(i) + 1, 2, 3, 4});
  }
  // Starts non-empty and is never cleared, so path_into must replace the text: after a 70000-byte
  // name, a short path must not keep the old tail.
  std::string reused = "left over";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(files.path(i), paths[i]) << i;
    files.path_into(i, reused);
    EXPECT_EQ(reused, paths[i]) << i;
    if (i % 3 == 0) {
      ASSERT_TRUE(files.state(i).has_value()) << i;
      EXPECT_EQ(files.state(i)->size, i);
      EXPECT_EQ(files.state(i)->modified_ns, static_cast<std::int64_t>(i) + 1);
    } else {
      EXPECT_FALSE(files.state(i).has_value()) << i;
    }
  }
}

TEST(WalkedFiles, KeepsTheChosenFilesInOrderAndGrowsOnAfterwards) {
  const auto paths = walk_order_paths();
  WalkedFiles files;
  for (const auto& p : paths) files.add(p);
  // The size records the index before the cut, which lets the check below tell where each survivor
  // came from.
  for (std::size_t i = 0; i < paths.size(); ++i) files.set_state(i, core::FileState{i, 0, 0, 0, 0});
  std::vector<std::size_t> asked;
  // The predicate must be asked once per file, in ascending order, with indexes from before the
  // cut.
  files.keep_if([&](std::size_t i) {
    asked.push_back(i);
    return i % 7 == 0;
  });
  ASSERT_EQ(asked.size(), paths.size());
  for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i], i);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < paths.size(); i += 7) kept.push_back(paths[i]);
  ASSERT_EQ(files.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(files.path(i), kept[i]);
    // Slot 3, for example, must hold the state of old file 21.
    EXPECT_EQ(files.state(i)->size, i * 7);
  }
  files.add("/after/the/cut");
  EXPECT_EQ(files.path(files.size() - 1), "/after/the/cut");
  // The 10010 paths leave 1430, so this file takes index 1430, which had a state before the cut
  // and must not show it now.
  EXPECT_FALSE(files.state(files.size() - 1).has_value());
  files.keep_if([](std::size_t) { return false; });
  EXPECT_EQ(files.size(), 0u);
  files.add("/again");
  EXPECT_EQ(files.path(0), "/again");
}

}  // namespace
}  // namespace vesko::cli
