/*
 * Tests the path of a message through the log: reserve space in the current IO buffer, fill it,
 * complete or abort it, seal the buffer, write it out and advance the stable Lsn. Several tests
 * then drop the log and read its file back with dump_log() to compare messages. A probe file lets
 * them count, delay or fail writes and syncs. The expected Lsns rest on a 20-byte segment header
 * and, for the small messages used here, an 8-byte message header.
 */
#include "pagecache/iobuf.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "global_error.hpp"
#include "pagecache/reservation.hpp"
#include "support/log_harness.hpp"

namespace dravo::pagecache {
namespace {

using test::dump_log;
using test::LoggedMessage;
using test::open_test_log;
using test::reserve_filled;

// Fills the current buffer with small messages until exactly `room` bytes are left.
void fill_to_room(Log& log, std::size_t room, std::size_t chunk = 208) {
  // Reads the write offset from the buffer's header word on each turn, since each message moves
  // it. With 972 bytes to use up and the default chunk of 208, it writes four messages of 208 and
  // a last one of 140. Nothing else may reserve meanwhile, or the room left would differ.
  for (;;) {
    IoBuf* b = log.iobufs()->iobuf.load(std::memory_order_acquire);
    std::size_t left = b->capacity - header::offset(b->header.load(std::memory_order_acquire));
    ASSERT_GE(left, room);
    std::size_t need = left - room;
    if (need == 0) return;
    ASSERT_GE(need, 8u) << "cannot leave exactly " << room;
    std::size_t len = need > chunk + 16 ? chunk : need;  // keep a remainder of at least 16
    // The header length depends on the body length, so a first guess uses the whole message
    // length. If that makes the header one byte too long, the body grows by one to keep the total
    // at len.
    std::size_t body = len - message_header_len(len, 0, 9);
    if (message_header_len(body, 0, 9) + body != len) ++body;  // the body needs a shorter varint
    auto r = reserve_filled(log, 9, body, 0x5A);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->complete());
  }
}

LoggedMessage expect_msg(Lsn lsn, PageId pid, std::size_t len, std::uint8_t fill,
                         MessageKind kind = MessageKind::InlineNode) {
  return {lsn, kind, pid, std::vector<std::uint8_t>(len, fill)};
}

TEST(LogWrite, CompletedAbortedAndDroppedMessagesReachTheFile) {
  auto t = open_test_log();
  ASSERT_TRUE(t);
  {
    auto a = reserve_filled(*t->log, 3, 10, 0xA1);
    auto b = reserve_filled(*t->log, 4, 20, 0xB2);
    auto c = reserve_filled(*t->log, 5, 30, 0xC3);
    ASSERT_TRUE(a && b && c);
    // The segment header takes the first 20 bytes. A 10-byte body plus its 8-byte header then puts
    // the next message at 20 + 18 = 38.
    EXPECT_EQ(a->lsn(), 20);
    EXPECT_EQ(a->pointer(), DiskPointer::inline_at(20));
    EXPECT_EQ(b->lsn(), 38);
    // completing out of reservation order is fine
    ASSERT_TRUE(c->complete());
    ASSERT_TRUE(b->abort());
    ASSERT_TRUE(a->complete());
    // Goes out of scope neither completed nor aborted, which must leave a Canceled message just as
    // abort() does. The scope ends before the flush below, so the message is settled by then.
    auto d = reserve_filled(*t->log, 6, 5, 0xD4);  // dropped unfinished
    ASSERT_TRUE(d);
  }
  auto flushed = t->log->flush();
  ASSERT_TRUE(flushed);
  EXPECT_GT(*flushed, 0u);
  t->log.reset();
  auto dump = dump_log(t->db_path(), 1024);
  // The text is streamed only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(dump.problems.empty()) << dump.problems.front();
  // Canceled messages keep their place, pid and body; only the kind differs.
  std::vector<LoggedMessage> want = {
      expect_msg(20, 3, 10, 0xA1), expect_msg(38, 4, 20, 0xB2, MessageKind::Canceled),
      expect_msg(66, 5, 30, 0xC3), expect_msg(104, 6, 5, 0xD4, MessageKind::Canceled)};
  EXPECT_EQ(dump.messages, want);
}

TEST(LogWrite, MessagesNeverCrossASegmentEnd) {
  // A message fits when header and body are at most the room left: 8 + 32 lands at 256 - 40 = 216,
  // while 8 + 33 moves to 256 + 20 = 276. With 31 bytes left even an empty message moves on,
  // though its 8 bytes would fit.
  struct Case {
    std::size_t room;  // left in the buffer before the message
    std::size_t body;  // body of the message (header of 8 bytes)
    Lsn expected_lsn;  // where it lands; 276 is offset 20 of the next segment
  } cases[] = {{40, 32, 216}, {40, 33, 276}, {31, 0, 276}, {32, 24, 224}, {32, 25, 276}};
  for (const auto& c : cases) {
    auto t = open_test_log({.segment_size = 256});
    ASSERT_TRUE(t);
    fill_to_room(*t->log, c.room);
    auto r = reserve_filled(*t->log, 7, c.body, 0x77);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->lsn(), c.expected_lsn) << "room " << c.room << " body " << c.body;
    ASSERT_TRUE(r->complete());
    ASSERT_TRUE(t->log->flush());
    t->log.reset();
    auto dump = dump_log(t->db_path(), 256);
    EXPECT_TRUE(dump.problems.empty()) << dump.problems.front();
    ASSERT_FALSE(dump.messages.empty());
    EXPECT_EQ(dump.messages.back(), expect_msg(c.expected_lsn, 7, c.body, 0x77));
  }
}

TEST(LogWrite, LargestSegmentFillsToItsLastByte) {
  constexpr std::uint64_t seg = 16777216;
  auto t = open_test_log({.segment_size = seg});
  ASSERT_TRUE(t);
  fill_to_room(*t->log, 0, 1 << 20);
  IoBuf* b = t->iobufs().iobuf.load();
  std::uint64_t h = b->header.load();
  // The offset equals the segment size here, one past the last byte's position, so the header word
  // must be able to hold 16777216 itself.
  EXPECT_EQ(header::offset(h), seg);
  EXPECT_EQ(header::n_writers(h), 0u);
  EXPECT_FALSE(header::is_sealed(h));
  ASSERT_TRUE(t->log->flush());
  EXPECT_EQ(t->iobufs().stable_lsn.load(), static_cast<Lsn>(seg) - 1);
  t->log.reset();
  auto dump = dump_log(t->db_path(), seg);
  EXPECT_TRUE(dump.problems.empty()) << dump.problems.front();
  EXPECT_EQ(std::filesystem::file_size(t->db_path()), seg);
}

TEST(LogWrite, SealingAChangedWordDoesNothing) {
  auto t = open_test_log();
  ASSERT_TRUE(t);
  IoBuf* b = t->iobufs().iobuf.load();
  std::uint64_t stale = b->header.load();
  auto r = reserve_filled(*t->log, 1, 4, 1);
  ASSERT_TRUE(r && r->complete());
  EXPECT_TRUE(maybe_seal(t->iobufs(), *b, stale, false));
  EXPECT_FALSE(header::is_sealed(b->header.load()));
  EXPECT_EQ(t->iobufs().iobuf.load(), b);
}

TEST(LogWrite, RollSealsOnlyBuffersHoldingBytes) {
  auto t = open_test_log();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->log->roll(), 20u);  // the segment header alone
  EXPECT_EQ(t->log->roll(), 0u);   // fresh continuation buffer
  auto r = reserve_filled(*t->log, 1, 4, 1);
  ASSERT_TRUE(r && r->complete());
  EXPECT_EQ(t->log->roll(), 12u);
}

TEST(LogWrite, FilledSegmentIsClosedByCapOrZeros) {
  // From 32 bytes of room upwards the rest is closed with a Cap message, whose length is the room
  // less 32: 872 for 904 and 0 for 32. With less room the rest is just zeros.
  struct Case {
    std::size_t room;
    bool cap;
  } cases[] = {{904, true}, {32, true}, {31, false}, {1, false}};
  for (const auto& c : cases) {
    auto t = open_test_log();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->log->roll(), 20u);
    fill_to_room(*t->log, c.room);
    auto& iobufs = t->iobufs();
    {
      IoBufRef b = IoBufRef::share(iobufs.iobuf.load(std::memory_order_acquire));
      ASSERT_TRUE(maybe_seal(iobufs, *b, b->header.load(std::memory_order_acquire), true));
    }
    // the written interval reaches the segment end, so the next segment joins it
    ASSERT_TRUE(make_stable(iobufs, 1023, false));
    EXPECT_EQ(iobufs.stable_lsn.load(), 1023);
    t->log.reset();
    std::ifstream in(t->db_path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 1024u);
    std::size_t at = 1024 - c.room;
    if (c.cap) {
      auto h = decode_message_header(std::span<const std::uint8_t>(bytes).subspan(at));
      ASSERT_TRUE(h);
      EXPECT_EQ(h->first.kind, MessageKind::Cap);
      EXPECT_EQ(h->first.len, c.room - 32);
      EXPECT_EQ(h->first.pid, ~PageId{0});
      at += h->second;
    }
    for (; at < bytes.size(); ++at) ASSERT_EQ(bytes[at], 0) << "room " << c.room << " at " << at;
    auto dump = dump_log(t->db_path(), 1024);
    EXPECT_TRUE(dump.problems.empty()) << dump.problems.front();
  }
}

TEST(LogWrite, MakeStableWaitsOnlyWhenItMust) {
  auto t = open_test_log();
  ASSERT_TRUE(t);
  auto& iobufs = t->iobufs();
  EXPECT_EQ(t->log->flush(), 0u);  // nothing reserved since start
  auto r = reserve_filled(*t->log, 1, 30, 1);
  ASSERT_TRUE(r && r->complete());
  ASSERT_TRUE(t->log->flush());
  Lsn stable = iobufs.stable_lsn.load();
  // The message takes bytes 20 to 57, and the stable Lsn names the last durable byte.
  EXPECT_EQ(stable, 57);
  auto r2 = reserve_filled(*t->log, 2, 30, 2);
  ASSERT_TRUE(r2 && r2->complete());
  IoBuf* cur = iobufs.iobuf.load();
  std::uint64_t word = cur->header.load();
  EXPECT_EQ(make_stable(iobufs, stable, false), 0u);
  EXPECT_EQ(iobufs.iobuf.load(), cur);  // at or below the stable Lsn the buffer is left alone
  EXPECT_EQ(cur->header.load(), word);
  EXPECT_EQ(make_stable(iobufs, r2->lsn(), false), 38u);  // seals the current buffer and waits
  EXPECT_TRUE(t->file->durable(r2->lsn(), 38));
}

TEST(LogWrite, TemporaryLogIssuesNoSync) {
  auto t = open_test_log({.temporary = true});
  ASSERT_TRUE(t);
  for (int i = 0; i < 5; ++i) {
    auto r = reserve_filled(*t->log, 1, 30, 1);
    ASSERT_TRUE(r && r->complete());
    ASSERT_TRUE(t->log->flush());
  }
  // Keeps the probe alive so that its counters also cover the teardown of the log.
  auto file = t->file;
  t->log.reset();
  EXPECT_GT(file->writes(), 0u);
  EXPECT_EQ(file->data_syncs() + file->all_syncs() + file->range_syncs(), 0u);
}

TEST(LogWrite, FailedWriteOrSyncBecomesTheStickyError) {
  struct Case {
    bool write;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    auto t = open_test_log();
    ASSERT_TRUE(t);
    auto& iobufs = t->iobufs();
    auto r0 = reserve_filled(*t->log, 1, 10, 1);
    ASSERT_TRUE(r0 && r0->complete());
    ASSERT_TRUE(t->log->flush());
    Lsn stable = iobufs.stable_lsn.load();
    if (c.write)
      t->file->fail_writes(EIO);
    else
      t->file->fail_syncs(EIO);
    auto r = reserve_filled(*t->log, 2, 10, 2);
    ASSERT_TRUE(r && r->complete());
    auto f = t->log->flush();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().display(), "IO error: Input/output error (os error 5)");
    EXPECT_EQ(iobufs.stable_lsn.load(), stable);  // nothing claimed durable past the failure
    auto again = t->log->reserve(MessageKind::InlineNode, 3, 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), f.error().display());
    EXPECT_FALSE(t->log->flush());
    // Asking for what is already durable still succeeds after the failure; one Lsn further returns
    // the error.
    EXPECT_EQ(make_stable(iobufs, stable, false), 0u);
    EXPECT_FALSE(make_stable(iobufs, stable + 1, false));
    std::uint64_t syncs = t->file->data_syncs() + t->file->all_syncs();
    auto file = t->file;
    t->log.reset();
    EXPECT_EQ(file->data_syncs() + file->all_syncs(), syncs);  // teardown skips flush and sync
  }
}

TEST(LogWrite, FailedSlotAllocationStopsReservations) {
  auto t = open_test_log({.segment_size = 256});
  ASSERT_TRUE(t);
  auto& iobufs = t->iobufs();
  {
    // Plants a failing truncation for offset 256, the second segment, so the first move into that
    // slot gets ENOSPC.
    std::lock_guard lk(iobufs.sa_mu);
    auto bad = std::make_shared<Truncation>(
        [](LogOffset) -> VoidResult { return tl::unexpected(Error::io_errno(ENOSPC)); }, 256);
    iobufs.accountant.pending_truncations.emplace(256, bad);
  }
  fill_to_room(*t->log, 40);
  auto r = t->log->reserve(MessageKind::InlineNode, 1, 100);  // must roll, which fails
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "IO error: No space left on device (os error 28)");
  // One byte would have fitted in the 40 left, so this shows that the error sticks.
  auto r2 = t->log->reserve(MessageKind::InlineNode, 1, 1);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().display(), r.error().display());
}

TEST(LogWrite, BuffersWrittenOutOfOrderJoinTheStableLsnInOrder) {
  auto t = open_test_log();
  ASSERT_TRUE(t);
  auto& iobufs = t->iobufs();
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Holds back the write at offset 0, which carries the first buffer, and lets the others pass.
  // The 20 s limit keeps a failed test from hanging here.
  t->file->on_write([&](std::uint64_t at) {
    if (at != 0) return;
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return open; });
  });
  std::vector<Lsn> ends;
  for (int i = 0; i < 3; ++i) {
    auto r = reserve_filled(*t->log, i, 40, std::uint8_t(i));
    ASSERT_TRUE(r && r->complete());
    // Each message takes 8 + 40 = 48 bytes, so its last byte is 47 past its Lsn: the ends are 67,
    // 115 and 163.
    ends.push_back(r->lsn() + 47);
    ASSERT_GT(t->log->roll().value_or(0), 0u);
  }
  // buffers 2 and 3 are written while buffer 1 is held back (after the zeros that sealing buffer 1
  // laid out over the rest of the slot)
  for (int i = 0; i < 2000 && t->file->writes() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(t->file->writes(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Two later buffers are written, but the gap before them keeps the stable Lsn at its start
  // value.
  EXPECT_EQ(iobufs.stable_lsn.load(), -1);
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    EXPECT_TRUE(make_stable(iobufs, ends[2], false));
    released.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(released.load());
  {
    // The flag is set under the mutex, so the blocked write cannot miss the notification between
    // testing it and going to sleep.
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(iobufs.stable_lsn.load(), ends[2]);
}

TEST(LogWrite, AbortRemovesOnlyBlobsItCreated) {
  auto t = open_test_log();
  ASSERT_TRUE(t);
  std::filesystem::create_directories(t->dir.path() / "blobs");
  auto blob = [&](Lsn b) { return blob_path(t->dir.path(), b); };
  // Without a given Lsn the blob is named after the message's own, 20. The second reservation
  // names Lsn 5, so its pointer joins log offset 36 with blob 5.
  auto fresh = t->log->reserve(MessageKind::BlobNode, 1, 8);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->pointer(), DiskPointer::blob(20, 20));
  std::ofstream(blob(20)) << "x";
  std::ofstream(blob(5)) << "x";
  auto rewrite = t->log->reserve(MessageKind::BlobNode, 2, 8, Lsn{5});
  ASSERT_TRUE(rewrite);
  EXPECT_EQ(rewrite->pointer(), DiskPointer::blob(36, 5));
  // Blob 20 belongs to the aborted message alone and must go. Blob 5 is older than the rewrite,
  // and an earlier message may still point at it, so it must stay.
  ASSERT_TRUE(fresh->abort());
  ASSERT_TRUE(rewrite->abort());
  EXPECT_FALSE(std::filesystem::exists(blob(20)));
  EXPECT_TRUE(std::filesystem::exists(blob(5)));
}

TEST(LogWrite, TeardownLeavesNoTaskHoldingTheFile) {
  auto t = open_test_log({.segment_size = 256});
  ASSERT_TRUE(t);
  // Four 48-byte messages fit in a 256-byte segment, so 50 of them span 13 segments. The last
  // flush comes at i = 48, which leaves one message unflushed at teardown.
  for (int i = 0; i < 50; ++i) {
    auto r = reserve_filled(*t->log, i, 40, 1);
    ASSERT_TRUE(r && r->complete());
    if (i % 3 == 0) {
      ASSERT_TRUE(t->log->flush());
    }
  }
  std::weak_ptr<test::ProbeFile> weak = t->file;
  t->file.reset();
  t->log.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace dravo::pagecache
