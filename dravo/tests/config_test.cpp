/*
 * Covers Config from its defaults to its teardown. Setters on the handle fill an Inner, validate()
 * reports the first fault it meets, and get_path() picks the folder to use. Copies of a Config
 * share one teardown, which may delete a temporary folder or build the metrics registry, so those
 * tests close a scope first and look at the result afterwards.
 */
#include <gtest/gtest.h>

#include <dravo/dravo.hpp>
#include <filesystem>
#include <fstream>

#include "metrics.hpp"
#include "support/temp_dir.hpp"

namespace dravo {
namespace {

TEST(Config, DefaultsInDeclaredOrder) {
  Config c;
  const Inner& i = c.inner();
  EXPECT_EQ(i.cache_capacity, 1073741824u);
  EXPECT_EQ(i.flush_every_ms, std::optional<std::uint64_t>(500));
  EXPECT_EQ(i.segment_size, 524288u);
  EXPECT_EQ(i.path, std::filesystem::path("default.dravo"));
  EXPECT_FALSE(i.create_new);
  EXPECT_EQ(i.mode, Mode::LowSpace);
  EXPECT_FALSE(i.temporary);
  EXPECT_FALSE(i.use_compression);
  EXPECT_EQ(i.compression_factor, 5);
  EXPECT_FALSE(i.print_profile_on_drop);
  EXPECT_EQ(i.idgen_persist_interval, 1000000u);
  EXPECT_EQ(i.version, (std::pair<std::uint64_t, std::uint64_t>{0, 34}));
  // Only the prefix is fixed, because the rest differs from one Config to the next.
  EXPECT_TRUE(i.tmp_path.string().starts_with("/dev/shm/pagecache.tmp."));
  EXPECT_TRUE(i.validate().has_value());
  // Only the start and the end of the text are pinned; the fields between them are not compared
  // here.
  EXPECT_TRUE(
      c.debug().starts_with("Config(Inner { cache_capacity: 1073741824, flush_every_ms: Some(500), "
                            "segment_size: 524288, path: \"default.dravo\", create_new: false, "
                            "mode: LowSpace, temporary: false,"))
      << c.debug();
  EXPECT_TRUE(c.debug().ends_with("global_error: Atomic { raw: 0x0, tag: 0 } })")) << c.debug();
}

// Rows with several faults pin the order: segment_size, compression, compression_factor,
// idgen_persist_interval. Within segment_size the power of 2 test comes first, so 100 gets that
// message although it is also below 256, and so does 0. The limits are inclusive: 256, 16 MiB and
// factors 1 and 22 pass.
TEST(Config, ChecksRunInFixedOrder) {
  struct Case {
    const char* name;
    std::uint64_t segment_size;
    bool compression;
    std::int32_t factor;
    std::uint64_t idgen;
    const char* want;  // nullptr: passes
  } cases[] = {
      {"zero segment", 0, false, 5, 1, "segment_size should be a power of 2"},
      {"3000", 3000, false, 5, 1, "segment_size should be a power of 2"},
      {"128", 128, false, 5, 1,
       "segment_size should be hundreds of kb at minimum, and we won't start if below 256"},
      {"256", 256, false, 5, 1, nullptr},
      {"16 MiB", 16777216, false, 5, 1, nullptr},
      {"32 MiB", 33554432, false, 5, 1, "segment_size should be <= 16mb"},
      {"first fault wins", 100, true, 0, 0, "segment_size should be a power of 2"},
      {"compression", 4096, true, 0, 0, "the 'compression' feature must be enabled"},
      {"factor 0", 4096, false, 0, 1, "compression_factor must be >= 1"},
      {"factor -3", 4096, false, -3, 1, "compression_factor must be >= 1"},
      {"factor 1", 4096, false, 1, 1, nullptr},
      {"factor 22", 4096, false, 22, 1, nullptr},
      {"factor 23", 4096, false, 23, 0, "compression_factor must be <= 22"},
      {"idgen 0", 4096, false, 5, 0, "idgen_persist_interval must be above 0"},
  };
  for (const Case& c : cases) {
    Config cfg;
    // The setters are given bad values as they are; the fault is read from validate() below.
    cfg.segment_size(c.segment_size)
        .use_compression(c.compression)
        .compression_factor(c.factor)
        .idgen_persist_interval(c.idgen);
    auto r = cfg.inner().validate();
    if (c.want == nullptr) {
      // The streamed part runs only when the expectation fails, so error() is not called on a
      // passing result.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    } else {
      // ASSERT, not EXPECT, since the next lines read error(), which needs a failed result.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), Error::Kind::Unsupported) << c.name;
      EXPECT_EQ(r.error().display(), std::string("Unsupported: ") + c.want) << c.name;
    }
  }
}

// The temporary path is used only if temporary is set and path is still the default. A trailing
// slash still counts as the default, while other.db is kept even when temporary.
TEST(Config, TmpPathsDifferAndGetPathChoosesByTemporary) {
  Config a, b;
  EXPECT_NE(a.inner().tmp_path, b.inner().tmp_path);
  struct {
    bool temporary;
    const char* path;
    bool want_tmp;
  } cases[] = {
      {false, "default.dravo", false},
      {true, "default.dravo", true},
      {true, "default.dravo/", true},
      {true, "other.db", false},
  };
  for (const auto& c : cases) {
    // A fresh Inner for each row has its own tmp_path, so the expected value is read from the same
    // object.
    Inner i;
    i.temporary = c.temporary;
    i.path = c.path;
    EXPECT_EQ(i.get_path(), c.want_tmp ? i.tmp_path : std::filesystem::path(c.path)) << c.path;
    i.temporary = false;  // keep the teardown from touching anything
  }
}

TEST(Config, TeardownRemovesOnlyTemporaryFolders) {
  namespace fs = std::filesystem;
  const base::TempDir root = test::make_temp_dir("dravo-config-");
  fs::create_directories(root / "kept");
  fs::create_directories(root / "gone" / "sub");
  // The file two levels down means the folder can't go unless its contents are removed too. The
  // unnamed stream closes at the end of this statement, so the file is complete before the
  // teardown.
  std::ofstream(root / "gone" / "sub" / "f") << "x";
  {
    Config keep;
    keep.path(root / "kept");
    Config tmp;
    tmp.path(root / "gone").temporary(true);
    // Locals die in reverse order, so this copy goes first and tmp is the last handle to the
    // folder.
    Config shared = tmp;  // the teardown waits for the last handle
  }
  EXPECT_TRUE(fs::exists(root / "kept"));
  EXPECT_FALSE(fs::exists(root / "gone"));
}

TEST(Config, ProfileOnDropBuildsTheMetricsRegistry) {
  { Config c; }
  std::uint64_t before = metrics_registry_builds();
  {
    Config c;
    c.print_profile_on_drop(true);
  }
  // This is an absolute count for the process, not a difference from before, so it holds only if
  // the registry is built once however many Configs ask for it.
  EXPECT_EQ(metrics_registry_builds(), 1u);
  EXPECT_GE(metrics_registry_builds(), before);
}

TEST(Config, VersionParsing) {
  // Only the first two numbers are kept: the 7 is dropped, just as a version with no third number
  // is accepted.
  EXPECT_EQ(parse_version("0.34.7"), (std::pair<std::uint64_t, std::uint64_t>{0, 34}));
  EXPECT_EQ(parse_version("12.3"), (std::pair<std::uint64_t, std::uint64_t>{12, 3}));
}

}  // namespace
}  // namespace dravo
