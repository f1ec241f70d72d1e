/*
 * Runs the page cache through allocation, linking, replacement, freeing, page-out, pull-back and
 * relocation, on a real store opened by the fixture. Calls take an epoch guard, and an update
 * takes the view it is based on; the view it returns has to be passed to the next update, or that
 * update loses its swap. Races are staged on one thread: a hook set by the test runs a competing
 * operation just before a swap or fix-up. Log positions, fragment lists and files on disk are then
 * checked to show what was written.
 */
#include "pagecache/page_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "global_error.hpp"
#include "support/fault_fs.hpp"
#include "support/page_cache_fixture.hpp"

namespace dravo::pagecache {
namespace {

using test::leaf_node;
using test::leaf_pairs;
using test::open_test_cache;
using test::Pairs;
using test::set_link;

// An update has three outcomes: an error, a lost swap, or a win that carries the new view. The
// first two record a test failure and give back an empty view.
template <class T>
PageView won(const CasResult<T>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
  if (!r) return {};
  EXPECT_TRUE(cas_won(*r));
  return cas_won(*r) ? std::get<PageView>(*r) : PageView{};
}

// Runs deferred actions (freed pages, delayed free-list pushes) once no guard is held.
void settle() {
  // The round limit ends the loop even if some action stays pending, so the caller's check fails
  // instead of the test hanging.
  for (int i = 0; i < 64 && epoch::pending() != 0; ++i) epoch::collect();
}

// The result has two layers: an error, or a success that may hold no page. Both are reported apart
// and give an empty list.
Pairs page_pairs(PageCache& pc, PageId pid) {
  auto g = epoch::pin();
  auto v = pc.get_page(pid, g);
  EXPECT_TRUE(v && *v) << (v ? "no page" : v.error().debug());
  if (!v || !*v) return {};
  return leaf_pairs(page_view_as_node(**v));
}

class PageCacheTest : public ::testing::Test {
 protected:
  void open(test::CacheOptions opts = {}) {
    cache = open_test_cache(opts);
    ASSERT_NE(cache, nullptr);
  }
  PageCache& pc() { return **cache; }
  std::pair<PageId, PageView> alloc(const Pairs& pairs, Guard& g) {
    auto r = pc().allocate_page(Update(leaf_node(pairs)), g);
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return *r;
  }
  std::unique_ptr<test::TestCache> cache;
};

TEST_F(PageCacheTest, ReservedAndMissingPagesAreNotRead) {
  open();
  auto g = epoch::pin();
  for (PageId pid : {META_PID, COUNTER_PID, BATCH_MANIFEST_PID}) {
    auto r = pc().get_page(pid, g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Unsupported: you are not able to iterate over the first couple pages, which are "
              "reserved for "
              "storing metadata and monotonic ID generator info");
  }
  // An id that was not allocated is no error: the call succeeds with an empty optional, unlike the
  // reserved ids above.
  auto missing = pc().get_page(50, g);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto idgen = pc().get_idgen(g);
  ASSERT_TRUE(idgen);
  EXPECT_EQ(idgen->second, 0u);
  ASSERT_TRUE(pc().get_meta(g));
}

TEST_F(PageCacheTest, LinkReplaceFreeAndIdReuse) {
  open();
  auto g = epoch::pin();
  auto [pid, view] = alloc({{"a", "1"}}, g);
  EXPECT_EQ(pid, 2u);
  // Timestamps count the versions of this page: 1 for the allocation, 2 for the link, 3 for the
  // replacement. A link adds a fragment to the list, while a replacement reduces it to one.
  EXPECT_EQ(view.last_ts(), 1u);
  view = won(pc().link_page(pid, view, set_link("b", "2"), g));
  EXPECT_EQ(view.last_ts(), 2u);
  EXPECT_EQ(view.page().cache_infos.size(), 2u);
  view = won(pc().replace_page(pid, view, leaf_node({{"c", "3"}}), g));
  EXPECT_EQ(view.last_ts(), 3u);
  EXPECT_EQ(view.page().cache_infos.size(), 1u);
  EXPECT_EQ(leaf_pairs(page_view_as_node(view)), (Pairs{{"c", "3"}}));

  // Ids 3..12, then free 7, 12 and 9: reuse takes the largest first, then new ids again.
  std::vector<PageView> views(13);
  for (PageId want = 3; want <= 12; ++want) {
    auto [p, v] = alloc({}, g);
    ASSERT_EQ(p, want);
    views[p] = v;
  }
  // The order 7, 12, 9 tells the reuse rules apart: first-in would give 7, 12, 9 and last-in 9,
  // 12, 7, while largest-first gives 12, 9, 7.
  for (PageId p : {7, 12, 9}) {
    auto r = pc().free_page(p, views[p], g);
    ASSERT_TRUE(r && std::holds_alternative<PageView>(*r));
  }
  auto freed = pc().get_page(7, g);
  ASSERT_TRUE(freed);
  EXPECT_FALSE(freed->has_value());
  // Reuse waits until no thread pinned at the free can still hold the page.
  EXPECT_EQ(pc().free_list()->size(), 0u);
  // The pushes to the free list wait for this pin, so the guard has to end before settle(). Moving
  // it into an inner scope ends it in the middle of the test.
  g.flush();
  { Guard drop = std::move(g); }
  settle();
  EXPECT_EQ(pc().free_list()->size(), 3u);
  auto g2 = epoch::pin();
  std::vector<PageId> got;
  for (int i = 0; i < 4; ++i) got.push_back(alloc({}, g2).first);
  EXPECT_EQ(got, (std::vector<PageId>{12, 9, 7, 13}));
}

TEST_F(PageCacheTest, ReservedPagesCannotBeFreed) {
  open();
  auto g = epoch::pin();
  auto meta = pc().get_meta(g);
  ASSERT_TRUE(meta);
  // An unchanged reserved position at the end shows that the refused frees took no log space.
  const Lsn before = pc().log().iobufs()->max_reserved_lsn.load();
  for (PageId pid : {META_PID, COUNTER_PID, BATCH_MANIFEST_PID}) {
    auto r = pc().free_page(pid, *meta, g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Unsupported: you are not able to free the first couple pages, which are allocated "
              "for system "
              "internal purposes");
  }
  EXPECT_EQ(pc().log().iobufs()->max_reserved_lsn.load(), before);
}

TEST_F(PageCacheTest, TreeRootCompareAndSwap) {
  open();
  auto g = epoch::pin();
  const IVec name("tree");
  const IVec long_name(std::string(30, 'n'));
  using Root = std::variant<std::monostate, std::optional<PageId>>;
  struct Step {
    const IVec* name;
    std::optional<PageId> old;
    PageId fresh;
    Root want;
  };
  const Step steps[] = {
      {&name, std::nullopt, 5, std::monostate{}},          // absent: set
      {&name, std::nullopt, 6, std::optional<PageId>{5}},  // refused, shows the stored root
      {&name, 5, 8, std::monostate{}},                     // moved
      {&name, 5, 9, std::optional<PageId>{8}},             // the earlier root is gone
      {&long_name, std::nullopt, 4, std::monostate{}},
      {&long_name, 4, 11, std::monostate{}},
  };
  // The steps share one store, so their order matters: the fourth expects 8 only because the third
  // moved the root from 5 to 8.
  for (const auto& s : steps) {
    auto r = pc().cas_tree_root(*s.name, s.old, s.fresh, g);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, s.want) << s.name->to_string() << " " << s.fresh;
  }
  auto meta = pc().get_meta(g);
  const Meta& m = meta->read->update->as_meta();
  EXPECT_EQ(m.get_root(name), 8u);
  EXPECT_EQ(m.get_root(IVec(std::string(30, 'n'))), 11u);
  // A 30-byte name is too long for inline storage, so this confirms that the steps above also
  // covered a key held outside the IVec.
  EXPECT_FALSE(m.inner.find(long_name)->first.is_inline());
}

TEST_F(PageCacheTest, TenthFragmentWritesTheWholeNode) {
  open();
  auto g = epoch::pin();
  auto [pid, view] = alloc({}, g);
  for (int i = 0; i < 9; ++i)
    view = won(pc().link_page(pid, view, set_link("k" + std::to_string(i), "v"), g));
  EXPECT_EQ(view.page().cache_infos.size(), 10u);
  EXPECT_EQ(view.last_ts(), 10u);
  // The page already has ten fragments, the first node and nine links. This link is therefore
  // folded into a whole node: one fragment, timestamp 11, and ten pairs (k0 to k8 and z).
  view = won(pc().link_page(pid, view, set_link("z", "v"), g));
  EXPECT_EQ(view.page().cache_infos.size(), 1u);
  EXPECT_EQ(view.last_ts(), 11u);
  EXPECT_EQ(leaf_pairs(page_view_as_node(view)).size(), 10u);
}

// Pages out and pulls back: the node is rebuilt from its fragments, inline and blob alike.
TEST_F(PageCacheTest, PulledPagesMatchWhatWasWritten) {
  struct Case {
    const char* name;
    std::uint64_t segment_size;
    std::string value;
  };
  const Case cases[] = {
      {"inline fragments", 4096, "v"},
      {"blob fragments at the smallest segment", 256, std::string(40, 'x')},
  };
  for (const auto& c : cases) {
    open({c.segment_size, 1 << 20});
    auto g = epoch::pin();
    auto [pid, view] = alloc({{"a", c.value}}, g);
    view = won(pc().link_page(pid, view, set_link("b", c.value), g));
    // Writes key "a" a second time, so a rebuild that applied the fragments in the wrong order
    // would bring back the first value.
    view = won(pc().link_page(pid, view, set_link("a", "again"), g));
    const std::vector<CacheInfo> infos = view.page().cache_infos;
    ASSERT_EQ(infos.size(), 3u);
    if (c.segment_size == 256) {
      // The two long bodies went to blob files, the short last link stayed in the log.
      EXPECT_TRUE(infos[0].pointer.is_blob());
      EXPECT_TRUE(infos[1].pointer.is_blob());
      EXPECT_TRUE(infos[2].pointer.is_inline());
      EXPECT_TRUE(std::filesystem::exists(cache->dir() / "blobs" / std::to_string(infos[0].lsn)));
    }
    ASSERT_TRUE(pc().page_out({pid}, g));
    // Looks at the table slot directly, because get_page would pull the page back in. Page-out
    // drops the update but keeps the fragment list, which is what the pull needs to find the data
    // again.
    const Page* out = PageTable::load(pc().page_table().traverse(pid));
    EXPECT_FALSE(out->update.has_value()) << c.name;
    EXPECT_EQ(out->cache_infos, infos) << c.name;
    EXPECT_EQ(page_pairs(pc(), pid), (Pairs{{"a", "again"}, {"b", c.value}})) << c.name;
    const Page* back = PageTable::load(pc().page_table().traverse(pid));
    // The pull changes memory only: the same fragments and the same timestamp remain.
    EXPECT_EQ(back->cache_infos, infos) << c.name;
    EXPECT_EQ(back->last_ts(), 3u);
  }
}

TEST_F(PageCacheTest, DamagedFragmentsAreReportedNotFatal) {
  open({256, 1 << 20});
  auto g = epoch::pin();
  auto [blob_pid, blob_view] = alloc({{"k", std::string(40, 'b')}}, g);
  auto [pid, view] = alloc({{"k", "v"}}, g);
  (void)view;
  // The message must have reached "db" before the test edits that file.
  ASSERT_TRUE(log_flush(pc().log()));
  const CacheInfo blob_ci = blob_view.page().cache_infos.front();
  ASSERT_TRUE(blob_ci.pointer.is_blob());
  std::filesystem::remove(cache->dir() / "blobs" / std::to_string(blob_ci.pointer.blob_lsn));

  // Flip one body byte of the inline page's only message in "db".
  const DiskPointer at = view.page().cache_infos.front().pointer;
  {
    // Opening for both input and output keeps the existing contents. The stream closes at the end
    // of the block, which writes the changed byte out before the page is read again.
    std::fstream f(cache->dir() / "db", std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at.offset + 9));
    char b = 0;
    f.read(&b, 1);
    b ^= 0x10;
    f.seekp(static_cast<std::streamoff>(at.offset + 9));
    f.write(&b, 1);
  }
  // Both pages are still in memory and would be served from there. Paging them out forces the next
  // reads to go to the damaged files.
  ASSERT_TRUE(pc().page_out({blob_pid, pid}, g));
  auto lost = pc().get_page(blob_pid, g);
  ASSERT_FALSE(lost);
  ASSERT_NE(lost.error().io_error(), nullptr);
  EXPECT_EQ(lost.error().io_error()->kind(), base::IoErrorKind::NotFound);
  auto damaged = pc().get_page(pid, g);
  ASSERT_FALSE(damaged);
  ASSERT_TRUE(damaged.error().is(Error::Kind::Corruption));
  // Here the error names the fragment's place on disk, so a maintainer can tell which message was
  // bad.
  EXPECT_EQ(damaged.error().get_if<Error::Corruption>()->at, at);
}

// The races the page updates settle by compare-and-swap, made to happen at the hook points.
TEST_F(PageCacheTest, SwapLostToAPageOutRetries) {
  open();
  auto g = epoch::pin();
  auto [pid, view] = alloc({{"a", "1"}}, g);
  int fired = 0;
  // Paging out replaces the page in its slot without changing its timestamp. The swap then fails
  // on the pointer, but the content is not newer, so the update retries by itself and the caller
  // sees a plain win.
  pc().hooks().before_swap = [&](PageId p) {
    if (p == pid && fired++ == 0) {
      ASSERT_TRUE(pc().page_out({pid}, g));
    }
  };
  view = won(pc().link_page(pid, view, set_link("b", "2"), g));
  EXPECT_EQ(fired, 2);  // the lost attempt and the retry
  EXPECT_EQ(view.last_ts(), 2u);
  EXPECT_EQ(leaf_pairs(page_view_as_node(view)), (Pairs{{"a", "1"}, {"b", "2"}}));

  // The hook is still installed, so resetting the count makes it page out once more, now against
  // cas_page.
  fired = 0;
  auto r = pc().cas_page(pid, view, Update(leaf_node({{"c", "3"}})), false, g);
  EXPECT_EQ(fired, 2);
  view = won(r);
  EXPECT_EQ(view.last_ts(), 3u);
}

// Reads of one page version fill no LRU batch with repeats, yet every new version, and every
// version once the shard's block was drained, is charged again.
TEST_F(PageCacheTest, RepeatedReadsAreRecordedOncePerAccessBlock) {
  open();
  auto g = epoch::pin();
  auto [pid, view] = alloc({{"a", "1"}}, g);
  // Counts the entries in the open block of this page's shard, so other pages of that shard add to
  // it too.
  auto recorded = [&] { return pc().lru().open_block(pid)->len.load(); };
  auto read = [&](int times) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(pc().get_page(pid, g));
  };
  const std::uint64_t start = recorded();
  read(10);
  EXPECT_EQ(recorded(), start + 1);

  view = won(pc().link_page(pid, view, set_link("b", "2"), g));
  // The baseline is taken after the link, so the write's own entries are not counted as reads.
  const std::uint64_t written = recorded();
  read(3);
  EXPECT_EQ(recorded(), written + 1);

  // Fill the shard's open block with another page's writes, so the next one opens.
  const AccessBlock* before = pc().lru().open_block(pid);
  PageId other = 0;
  PageView other_view;
  // Allocates until an id falls in the same shard, that is, has the same remainder modulo
  // kLruShards. Writes to another shard would not fill this block.
  do {
    std::tie(other, other_view) = alloc({{"x", "1"}}, g);
  } while (other % kLruShards != pid % kLruShards);
  for (int i = 0; pc().lru().open_block(pid) == before; ++i) {
    other_view = won(pc().link_page(other, other_view, set_link("k" + std::to_string(i), "v"), g));
  }
  const std::uint64_t fresh = recorded();
  read(3);
  EXPECT_EQ(recorded(), fresh + 1);
}

TEST_F(PageCacheTest, SwapLostToAWriterHandsTheUpdateBack) {
  open();
  auto g = epoch::pin();
  auto [pid, view] = alloc({{"a", "1"}}, g);
  PageView base = view;
  PageView writer;
  bool inside = false;
  // Another writer, based on the same page, gets in between the reservation and the swap.
  pc().hooks().before_swap = [&](PageId) {
    // The competing link reaches this hook as well. Without the flag it would start another one,
    // and so on without end.
    if (inside) return;
    inside = true;
    writer = won(pc().link_page(pid, base, set_link("w", "x"), g));
  };
  auto r = pc().link_page(pid, base, set_link("mine", "y"), g);
  // Losing to a newer version is not an error. The call succeeds and holds a failure value with
  // the current page and the caller's own update, ready for another try.
  ASSERT_TRUE(r);
  ASSERT_FALSE(cas_won(*r));
  auto& lost = std::get<CasFailure<Link>>(*r);
  EXPECT_EQ(lost.current.read, writer.read);
  EXPECT_EQ(lost.returned.get_if<Link::Set>()->key, IVec("mine"));

  inside = false;
  // The second round must start from the page the writer installed; the old base would lose before
  // any race was staged.
  base = writer;
  auto r2 = pc().cas_page(pid, base, Update(leaf_node({})), false, g);
  ASSERT_TRUE(r2);
  ASSERT_FALSE(cas_won(*r2));
  EXPECT_TRUE(std::get<CasFailure<Update>>(*r2).returned.is_node());
  pc().hooks().before_swap = nullptr;
  EXPECT_EQ(page_pairs(pc(), pid), (Pairs{{"a", "1"}, {"w", "x"}}));
}

TEST_F(PageCacheTest, RelocationKeepsTsSoAWriterRetries) {
  open();
  auto g = epoch::pin();
  auto [pid, view] = alloc({{"a", "1"}}, g);
  bool inside = false;
  pc().hooks().before_swap = [&](PageId) {
    if (inside) return;
    inside = true;
    // A rewrite keeps timestamp 1, so the outer link sees a moved page, not a newer one, and
    // retries. An ordinary update here would have made it lose, as in the test above.
    auto moved = pc().cas_page(pid, view, Update(page_view_as_node(view)), /*is_rewrite=*/true, g);
    EXPECT_EQ(won(moved).last_ts(), 1u);
  };
  auto r = pc().link_page(pid, view, set_link("b", "2"), g);
  EXPECT_EQ(won(r).last_ts(), 2u);
}

TEST_F(PageCacheTest, FixUpLostToAnotherReaderStartsOver) {
  open();
  auto g = epoch::pin();
  auto [pid, view] = alloc({{"a", "1"}}, g);
  view = won(pc().link_page(pid, view, set_link("b", "2"), g));
  // Only a page without its update in memory needs a fix-up, so the hook below would not run
  // without this.
  ASSERT_TRUE(pc().page_out({pid}, g));
  const Page* first_reader = nullptr;
  int fixups = 0;
  pc().hooks().before_fixup = [&](PageId) {
    if (fixups++ != 0) return;
    auto other = pc().get_page(pid, g);
    ASSERT_TRUE(other && *other);
    first_reader = (*other)->read;
  };
  auto mine = pc().get_page(pid, g);
  ASSERT_TRUE(mine && *mine);
  EXPECT_EQ(fixups, 2);  // the nested reader's fix-up, then ours, which lost
  // The reader that lost returns the page the first one installed, so both hold the same pointer.
  EXPECT_EQ((*mine)->read, first_reader);
  EXPECT_EQ(leaf_pairs(page_view_as_node(**mine)), (Pairs{{"a", "1"}, {"b", "2"}}));
}

// A blob is durable before the message naming it can be: its file and folder are synced before the
// reservation completes. A blob that cannot be written fails the update without wedging the log.
TEST_F(PageCacheTest, BlobFilesAreSyncedAndFailuresCancelTheMessage) {
  using testing::FaultFs;
  using testing::Op;
  struct Case {
    const char* name;
    std::optional<Op> fail;  // the blob operation that fails, if any
  };
  const Case cases[] = {{"written and synced", std::nullopt},
                        {"write fails", Op::Pwrite},
                        {"file sync fails", Op::SyncAll},
                        {"folder sync fails", Op::SyncDir}};
  for (const auto& c : cases) {
    open({256, 1 << 20});
    FaultFs fs;
    // Installed after open(), so the counts and faults cover the allocation below and not the
    // opening of the store.
    io::ScopedFileSystem scoped(fs);
    if (c.fail) fs.add_rule({*c.fail, "blobs"});
    auto g = epoch::pin();
    auto r = pc().allocate_page(Update(leaf_node({{"k", std::string(40, 'b')}})), g);
    // One open is expected in the failing cases too, since the faults hit later operations on the
    // file.
    EXPECT_EQ(fs.count(Op::Open, "blobs"), 1u) << c.name;
    if (!c.fail) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(fs.count(Op::SyncAll, "blobs"), 1u) << c.name;
      EXPECT_EQ(fs.count(Op::SyncDir, "blobs"), 1u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().io_error(), nullptr) << c.name;
      // The canceled message does not hold its buffer back: later writes and a flush go through.
      auto small = pc().allocate_page(Update(leaf_node({})), g);
      EXPECT_TRUE(small) << c.name;
      EXPECT_TRUE(log_flush(pc().log())) << c.name;
    }
  }
}

TEST_F(PageCacheTest, RelocationMovesPagesOutOfASegment) {
  open({256, 1 << 20});
  auto g = epoch::pin();
  const std::uint64_t seg = 256;
  // Rounds an offset down to the start of its segment: 300 / 256 * 256 gives 256.
  auto slot_of = [&](const CacheInfo& ci) { return ci.pointer.offset / seg * seg; };
  auto max_reserved = [&] { return pc().log().iobufs()->max_reserved_lsn.load(); };

  // The pages below get their fragments in the first segment; relocations then land past it.
  auto [blob_pid, blob_view] = alloc({{"k", std::string(40, 'b')}}, g);
  auto [free_pid, free_view] = alloc({}, g);
  auto [mixed_pid, mixed_view] = alloc({{"a", std::string(40, 'm')}}, g);
  mixed_view = won(pc().link_page(mixed_pid, mixed_view, set_link("b", "1"), g));
  // Fills the log until its reserved position reaches 256, so a relocated message cannot land in
  // the segment it is leaving. The bound of 64 ends the loop if the position does not advance.
  for (int i = 0; i < 64 && max_reserved() < static_cast<Lsn>(seg); ++i) alloc({}, g);
  ASSERT_GE(max_reserved(), static_cast<Lsn>(seg));

  // One blob fragment: a new 8-byte message names the same blob file.
  const CacheInfo old = blob_view.page().cache_infos.front();
  ASSERT_TRUE(old.pointer.is_blob());
  const auto blob_file = cache->dir() / "blobs" / std::to_string(old.pointer.blob_lsn);
  const auto blob_size = std::filesystem::file_size(blob_file);
  ASSERT_TRUE(pc().rewrite_page(blob_pid, slot_of(old), g));
  const Page* moved = PageTable::load(pc().page_table().traverse(blob_pid));
  ASSERT_EQ(moved->cache_infos.size(), 1u);
  const CacheInfo now = moved->cache_infos.front();
  // The timestamp stays because the content is the same, while the lsn changes because the message
  // was written anew. The blob keeps its file, still named after the first lsn.
  EXPECT_EQ(now.ts, old.ts);
  EXPECT_NE(now.lsn, old.lsn);
  EXPECT_EQ(now.pointer.blob_lsn, old.pointer.blob_lsn);
  EXPECT_EQ(std::filesystem::file_size(blob_file), blob_size);
  EXPECT_FALSE(std::filesystem::exists(cache->dir() / "blobs" / std::to_string(now.lsn)));

  // A page with nothing left in the segment writes nothing.
  const Lsn before = max_reserved();
  ASSERT_TRUE(pc().rewrite_page(blob_pid, slot_of(old), g));
  EXPECT_EQ(max_reserved(), before);

  // A freed id is relocated as a Free message; a mixed fragment list is rewritten whole.
  auto freed = pc().free_page(free_pid, free_view, g);
  ASSERT_TRUE(freed && std::holds_alternative<PageView>(*freed));
  const CacheInfo free_ci = std::get<PageView>(*freed).page().cache_infos.front();
  // Saved before the rewrite, which must merge the blob and the link into one fragment without
  // raising the timestamp.
  const std::uint64_t mixed_ts = mixed_view.last_ts();
  ASSERT_TRUE(pc().rewrite_page(free_pid, slot_of(free_ci), g));
  ASSERT_TRUE(pc().rewrite_page(mixed_pid, slot_of(mixed_view.page().cache_infos.front()), g));
  const Page* f = PageTable::load(pc().page_table().traverse(free_pid));
  EXPECT_TRUE(f->is_free());
  EXPECT_EQ(f->last_ts(), free_ci.ts);
  EXPECT_NE(f->cache_infos.front().lsn, free_ci.lsn);
  const Page* m = PageTable::load(pc().page_table().traverse(mixed_pid));
  EXPECT_EQ(m->cache_infos.size(), 1u);
  EXPECT_EQ(m->last_ts(), mixed_ts);
  EXPECT_EQ(page_pairs(pc(), mixed_pid), (Pairs{{"a", std::string(40, 'm')}, {"b", "1"}}));
}

}  // namespace
}  // namespace dravo::pagecache
