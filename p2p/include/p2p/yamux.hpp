// Yamux 1.0.0 stream multiplexing over one secure conduit.
//
// Threading: a session and its streams belong to one executor (a strand); every call and every
// coroutine of them runs there.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/conduit.hpp"
#include "p2p/detail/notify.hpp"

namespace p2p::yamux {

enum class Type : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };
enum Flag : std::uint16_t { syn = 1, ack = 2, fin = 4, rst = 8 };
enum class GoAway : std::uint32_t { normal = 0, protocol_error = 1, internal_error = 2 };

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

struct Header {
  std::uint8_t version = 0;
  Type type = Type::data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;  // payload size, window delta, ping value or go-away code
  friend bool operator==(const Header&, const Header&) = default;
};

void encode_header(const Header& h, std::uint8_t out[kHeaderSize]);
// Fails on a version other than 0 or an unknown type.
Result<Header> decode_header(ByteView in);

struct Config {
  // Per stream, both directions; at least kInitialWindow (smaller is raised to it). A larger
  // window is announced to the peer when the stream opens or is accepted.
  std::uint32_t window = kInitialWindow;
  // The window of the streams this side opens, where the answers to its requests arrive; at
  // least `window`. The peer's streams keep `window`, so that what a peer can make us buffer
  // on streams it opens stays small.
  std::uint32_t opened_window = kInitialWindow;
  std::size_t max_streams = 512;
  std::size_t max_frame = 16 * 1024;     // largest Data payload we send
  std::size_t max_queued = 1024 * 1024;  // outgoing bytes buffered before writers wait
};

struct Stats {
  std::uint64_t pings_answered = 0;
  std::uint64_t streams_refused = 0;
  std::uint32_t peak_buffered = 0;  // most unread bytes one stream ever held
};

class Session;

class Stream final : public Conduit {
 public:
  Stream(std::shared_ptr<Session> session, std::uint32_t id, bool outbound);
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  asio::awaitable<Result<void>> write(ByteView data) override;
  // The same for a buffer handed over: its frames go out from it without being copied, and it
  // is released once they are written.
  asio::awaitable<Result<void>> write(std::shared_ptr<const Bytes> data);
  std::size_t buffered() const override { return recv_end_ - recv_off_; }
  // Waits until `least` bytes are buffered (fewer at the end of the peer's data; `least` is held
  // to half the window, which the peer can always fill) and hands them all over uncopied:
  // `buffer` takes the stream's own, the bytes standing at [from, from + n), and the stream
  // receives into what `buffer` held before. Returns n, 0 at the end; fails as read_some does.
  asio::awaitable<Result<std::size_t>> take_buffered(std::size_t least, Bytes& buffer,
                                                     std::size_t& from);
  // Sends FIN in a frame of its own.
  asio::awaitable<Result<void>> close_write() override;
  // Sends RST unless the stream already ended both ways.
  void abort() override;

  std::uint32_t id() const { return id_; }
  bool finished() const { return reset_ || (local_fin_ && remote_fin_); }

 private:
  friend class Session;
  std::uint16_t take_open_flags();
  // Sends `data` in frames as the window allows; with `owner`, the frames refer into it.
  asio::awaitable<Result<void>> send(ByteView data, std::shared_ptr<const Bytes> owner);
  // The session reads a data frame's payload straight into the room this gives, then reports
  // how much arrived; the unread bytes move to the front when most of the buffer was read.
  std::span<std::uint8_t> receive_room(std::size_t n);
  void received(std::size_t n);
  // Counts `n` bytes as read, granting the peer credit once half the window was.
  void consumed(std::size_t n);
  void wake();

  std::shared_ptr<Session> session_;
  std::uint32_t id_;
  bool need_syn_, need_ack_;
  Bytes recv_;  // unread bytes are [recv_off_, recv_end_); its size only grows
  std::size_t recv_off_ = 0, recv_end_ = 0;
  std::uint32_t window_;       // the most credit the peer gets
  std::uint32_t recv_window_;  // credit the peer still has
  std::uint32_t unacked_ = 0;  // consumed bytes not yet granted back
  std::size_t wanted_ = 1;     // buffered bytes that wake the reader
  bool filling_ = false;       // a payload is being read into the room after recv_end_
  std::uint32_t send_window_;
  bool local_fin_ = false, remote_fin_ = false, reset_ = false;
  detail::Notify readable_, writable_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using InboundHandler = std::function<void(std::shared_ptr<Stream>)>;
  using ClosedHandler = std::function<void(const Error&)>;

  static std::shared_ptr<Session> create(asio::any_io_executor ex, std::unique_ptr<Conduit> io,
                                         bool client, Config config = {});
  // Starts reading and writing. `on_inbound` gets each stream the peer opens; `on_closed` is
  // called once when the session ends for any reason.
  void start(InboundHandler on_inbound, ClosedHandler on_closed);
  // A new outbound stream; its SYN goes out at once.
  Result<std::shared_ptr<Stream>> open();
  // Sends GoAway(normal), flushes, and ends the session.
  void close();
  bool alive() const { return !dead_; }
  // Whether open() can start a stream: alive, not closing, and the peer has not said it goes.
  bool accepts_streams() const { return !dead_ && !closing_ && !remote_go_away_; }
  // Whether frames are still queued, being written, or unacknowledged by the peer's transport.
  bool delivering() const { return !out_.empty() || writing_ || io_->unacknowledged() > 0; }
  std::size_t stream_count() const { return streams_.size(); }
  const Stats& stats() const { return stats_; }
  const Config& config() const { return config_; }
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  friend class Stream;
  Session(asio::any_io_executor ex, std::unique_ptr<Conduit> io, bool client, Config config);
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<Result<void>> handle(const Header& h);
  void enqueue(const Header& h, ByteView payload = {});
  // A data frame whose payload stays in `owner` until the frame is written.
  void enqueue_shared(const Header& h, ByteView payload, std::shared_ptr<const Bytes> owner);
  void send_go_away(GoAway code);
  void finish(Error why);
  void forget(std::uint32_t id);
  bool over_queue_limit() const { return out_.size() + shared_bytes_ >= config_.max_queued; }
  static std::uint32_t extra_credit(const Stream& s) { return s.window_ - kInitialWindow; }

  asio::any_io_executor ex_;
  std::unique_ptr<Conduit> io_;
  bool client_;
  Config config_;
  Stats stats_;
  std::uint32_t next_id_;
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  // What goes out next: the bytes of out_, with the payloads of `shared_` between them, each
  // where out_ stood when it was queued.
  struct SharedPayload {
    std::size_t at;
    ByteView bytes;
    std::shared_ptr<const Bytes> owner;
  };
  Bytes out_;
  std::vector<SharedPayload> shared_;
  std::size_t shared_bytes_ = 0;
  Bytes payload_;  // the payload of a data frame for a stream that is gone
  detail::Notify out_ready_, out_space_;
  bool closing_ = false, dead_ = false, remote_go_away_ = false, writing_ = false;
  InboundHandler on_inbound_;
  ClosedHandler on_closed_;
  asio::steady_timer linger_;
};

}  // namespace p2p::yamux
