// Single flipped bytes in a closed store, seen through the public interface: every open either
// recovers every pair, or refuses with Corruption and leaves the files as they were, or opens and
// a salvaging scan yields every pair outside the ranges it reports. Never fewer pairs without a
// report, never a wrong value. Read-only opens are held to the same, and change no file at all.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "pagecache/log_format.hpp"
#include "pagecache/snapshot.hpp"
#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSeg = 16384;
constexpr int kSessions = 4;
constexpr int kPerSession = 500;

std::string key_of(int i) { return fmt::format("file:{:05}", i); }
std::string value_of(int i) {
  return value_for(key_of(i), 1, 40 + static_cast<std::size_t>(i % 97));
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void flip(const fs::path& p, std::uint64_t at) {
  auto b = read_file(p);
  ASSERT_LT(at, b.size()) << p;
  b[at] ^= 0x40;
  write_file(p, b);
}

std::map<std::string, std::vector<std::uint8_t>> files_of(const fs::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : "")] =
        e.is_directory() ? std::vector<std::uint8_t>{} : read_file(e.path());
  }
  return out;
}

std::optional<fs::path> snapshot_of(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("snap.")) return e.path();
  }
  return std::nullopt;
}

// A store of kSessions * kPerSession pairs written in sessions, each pair flushed as a backup
// flushes each file's entry, each session closed.
void build_store(const fs::path& dir) {
  for (int s = 0; s < kSessions; ++s) {
    auto db = small_config(dir, {.segment_size = kSeg, .cache_capacity = 1 << 20}).open();
    ASSERT_TRUE(db) << db.error().display();
    for (int i = s * kPerSession; i < (s + 1) * kPerSession; ++i) {
      ASSERT_TRUE(db->insert(key_of(i), IVec(value_of(i))));
      ASSERT_TRUE(db->flush());
    }
  }
}

enum class Verdict {
  Everything,
  Refused,
  SalvagedAndReported,
  SilentLoss,
  WrongValue,
  OtherError,
  ChangedFiles
};

const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::Everything:
      return "recovers everything";
    case Verdict::Refused:
      return "refused, files unchanged";
    case Verdict::SalvagedAndReported:
      return "all outside the reported ranges";
    case Verdict::SilentLoss:
      return "SILENT LOSS";
    case Verdict::WrongValue:
      return "WRONG VALUE";
    case Verdict::OtherError:
      return "OTHER ERROR";
    case Verdict::ChangedFiles:
      return "REFUSED BUT CHANGED FILES";
  }
  return "?";
}

bool covered(const std::vector<SkippedRange>& skipped, const std::string& key) {
  const IVec k(key);
  return std::any_of(skipped.begin(), skipped.end(),
                     [&](const SkippedRange& r) { return !(k < r.lo) && (!r.hi || k < *r.hi); });
}

// Opens the folder as given and judges what it serves against `want`; `detail` gets the why.
Verdict judge_store(const fs::path& dir, const SmallSettings& settings, bool read_only,
                    const std::map<std::string, std::string>& want, std::string& detail) {
  const auto before = files_of(dir);
  auto db = small_config(dir, settings).read_only(read_only).open();
  if (!db) {
    detail = db.error().display();
    if (!db.error().is(Error::Kind::Corruption)) return Verdict::OtherError;
    return files_of(dir) == before ? Verdict::Refused : Verdict::ChangedFiles;
  }
  std::map<std::string, std::string> got;
  std::vector<SkippedRange> skipped;
  {
    Iter it = db->scan_prefix_salvaging("file:");
    for (int guard = 0; guard < 100000; ++guard) {
      auto next = it.next();
      if (!next) {
        detail = "scan: " + next.error().display();
        return Verdict::OtherError;
      }
      if (!*next) break;
      got[(*next)->first.to_string()] = (*next)->second.to_string();
    }
    skipped = it.skipped();
  }
  Verdict v = skipped.empty() ? Verdict::Everything : Verdict::SalvagedAndReported;
  int missing = 0;
  for (const auto& [key, value] : want) {
    auto found = got.find(key);
    if (found == got.end()) {
      if (!covered(skipped, key)) {
        ++missing;
        v = Verdict::SilentLoss;
      }
    } else if (found->second != value) {
      detail = "wrong value under " + key;
      return Verdict::WrongValue;
    }
  }
  detail = fmt::format("{} pairs, {} ranges skipped, {} missing unreported", got.size(),
                       skipped.size(), missing);
  db = tl::unexpected(Error::unsupported("closed"));
  if (read_only && files_of(dir) != before) return Verdict::ChangedFiles;
  return v;
}

Verdict judge(const fs::path& dir, bool read_only, std::string& detail) {
  static const std::map<std::string, std::string> written = [] {
    std::map<std::string, std::string> m;
    for (int i = 0; i < kSessions * kPerSession; ++i) m[key_of(i)] = value_of(i);
    return m;
  }();
  return judge_store(dir, {.segment_size = kSeg, .cache_capacity = 1 << 20}, read_only, written,
                     detail);
}

struct Damage {
  std::string name;
  std::function<void(const fs::path&)> apply;
  // The one case the format cannot tell from a crash: with the snapshot gone, nothing vouches for
  // the newest segment, and a message there that does not read (one byte off, past the first
  // 512 bytes of the message, where a cut write may have stopped) reads as where the writes
  // stopped: the log ends before it and what follows in that segment is not served.
  bool unvouched_tail = false;
};

TEST(DamageTable, EveryFlippedByteIsRecoveredRefusedOrReported) {
  const base::TempDir scratch = make_temp_dir();
  const fs::path origin = scratch.path() / "origin";
  build_store(origin);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::uint64_t db_len = read_file(origin / "db").size();
  ASSERT_GT(db_len, 3 * kSeg) << "the store must span several segments";
  const auto snap = snapshot_of(origin);
  ASSERT_TRUE(snap);
  const std::uint64_t snap_len = read_file(*snap).size();

  // The header and first message of the first, a middle and the last two segments (checksum,
  // Lsn, stable Lsn, message checksum, kind), and a spread over the whole file.
  std::set<std::uint64_t> offsets{100, 1000, 10000};
  const std::uint64_t slots = (db_len + kSeg - 1) / kSeg;
  for (std::uint64_t slot : {std::uint64_t{0}, slots / 2, slots - 2, slots - 1}) {
    for (std::uint64_t off : {0u, 7u, 16u, 20u, 24u}) offsets.insert(slot * kSeg + off);
  }
  for (int k = 1; k < 20; ++k) offsets.insert(db_len * static_cast<std::uint64_t>(k) / 20);

  // The slot of the newest segment: the log's tail, which no segment header vouches for.
  std::uint64_t newest_slot = 0;
  {
    const auto bytes = read_file(origin / "db");
    Lsn newest = -1;
    for (std::uint64_t at = 0; at + pagecache::SEG_HEADER_LEN <= bytes.size(); at += kSeg) {
      auto h =
          pagecache::decode_segment_header(std::span(bytes).subspan(at, pagecache::SEG_HEADER_LEN));
      if (h && h->ok && h->lsn > newest)
        std::tie(newest, newest_slot) = std::pair{h->lsn, at / kSeg};
    }
  }
  std::vector<Damage> damages;
  for (std::uint64_t at : offsets) {
    if (at >= db_len) continue;
    damages.push_back(
        {fmt::format("db byte {}", at), [at](const fs::path& d) { flip(d / "db", at); }});
    damages.push_back({fmt::format("db byte {}, no snapshot", at),
                       [at](const fs::path& d) {
                         flip(d / "db", at);
                         fs::remove(*snapshot_of(d));
                       },
                       at / kSeg == newest_slot});
  }
  damages.push_back({"no snapshot", [](const fs::path& d) { fs::remove(*snapshot_of(d)); }});
  for (std::uint64_t at :
       {std::uint64_t{0}, std::uint64_t{8}, snap_len / 2, snap_len - 12, snap_len - 1}) {
    damages.push_back({fmt::format("snapshot byte {}", at),
                       [at](const fs::path& d) { flip(*snapshot_of(d), at); }});
  }

  std::map<Verdict, int> tally;
  int unvouched = 0;
  for (const Damage& d : damages) {
    for (bool read_only : {true, false}) {
      const fs::path dir = scratch.path() / "case";
      fs::remove_all(dir);
      fs::copy(origin, dir, fs::copy_options::recursive);
      d.apply(dir);
      std::string detail;
      const Verdict v = judge(dir, read_only, detail);
      const std::string name = d.name + (read_only ? " (read-only)" : "");
      if (v == Verdict::SilentLoss && d.unvouched_tail) {
        ++unvouched;
        std::printf("%s: read as a torn tail (%s)\n", name.c_str(), detail.c_str());
        continue;
      }
      ++tally[v];
      EXPECT_TRUE(v == Verdict::Everything || v == Verdict::Refused ||
                  v == Verdict::SalvagedAndReported)
          << name << ": " << verdict_name(v) << ": " << detail;
      std::printf("%s: %s (%s)\n", name.c_str(), verdict_name(v), detail.c_str());
    }
  }
  for (const auto& [v, n] : tally) std::printf("%-34s %d\n", verdict_name(v), n);
  std::printf("%-34s %d\n", "newest segment read as torn", unvouched);
}

// Rewrites of earlier keys in later sessions leave old segments empty, and the cleaner frees and
// reuses them, down to the segment the newest segment header names as holding the stable point.
// The snapshot is a cache of the log: lost or damaged, the store opens from the log alone with
// every pair, and a writable open leaves a snapshot that the next open reads.
TEST(DamageTable, StoreWrittenInSessionsOpensFromItsLogAloneWithoutItsSnapshot) {
  const base::TempDir scratch = make_temp_dir();
  const fs::path origin = scratch.path() / "store";
  // As a backup writes its index: the default segment size and flusher, a flush after every pair.
  constexpr std::uint64_t kSegment = 524288;
  const SmallSettings settings{
      .segment_size = kSegment, .cache_capacity = 1 << 24, .flush_every_ms = 500};
  std::map<std::string, std::string> want;
  // Whether the segment the newest header names as holding the stable point is gone from "db".
  auto stable_segment_gone = [&] {
    const auto bytes = read_file(origin / "db");
    std::set<Lsn> held;
    Lsn newest = -1, stable = -1;
    for (std::uint64_t at = 0; at + pagecache::SEG_HEADER_LEN <= bytes.size(); at += kSegment) {
      auto h =
          pagecache::decode_segment_header(std::span(bytes).subspan(at, pagecache::SEG_HEADER_LEN));
      if (!h || !h->ok) continue;
      held.insert(h->lsn);
      if (h->lsn > newest) std::tie(newest, stable) = std::pair{h->lsn, h->max_stable_lsn};
    }
    return stable >= 0 && !held.contains(stable - stable % static_cast<Lsn>(kSegment));
  };
  int sessions = 0;
  for (; sessions < 12 && !stable_segment_gone(); ++sessions) {
    auto db = small_config(origin, settings).open();
    ASSERT_TRUE(db) << sessions << ": " << db.error().display();
    for (int i = 0; i < 500; ++i) {
      const std::string key = key_of((i * 7 + sessions * 13) % 400);
      const std::string value = value_for(key, static_cast<std::uint64_t>(sessions),
                                          100 + static_cast<std::size_t>(i % 300));
      ASSERT_TRUE(db->insert(key, IVec(value)));
      ASSERT_TRUE(db->flush());
      want[key] = value;
    }
  }
  ASSERT_TRUE(stable_segment_gone())
      << "after " << sessions << " sessions the segment of the stable point is still held";

  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> losses{
      {"removed", [](const fs::path& d) { fs::remove(*snapshot_of(d)); }},
      {"a body byte flipped", [](const fs::path& d) { flip(*snapshot_of(d), 9); }},
      {"cut to its trailer", [](const fs::path& d) { fs::resize_file(*snapshot_of(d), 12); }},
  };
  for (const auto& [name, lose] : losses) {
    for (bool read_only : {true, false}) {
      const fs::path dir = scratch.path() / "case";
      fs::remove_all(dir);
      fs::copy(origin, dir, fs::copy_options::recursive);
      lose(dir);
      std::string detail;
      Verdict v = judge_store(dir, settings, read_only, want, detail);
      EXPECT_EQ(v, Verdict::Everything)
          << "snapshot " << name << (read_only ? ", read-only: " : ": ") << verdict_name(v) << ": "
          << detail;
      if (read_only) continue;
      // The writable open replayed the log and left a snapshot of it.
      ASSERT_TRUE(snapshot_of(dir)) << name;
      v = judge_store(dir, settings, false, want, detail);
      EXPECT_EQ(v, Verdict::Everything)
          << "snapshot " << name << ", reopened: " << verdict_name(v) << ": " << detail;
    }
  }
}

// The one case the format cannot tell apart, pinned: without the snapshot nothing vouches for the
// newest segment past its header, and a message there that is one byte off, at a byte outside the
// 512-byte unit the message starts in, reads as where a cut write stopped. The log ends before
// it: that pair and those after it are not served. A byte of the unit the message starts in is
// damage and refused. With the snapshot kept the same byte is damage the snapshot vouches for: a
// writer is refused, and a reader, the log holding nothing past the snapshot, reads from the
// snapshot alone and is told of the page it could not read.
TEST(DamageTable, AFlipDeepInTheNewestSegmentsUnvouchedTailWithoutTheSnapshotReadsAsATear) {
  const base::TempDir scratch = make_temp_dir();
  const fs::path origin = scratch.path() / "origin";
  // Segments large enough, and a tree small enough, that its leaf is written into the log, not
  // into a blob file.
  constexpr std::uint64_t kSegment = 65536;
  const SmallSettings settings{.segment_size = kSegment, .cache_capacity = 1 << 20};
  std::map<std::string, std::string> before;
  for (int s = 0; s < 2; ++s) {
    auto db = small_config(origin, settings).open();
    ASSERT_TRUE(db) << db.error().display();
    for (int i = s * 60; i < (s + 1) * 60; ++i) {
      ASSERT_TRUE(db->insert(key_of(i), IVec(value_of(i))));
      ASSERT_TRUE(db->flush());
      before[key_of(i)] = value_of(i);
    }
  }
  // The snapshot the last session starts from: with it in place of the newer one, the log goes on
  // past the snapshot's stable point, as after a crash in that session.
  const fs::path older_name = snapshot_of(origin)->filename();
  const auto older_bytes = read_file(*snapshot_of(origin));
  const Lsn older_stable = std::stoll(older_name.string().substr(5), nullptr, 16) - 1;
  const std::string last_key = key_of(90000), after_key = key_of(90001);
  const std::string last_value = value_for(last_key, 7, 1200);
  {
    auto db = small_config(origin, settings).open();
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(db->insert(last_key, IVec(last_value)));
    ASSERT_TRUE(db->flush());
    ASSERT_TRUE(db->insert(after_key, IVec(value_of(1))));
    ASSERT_TRUE(db->flush());
  }
  std::map<std::string, std::string> all = before;
  all[last_key] = last_value;
  all[after_key] = value_of(1);

  // The message that carries last_value, found by walking the newest segment from its header.
  const auto bytes = read_file(origin / "db");
  std::uint64_t newest_slot = 0;
  Lsn newest = -1, claimed = -1;
  for (std::uint64_t at = 0; at + pagecache::SEG_HEADER_LEN <= bytes.size(); at += kSegment) {
    auto h =
        pagecache::decode_segment_header(std::span(bytes).subspan(at, pagecache::SEG_HEADER_LEN));
    if (h && h->ok && h->lsn > newest)
      std::tie(newest, claimed, newest_slot) = std::tuple{h->lsn, h->max_stable_lsn, at};
  }
  const std::vector<std::uint8_t> wanted(last_value.begin(), last_value.end());
  const auto value_at = static_cast<std::uint64_t>(
      std::search(bytes.begin() + static_cast<std::ptrdiff_t>(newest_slot), bytes.end(),
                  wanted.begin(), wanted.end()) -
      bytes.begin());
  std::optional<std::uint64_t> message_at, older_message_at;
  for (std::uint64_t at = newest_slot + pagecache::SEG_HEADER_LEN;
       at + pagecache::MAX_MSG_HEADER_LEN < newest_slot + kSegment;) {
    auto h = pagecache::decode_message_header(
        std::span(bytes).subspan(at, pagecache::MAX_MSG_HEADER_LEN));
    if (!h || h->first.kind == pagecache::MessageKind::Cap || h->second + h->first.len == 0) break;
    const std::uint64_t end = at + h->second + h->first.len;
    if (newest + static_cast<Lsn>(at - newest_slot) < older_stable) older_message_at = at;
    if (value_at >= at && value_at < end) {
      message_at = at;
      break;
    }
    at = end;
  }
  ASSERT_TRUE(older_message_at) << "the older snapshot's stable point is not in the newest segment";
  ASSERT_TRUE(message_at) << "the last pair's message is not in the newest segment: value at "
                          << value_at << ", newest slot " << newest_slot;
  ASSERT_GT(static_cast<Lsn>(*message_at - newest_slot) + newest, claimed)
      << "the newest header vouches for it";
  const std::uint64_t deep = (*message_at / 512 + 1) * 512 + 7;
  ASSERT_LT(deep, value_at + wanted.size());

  struct Case {
    std::string name;
    enum { Kept, Dropped, Older } snapshot;
    std::uint64_t at;
    Verdict want_writer, want_reader;
  };
  const std::vector<Case> cases{
      {"snapshot kept, deep byte", Case::Kept, deep, Verdict::Refused,
       Verdict::SalvagedAndReported},
      // What the log holds past the older snapshot is in no snapshot: no reader may go without it.
      {"older snapshot, checksum byte before its stable point", Case::Older, *older_message_at + 1,
       Verdict::Refused, Verdict::Refused},
      {"no snapshot, checksum byte", Case::Dropped, *message_at + 1, Verdict::Refused,
       Verdict::Refused},
      // Everything of the pairs before it only.
      {"no snapshot, deep byte", Case::Dropped, deep, Verdict::Everything, Verdict::Everything},
  };
  for (const Case& c : cases) {
    for (bool read_only : {true, false}) {
      const Verdict want = read_only ? c.want_reader : c.want_writer;
      const fs::path dir = scratch.path() / "case";
      fs::remove_all(dir);
      fs::copy(origin, dir, fs::copy_options::recursive);
      if (c.snapshot != Case::Kept) fs::remove(*snapshot_of(dir));
      if (c.snapshot == Case::Older) write_file(dir / older_name, older_bytes);
      flip(dir / "db", c.at);
      std::string detail;
      const Verdict v =
          judge_store(dir, settings, read_only, want == Verdict::Everything ? before : all, detail);
      EXPECT_EQ(v, want) << c.name << (read_only ? ", read-only: " : ": ") << verdict_name(v)
                         << ": " << detail;
      if (want != Verdict::Everything) continue;
      // Pinned: the pair in the flipped message and the one after it are not served.
      auto db = small_config(dir, settings).read_only(true).open();
      ASSERT_TRUE(db) << db.error().display();
      for (const auto& key : {last_key, after_key}) {
        auto got = db->get(key);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_FALSE(*got) << c.name << ": " << key << " is served";
      }
    }
  }
}

}  // namespace
}  // namespace dravo::test
