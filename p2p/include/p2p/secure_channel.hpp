// The libp2p Noise channel: the XX handshake over a conduit with 2-byte big-endian frame
// lengths, then a conduit that encrypts each write into frames of at most 65,535 bytes.
#pragma once

#include <memory>

#include "p2p/conduit.hpp"
#include "p2p/identity.hpp"
#include "p2p/noise.hpp"

namespace p2p {

class NoiseConduit final : public Conduit {
 public:
  NoiseConduit(std::unique_ptr<Conduit> lower, noise::CipherState send, noise::CipherState recv);
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  asio::awaitable<Result<void>> write(ByteView data) override;
  std::size_t buffered() const override { return plain_.size() - offset_; }
  asio::awaitable<Result<void>> close_write() override { return lower_->close_write(); }
  void abort() override { lower_->abort(); }

 private:
  std::unique_ptr<Conduit> lower_;
  noise::CipherState send_, recv_;
  Bytes plain_;
  std::size_t offset_ = 0;
  Bytes frame_;     // outgoing frames of one write
  Bytes in_frame_;  // the ciphertext being read
};

struct SecureChannel {
  std::unique_ptr<NoiseConduit> conduit;
  PeerId remote;
};

// Runs the handshake in `role` with our identity and static key; the remote must send a
// payload whose signature binds its identity to its static key.
asio::awaitable<Result<SecureChannel>> secure(std::unique_ptr<Conduit> lower, noise::Role role,
                                               const Keypair& identity, const noise::DhKeypair& static_key);

}  // namespace p2p
