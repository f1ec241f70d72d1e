#include "pagecache/recovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>

#include "pagecache/snapshot.hpp"
#include "support/fault_fs.hpp"
#include "support/log_harness.hpp"
#include "support/mem_fs.hpp"
#include "support/page_cache_fixture.hpp"

namespace dravo::pagecache {
namespace {

using test::leaf_node;
using test::leaf_pairs;
using test::Pairs;
using test::set_link;

// A database folder: configuration, "blobs", and "db" opened through the current file system.
struct Folder {
  std::filesystem::path dir;
  std::shared_ptr<Inner> config = std::make_shared<Inner>();

  Folder(std::filesystem::path d, std::uint64_t segment_size) : dir(std::move(d)) {
    config->segment_size = segment_size;
    config->cache_capacity = 1 << 20;
    config->path = dir;
    EXPECT_TRUE(io::current().create_dir_all(dir / "blobs"));
  }
  std::shared_ptr<io::File> open_db() const {
    auto f = io::current().open(dir / "db", io::OpenOptions::read_write_create());
    EXPECT_TRUE(f.has_value());
    return f ? std::shared_ptr<io::File>(std::move(*f)) : nullptr;
  }
  tl::expected<std::shared_ptr<PageCache>, Error> start() const {
    return start_pagecache(config, open_db());
  }
};

template <class T>
PageView won(const CasResult<T>& r) {
  EXPECT_TRUE(r && cas_won(*r)) << (r ? "lost the swap" : r.error().debug());
  return r && cas_won(*r) ? std::get<PageView>(*r) : PageView{};
}

// What a reader sees: the leaf pairs of every present page (META and counter aside).
using Content = std::map<PageId, Pairs>;

tl::expected<Content, Error> read_content(PageCache& pc) {
  Content out;
  auto g = epoch::pin();
  for (PageId pid = 2; pid < pc.next_pid(); ++pid) {
    auto v = pc.get_page(pid, g);
    if (!v) return tl::unexpected(v.error());
    if (*v) out[pid] = leaf_pairs(page_view_as_node(**v));
  }
  return out;
}

// Where each page's fragments lie; a freed page keeps only the position of its Free message.
struct Slot {
  bool free = false;
  std::vector<CacheInfo> infos;  // ts cleared; log_size cleared for free pages
  friend bool operator==(const Slot&, const Slot&) = default;
};
using Table = std::map<PageId, Slot>;

Table page_table_of(PageCache& pc) {
  Table t;
  auto g = epoch::pin();
  for (PageId pid = 0; pid < pc.next_pid(); ++pid) {
    const Page* p = PageTable::load(pc.page_table().traverse(pid));
    if (p == nullptr) continue;
    Slot s;
    s.free = p->is_free();
    for (CacheInfo c : p->cache_infos) {
      c.ts = 0;
      if (s.free) c.log_size = 0;
      s.infos.push_back(c);
    }
    t[pid] = s;
  }
  return t;
}

// A single-threaded page workload that flushes after every step and records, per step, the
// message it wrote and what a reader sees afterwards.
class Workload {
 public:
  struct Options {
    int steps = 60;
    std::uint32_t seed = 1;
    bool frees = true;
    bool big_values = true;  // some values over the blob threshold
    // Big values only in new pages, which are never changed again: no blob file is ever removed,
    // so damage to the log cannot leave an older page version pointing at a deleted blob.
    bool frozen_blobs = false;
  };

  Workload(std::shared_ptr<PageCache> pc, Options o) : pc_(std::move(pc)), opts_(o), rng_(o.seed) {
    states_.push_back({});
  }

  void run() {
    for (int i = 0; i < opts_.steps; ++i) step(i);
  }

  const std::vector<Content>& states() const { return states_; }
  // The message of step i (states()[i + 1] is the content after it).
  const std::vector<CacheInfo>& messages() const { return messages_; }
  PageCache& pc() { return *pc_; }

 private:
  std::string value(int i, bool fresh_page) {
    if (opts_.frozen_blobs && !fresh_page) return "v" + std::to_string(i);
    if (opts_.big_values && rng_() % 8 == 0)
      return std::string(300 + rng_() % 50, static_cast<char>('a' + i % 26));
    return "v" + std::to_string(i);
  }

  void step(int i) {
    auto g = epoch::pin();
    Content next = states_.back();
    CacheInfo written;
    const std::uint32_t dice = rng_() % 10;
    std::vector<PageId> live;
    for (const auto& [pid, _] : next)
      if (!frozen_.count(pid)) live.push_back(pid);
    if (live.empty() || dice == 0) {
      const std::string v = value(i, true);
      auto r = pc_->allocate_page(Update(leaf_node({{"k" + std::to_string(i), v}})), g);
      ASSERT_TRUE(r) << r.error().debug();
      if (opts_.frozen_blobs && v.size() > 100) frozen_.insert(r->first);
      next[r->first] = leaf_pairs(page_view_as_node(r->second));
      written = r->second.page().cache_infos.back();
    } else {
      const PageId pid = live[rng_() % live.size()];
      auto cur = pc_->get_page(pid, g);
      ASSERT_TRUE(cur && *cur) << "page " << pid;
      PageView view;
      if (dice == 1 && opts_.frees && live.size() > 2) {
        auto r = pc_->free_page(pid, **cur, g);
        ASSERT_TRUE(r && std::holds_alternative<PageView>(*r));
        view = std::get<PageView>(*r);
        next.erase(pid);
      } else if (dice == 2) {
        view = won(pc_->replace_page(pid, **cur,
                                     leaf_node({{"r" + std::to_string(i), value(i, false)}}), g));
        next[pid] = leaf_pairs(page_view_as_node(view));
      } else {
        view = won(
            pc_->link_page(pid, **cur, set_link("k" + std::to_string(i % 7), value(i, false)), g));
        next[pid] = leaf_pairs(page_view_as_node(view));
      }
      written = view.page().cache_infos.back();
    }
    ASSERT_TRUE(log_flush(pc_->log()));
    messages_.push_back(written);
    states_.push_back(std::move(next));
  }

  std::shared_ptr<PageCache> pc_;
  Options opts_;
  std::mt19937 rng_;
  std::vector<Content> states_;
  std::vector<CacheInfo> messages_;
  std::set<PageId> frozen_;
};

// Runs the deferred free-list pushes of freed pages.
void settle() {
  for (int i = 0; i < 64 && epoch::pending() != 0; ++i) epoch::collect();
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::vector<std::uint8_t>> snapshot_files_of(
    const std::filesystem::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("snap.", 0) == 0) out[name] = file_bytes(e.path());
  }
  return out;
}

TEST(StartPagecache, FreshFolderLogsHeaderMetaAndCounterFirst) {
  const base::TempDir tmp = test::make_temp_dir();
  Folder f(tmp.path(), 1024);
  {
    auto pc = f.start();
    ASSERT_TRUE(pc) << pc.error().debug();
    EXPECT_FALSE((*pc)->reopened);
    EXPECT_EQ((*pc)->next_pid(), 2u);
    EXPECT_EQ((*pc)->idgen.load(), 0u);
    ASSERT_TRUE((*pc)->log().flush());
  }
  auto dump = test::dump_log(tmp.path() / "db", 1024);
  EXPECT_TRUE(dump.problems.empty());
  ASSERT_EQ(dump.segments, std::set<Lsn>{0});
  ASSERT_EQ(dump.messages.size(), 2u);
  EXPECT_EQ(dump.messages[0].lsn, 20);
  EXPECT_EQ(dump.messages[0].kind, MessageKind::InlineMeta);
  EXPECT_EQ(dump.messages[0].pid, META_PID);
  EXPECT_EQ(dump.messages[1].kind, MessageKind::Counter);
  EXPECT_EQ(dump.messages[1].pid, COUNTER_PID);
  EXPECT_TRUE(snapshot_files_of(tmp.path()).empty());

  // The second start finds both pages, continues inside segment 0 and records that in a snapshot;
  // a third start on the unchanged log writes nothing new.
  auto pc = f.start();
  ASSERT_TRUE(pc) << pc.error().debug();
  EXPECT_TRUE((*pc)->reopened);
  EXPECT_EQ((*pc)->next_pid(), 2u);
  EXPECT_EQ((*pc)->idgen.load(), 2 * f.config->idgen_persist_interval);
  pc->reset();
  const auto db_before = file_bytes(tmp.path() / "db");
  const auto snaps = snapshot_files_of(tmp.path());
  const Lsn end = dump.messages[1].lsn + 9;
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps.begin()->first, snapshot_file_name(end));
  // The first start laid out the whole slot in zeros before the log wrote into it.
  EXPECT_EQ(std::filesystem::file_size(tmp.path() / "db"), 1024u);
  {
    auto again = f.start();
    ASSERT_TRUE(again);
    EXPECT_EQ(snapshot_files_of(tmp.path()), snaps);
    EXPECT_EQ(file_bytes(tmp.path() / "db"), db_before);
    // The log goes on inside segment 0, right after the counter, with no header of its own.
    auto g = epoch::pin();
    auto page = (*again)->allocate_page(Update(leaf_node({{"a", "b"}})), g);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->first, 2u);
    EXPECT_EQ(page->second.page().cache_infos.back().lsn, end);
    EXPECT_EQ(page->second.page().cache_infos.back().pointer,
              DiskPointer::inline_at(static_cast<LogOffset>(end)));
    ASSERT_TRUE(log_flush((*again)->log()));
  }
  auto after = test::dump_log(tmp.path() / "db", 1024);
  EXPECT_TRUE(after.problems.empty());
  EXPECT_EQ(after.segments, std::set<Lsn>{0});
  EXPECT_EQ(after.messages.size(), 3u);
}

TEST(StartPagecache, IdGeneratorResumesPastWhatThePersistedCounterCovers) {
  testing::MemFs fs;
  io::ScopedFileSystem use(fs);
  Folder f("/store", 1024);
  f.config->idgen_persist_interval = 1000000;
  {
    auto pc = f.start();
    ASSERT_TRUE(pc);
    EXPECT_EQ((*pc)->idgen.load(), 0u);
    auto g = epoch::pin();
    auto counter = (*pc)->get_idgen(g);
    ASSERT_TRUE(counter);
    won((*pc)->cas_page(COUNTER_PID, counter->first, Update::counter(2500123), false, g));
    ASSERT_TRUE(log_flush((*pc)->log()));
  }
  auto pc = f.start();
  ASSERT_TRUE(pc);
  EXPECT_TRUE((*pc)->reopened);
  EXPECT_EQ((*pc)->idgen.load(), 4500123u);
  EXPECT_EQ((*pc)->idgen_persisted.load(), 2000000u);
}

TEST(StartPagecache, SlotsShorterThanAHeaderAreNotScanned) {
  for (std::uint64_t len : {19u, 20u}) {
    const base::TempDir tmp = test::make_temp_dir();
    Folder f(tmp.path(), 1024);
    {
      auto db = f.open_db();
      auto header = encode_segment_header(0, -1);
      ASSERT_TRUE(io::write_all_at(*db, std::span<const std::uint8_t>(header.data(), len), 0));
    }
    auto pc = f.start();
    ASSERT_TRUE(pc) << pc.error().debug();
    EXPECT_FALSE((*pc)->reopened);
    // With a whole header the log continues in that segment, past it.
    const Lsn first = (*pc)->page_table().traverse(META_PID).load()->cache_infos.front().lsn;
    EXPECT_EQ(first, 20) << len;
    EXPECT_EQ(snapshot_files_of(tmp.path()).size(), len == 20 ? 1u : 0u) << len;
  }
}

TEST(StartPagecache, ReopenReproducesPageTableContentAndSnapshot) {
  struct Case {
    const char* name;
    std::uint64_t segment_size;
    Workload::Options opts;
  };
  const Case cases[] = {
      {"one segment, links only",
       1 << 16,
       {.steps = 40, .seed = 3, .frees = false, .big_values = false}},
      {"small segments, frees and blobs", 1024, {.steps = 200, .seed = 7}},
      {"smallest segments", 256, {.steps = 120, .seed = 11, .big_values = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemFs fs;
    io::ScopedFileSystem use(fs);
    Folder f("/store", c.segment_size);
    Table live;
    Content content;
    {
      auto pc = f.start();
      ASSERT_TRUE(pc) << pc.error().debug();
      Workload w(*pc, c.opts);
      w.run();
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      settle();
      live = page_table_of(w.pc());
      content = w.states().back();
    }
    settle();
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      auto pc = f.start();
      ASSERT_TRUE(pc) << pc.error().debug();
      EXPECT_TRUE((*pc)->reopened);
      EXPECT_EQ(page_table_of(**pc), live);
      auto got = read_content(**pc);
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, content);
      std::set<PageId> want_free;
      for (const auto& [pid, s] : live)
        if (s.free) want_free.insert(pid);
      auto fl = (*pc)->free_list()->snapshot();
      EXPECT_EQ(std::set<PageId>(fl.begin(), fl.end()), want_free);
    }
    // Every slot the snapshot does not name is zero, but for the one the log continues in.
    auto pc = f.start();
    ASSERT_TRUE(pc);
    std::set<LogOffset> named;
    for (const auto& [pid, s] : live)
      for (const auto& ci : s.infos)
        named.insert(ci.pointer.offset / c.segment_size * c.segment_size);
    const auto bytes = fs.contents("/store/db");
    const LogOffset tip =
        (*pc)->log().iobufs()->iobuf.load()->offset / c.segment_size * c.segment_size;
    for (LogOffset at = 0; at < bytes.size(); at += c.segment_size) {
      if (named.count(at) || at == tip) continue;
      const auto end = std::min<std::size_t>(bytes.size(), at + c.segment_size);
      EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(end),
                              [](auto b) { return b == 0; }))
          << "slot " << at;
    }
  }
}

// ---- damage ----

struct Damage {
  std::string name;
  // Damages the closed folder; returns the number of steps that must survive it.
  std::function<std::size_t(testing::MemFs& fs, const Workload& w)> apply;
  enum class Expect {
    Recovers,   // a torn tail: the content after some step at or beyond the returned one
    MayRefuse,  // either that or Corruption
    Refuses,    // Corruption, and every file stays byte for byte as it was
  } expect = Expect::Recovers;
  std::optional<LogOffset> names =
      std::nullopt;  // the offset a refusal names: the damaged message's
};

// Every file of the folder and of its "blobs", by path.
std::map<std::string, std::vector<std::uint8_t>> files_of(testing::MemFs& fs,
                                                          const std::filesystem::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& d : {dir, dir / "blobs"}) {
    auto names = fs.list_dir(d);
    for (const auto& name : names.value_or(std::vector<std::string>{})) {
      auto type = fs.entry_type(d / name);
      if (type && *type == io::EntryType::File) out[(d / name).string()] = fs.contents(d / name);
    }
  }
  return out;
}

// The content after recovery is the content after some step at or beyond `required`.
void expect_prefix(const Workload& w, const Content& got, std::size_t required,
                   const std::string& what) {
  const auto& states = w.states();
  for (std::size_t j = states.size(); j-- > required;) {
    if (states[j] == got) return;
  }
  std::string diff;
  const Content& want = states[required];
  for (const auto& [pid, pairs] : got) {
    auto it = want.find(pid);
    if (it == want.end())
      diff += fmt::format(" extra page {} ({} pairs);", pid, pairs.size());
    else if (it->second != pairs)
      diff += fmt::format(" page {} differs;", pid);
  }
  for (const auto& [pid, pairs] : want)
    if (!got.count(pid)) diff += fmt::format(" missing page {};", pid);
  ADD_FAILURE() << what << ": recovered content is not the state after any step >= " << required
                << "; against that step:" << diff;
}

// Steps whose message ends at or before `end` in the log and before every step that does not.
std::size_t steps_before(const Workload& w, Lsn end) {
  std::size_t n = 0;
  for (const auto& m : w.messages()) {
    if (m.lsn + static_cast<Lsn>(m.log_size) > end) break;
    ++n;
  }
  return n;
}

void flip(testing::MemFs& fs, const std::filesystem::path& p, std::uint64_t at) {
  auto b = fs.contents(p);
  ASSERT_LT(at, b.size()) << p;
  b[at] ^= 0x40;
  fs.put(p, std::move(b));
}

TEST(StartPagecache, DamagedFoldersRecoverWhatPrecedesTheDamageOrReportCorruption) {
  constexpr std::uint64_t kSeg = 1024;
  const std::filesystem::path dir = "/store";
  testing::MemFs origin;
  std::unique_ptr<Workload> w;
  {
    io::ScopedFileSystem use(origin);
    auto pc = Folder(dir, kSeg).start();
    ASSERT_TRUE(pc);
    // No frees and no cleaning: slots are filled in Lsn order, so a file offset is an Lsn.
    w = std::make_unique<Workload>(
        *pc, Workload::Options{.steps = 160, .seed = 5, .frees = false, .frozen_blobs = true});
    w->run();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  for (const auto& m : w->messages()) ASSERT_EQ(static_cast<LogOffset>(m.lsn), m.pointer.offset);
  const std::uint64_t db_len = origin.contents(dir / "db").size();
  ASSERT_GT(db_len, 2 * kSeg);
  const std::filesystem::path db = dir / "db";

  std::vector<Damage> damages;
  // Cuts at the end of every step's message in the last segment, one byte past each, and a
  // spread of other offsets over the whole file.
  std::set<std::uint64_t> cuts;
  for (const auto& m : w->messages()) {
    const std::uint64_t e = m.pointer.offset + m.log_size;
    if (e + kSeg < db_len) continue;
    cuts.insert(e);
    cuts.insert(e + 1);
  }
  for (std::uint64_t at = 0; at < db_len; at += 211) cuts.insert(at);
  for (std::uint64_t cut : cuts) {
    damages.push_back(
        {fmt::format("db cut at {}", cut), [=](testing::MemFs& fs, const Workload& wl) {
           auto b = fs.contents(db);
           b.resize(std::min<std::size_t>(b.size(), cut));
           fs.put(db, std::move(b));
           return steps_before(wl, static_cast<Lsn>(cut));
         }});
  }
  // A byte of the header of one of the last two segments: the tail ends before it.
  const std::uint64_t slots = (db_len + kSeg - 1) / kSeg;
  const Lsn last_segment = static_cast<Lsn>((slots - 1) * kSeg);
  const std::vector<std::uint8_t> db_bytes = origin.contents(db);
  // The segment headers say the log was stable through here: damage at or below it is refused.
  Lsn vouched = -1;
  for (std::uint64_t at = 0; at + SEG_HEADER_LEN <= db_bytes.size(); at += kSeg) {
    auto h =
        decode_segment_header(std::span<const std::uint8_t>(db_bytes.data() + at, SEG_HEADER_LEN));
    if (h && h->ok) vouched = std::max(vouched, h->max_stable_lsn);
  }
  ASSERT_GT(vouched, static_cast<Lsn>(kSeg));
  const auto& msgs = w->messages();
  // Whether a sound message of the same segment follows message i (the next step's, one the
  // cleaner wrote after it, or a Cap): its header decodes, it fits and its checksum holds.
  auto followed = [&](std::size_t i) {
    const CacheInfo& m = msgs[i];
    const std::uint64_t end = m.pointer.offset + m.log_size;
    if (!message_may_start_at(end % kSeg, kSeg) || end >= db_bytes.size()) return false;
    const auto rest = std::span<const std::uint8_t>(db_bytes).subspan(end);
    auto h =
        decode_message_header(rest.first(std::min<std::size_t>(MAX_MSG_HEADER_LEN, rest.size())));
    if (!h || h->first.kind == MessageKind::Corrupted || h->second + h->first.len > rest.size())
      return false;
    return message_crc(rest.first(h->second), rest.subspan(h->second, h->first.len)) ==
           h->first.crc32;
  };
  // One flipped byte of message i: refused where the log vouches for the message, or where a sound
  // message follows and no write cut at a 512-byte boundary inside the message can explain it;
  // otherwise it may be where a crash stopped the writes, and the log ends before it.
  auto flip_expect = [&](std::size_t i, std::uint64_t off) {
    const CacheInfo& m = msgs[i];
    if (m.lsn <= vouched) return Damage::Expect::Refuses;
    const bool before_any_cut = m.pointer.offset / 512 == (m.pointer.offset + off) / 512;
    return followed(i) && before_any_cut ? Damage::Expect::Refuses : Damage::Expect::Recovers;
  };
  for (std::uint64_t slot = slots - 2; slot < slots; ++slot) {
    for (std::uint64_t off : {3u, 13u}) {
      damages.push_back({fmt::format("segment header byte {}", slot * kSeg + off),
                         [=](testing::MemFs& fs, const Workload& wl) {
                           flip(fs, db, slot * kSeg + off);
                           return steps_before(wl, static_cast<Lsn>(slot * kSeg));
                         },
                         // Losing the header of the segment the stable point lies in loses
                         // durable data: refused rather than zeroed away.
                         Damage::Expect::MayRefuse});
    }
  }
  // A byte of a message in the last segment, or of any blob file (its read fails: damage when the
  // log goes on behind its message, else where the log ends).
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const CacheInfo m = msgs[i];
    for (std::uint64_t off : {std::uint64_t{0}, std::uint64_t{4}, m.log_size - 1}) {
      if (m.lsn < last_segment || i % 2 != 0) break;
      damages.push_back({fmt::format("message byte {}", m.pointer.offset + off),
                         [=](testing::MemFs& fs, const Workload& wl) {
                           flip(fs, db, m.pointer.offset + off);
                           return steps_before(wl, m.lsn);
                         },
                         flip_expect(i, off), m.pointer.offset});
    }
    if (m.pointer.is_blob()) {
      damages.push_back(
          {fmt::format("blob {} byte", m.pointer.blob_lsn),
           [=](testing::MemFs& fs, const Workload& wl) {
             flip(fs, dir / "blobs" / std::to_string(m.pointer.blob_lsn), 6);
             return steps_before(wl, m.lsn);
           },
           m.lsn <= vouched || followed(i) ? Damage::Expect::Refuses : Damage::Expect::Recovers,
           m.pointer.offset});
    }
  }
  // Every byte of a few whole messages, each changed in a different way: one the segment headers
  // vouch for, one in the last segment with a message behind it, and the newest one.
  std::vector<std::size_t> whole;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].lsn > static_cast<Lsn>(kSeg) && msgs[i].lsn <= vouched &&
        !msgs[i].pointer.is_blob()) {
      whole.push_back(i);
      break;
    }
  }
  for (std::size_t i = msgs.size() - 1; i-- > 0;) {
    if (msgs[i].lsn >= last_segment && followed(i) &&
        msgs[i].pointer.offset / 512 == (msgs[i].pointer.offset + msgs[i].log_size - 1) / 512) {
      whole.push_back(i);
      break;
    }
  }
  // The newest step whose message nothing follows: the log ends with it.
  for (std::size_t i = msgs.size(); i-- > 0;) {
    if (msgs[i].lsn > vouched && !followed(i)) {
      whole.push_back(i);
      break;
    }
  }
  ASSERT_GE(whole.size(), 2u);
  constexpr std::uint8_t kMasks[] = {0x40, 0x01, 0xFF, 0x80, 0x10};
  for (std::size_t i : whole) {
    const CacheInfo m = msgs[i];
    for (std::uint64_t off = 0; off < m.log_size; ++off) {
      const std::uint8_t mask = kMasks[off % std::size(kMasks)];
      damages.push_back({fmt::format("message {} byte {} ^ {:#x}", i, m.pointer.offset + off, mask),
                         [=](testing::MemFs& fs, const Workload& wl) {
                           auto b = fs.contents(db);
                           b[m.pointer.offset + off] ^= mask;
                           fs.put(db, std::move(b));
                           return steps_before(wl, m.lsn);
                         },
                         flip_expect(i, off), m.pointer.offset});
    }
  }

  for (std::size_t i = 0; i < damages.size(); ++i) {
    const Damage& d = damages[i];
    auto image = origin.crash_image(testing::CrashMode::KeepAll);
    const std::size_t required = d.apply(*image, *w);
    const auto damaged = files_of(*image, dir);
    io::ScopedFileSystem use(*image);
    // For every third case twice: the second start sees what the first one repaired.
    for (int round = 0; round < (i % 3 == 0 ? 2 : 1); ++round) {
      auto pc = Folder(dir, kSeg).start();
      if (d.expect == Damage::Expect::Refuses) {
        EXPECT_FALSE(pc) << d.name << ": opened over damage to data the log holds as written";
        if (!pc) {
          const auto* corrupt = pc.error().get_if<Error::Corruption>();
          EXPECT_TRUE(corrupt) << d.name << ": " << pc.error().debug();
          if (corrupt && d.names) {
            EXPECT_EQ(corrupt->at, DiskPointer::inline_at(*d.names))
                << d.name << ": " << pc.error().display();
          }
        }
        EXPECT_EQ(files_of(*image, dir), damaged) << d.name << ": the refused start changed a file";
        break;
      }
      if (!pc) {
        EXPECT_TRUE(d.expect == Damage::Expect::MayRefuse && pc.error().is(Error::Kind::Corruption))
            << d.name << ": " << pc.error().debug();
        break;
      }
      auto got = read_content(**pc);
      ASSERT_TRUE(got) << d.name << ": " << got.error().debug();
      expect_prefix(*w, *got, required, d.name);
    }
  }
}

// The segment headers of a closed store say how far the log was stable. Losing the header of the
// segment that holds that point cannot be read around: the start refuses and changes nothing,
// rather than dropping that segment and zeroing every later one.
TEST(StartPagecache, LostHeaderOfTheStableSegmentIsRefusedWithoutTouchingTheFile) {
  constexpr std::uint64_t kSeg = 1024;
  const std::filesystem::path dir = "/store";
  const std::filesystem::path db = dir / "db";
  testing::MemFs fs;
  {
    io::ScopedFileSystem use(fs);
    auto pc = Folder(dir, kSeg).start();
    ASSERT_TRUE(pc);
    Workload w(*pc, {.steps = 160, .seed = 5, .frees = false, .frozen_blobs = true});
    w.run();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  auto bytes = fs.contents(db);
  Lsn stable = -1;
  std::map<Lsn, std::size_t> slot_of;
  for (std::size_t at = 0; at + SEG_HEADER_LEN <= bytes.size(); at += kSeg) {
    const std::span<const std::uint8_t> head(bytes.data() + at, SEG_HEADER_LEN);
    // A slot the close gave back reads as zeros.
    if (std::all_of(head.begin(), head.end(), [](std::uint8_t b) { return b == 0; })) continue;
    auto h = decode_segment_header(head);
    ASSERT_TRUE(h && h->ok);
    stable = std::max(stable, h->max_stable_lsn);
    slot_of[h->lsn] = at;
  }
  const Lsn holding = stable - stable % static_cast<Lsn>(kSeg);
  ASSERT_GT(holding, 0);
  ASSERT_TRUE(slot_of.count(holding));
  bytes[slot_of[holding] + 5] ^= 0x01;
  fs.put(db, bytes);
  io::ScopedFileSystem use(fs);
  auto pc = Folder(dir, kSeg).start();
  ASSERT_FALSE(pc);
  EXPECT_TRUE(pc.error().is(Error::Kind::Corruption));
  EXPECT_EQ(fs.contents(db), bytes);
}

std::map<std::string, std::vector<std::uint8_t>> snapshot_files_of(
    testing::MemFs& fs, const std::filesystem::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  auto names = fs.list_dir(dir);
  EXPECT_TRUE(names);
  for (const auto& name : names.value_or(std::vector<std::string>{}))
    if (name.rfind("snap.", 0) == 0) out[name] = fs.contents(dir / name);
  return out;
}

TEST(StartPagecache, DamagedNewestSnapshotFallsBackToTheWholeLog) {
  const std::filesystem::path dir = "/store";
  testing::MemFs origin;
  Content content;
  {
    io::ScopedFileSystem use(origin);
    auto pc = Folder(dir, 1024).start();
    ASSERT_TRUE(pc);
    Workload w(*pc, {.steps = 50, .seed = 9});
    w.run();
    content = w.states().back();
    pc->reset();
    ASSERT_TRUE(Folder(dir, 1024).start());  // writes the snapshot
  }
  const auto snaps = snapshot_files_of(origin, dir);
  ASSERT_EQ(snaps.size(), 1u);
  const std::string name = snaps.begin()->first;
  const std::vector<std::uint8_t> good = snaps.begin()->second;

  struct Case {
    const char* name;
    std::function<void(testing::MemFs&)> damage;
  };
  const Case cases[] = {
      {"cut to its trailer",
       [&](auto& fs) {
         fs.put(dir / name, std::vector<std::uint8_t>(good.end() - 12, good.end()));
       }},
      {"flipped body byte", [&](auto& fs) { flip(fs, dir / name, 9); }},
      {"flipped crc byte", [&](auto& fs) { flip(fs, dir / name, good.size() - 1); }},
      {"empty", [&](auto& fs) { fs.put(dir / name, {}); }},
      {"newer empty file beside an intact older one",
       [&](auto& fs) { fs.put(dir / "snap.FFFFFFFFFFFFFFFE", {}); }},
      {"newer half-written file is ignored",
       [&](auto& fs) {
         fs.put(dir / "snap.FFFFFFFFFFFFFFFF.generating", {1, 2, 3});
       }},
      {"wrong length field", [&](auto& fs) { flip(fs, dir / name, good.size() - 12); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = origin.crash_image(testing::CrashMode::KeepAll);
    c.damage(*image);
    // An accepted snapshot stays as it is; a rejected one is written anew from the whole log,
    // byte for byte what it was.
    const std::vector<std::uint8_t> kept = image->contents(dir / name);
    const bool accepted = std::string_view(c.name) == "wrong length field";
    io::ScopedFileSystem use(*image);
    auto pc = Folder(dir, 1024).start();
    ASSERT_TRUE(pc) << pc.error().debug();
    auto got = read_content(**pc);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, content);
    pc->reset();
    // What is left is one intact snapshot of the same log.
    auto after = snapshot_files_of(*image, dir);
    after.erase("snap.FFFFFFFFFFFFFFFF.generating");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.begin()->first, name);
    EXPECT_EQ(after.begin()->second, accepted ? kept : good);
  }
}

// ---- crash during recovery ----

// Lets the first `budget` changes through (writes, syncs, length changes, renames, removals);
// every later change fails, as if the process had stopped there.
class StopFs final : public io::FileSystem {
 public:
  StopFs(io::FileSystem& inner, std::uint64_t budget) : inner_(inner), budget_(budget) {}

  bool allow() {
    std::lock_guard lk(mu_);
    ++attempts_;
    if (budget_ == 0) return false;
    --budget_;
    return true;
  }
  std::uint64_t attempts() const {
    std::lock_guard lk(mu_);
    return attempts_;
  }
  bool stopped() const {
    std::lock_guard lk(mu_);
    return budget_ == 0;
  }

  class StopFile final : public io::File {
   public:
    StopFile(StopFs& fs, std::unique_ptr<io::File> f) : fs_(fs), f_(std::move(f)) {}
    io::IoResult<std::size_t> pread(std::span<std::uint8_t> b, std::uint64_t at) override {
      return f_->pread(b, at);
    }
    io::IoResult<std::size_t> pwrite(std::span<const std::uint8_t> b, std::uint64_t at) override {
      if (!fs_.allow()) return tl::unexpected(base::IoError::from_errno(EIO));
      return f_->pwrite(b, at);
    }
    io::IoResult<void> sync_data() override { return fs_.allow() ? f_->sync_data() : fail(); }
    io::IoResult<void> sync_all() override { return fs_.allow() ? f_->sync_all() : fail(); }
    io::IoResult<void> sync_range(std::uint64_t at, std::uint64_t len) override {
      return f_->sync_range(at, len);
    }
    io::IoResult<void> set_len(std::uint64_t len) override {
      return fs_.allow() ? f_->set_len(len) : fail();
    }
    io::IoResult<std::uint64_t> len() override { return f_->len(); }
    io::IoResult<void> try_lock_exclusive() override { return f_->try_lock_exclusive(); }
    io::IoResult<void> try_lock_shared() override { return f_->try_lock_shared(); }

   private:
    static io::IoResult<void> fail() { return tl::unexpected(base::IoError::from_errno(EIO)); }
    StopFs& fs_;
    std::unique_ptr<io::File> f_;
  };

  io::IoResult<std::unique_ptr<io::File>> open(const std::filesystem::path& p,
                                               const io::OpenOptions& o) override {
    if (o.truncate && !allow()) return tl::unexpected(base::IoError::from_errno(EIO));
    auto f = inner_.open(p, o);
    if (!f) return tl::unexpected(f.error());
    return std::unique_ptr<io::File>(std::make_unique<StopFile>(*this, std::move(*f)));
  }
  io::IoResult<void> create_dir_all(const std::filesystem::path& p) override {
    return inner_.create_dir_all(p);
  }
  io::IoResult<void> remove_file(const std::filesystem::path& p) override {
    return allow() ? inner_.remove_file(p) : tl::unexpected(base::IoError::from_errno(EIO));
  }
  io::IoResult<void> rename(const std::filesystem::path& a,
                            const std::filesystem::path& b) override {
    return allow() ? inner_.rename(a, b) : tl::unexpected(base::IoError::from_errno(EIO));
  }
  io::IoResult<std::vector<std::string>> list_dir(const std::filesystem::path& p) override {
    return inner_.list_dir(p);
  }
  io::IoResult<io::EntryType> entry_type(const std::filesystem::path& p) override {
    return inner_.entry_type(p);
  }
  io::IoResult<void> sync_dir(const std::filesystem::path& p) override {
    return allow() ? inner_.sync_dir(p) : tl::unexpected(base::IoError::from_errno(EIO));
  }

 private:
  io::FileSystem& inner_;
  mutable std::mutex mu_;
  std::uint64_t budget_;
  std::uint64_t attempts_ = 0;
};

TEST(StartPagecache, StopAtAnyChangeDuringRecoveryLosesNothingFlushed) {
  const std::filesystem::path dir = "/store";
  struct Case {
    const char* name;
    std::uint64_t segment_size;
    Workload::Options opts;
    // Cut "db" here after the workload (0: not at all), so recovery has a torn tail to clean.
    std::uint64_t cut_back;
  };
  const Case cases[] = {
      {"clean shutdown", 1024, {.steps = 80, .seed = 21}, 0},
      {"torn tail", 1024, {.steps = 80, .seed = 23}, 700},
      {"smallest segments", 256, {.steps = 60, .seed = 29, .big_values = false}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemFs origin;
    Content content;
    std::unique_ptr<Workload> w;
    {
      io::ScopedFileSystem use(origin);
      Folder f(dir, c.segment_size);
      auto pc = f.start();
      ASSERT_TRUE(pc) << pc.error().debug();
      w = std::make_unique<Workload>(*pc, c.opts);
      w->run();
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    content = w->states().back();
    if (c.cut_back) {
      auto bytes = origin.contents(dir / "db");
      bytes.resize(bytes.size() - c.cut_back);
      origin.put(dir / "db", bytes);
      // What survives the cut is decided by the first recovery that completes.
      auto probe = origin.crash_image(testing::CrashMode::KeepAll);
      io::ScopedFileSystem use(*probe);
      auto pc = Folder(dir, c.segment_size).start();
      ASSERT_TRUE(pc) << pc.error().debug();
      auto got = read_content(**pc);
      ASSERT_TRUE(got);
      content = *got;
    }
    bool completed = false;
    for (std::uint64_t budget = 0; budget < 400 && !completed; ++budget) {
      SCOPED_TRACE(budget);
      auto image = origin.crash_image(testing::CrashMode::KeepAll);
      {
        StopFs stop(*image, budget);
        io::ScopedFileSystem use(stop);
        auto pc = Folder(dir, c.segment_size).start();
        completed = pc.has_value() && !stop.stopped();
        if (pc) pc->reset();
        if (completed) break;
      }
      for (auto mode : {testing::CrashMode::DropUnsynced, testing::CrashMode::Torn,
                        testing::CrashMode::KeepAll}) {
        auto after = image->crash_image(mode, budget);
        io::ScopedFileSystem use(*after);
        auto pc = Folder(dir, c.segment_size).start();
        ASSERT_TRUE(pc) << pc.error().debug();
        auto got = read_content(**pc);
        ASSERT_TRUE(got) << got.error().debug();
        ASSERT_EQ(*got, content) << "mode " << static_cast<int>(mode);
      }
    }
    EXPECT_TRUE(completed);
  }
}

}  // namespace
}  // namespace dravo::pagecache
