/*
 * Checks which entries restore_conflicts refuses when one path is both a file and a folder of
 * other entries. The table test gathers the refused paths into a set, so the order of entries does
 * not matter to it, and the second test checks the wording of the reasons.
 */
#include "cli/restore_conflicts.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vesko::cli {
namespace {

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::uint64_t>> entries;  // path, modified
  std::set<std::string> refused;
};

TEST(RestoreConflicts, TheNewerSideOfAFileAndAFolderStands) {
  // In "the winner below loses above", a/b/c (3) first beats the file a/b (1). Folder a is then
  // weighed by its newest remaining entry, 3, and loses to the file a (4), which refuses a/b/c and
  // a/d too. The look-alike names matter because '-' and '.' sort before '/', so they fall between
  // "a" and "a/x" in byte order.
  const std::vector<Case> cases = {
      {"no conflict among look-alike names",
       {{"a", 9}, {"a-b", 1}, {"a.txt", 1}, {"ab/c", 1}, {"b/a", 1}},
       {}},
      {"file newer than the folder",
       {{"a", 5}, {"a/x", 3}, {"a/y/z", 4}, {"b", 1}},
       {"a/x", "a/y/z"}},
      {"folder newer than the file", {{"a", 3}, {"a/x", 1}, {"a/y", 5}, {"b", 9}}, {"a"}},
      {"same time keeps the folder", {{"a", 5}, {"a/x", 5}}, {"a"}},
      {"in any order", {{"a/y/z", 4}, {"b", 1}, {"a", 5}, {"a/x", 3}}, {"a/x", "a/y/z"}},
      // The deeper conflict is settled first; the folder is weighed by what stands in it.
      {"nested, outer file newest", {{"a", 10}, {"a/b", 3}, {"a/b/c", 5}}, {"a/b", "a/b/c"}},
      {"nested, middle file newest", {{"a", 1}, {"a/b", 6}, {"a/b/c", 5}}, {"a", "a/b/c"}},
      {"nested, the winner below loses above",
       {{"a", 4}, {"a/b", 1}, {"a/b/c", 3}, {"a/d", 2}},
       {"a/b", "a/b/c", "a/d"}},
      // Refused for their paths anyway; they make no folder.
      {"unsafe paths take no part", {{"a", 1}, {"a/../x", 9}, {"a//y", 9}, {"/a/z", 9}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<core::FileEntry> entries;
    for (const auto& [path, modified] : c.entries)
      entries.push_back(core::FileEntry{path, modified, 0, {}});
    const auto refused = restore_conflicts(entries);
    // The result runs parallel to the input: element i is the reason for entry i, or empty if it
    // stands.
    ASSERT_EQ(refused.size(), entries.size()) << c.name;
    std::set<std::string> got;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (refused[i]) got.insert(entries[i].path);
    }
    EXPECT_EQ(got, c.refused) << c.name;
  }
}

TEST(RestoreConflicts, TheRefusalNamesTheWinner) {
  const std::vector<core::FileEntry> entries = {
      {"a", 5, 0, {}}, {"a/x", 3, 0, {}}, {"b", 1, 0, {}}, {"b/y", 2, 0, {}}};
  const auto refused = restore_conflicts(entries);
  EXPECT_FALSE(refused[0]);
  EXPECT_EQ(refused[1], "conflict: \"a\" is a newer file");
  EXPECT_EQ(refused[2], "conflict: newer files below this path make it a folder");
  EXPECT_FALSE(refused[3]);
}

}  // namespace
}  // namespace vesko::cli
