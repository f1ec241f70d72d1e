#include "handles.hpp"

#include "logging/log.hpp"
#include "pagecache/reservation.hpp"

namespace dravo {

void flush_on_drop(pagecache::PageCache& pc) noexcept {
  for (;;) {
    auto flushed = pagecache::log_flush(pc.log());
    if (!flushed) {
      LOG_ERROR("dravo::tree", "failed to flush data to disk: {}", flushed.error().debug());
      return;
    }
    if (*flushed == 0) return;
  }
}

namespace detail {

TreeState::~TreeState() {
  if (context().pagecache) flush_on_drop(pc());
}

}  // namespace detail

}  // namespace dravo
