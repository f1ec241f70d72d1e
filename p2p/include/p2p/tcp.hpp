// TCP sockets as conduits, with the socket options of the stack.
#pragma once

#include <asio/ip/tcp.hpp>

#include "p2p/conduit.hpp"
#include "p2p/multiaddr.hpp"

namespace p2p {

class TcpConduit final : public Conduit {
 public:
  explicit TcpConduit(asio::ip::tcp::socket socket);
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  asio::awaitable<Result<void>> write(ByteView data) override;
  std::size_t buffered() const override { return end_ - begin_; }
  Result<std::size_t> read_ready(std::span<std::uint8_t> buffer) override;
  std::size_t unacknowledged() const override;
  asio::awaitable<Result<void>> close_write() override;
  void abort() override;
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  Bytes buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

// The address of a TCP endpoint as a multiaddr.
Multiaddr to_multiaddr(const asio::ip::tcp::endpoint& ep);
// Connects `socket` (closed on entry) to an /ip4|ip6/.../tcp/... address; Nagle stays on.
asio::awaitable<Result<void>> tcp_connect(asio::ip::tcp::socket& socket, const Multiaddr& addr);
// The IPv4 addresses of the host's interfaces that are up (loopback included).
std::vector<std::string> local_ipv4_addresses();
// A listening socket with address reuse, IPv6-only for IPv6, and a backlog of 1024.
Result<asio::ip::tcp::acceptor> tcp_listen(const asio::any_io_executor& ex, const Multiaddr& addr);

}  // namespace p2p
