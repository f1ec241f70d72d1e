// The engine against std::map: seeded random inserts, overwrites, gets and prefix scans, with
// settings small enough to force splits, blob files, page-out and buffer rolls, and a reopen
// between rounds. Engine and model must agree after every step.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"

namespace dravo::test {
namespace {

struct ModelCase {
  const char* name;
  SmallSettings settings;
  std::size_t max_value;  // values are 0 ..= max_value bytes
  int rounds;
  int ops_per_round;
  std::uint32_t seed;
};

std::ostream& operator<<(std::ostream& os, const ModelCase& c) { return os << c.name; }

using Model = std::map<std::string, std::string>;

// A bounded key universe, so overwrites are frequent: long shared heads like the file index,
// lengths either side of the 22-byte inline limit and of 255/256, bytes 0x00 and 0xFF inside
// keys, keys just outside "file:" on both sides, and the prefix itself.
std::vector<std::string> key_universe(std::mt19937& rng) {
  std::vector<std::string> keys = {"file:",
                                   "filez",
                                   "file;",
                                   "file",
                                   "a",
                                   std::string("\x00", 1),
                                   std::string("file:\x00", 6),
                                   std::string("file:\xff", 6),
                                   std::string("fil\xff", 4)};
  for (std::size_t len : {21, 22, 23, 24, 255, 256, 257})
    keys.push_back("file:" + std::string(len - 5, 'p'));
  const char* dirs[] = {"Documents", "Pictures/2024", "Music/a", "src/vesko/dravo", "x"};
  for (int i = 0; i < 500; ++i) {
    const char* d = dirs[rng() % std::size(dirs)];
    keys.push_back("file:/home/user/" + std::string(d) + "/" + std::to_string(rng() % 100000) +
                   ".txt");
  }
  for (int i = 0; i < 40; ++i) {
    std::string k = "k";
    const std::size_t n = rng() % 40;
    for (std::size_t j = 0; j < n; ++j) k += static_cast<char>(rng() % 256);
    keys.push_back(std::move(k));
  }
  return keys;
}

// Prefixes whose successor is defined: non-empty, last byte not 0xFF.
bool scannable(const std::string& prefix) {
  return !prefix.empty() && static_cast<unsigned char>(prefix.back()) != 0xFF;
}

Pairs model_range(const Model& m, const std::string& prefix) {
  Pairs out;
  for (auto it = m.lower_bound(prefix); it != m.end() && it->first.starts_with(prefix); ++it)
    out.push_back(*it);
  return out;
}

// Every key of the model through get, and every key the engine holds through scans of each
// possible first byte (a key the model lacks shows up there).
void expect_same_contents(const Tree& db, const Model& model, const std::string& where) {
  for (const auto& [k, v] : model) {
    auto got = get_text(db, k);
    ASSERT_TRUE(got.has_value()) << where << ": " << got.error();
    ASSERT_TRUE(got->has_value()) << where << ": lost key " << ::testing::PrintToString(k);
    ASSERT_EQ(**got, v) << where << ": wrong value under " << ::testing::PrintToString(k);
  }
  for (int b = 0; b < 255; ++b) {
    const std::string prefix(1, static_cast<char>(b));
    auto scanned = scan_all(db, prefix);
    ASSERT_TRUE(scanned.has_value()) << where << ": " << scanned.error();
    ASSERT_EQ(*scanned, model_range(model, prefix)) << where << ": scan of byte " << b;
  }
}

class ModelCheck : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelCheck, EngineAgreesWithMapAfterEveryStep) {
  const ModelCase& c = GetParam();
  const base::TempDir dir = test::make_temp_dir();
  std::mt19937 rng(c.seed);
  const std::vector<std::string> keys = key_universe(rng);
  Model model;
  std::uint64_t version = 0;

  for (int round = 0; round < c.rounds; ++round) {
    auto opened = small_config(dir.path(), c.settings).open();
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    Db db = std::move(*opened);
    const std::string at = "round " + std::to_string(round);
    expect_same_contents(db, model, at + " after open");
    if (HasFatalFailure()) return;

    const int ops = std::max(c.ops_per_round / kSlowdown, 50);
    for (int op = 0; op < ops; ++op) {
      const std::string& key = keys[rng() % keys.size()];
      const std::string step = at + " op " + std::to_string(op);
      const unsigned pick = rng() % 100;
      if (pick < 55) {
        // Insert; a tenth of them rewrite the stored value unchanged.
        auto current = model.find(key);
        const bool same = current != model.end() && pick < 6;
        const std::string value =
            same ? current->second : value_for(key, ++version, rng() % (c.max_value + 1));
        auto prev = db.insert(key, IVec(value));
        ASSERT_TRUE(prev.has_value()) << step << ": " << prev.error().display();
        if (current == model.end()) {
          ASSERT_FALSE(prev->has_value()) << step << ": previous value for a new key";
        } else {
          ASSERT_TRUE(prev->has_value()) << step << ": previous value missing";
          ASSERT_EQ((*prev)->to_string(), current->second) << step << ": wrong previous value";
        }
        model[key] = value;
        auto back = get_text(db, key);
        ASSERT_TRUE(back.has_value()) << step << ": " << back.error();
        ASSERT_EQ(*back, std::optional<std::string>(value)) << step << ": read after write";
      } else if (pick < 85) {
        auto got = get_text(db, key);
        ASSERT_TRUE(got.has_value()) << step << ": " << got.error();
        auto m = model.find(key);
        ASSERT_EQ(*got, m == model.end() ? std::nullopt : std::optional<std::string>(m->second))
            << step;
      } else if (pick < 95) {
        std::string prefix =
            pick < 88 ? std::string("file:") : key.substr(0, 1 + rng() % key.size());
        if (!scannable(prefix)) prefix = "file:";
        auto scanned = scan_all(db, prefix);
        ASSERT_TRUE(scanned.has_value()) << step << ": " << scanned.error();
        ASSERT_EQ(*scanned, model_range(model, prefix))
            << step << ": scan of " << ::testing::PrintToString(prefix);
      } else {
        auto f = db.flush();
        ASSERT_TRUE(f.has_value()) << step << ": " << f.error().display();
      }
    }
    expect_same_contents(db, model, at + " before close");
    if (HasFatalFailure()) return;
    // Half the rounds end without a flush of their own: closing must make the rest durable.
    if (round % 2 == 0) {
      ASSERT_TRUE(db.flush().has_value());
    }
  }
  auto reopened = small_config(dir.path(), c.settings).open();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  expect_same_contents(*reopened, model, "final reopen");
}

// segment_size 256 puts nearly every node body into a blob file; 1 KiB rolls buffers and
// segments constantly; a cache of a few KiB pages out almost every node between accesses;
// the 4 KiB case runs with the flusher at a 1 ms period beside the workload.
INSTANTIATE_TEST_SUITE_P(
    Settings, ModelCheck,
    ::testing::Values(
        ModelCase{"blobs_everywhere", {256, 256, std::nullopt}, 64, 4, 600, 11},
        ModelCase{"small_segments_paged_out", {1024, 4096, std::nullopt}, 400, 5, 1500, 12},
        ModelCase{"large_values_with_flusher", {4096, 1 << 16, 1}, 3000, 4, 2000, 13}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelCheckEdges, EqualValueWritesNothingAndPrefixBoundsHold) {
  const base::TempDir dir = test::make_temp_dir();
  auto db = small_config(dir.path()).open();
  ASSERT_TRUE(db.has_value()) << db.error().display();
  for (const char* k : {"file:a", "file:b", "filez", "file;", "file:", "file"})
    ASSERT_TRUE(db->insert(std::string_view(k), IVec(std::string("v") + k)).has_value());
  ASSERT_TRUE(db->flush().has_value());

  auto again = db->insert(std::string_view("file:a"), IVec("vfile:a"));
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->to_string(), "vfile:a");
  auto f = db->flush();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, 0u) << "an unchanged value was written";

  // The prefix itself comes first; "filez" and "file;" lie outside.
  auto scanned = scan_all(*db, "file:");
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(*scanned, (Pairs{{"file:", "vfile:"}, {"file:a", "vfile:a"}, {"file:b", "vfile:b"}}));
  auto none = scan_all(*db, "nothing");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // An ended iterator stays ended.
  Iter it = db->scan_prefix(std::string_view("filez"));
  ASSERT_TRUE(it.next().value().has_value());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(it.next().value().has_value());
}

}  // namespace
}  // namespace dravo::test
