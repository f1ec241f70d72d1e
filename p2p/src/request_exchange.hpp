// The state one inbound request shares between the stream task and its response channel.
#pragma once

#include <memory>

#include "p2p/detail/notify.hpp"
#include "p2p/request_response.hpp"
#include "p2p/yamux.hpp"

namespace p2p::detail {

struct InboundExchange {
  explicit InboundExchange(const asio::any_io_executor& ex) : wake(ex) {}
  std::shared_ptr<yamux::Stream> stream;
  bool decided = false;                    // answered or dropped
  std::shared_ptr<ResponseBody> response;  // set when answered
  Notify wake;
};

}  // namespace p2p::detail
