#include "cli/glob.hpp"

#include <gtest/gtest.h>

#include "cli/text.hpp"

namespace vesko::cli {
namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

class GlobMatch : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatch, WholeText) {
  const auto& c = GetParam();
  auto g = Glob::compile(c.pattern);
  ASSERT_TRUE(g.has_value()) << c.pattern;
  EXPECT_EQ(g->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, GlobMatch,
    ::testing::Values(
        // "?" is one scalar, also "/" and a multi-byte character.
        GlobCase{"a?c", "abc", true}, GlobCase{"a?c", "a/c", true}, GlobCase{"a?c", "ac", false},
        GlobCase{"a?c",
                 "a\xC3\xA9"
                 "c",
                 true},
        GlobCase{"a?c", "abbc", false},
        // "*" crosses "/", matches the empty run, and the whole text must match.
        GlobCase{"*.log", "/var/x/y.log", true}, GlobCase{"*.log", "y.log.1", false},
        GlobCase{"a*", "a", true}, GlobCase{"*a*b*c*", "xaxbxcx", true},
        GlobCase{"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        // Leading "**/": any run of whole components, or none.
        GlobCase{"**/x", "x", true}, GlobCase{"**/x", "/x", true}, GlobCase{"**/x", "/a/b/x", true},
        GlobCase{"**/x", "/a/bx", false},
        // "/**/" in the middle: one "/" or a run of components.
        GlobCase{"a/**/b", "a/b", true}, GlobCase{"a/**/b", "a/x/y/b", true},
        GlobCase{"a/**/b", "a/xb", false}, GlobCase{"a/**/b", "ab", false},
        // Trailing "/**": everything below, not the folder itself.
        GlobCase{"**/node_modules/**", "/h/node_modules/x", true},
        GlobCase{"**/node_modules/**", "/h/node_modules/x/y", true},
        GlobCase{"**/node_modules/**", "/h/node_modules", false},
        GlobCase{"**/node_modules/**", "/h/my_node_modules_x/y", false},
        GlobCase{"**/.git/**", "/h/.git/config", true}, GlobCase{"**", "/any/thing", true},
        GlobCase{"**", "", true}, GlobCase{"**/**/x", "/a/x", true},
        GlobCase{"a/**/**", "a/b/c", true},
        // Character sets, negated sets, ranges, a leading "]" and a trailing "-" as members.
        GlobCase{"[abc]", "b", true}, GlobCase{"[abc]", "d", false}, GlobCase{"[a-c]x", "bx", true},
        GlobCase{"[a-c]x", "dx", false}, GlobCase{"[!a-c]", "d", true},
        GlobCase{"[!a-c]", "a", false}, GlobCase{"[]a]", "]", true}, GlobCase{"[a-]", "-", true},
        GlobCase{"[/]", "/", true},
        // Case-sensitive, no special treatment of dot names, no escapes.
        GlobCase{"*.LOG", "a.log", false}, GlobCase{"*", ".hidden", true},
        GlobCase{"a\\b", "a\\b", true}, GlobCase{"{a,b}", "{a,b}", true}));

TEST(GlobCompile, RejectsMalformedPatterns) {
  for (const char* bad :
       {"***", "a/***", "a**", "**a", "a/**b", "x**/y", "[abc", "[!", "[]", "a[b"}) {
    EXPECT_FALSE(Glob::compile(bad).has_value()) << bad;
  }
  for (const char* good : {"", "**", "**/", "/**", "a/**", "**/a", "[]]", "*", "a*b?c"}) {
    EXPECT_TRUE(Glob::compile(good).has_value()) << good;
  }
}

struct BareCase {
  const char* pattern;
  const char* bare;  // nullptr: none
};

TEST(BareName, StripsWholeComponentGlobsOnly) {
  const BareCase cases[] = {
      {"**/node_modules/**", "node_modules"},
      {"**/**/x/**/**", "x"},
      {"target", "target"},
      {"*.log", nullptr},
      {"a/b", nullptr},
      {"**", nullptr},
      {"**/", nullptr},
      {"x**/**", nullptr},
      {"[ab]", "[ab]"},
      {"**/a?c/**", "a?c"},
  };
  for (const auto& c : cases) {
    auto got = bare_name_of(c.pattern);
    if (c.bare == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.pattern;
    } else {
      ASSERT_TRUE(got.has_value()) << c.pattern;
      EXPECT_EQ(*got, c.bare) << c.pattern;
    }
  }
}

struct ExcludeCase {
  std::vector<std::string> patterns;
  const char* path;
  bool excluded;
};

TEST(IsExcluded, GlobAndBareNameTable) {
  const std::vector<std::string> defaults = {"**/node_modules/**", "**/.git/**", "**/target/**",
                                             "**/.cache/**", "**/Downloads/**"};
  const ExcludeCase cases[] = {
      {{}, "/a/b", false},
      // The folder itself goes by bare name, what lies below by glob.
      {defaults, "/h/p/node_modules", true},
      {defaults, "/h/p/node_modules/x/y.js", true},
      {defaults, "/h/Downloads/sub/file", true},
      {defaults, "/h/p/my_node_modules_x", false},
      {defaults, "/h/p/node_modules.txt", false},
      {defaults, "/h/p/src/main.rs", false},
      // A plain name: never a glob match on an absolute path, but any component of that name.
      {{"build"}, "/h/build", true},
      {{"build"}, "/h/build/x", true},
      {{"build"}, "/h/rebuild", false},
      {{"Build"}, "/h/build", false},
      // An ending pattern excludes by glob only.
      {{"*.tmp"}, "/h/a.tmp", true},
      {{"*.tmp"}, "/h/a.tmp/b", false},
      // Uncompilable pattern: the bare-name test still runs.
      {{"[cache"}, "/h/[cache/x", true},
      {{"[cache"}, "/h/cache/x", false},
      // "**" inside a component: no glob and no bare name, so nothing is excluded.
      {{"**x/**"}, "/h/x/y", false},
      {{"foo**"}, "/h/foo", false},
      // The first pattern that excludes decides; later ones are just more chances.
      {{"nothing", "*.c"}, "/h/a.c", true},
      // Invalid UTF-8 is compared as its lossy text.
      {{"a\xEF\xBF\xBD"
        "b"},
       "/h/a\xFF"
       "b/c",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_excluded(c.path, "/walked" + std::string(c.path), c.patterns), c.excluded)
        << c.path;
  }
}

// A pattern that begins with "/" is the absolute path as the user wrote it; the others still see
// the path below the walked folder only.
TEST(IsExcluded, AbsolutePatternsMatchTheAbsolutePath) {
  const struct {
    std::vector<std::string> patterns;
    const char* below;
    const char* absolute;
    bool excluded;
  } cases[] = {
      {{"/home/u/src/secret/**"}, "/secret/key", "/home/u/src/secret/key", true},
      {{"/home/u/src/secret/**"}, "/secret/a/b", "/home/u/src/secret/a/b", true},
      // The folder it names is pruned with what lies below it; a neighbour is not.
      {{"/home/u/src/secret/**"}, "/secret", "/home/u/src/secret", true},
      {{"/home/u/src/secret/**"}, "/secrets/x", "/home/u/src/secrets/x", false},
      // Matched against the absolute path only, never against the path below the folder.
      {{"/secret/**"}, "/secret/key", "/home/u/src/secret/key", false},
      {{"/home/*/src/*.pem"}, "/a.pem", "/home/u/src/a.pem", true},
      {{"/home/*/src/*.pem"}, "/sub/a.pem", "/home/u/src/sub/a.pem", true},  // "*" crosses "/"
      {{"/home/u/src/a.pem"}, "/a.pem", "/home/u/src/a.pem", true},
      {{"/home/u/src/a.pem"}, "/b.pem", "/home/u/src/b.pem", false},
      // Relative patterns beside them keep their meaning.
      {{"/nowhere/**", "**/build/**"}, "/build/x.o", "/home/u/src/build/x.o", true},
      {{"/nowhere/**", "*.tmp"}, "/a.tmp", "/home/u/src/a.tmp", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_excluded(c.below, c.absolute, c.patterns), c.excluded)
        << c.patterns.front() << " " << c.absolute;
  }
}

}  // namespace
}  // namespace vesko::cli
