#include "dump.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "conf_file.hpp"
#include "page_body.hpp"
#include "pagecache/blob_io.hpp"
#include "pagecache/log_format.hpp"
#include "support/temp_dir.hpp"

namespace dravo {
namespace {

using namespace pagecache;
namespace fs = std::filesystem;

constexpr std::uint64_t kSeg = 256;

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

// Appends one sealed message at `off` of a segment and returns the offset after it.
std::size_t put_message(std::vector<std::uint8_t>& seg, std::size_t off, MessageKind kind, SegmentNumber segno,
                        PageId pid, const std::vector<std::uint8_t>& body) {
  MessageHeader h;
  h.kind = kind;
  h.len = body.size();
  h.segment_number = segno;
  h.pid = pid;
  std::size_t hl = h.serialized_size();
  h.serialize(std::span<std::uint8_t>(seg).subspan(off));
  std::copy(body.begin(), body.end(), seg.begin() + static_cast<std::ptrdiff_t>(off + hl));
  seal_message_crc(std::span<std::uint8_t>(seg).subspan(off, hl + body.size()), hl);
  return off + hl + body.size();
}

std::vector<std::uint8_t> body_of(const Update& u) {
  std::vector<std::uint8_t> out(update_serialized_size(u));
  ByteWriter w(out);
  update_serialize(u, w);
  return out;
}

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Inner conf;
    conf.segment_size = kSeg;
    write_file(dir_.path() / "conf", encode_conf_file(conf));
    fs::create_directory(dir_.path() / "blobs");

    std::vector<std::uint8_t> seg(kSeg, 0);
    auto header = encode_segment_header(kSeg, -1);  // the segment at lsn 256 lives in slot 0
    std::copy(header.begin(), header.end(), seg.begin());
    std::size_t off = SEG_HEADER_LEN;
    off = put_message(seg, off, MessageKind::Counter, 1, COUNTER_PID, body_of(Update::counter(1000)));
    Node leaf;
    leaf.data = Leaf{{IVec("k")}, {IVec("v")}};
    node_at_ = off;
    off = put_message(seg, off, MessageKind::InlineNode, 1, 3, body_of(Update(leaf)));
    Lsn blob_lsn = static_cast<Lsn>(kSeg + off);
    std::vector<std::uint8_t> ptr(8);
    put_u64_le(ptr.data(), static_cast<std::uint64_t>(blob_lsn));
    off = put_message(seg, off, MessageKind::BlobNode, 1, 4, ptr);
    Node big;
    big.data = Leaf{{IVec(std::string(40, 'x'))}, {IVec(std::string(40, 'y'))}};
    write_file(dir_.path() / "blobs" / std::to_string(blob_lsn),
               encode_blob_file(MessageKind::BlobNode, body_of(Update(big))));
    write_segment_tail(std::span<std::uint8_t>(seg).subspan(off), 1);
    seg.resize(2 * kSeg, 0);  // a second, empty slot
    db_ = seg;
    write_file(dir_.path() / "db", db_);
  }

  test::TempDir dir_;
  std::vector<std::uint8_t> db_;
  std::size_t node_at_ = 0;
};

TEST_F(DumpTest, SoundFolderVerifies) {
  DumpReport r = dump_database(dir_.path());
  EXPECT_EQ(r.status, DumpReport::Status::Verified) << r.text;
  for (const char* want : {"segment_size 256, use_compression false, version 0.34, checksum ok",
                           "Counter pid 1 len 2: Counter(1000)", "InlineNode pid 3", "leaf node, 1 keys",
                           "BlobNode pid 4 len 8: blob", "Cap, ", "slot 256: empty", "checksum ok\n"}) {
    EXPECT_NE(r.text.find(want), std::string::npos) << want << "\n" << r.text;
  }
}

TEST_F(DumpTest, DamageIsReported) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, std::vector<std::uint8_t>&)> damage;
    const char* want;
  };
  Case cases[] = {
      {"flipped body byte", [&](const fs::path&, std::vector<std::uint8_t>& db) { db[node_at_ + 12] ^= 0x40; },
       "checksum failed"},
      {"blob gone",
       [](const fs::path& dir, std::vector<std::uint8_t>&) {
         for (auto& e : fs::directory_iterator(dir / "blobs")) fs::remove(e.path());
       },
       "No such file or directory (os error 2)"},
      {"conf text changed",
       [](const fs::path& dir, std::vector<std::uint8_t>&) {
         auto bytes = encode_conf_file(Inner());
         bytes[14] = '9';
         write_file(dir / "conf", bytes);
       },
       "checksum does not match the text"},
  };
  for (auto& c : cases) {
    test::TempDir copy;
    fs::copy(dir_.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::vector<std::uint8_t> db = db_;
    c.damage(copy.path(), db);
    write_file(copy.path() / "db", db);
    DumpReport r = dump_database(copy.path(), {.verbose = true, .segment_size = kSeg});
    EXPECT_EQ(r.status, DumpReport::Status::Damaged) << c.name << "\n" << r.text;
    EXPECT_NE(r.text.find(c.want), std::string::npos) << c.name << "\n" << r.text;
  }
  EXPECT_EQ(dump_database(dir_.path() / "missing").status, DumpReport::Status::Unreadable);
}

}  // namespace
}  // namespace dravo
