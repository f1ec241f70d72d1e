#include "pagecache/recovery.hpp"

#include "global_error.hpp"
#include "logging/log.hpp"
#include "pagecache/parallel_io_unix.hpp"

namespace dravo::pagecache {

namespace {
constexpr const char* kTarget = "dravo::pagecache";
constexpr const char* kIobufTarget = "dravo::pagecache::iobuf";
}  // namespace

tl::expected<std::shared_ptr<PageCache>, Error> start_pagecache(std::shared_ptr<const Inner> config,
                                                                 std::shared_ptr<io::File> db_file) {
  LOG_TRACE(kTarget, "starting pagecache");
  reset_global_error(*config);
  auto len = db_file->len();
  if (!len) return tl::unexpected(Error::io(len.error()));
  if (*len != 0) return tl::unexpected(Error::unsupported("opening an existing database is not available yet"));

  SegmentAccountant sa(config->segment_size, config->get_path(), truncate_file_fn(db_file), nullptr);
  LOG_DEBUG(kIobufTarget, "starting log for a totally fresh system");
  auto lid = sa.sa_next(0);
  if (!lid) return tl::unexpected(lid.error());
  LOG_DEBUG(kIobufTarget, "starting IoBufs with next_lsn: {} next_lid: {}", 0, *lid);
  LogStart start{.base = 0, .offset = *lid, .lsn = 0, .opens_segment = true, .stable_lsn = -1, .max_header_stable_lsn = 0};
  Log log(start_iobufs(config, db_file, std::move(sa), start));
  auto pc = std::make_shared<PageCache>(config, std::move(log), std::make_shared<FileReader>(db_file));

  auto guard = epoch::pin();
  auto meta = pc->allocate_page(Update(Meta{}), guard);
  if (!meta) return tl::unexpected(meta.error());
  auto counter = pc->allocate_page(Update::counter(0), guard);
  if (!counter) return tl::unexpected(counter.error());
  pc->reopened = false;
  LOG_TRACE(kTarget, "pagecache started");
  return pc;
}

}  // namespace dravo::pagecache
