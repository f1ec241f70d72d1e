// Request-response: outbound requests queued until a connection serves them, the exchange on a
// stream each way, and the answer to an inbound request.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "deadline.hpp"
#include "logging/log.hpp"
#include "p2p/multistream.hpp"
#include "request_exchange.hpp"
#include "swarm_core.hpp"

namespace p2p {
namespace {

base::IoError stream_io_error(const Error& e) {
  return base::IoError::custom(
      e.code == Errc::closed ? base::IoErrorKind::ConnectionReset : base::IoErrorKind::Other,
      e.message);
}

// Reads to the end of the stream into `out`, stopping quietly at `cap` bytes. Reads land in
// `out` itself; each asks for what the stream holds, at least a frame's worth.
asio::awaitable<Result<void>> read_to_end(Conduit& c, std::size_t cap, Bytes& out) {
  constexpr std::size_t kLeast = 16 * 1024;
  while (out.size() < cap) {
    const std::size_t at = out.size();
    const std::size_t want = std::min(std::max(kLeast, c.buffered()), cap - at);
    out.resize(at + want);
    auto n = co_await c.read_some(std::span(out.data() + at, want));
    out.resize(at + (n ? *n : 0));
    if (!n) co_return tl::unexpected(n.error());
    if (*n == 0) break;
  }
  co_return Result<void>{};
}

// A response decoded piece by piece beside the strand while the strand reads the next piece.
// A piece is the stream's own buffer, handed over once it holds kPiece bytes (or at the
// response's end), so no byte is copied between the stream and the decoder; handing over
// part-filled ones whenever the decoder was idle cost more in thread wake-ups than the decoding
// it overlapped. At most kPieces pieces are out; each comes back to the strand once decoded, so a
// response costs that much memory (each piece at most the stream's window) however long it is,
// and a decoder slower than the link holds the reading (and so the peer, through the window) back.
class PiecewiseDecode : public std::enable_shared_from_this<PiecewiseDecode> {
 public:
  static constexpr std::size_t kPiece = 1024 * 1024;
  static constexpr std::size_t kPieces = 2;
  static constexpr std::size_t kKeptPiece = 4 * kPiece;

  // The pieces come from `pool` and go back to it, unless they grew far past kPiece.
  PiecewiseDecode(const asio::any_io_executor& home, const asio::any_io_executor& beside,
                  std::unique_ptr<ResponseDecoder> decoder, std::shared_ptr<BufferPool> pool)
      : home_(home),
        worker_(asio::make_strand(beside)),
        back_(home),
        decoder_(std::move(decoder)),
        pool_(std::move(pool)) {}

  // Reads the stream to its end, or to `cap` bytes, feeding the decoder. On the strand.
  asio::awaitable<Result<void>> read(yamux::Stream& stream, std::size_t cap) {
    std::size_t total = 0;
    while (total < cap) {
      while (out_ == kPieces) co_await back_.wait();
      Bytes piece = pool_->take_as_given();
      std::size_t from = 0;
      auto n = co_await stream.take_buffered(kPiece, piece, from);
      if (!n) co_return tl::unexpected(n.error());
      if (*n == 0) {
        keep(std::move(piece));  // still ours: nothing was taken
        break;
      }
      const std::size_t length = std::min(*n, cap - total);
      total += length;
      ++out_;
      hand_over(std::move(piece), from, length);
    }
    co_return Result<void>{};
  }

  // What the decoder makes of everything fed, once it has decoded it all. On the strand.
  asio::awaitable<tl::expected<std::any, base::IoError>> finish() {
    asio::post(worker_, [self = shared_from_this()] {
      auto outcome = self->decoder_->finish();
      asio::post(self->home_, [self, outcome = std::move(outcome)]() mutable {
        self->outcome_.emplace(std::move(outcome));
        self->back_.notify();
      });
    });
    while (!outcome_) co_await back_.wait();
    co_return std::move(*outcome_);
  }

 private:
  void keep(Bytes piece) {
    if (piece.size() <= kKeptPiece) pool_->give_back(std::move(piece));
  }
  void hand_over(Bytes piece, std::size_t from, std::size_t length) {
    asio::post(worker_,
               [self = shared_from_this(), piece = std::move(piece), from, length]() mutable {
                 // Fed a megabyte at a time, as the decoder sizes its output for what it is fed.
                 for (std::size_t at = 0; at < length; at += kPiece) {
                   const std::size_t n = std::min(kPiece, length - at);
                   self->decoder_->feed(ByteView(piece.data() + from + at, n));
                 }
                 asio::post(self->home_, [self, piece = std::move(piece)]() mutable {
                   --self->out_;
                   self->keep(std::move(piece));
                   self->back_.notify();
                 });
               });
  }

  asio::any_io_executor home_;  // the swarm's strand: everything below but the decoder
  asio::strand<asio::any_io_executor> worker_;  // the decoder's, one piece at a time, in order
  detail::Notify back_;
  std::unique_ptr<ResponseDecoder> decoder_;
  std::size_t out_ = 0;  // pieces with the decoder
  std::shared_ptr<BufferPool> pool_;
  std::optional<tl::expected<std::any, base::IoError>> outcome_;
};

// A stream and its session refer to each other until the stream ends; a request dropped half
// way (its coroutine destroyed with the executor) must end its stream, or both stay forever.
struct ResetUnlessFinished {
  std::shared_ptr<yamux::Stream> stream;
  ~ResetUnlessFinished() {
    if (stream) stream->abort();
  }
};

}  // namespace

// ---- outbound requests ----

RequestId SwarmCore::send_request(const PeerId& peer, std::any request) {
  const RequestId id = next_request_++;
  Bytes bytes = buffers_.take();
  if (auto encoded = config_.codec->encode_request(std::move(request), bytes); !encoded) {
    buffers_.give_back(std::move(bytes));
    emit(event::OutboundFailure{peer, id, {FailureKind::io, encoded.error()}});
    return id;
  }
  queued_[peer].push_back({id, std::move(bytes), std::chrono::steady_clock::now()});
  if (connection_for(peer)) {
    flush_queue(peer);
  } else if (known_[peer].empty() && !dialing_.count(peer)) {
    fail_queue(peer, {FailureKind::dial_failure, std::nullopt});
  } else {
    expire_if_still_queued(peer, id);
    dial(peer);
  }
  return id;
}

// The request timeout covers the dial too: a peer whose addresses each take the whole upgrade
// timeout to fail must not hold its requests past it.
void SwarmCore::expire_if_still_queued(const PeerId& peer, RequestId id) {
  auto timer = std::make_shared<asio::steady_timer>(ex_, config_.request_timeout);
  std::weak_ptr<SwarmCore> weak = shared_from_this();
  timer->async_wait([weak, timer, peer, id](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    auto it = self->queued_.find(peer);
    if (it == self->queued_.end()) return;
    auto& list = it->second;
    auto req = std::find_if(list.begin(), list.end(),
                            [id](const PendingRequest& p) { return p.id == id; });
    if (req == list.end()) return;
    list.erase(req);
    if (list.empty()) self->queued_.erase(it);
    self->emit(event::OutboundFailure{peer, id, {FailureKind::timeout, std::nullopt}});
  });
}

void SwarmCore::flush_queue(const PeerId& peer) {
  auto it = queued_.find(peer);
  if (it == queued_.end()) return;
  auto c = connection_for(peer);
  if (!c) return;
  auto pending = std::move(it->second);
  queued_.erase(it);
  for (auto& p : pending) {
    use(c);
    asio::co_spawn(ex_, run_outbound(shared_from_this(), c, std::move(p)), asio::detached);
  }
}

void SwarmCore::fail_queue(const PeerId& peer, const RequestFailure& why) {
  auto it = queued_.find(peer);
  if (it == queued_.end()) return;
  auto pending = std::move(it->second);
  queued_.erase(it);
  for (auto& p : pending) emit(event::OutboundFailure{peer, p.id, why});
}

asio::awaitable<void> SwarmCore::run_outbound(std::shared_ptr<SwarmCore> self,
                                              std::shared_ptr<Connection> c, PendingRequest req) {
  auto outcome = co_await exchange_outbound(self, c, req);
  self->buffers_.give_back(std::move(req.request));
  if (outcome) {
    self->emit(event::Response{c->peer, req.id, std::move(*outcome)});
  } else {
    self->emit(event::OutboundFailure{c->peer, req.id, std::move(outcome.error())});
  }
  self->release(c);
}

asio::awaitable<tl::expected<std::any, RequestFailure>> SwarmCore::exchange_outbound(
    std::shared_ptr<SwarmCore> self, std::shared_ptr<Connection> c, const PendingRequest& req) {
  using Failure = tl::unexpected<RequestFailure>;
  const auto deadline_at = req.created + self->config_.request_timeout;
  while (c->outbound_active >= self->config_.max_concurrent_streams && c->session->alive()) {
    if (std::chrono::steady_clock::now() >= deadline_at)
      co_return Failure({FailureKind::timeout, std::nullopt});
    co_await c->slot_free.wait();
  }
  if (!c->session->alive()) co_return Failure({FailureKind::connection_closed, std::nullopt});
  auto opened = c->session->open();
  if (!opened) {
    if (!c->session->alive()) co_return Failure({FailureKind::connection_closed, std::nullopt});
    co_return Failure({FailureKind::io, stream_io_error(opened.error())});
  }
  std::shared_ptr<yamux::Stream> stream = *opened;
  const ResetUnlessFinished ends{stream};
  ++c->outbound_active;
  struct SlotGuard {
    std::shared_ptr<Connection> c;
    ~SlotGuard() {
      --c->outbound_active;
      c->slot_free.notify();
    }
  } guard{c};
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_at - std::chrono::steady_clock::now());
  Deadline deadline(self->ex_, std::max(remaining, std::chrono::milliseconds(0)),
                    [stream] { stream->abort(); });
  auto failure = [&](const Error& e) -> RequestFailure {
    if (deadline.fired()) return {FailureKind::timeout, std::nullopt};
    if (!c->session->alive()) return {FailureKind::connection_closed, std::nullopt};
    if (e.code == Errc::unsupported) return {FailureKind::unsupported_protocols, std::nullopt};
    return {FailureKind::io, stream_io_error(e)};
  };
  if (auto r = co_await mss::select(*stream, self->config_.protocol); !r) {
    stream->abort();
    co_return Failure(failure(r.error()));
  }
  if (auto r = co_await stream->write(req.request); !r) {
    stream->abort();
    co_return Failure(failure(r.error()));
  }
  if (auto r = co_await stream->close_write(); !r) co_return Failure(failure(r.error()));
  if (auto decoder = self->config_.codec->response_decoder()) {
    auto piecewise = std::make_shared<PiecewiseDecode>(self->ex_, self->beside_, std::move(decoder),
                                                       self->received_);
    if (auto r = co_await piecewise->read(*stream, self->config_.max_response_bytes); !r) {
      stream->abort();
      co_return Failure(failure(r.error()));
    }
    deadline.disarm();
    if (!stream->finished()) stream->abort();  // stopped at the cap: drop the rest
    auto message = co_await piecewise->finish();
    if (!message) co_return Failure({FailureKind::io, message.error()});
    co_return std::move(*message);
  }
  Bytes bytes = self->buffers_.take();
  if (auto r = co_await read_to_end(*stream, self->config_.max_response_bytes, bytes); !r) {
    self->buffers_.give_back(std::move(bytes));
    stream->abort();
    co_return Failure(failure(r.error()));
  }
  deadline.disarm();
  if (!stream->finished()) stream->abort();  // stopped at the cap: drop the rest
  // A large answer is decoded beside the strand, which meanwhile goes on with the Noise and
  // Yamux work of every connection; the decode resumes here, on the strand.
  auto decoding = asio::co_spawn(self->beside_, decode_response_of(self->config_.codec, bytes),
                                 asio::use_awaitable);
  auto message = co_await std::move(decoding);
  self->buffers_.give_back(std::move(bytes));
  if (!message) co_return Failure({FailureKind::io, message.error()});
  co_return std::move(*message);
}

asio::awaitable<tl::expected<std::any, base::IoError>> SwarmCore::decode_response_of(
    std::shared_ptr<Codec> codec, ByteView bytes) {
  co_return codec->decode_response(bytes);
}

// ---- inbound requests ----

asio::awaitable<void> SwarmCore::serve_inbound(std::shared_ptr<SwarmCore> self,
                                               std::shared_ptr<Connection> c,
                                               std::shared_ptr<yamux::Stream> stream) {
  const ResetUnlessFinished ends{stream};
  // Negotiation gets the upgrade's bound; peers that probe other protocols get "na" and
  // do not keep the connection in use.
  {
    Deadline negotiation(self->ex_, self->config_.upgrade_timeout, [stream] { stream->abort(); });
    const std::vector<std::string> offered{self->config_.protocol};
    auto proto = co_await mss::accept(*stream, offered);
    if (!proto) {
      if (!stream->finished()) stream->abort();
      co_return;
    }
  }
  if (c->inbound_active >= self->config_.max_concurrent_streams) {
    LOG_DEBUG(kSwarmLog, "dropping a request stream from {}: stream limit", c->peer.to_base58());
    stream->abort();
    co_return;
  }
  ++c->inbound_active;
  self->use(c);
  const RequestId id = self->next_request_++;
  auto failure = co_await exchange_inbound(self, c, stream, id);
  if (failure) self->emit(event::InboundFailure{c->peer, id, std::move(*failure)});
  --c->inbound_active;
  self->release(c);
}

asio::awaitable<std::optional<RequestFailure>> SwarmCore::exchange_inbound(
    std::shared_ptr<SwarmCore> self, std::shared_ptr<Connection> c,
    std::shared_ptr<yamux::Stream> stream, RequestId id) {
  Deadline deadline(self->ex_, self->config_.request_timeout, [stream] { stream->abort(); });
  auto failure = [&](const Error& e) -> RequestFailure {
    if (deadline.fired()) return {FailureKind::timeout, std::nullopt};
    if (!c->session->alive()) return {FailureKind::connection_closed, std::nullopt};
    return {FailureKind::io, stream_io_error(e)};
  };
  Bytes bytes = self->buffers_.take();
  if (auto r = co_await read_to_end(*stream, self->config_.max_request_bytes, bytes); !r) {
    self->buffers_.give_back(std::move(bytes));
    stream->abort();
    co_return failure(r.error());
  }
  auto request = self->config_.codec->decode_request(bytes);
  self->buffers_.give_back(std::move(bytes));
  if (!request) {
    stream->abort();
    co_return RequestFailure{FailureKind::io, request.error()};
  }
  auto exchange = std::make_shared<detail::InboundExchange>(self->ex_);
  exchange->stream = stream;
  self->emit(event::InboundRequest{c->peer, id, std::move(*request), ResponseChannel(exchange)});
  while (!exchange->decided && !stream->finished() && c->session->alive())
    co_await exchange->wake.wait();
  if (!exchange->response) {
    // Dropped unanswered: end our half without writing.
    if (!stream->finished() && c->session->alive()) (void)co_await stream->close_write();
    if (!stream->finished()) stream->abort();
    exchange->stream.reset();
    co_return deadline.fired() ? RequestFailure{FailureKind::timeout, std::nullopt}
                               : RequestFailure{FailureKind::response_omission, std::nullopt};
  }
  std::shared_ptr<ResponseBody> body = std::move(exchange->response);
  exchange->stream.reset();
  if (auto sent = co_await send_body(self, *stream, std::move(body)); !sent) {
    stream->abort();
    if (auto* io = std::get_if<base::IoError>(&sent.error()))
      co_return RequestFailure{FailureKind::io, *io};
    co_return failure(std::get<Error>(sent.error()));
  }
  if (auto r = co_await stream->close_write(); !r) co_return failure(r.error());
  deadline.disarm();
  if (!stream->finished()) stream->abort();  // the requester sent more than we read
  asio::co_spawn(self->ex_, announce_when_delivered(self, c, id), asio::detached);
  co_return std::nullopt;
}

// Over a slow link a whole answer can sit in this host's buffers for many seconds after it was
// handed over, so it counts as sent once the peer's transport has acknowledged it. The wait holds
// neither the stream nor a request slot, and ends with the request timeout or the connection.
asio::awaitable<void> SwarmCore::announce_when_delivered(std::shared_ptr<SwarmCore> self,
                                                         std::shared_ptr<Connection> c,
                                                         RequestId id) {
  constexpr auto kPoll = std::chrono::milliseconds(20);
  const auto until = std::chrono::steady_clock::now() + self->config_.request_timeout;
  asio::steady_timer tick(self->ex_);
  while (!self->shut_ && c->session->alive() && c->session->delivering() &&
         std::chrono::steady_clock::now() < until) {
    tick.expires_after(kPoll);
    std::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  self->emit(event::ResponseSent{c->peer, id});
}

Result<void> SwarmCore::send_response(ResponseChannel& channel, std::any response) {
  auto ex = channel.exchange_;
  if (!ex || ex->decided || !ex->stream || ex->stream->finished())
    return fail(Errc::closed, "the requester's stream is gone");
  auto body = config_.codec->response_body(std::move(response));
  if (!body) {
    channel.release();
    return fail(Errc::invalid_data, body.error().display());
  }
  ex->response = std::move(*body);
  ex->decided = true;
  ex->wake.notify();
  channel.exchange_.reset();
  return {};
}

void SwarmCore::make_piece(const std::shared_ptr<ResponseBody>& body,
                           const std::shared_ptr<Piece>& piece) {
  piece->done = false;
  piece->bytes = pieces_->take();
  asio::post(beside_, [strand = ex_, body, piece] {
    piece->made = body->next(piece->bytes);
    piece->last = piece->made && *piece->made && body->complete();
    asio::post(strand, [piece] {
      piece->done = true;
      piece->ready.notify();
    });
  });
}

asio::awaitable<tl::expected<void, SwarmCore::SendFailure>> SwarmCore::send_body(
    std::shared_ptr<SwarmCore> self, yamux::Stream& stream, std::shared_ptr<ResponseBody> body) {
  std::shared_ptr<Piece> ahead = std::make_shared<Piece>(self->ex_);
  std::shared_ptr<Piece> current = std::make_shared<Piece>(self->ex_);
  self->make_piece(body, ahead);
  for (;;) {
    std::swap(ahead, current);
    while (!current->done) co_await current->ready.wait();
    if (!current->made) co_return tl::unexpected(SendFailure(current->made.error()));
    if (!*current->made) co_return tl::expected<void, SendFailure>{};
    const bool last = current->last;
    if (!last) self->make_piece(body, ahead);
    // Handed over whole: its frames are sealed from it, not copied into the session's queue.
    auto piece = lend(self->pieces_, std::move(current->bytes));
    if (auto r = co_await stream.write(std::move(piece)); !r) {
      co_return tl::unexpected(SendFailure(r.error()));
    }
    // The caller's FIN then joins the last piece in the session's queue: sent apart, Nagle
    // would hold it until the peer's delayed ACK, some 40 ms on.
    if (last) co_return tl::expected<void, SendFailure>{};
  }
}

}  // namespace p2p
