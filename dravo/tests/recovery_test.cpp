#include <gtest/gtest.h>

#include "pagecache/recovery.hpp"
#include "support/log_harness.hpp"

namespace dravo::pagecache {
namespace {

using test::TempDir;

struct Folder {
  TempDir dir;
  std::shared_ptr<Inner> config = std::make_shared<Inner>();
  explicit Folder(std::uint64_t segment_size = 1024) {
    config->segment_size = segment_size;
    config->path = dir.path();
    std::filesystem::create_directories(dir.path() / "blobs");
  }
  std::shared_ptr<io::File> open_db() {
    auto f = io::os().open(dir.path() / "db", io::OpenOptions::read_write_create());
    EXPECT_TRUE(f.has_value());
    return std::shared_ptr<io::File>(std::move(*f));
  }
};

TEST(StartPagecache, FreshFolderLogsHeaderMetaAndCounterFirst) {
  Folder f;
  {
    auto pc = start_pagecache(f.config, f.open_db());
    ASSERT_TRUE(pc) << pc.error().debug();
    EXPECT_FALSE((*pc)->reopened);
    EXPECT_EQ((*pc)->next_pid(), 2u);
    EXPECT_EQ((*pc)->idgen.load(), 0u);
    ASSERT_TRUE((*pc)->log().flush());
  }
  auto dump = test::dump_log(f.dir.path() / "db", 1024);
  EXPECT_TRUE(dump.problems.empty());
  ASSERT_EQ(dump.segments, std::set<Lsn>{0});
  ASSERT_EQ(dump.messages.size(), 2u);
  EXPECT_EQ(dump.messages[0].lsn, 20);
  EXPECT_EQ(dump.messages[0].kind, MessageKind::InlineMeta);
  EXPECT_EQ(dump.messages[0].pid, META_PID);
  EXPECT_EQ(dump.messages[1].kind, MessageKind::Counter);
  EXPECT_EQ(dump.messages[1].pid, COUNTER_PID);
}

}  // namespace
}  // namespace dravo::pagecache
