#include "p2p/yamux.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstring>

#include "logging/log.hpp"

namespace p2p::yamux {
namespace {
constexpr const char* kYamuxLog = "p2p::yamux";
}  // namespace

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id, bool outbound)
    : session_(std::move(session)),
      id_(id),
      need_syn_(outbound),
      need_ack_(!outbound),
      window_(outbound ? session_->config_.opened_window : session_->config_.window),
      recv_window_(window_),
      send_window_(kInitialWindow),
      readable_(session_->ex_),
      writable_(session_->ex_) {}

std::uint16_t Stream::take_open_flags() {
  std::uint16_t f = 0;
  if (need_syn_) f |= syn;
  if (need_ack_) f |= ack;
  need_syn_ = need_ack_ = false;
  return f;
}

void Stream::wake() {
  readable_.notify();
  writable_.notify();
}

std::span<std::uint8_t> Stream::receive_room(std::size_t n) {
  if (recv_off_ == recv_end_) {
    recv_off_ = recv_end_ = 0;
  } else if (recv_off_ > recv_end_ / 2 && recv_off_ > 64 * 1024) {
    std::memmove(recv_.data(), recv_.data() + recv_off_, recv_end_ - recv_off_);
    recv_end_ -= recv_off_;
    recv_off_ = 0;
  }
  if (recv_.size() < recv_end_ + n) recv_.resize(recv_end_ + n);
  return {recv_.data() + recv_end_, n};
}

void Stream::received(std::size_t n) {
  recv_end_ += n;
  recv_window_ -= static_cast<std::uint32_t>(n);
  session_->stats_.peak_buffered =
      std::max(session_->stats_.peak_buffered, static_cast<std::uint32_t>(buffered()));
  // A reader waiting for a megabyte is not woken for each 16 KiB frame.
  if (buffered() >= wanted_) readable_.notify();
}

void Stream::consumed(std::size_t n) {
  unacked_ += static_cast<std::uint32_t>(n);
  // Grant credit back once half the window was read, so the sender rarely stalls.
  if (!remote_fin_ && !reset_ && session_->alive() && unacked_ >= window_ / 2) {
    session_->enqueue({0, Type::window_update, take_open_flags(), id_, unacked_});
    recv_window_ += unacked_;
    unacked_ = 0;
  }
}

asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) co_return 0;
  for (;;) {
    if (buffered() > 0) {
      const std::size_t n = std::min(out.size(), buffered());
      std::memcpy(out.data(), recv_.data() + recv_off_, n);
      recv_off_ += n;
      consumed(n);
      co_return n;
    }
    if (reset_) co_return fail(Errc::closed, "stream reset");
    if (remote_fin_) co_return 0;
    if (!session_->alive()) co_return fail(Errc::closed, "connection closed");
    wanted_ = 1;
    co_await readable_.wait();
  }
}

asio::awaitable<Result<std::size_t>> Stream::take_buffered(std::size_t least, Bytes& buffer,
                                                           std::size_t& from) {
  least = std::clamp<std::size_t>(least, 1, window_ / 2);
  for (;;) {
    const bool ending = remote_fin_ || reset_ || !session_->alive();
    if (!filling_ && (buffered() >= least || (buffered() > 0 && ending))) break;
    if (reset_) co_return fail(Errc::closed, "stream reset");
    if (remote_fin_) co_return 0;
    if (!session_->alive()) co_return fail(Errc::closed, "connection closed");
    wanted_ = least;
    co_await readable_.wait();
  }
  wanted_ = 1;
  const std::size_t n = buffered();
  from = recv_off_;
  std::swap(recv_, buffer);
  recv_off_ = recv_end_ = 0;
  // The peer can fill the window and no more: room for it up front means the buffer is never
  // moved and faulted in afresh while it grows. Pages no frame reached are never touched.
  recv_.reserve(window_);
  consumed(n);
  co_return n;
}

asio::awaitable<Result<void>> Stream::write(ByteView data) { return send(data, nullptr); }

asio::awaitable<Result<void>> Stream::write(std::shared_ptr<const Bytes> data) {
  const ByteView view(*data);
  co_return co_await send(view, data);
}

asio::awaitable<Result<void>> Stream::send(ByteView data, std::shared_ptr<const Bytes> owner) {
  while (!data.empty()) {
    if (reset_) co_return fail(Errc::closed, "stream reset");
    if (!session_->alive()) co_return fail(Errc::closed, "connection closed");
    if (local_fin_) co_return fail(Errc::closed, "stream closed for writing");
    if (send_window_ == 0) {
      co_await writable_.wait();
      continue;
    }
    if (session_->over_queue_limit()) {
      co_await session_->out_space_.wait();
      continue;
    }
    const std::size_t n = std::min(
        {data.size(), static_cast<std::size_t>(send_window_), session_->config_.max_frame});
    const Header h{0, Type::data, take_open_flags(), id_, static_cast<std::uint32_t>(n)};
    if (owner)
      session_->enqueue_shared(h, data.first(n), owner);
    else
      session_->enqueue(h, data.first(n));
    send_window_ -= static_cast<std::uint32_t>(n);
    data = data.subspan(n);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Stream::close_write() {
  if (reset_) co_return fail(Errc::closed, "stream reset");
  if (!session_->alive()) co_return fail(Errc::closed, "connection closed");
  if (!local_fin_) {
    local_fin_ = true;
    session_->enqueue(
        {0, Type::window_update, static_cast<std::uint16_t>(take_open_flags() | fin), id_, 0});
    if (finished()) session_->forget(id_);
  }
  co_return Result<void>{};
}

void Stream::abort() {
  if (finished()) return;
  reset_ = true;
  if (session_->alive())
    session_->enqueue(
        {0, Type::window_update, static_cast<std::uint16_t>(take_open_flags() | rst), id_, 0});
  session_->forget(id_);
  wake();
}

// ---- Session ----

namespace {
// A window can only grow from the initial one every peer starts with; a smaller one cannot be
// announced and would turn the peer's first full window into a protocol error.
Config with_window_at_least_initial(Config c) {
  c.window = std::max(c.window, kInitialWindow);
  c.opened_window = std::max(c.opened_window, c.window);
  return c;
}
}  // namespace

std::shared_ptr<Session> Session::create(asio::any_io_executor ex, std::unique_ptr<Conduit> io,
                                         bool client, Config config) {
  return std::shared_ptr<Session>(new Session(std::move(ex), std::move(io), client, config));
}

Session::Session(asio::any_io_executor ex, std::unique_ptr<Conduit> io, bool client, Config config)
    : ex_(std::move(ex)),
      io_(std::move(io)),
      client_(client),
      config_(with_window_at_least_initial(config)),
      next_id_(client ? 1 : 2),
      out_ready_(ex_),
      out_space_(ex_),
      linger_(ex_) {}

void Session::start(InboundHandler on_inbound, ClosedHandler on_closed) {
  on_inbound_ = std::move(on_inbound);
  on_closed_ = std::move(on_closed);
  auto self = shared_from_this();
  asio::co_spawn(
      ex_, [self]() { return self->read_loop(); }, asio::detached);
  asio::co_spawn(
      ex_, [self]() { return self->write_loop(); }, asio::detached);
}

Result<std::shared_ptr<Stream>> Session::open() {
  if (dead_ || closing_) return fail(Errc::closed, "connection closed");
  if (remote_go_away_) return fail(Errc::closed, "peer is going away");
  if (streams_.size() >= config_.max_streams) return fail(Errc::limit, "too many streams");
  if (next_id_ > 0xfffffffdu) return fail(Errc::limit, "stream ids exhausted");
  const std::uint32_t id = next_id_;
  next_id_ += 2;
  auto s = std::make_shared<Stream>(shared_from_this(), id, true);
  streams_.emplace(id, s);
  // Open with a window update carrying SYN and the credit beyond the initial window (the peer
  // counts from the initial window); data may follow before the ACK.
  enqueue({0, Type::window_update, s->take_open_flags(), id, extra_credit(*s)});
  return s;
}

void Session::close() {
  if (dead_ || closing_) return;
  send_go_away(GoAway::normal);
}

void Session::send_go_away(GoAway code) {
  enqueue({0, Type::go_away, 0, 0, static_cast<std::uint32_t>(code)});
  closing_ = true;
  out_ready_.notify();
}

void Session::enqueue(const Header& h, ByteView payload) {
  if (dead_) return;
  const std::size_t at = out_.size();
  out_.resize(at + kHeaderSize);
  encode_header(h, out_.data() + at);
  out_.insert(out_.end(), payload.begin(), payload.end());
  out_ready_.notify();
}

void Session::enqueue_shared(const Header& h, ByteView payload,
                             std::shared_ptr<const Bytes> owner) {
  if (dead_) return;
  const std::size_t at = out_.size();
  out_.resize(at + kHeaderSize);
  encode_header(h, out_.data() + at);
  shared_.push_back({out_.size(), payload, std::move(owner)});
  shared_bytes_ += payload.size();
  out_ready_.notify();
}

void Session::forget(std::uint32_t id) { streams_.erase(id); }

void Session::finish(Error why) {
  if (dead_) return;
  dead_ = true;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->wake();
  io_->abort();
  linger_.cancel();
  out_ready_.notify();
  out_space_.notify();
  if (on_closed_) {
    auto cb = std::move(on_closed_);
    on_closed_ = nullptr;
    cb(why);
  }
  on_inbound_ = nullptr;
}

asio::awaitable<void> Session::write_loop() {
  auto self = shared_from_this();
  Bytes chunk;
  std::vector<SharedPayload> shared;
  std::vector<ByteView> parts;
  while (!dead_) {
    if (out_.empty()) {
      if (closing_) break;
      co_await out_ready_.wait();
      continue;
    }
    // Everything queued goes out as one write: the frame headers and small payloads from
    // out_, the large payloads from the buffers their writers handed over.
    chunk.clear();
    std::swap(chunk, out_);
    shared.clear();
    std::swap(shared, shared_);
    shared_bytes_ = 0;
    out_space_.notify();
    parts.clear();
    std::size_t from = 0;
    for (const auto& p : shared) {
      parts.push_back(ByteView(chunk).subspan(from, p.at - from));
      parts.push_back(p.bytes);
      from = p.at;
    }
    parts.push_back(ByteView(chunk).subspan(from));
    writing_ = true;
    auto written = co_await io_->write_parts(parts);
    writing_ = false;
    if (!written) {
      finish(written.error());
      co_return;
    }
  }
  if (dead_) co_return;
  // Everything including our GoAway is out: half-close and give the peer a moment to close.
  (void)co_await io_->close_write();
  linger_.expires_after(std::chrono::seconds(2));
  std::error_code ec;
  co_await linger_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  finish({Errc::closed, "connection closed"});
}

asio::awaitable<void> Session::read_loop() {
  auto self = shared_from_this();
  std::uint8_t raw[kHeaderSize];
  while (!dead_) {
    // Frames that have arrived are read without suspending; only a wait goes through
    // read_some, which also tells a clean end between frames.
    auto ready = io_->read_ready(std::span(raw, kHeaderSize));
    if (!ready) {
      finish(ready.error());
      co_return;
    }
    std::size_t got = *ready;
    if (got == 0) {
      auto first = co_await io_->read_some(std::span(raw, 1));
      if (!first || *first == 0) {
        finish(first ? Error{Errc::closed, "connection closed by peer"} : first.error());
        co_return;
      }
      got = 1;
    }
    if (got < kHeaderSize) {
      if (auto r = co_await read_exact(*io_, std::span(raw + got, kHeaderSize - got)); !r) {
        finish(r.error());
        co_return;
      }
    }
    auto h = decode_header(ByteView(raw, kHeaderSize));
    // No co_await inside ?: here: GCC 12 destroys that expression's temporaries twice.
    Result<void> r;
    if (h)
      r = co_await handle(*h);
    else
      r = tl::unexpected(h.error());
    if (!r) {
      if (r.error().code == Errc::protocol_violation && !dead_) {
        LOG_DEBUG(kYamuxLog, "protocol error from peer: {}", r.error().message);
        out_.clear();
        shared_.clear();
        shared_bytes_ = 0;
        send_go_away(GoAway::protocol_error);
        // Give the writer a chance to send the GoAway before the socket goes.
        co_await out_ready_.wait();
      }
      finish(r.error());
      co_return;
    }
  }
}

asio::awaitable<Result<void>> Session::handle(const Header& h) {
  if (h.type == Type::ping) {
    if (h.flags & syn) {
      enqueue({0, Type::ping, ack, 0, h.length});
      ++stats_.pings_answered;
    }
    co_return Result<void>{};
  }
  if (h.type == Type::go_away) {
    remote_go_away_ = true;
    co_return Result<void>{};
  }
  if (h.stream_id == 0) co_return fail(Errc::protocol_violation, "stream frame on the session id");
  const bool is_data = h.type == Type::data;
  if (is_data && h.length > config_.opened_window)
    co_return fail(Errc::protocol_violation, "data frame beyond the window");

  std::shared_ptr<Stream> s;
  if (auto it = streams_.find(h.stream_id); it != streams_.end()) s = it->second;
  if (h.flags & syn) {
    if (s) co_return fail(Errc::protocol_violation, "SYN for an open stream");
    const bool peer_parity = (h.stream_id % 2 == 1) != client_;
    if (!peer_parity) co_return fail(Errc::protocol_violation, "stream id of the wrong parity");
    if (closing_ || streams_.size() >= config_.max_streams) {
      ++stats_.streams_refused;
      enqueue({0, Type::window_update, rst, h.stream_id, 0});
    } else {
      s = std::make_shared<Stream>(shared_from_this(), h.stream_id, false);
      streams_.emplace(h.stream_id, s);
      // A larger window is ours only once the peer hears of it; else the ACK waits for our first
      // frame.
      if (extra_credit(*s) > 0)
        enqueue({0, Type::window_update, s->take_open_flags(), h.stream_id, extra_credit(*s)});
      if (on_inbound_) on_inbound_(s);
    }
  }
  if (is_data && h.length > 0) {
    const bool deliver = s && !s->reset_;
    if (deliver) {
      if (s->remote_fin_) co_return fail(Errc::protocol_violation, "data after FIN");
      if (h.length > s->recv_window_)
        co_return fail(Errc::protocol_violation, "peer exceeded the stream window");
    }
    std::span<std::uint8_t> into;
    if (deliver) {
      into = s->receive_room(h.length);
    } else {
      payload_.resize(h.length);
      into = payload_;
    }
    auto ready = io_->read_ready(into);
    if (!ready) co_return tl::unexpected(ready.error());
    if (*ready < into.size()) {
      // The room stays the stream's until its payload is in: take_buffered waits for it.
      if (deliver) s->filling_ = true;
      auto r = co_await read_exact(*io_, into.subspan(*ready));
      if (deliver) s->filling_ = false;
      if (!r) co_return r;
    }
    // A stream reset by its owner while the payload arrived takes none of it.
    if (deliver && !s->reset_) s->received(h.length);
  }
  if (!s) co_return Result<void>{};  // a stream we already reset or forgot
  if (h.type == Type::window_update && h.length > 0) {
    s->send_window_ += h.length;
    s->writable_.notify();
  }
  if (h.flags & rst) {
    s->reset_ = true;
    forget(s->id_);
    s->wake();
  } else if (h.flags & fin) {
    s->remote_fin_ = true;
    if (s->finished()) forget(s->id_);
    s->readable_.notify();
  }
  co_return Result<void>{};
}

}  // namespace p2p::yamux
