// The libp2p Noise channel: the XX handshake over a conduit with 2-byte big-endian frame
// lengths, then a conduit that encrypts each write into frames of at most 65,535 bytes.
// Frames are sealed straight into the buffer that goes to the socket and opened in place in the
// buffer they were read into, so no byte is copied between the socket and the cipher.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <vector>

#include "p2p/conduit.hpp"
#include "p2p/identity.hpp"
#include "p2p/noise.hpp"

namespace p2p {

class NoiseConduit final : public Conduit {
 public:
  NoiseConduit(std::unique_ptr<Conduit> lower, noise::CipherState send, noise::CipherState recv);
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  asio::awaitable<Result<void>> write(ByteView data) override;
  // Seals frames straight from the parts, a frame spanning parts where they meet.
  asio::awaitable<Result<void>> write_parts(std::span<const ByteView> parts) override;
  std::size_t buffered() const override { return plain_end_ - plain_at_; }
  // Also opens the whole frames already read from below.
  Result<std::size_t> read_ready(std::span<std::uint8_t> buffer) override;
  std::size_t unacknowledged() const override { return lower_->unacknowledged(); }
  asio::awaitable<Result<void>> close_write() override { return lower_->close_write(); }
  void abort() override { lower_->abort(); }

  // From now on a large write's frames are sealed on `helpers`, several lanes of the cipher at
  // once, while the writing coroutine sends those already sealed; few frames are still sealed
  // where the call runs. Frames are opened where the reads run: opening beside cost the reading
  // side CPU and made no sync faster.
  // Fails, changing nothing, where the cipher cannot be copied.
  Result<void> spread_cipher(const asio::any_io_executor& helpers);

  struct Lanes;

 private:
  // One frame of a write: where its length prefix stands in frame_, and its plaintext, the
  // parts [parts_from, parts_to) of frame_parts_.
  struct FramePlan {
    std::size_t at, parts_from, parts_to;
  };
  // Cuts a write into frames, writing their length prefixes into frame_; returns the wire size.
  std::size_t plan_frames(std::span<const ByteView> parts);
  std::span<const ByteView> plaintext_of(const FramePlan& plan) const {
    return {frame_parts_.data() + plan.parts_from, plan.parts_to - plan.parts_from};
  }
  asio::awaitable<Result<void>> seal_beside_and_send(std::size_t wire_size);

  // Opens the next whole frame in `in_`, reading from below until one is there; false at a
  // clean end of the peer's data before a frame starts.
  asio::awaitable<Result<bool>> next_frame();
  // Opens the next frame if it is whole in `in_`; false when it is not.
  Result<bool> open_buffered_frame();

  std::unique_ptr<Conduit> lower_;
  noise::CipherState send_, recv_;
  // What was read from below: frames already opened, then the plaintext being handed out
  // [plain_at_, plain_end_), then bytes of frames not yet opened up to in_end_. Its size only
  // grows, so refilling it never clears memory first.
  Bytes in_;
  std::size_t plain_at_ = 0, plain_end_ = 0, next_ = 0, in_end_ = 0;
  Bytes frame_;  // outgoing frames of one write; only its first bytes of each write are sent
  std::vector<ByteView> frame_parts_;  // what the frames of one write are sealed from
  std::vector<FramePlan> plans_;
  std::shared_ptr<Lanes> seal_lanes_;  // set by spread_cipher
};

struct SecureChannel {
  std::unique_ptr<NoiseConduit> conduit;
  PeerId remote;
};

// Runs the handshake in `role` with our identity and static key; the remote must send a
// payload whose signature binds its identity to its static key.
asio::awaitable<Result<SecureChannel>> secure(std::unique_ptr<Conduit> lower, noise::Role role,
                                              const Keypair& identity,
                                              const noise::DhKeypair& static_key);

}  // namespace p2p
