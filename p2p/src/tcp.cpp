/*
 * Carries a byte stream over an asio TCP socket and provides the calls that dial and listen for
 * one. Reads go through a buffer that one socket read fills and later small reads drain. Writes
 * first hand the kernel what it takes at once and suspend only for the rest. Failures come back as
 * Error values, while a peer's orderly end of stream is a successful read of zero bytes.
 */
#include "p2p/tcp.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>

namespace p2p {
namespace {
constexpr std::size_t kReadChunk = 64 * 1024;

Error io_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return {Errc::closed, "connection closed by peer"};
  return {Errc::io, ec.message()};
}

// Does no name lookup: an address without a TCP target, or whose IP text does not parse, gives
// nullopt, which both callers report as unsupported.
std::optional<asio::ip::tcp::endpoint> endpoint_of(const Multiaddr& addr) {
  auto t = addr.tcp_target();
  if (!t) return std::nullopt;
  std::error_code ec;
  auto ip = asio::ip::make_address(t->ip, ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(ip, t->port);
}
}  // namespace

TcpConduit::TcpConduit(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), buffer_(kReadChunk) {
  // Without it, writes wait for the socket asynchronously from their first byte.
  std::error_code ec;
  // A failure here is tolerated, since write() asks the socket for its mode and otherwise goes
  // straight to the asynchronous path.
  socket_.non_blocking(true, ec);
}

asio::awaitable<Result<std::size_t>> TcpConduit::read_some(std::span<std::uint8_t> out) {
  // Zero also reports end of stream, so a caller passing an empty span must not take it for that.
  if (out.empty()) co_return 0;
  // Large reads skip the copy through buffer_, but only once it is drained, or newer bytes would
  // overtake buffered ones.
  if (begin_ == end_ && out.size() >= buffer_.size()) {
    std::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(
        asio::buffer(out.data(), out.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return tl::unexpected(io_error(ec));
    co_return n;
  }
  if (begin_ == end_) {
    std::error_code ec;
    const std::size_t n =
        co_await socket_.async_read_some(asio::buffer(buffer_.data(), buffer_.size()),
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return tl::unexpected(io_error(ec));
    // Set only after a successful read, so end of stream or an error leaves the buffer empty. If
    // 100 bytes arrive for a 10-byte read, begin_ ends at 10 and the next 90 bytes need no socket
    // call.
    begin_ = 0;
    end_ = n;
  }
  const std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  co_return n;
}

// Never touches the socket, so zero means nothing is buffered, not that the stream ended.
Result<std::size_t> TcpConduit::read_ready(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), end_ - begin_);
  if (n > 0) std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

asio::awaitable<Result<void>> TcpConduit::write(ByteView data) {
  // What the socket takes at once is written here: an asynchronous write that completes at
  // once still resumes its coroutine only through the executor's queue, behind everything
  // else of the network thread. Only the rest waits for the socket.
  std::error_code ec;
  std::size_t done = 0;
  if (socket_.non_blocking()) {
    done = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
    // A full send buffer is no failure: done stays 0 and the asynchronous write below sends
    // everything.
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec) co_return tl::unexpected(io_error(ec));
    if (done == data.size()) co_return Result<void>{};
  }
  // Resumes after the accepted part: of 100 bytes with 60 taken, it sends the last 40. The
  // caller's bytes must stay valid until then, and a second write must not start meanwhile.
  co_await asio::async_write(socket_, asio::buffer(data.data() + done, data.size() - done),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(io_error(ec));
  co_return Result<void>{};
}

// Counts bytes in the kernel's send queue, sent or not, that the peer has yet to acknowledge. A
// closed socket or failed query also gives 0, so 0 alone does not prove delivery.
std::size_t TcpConduit::unacknowledged() const {
  int queued = 0;
  auto& socket = const_cast<asio::ip::tcp::socket&>(socket_);
  if (!socket.is_open() || ::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return 0;
  return queued > 0 ? static_cast<std::size_t>(queued) : 0;
}

asio::awaitable<Result<void>> TcpConduit::close_write() {
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return tl::unexpected(io_error(ec));
  co_return Result<void>{};
}

// Closing cancels pending reads and writes, whose coroutines then resume with an error.
void TcpConduit::abort() {
  std::error_code ec;
  socket_.close(ec);
}

Multiaddr to_multiaddr(const asio::ip::tcp::endpoint& ep) {
  return Multiaddr::from_ip_port(ep.address().to_string(), ep.address().is_v6(), ep.port());
}

asio::awaitable<Result<void>> tcp_connect(asio::ip::tcp::socket& socket, const Multiaddr& addr) {
  auto ep = endpoint_of(addr);
  if (!ep) co_return fail(Errc::unsupported, "Multiaddr is not supported: " + addr.to_string());
  std::error_code ec;
  socket.open(ep->protocol(), ec);
  // Each step runs only if the last succeeded, because a later call would overwrite ec and hide
  // the first failure.
  if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ep->address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if (ec) co_return tl::unexpected(io_error(ec));
  co_await socket.async_connect(*ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(io_error(ec));
  co_return Result<void>{};
}

std::vector<std::string> local_ipv4_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // Interfaces without an address have a null ifa_addr, so that test comes first. Loopback is
    // not filtered out.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
    char buf[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) {
      std::string ip(buf);
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
  }
  freeifaddrs(list);
  return out;
}

Result<asio::ip::tcp::acceptor> tcp_listen(const asio::any_io_executor& ex, const Multiaddr& addr) {
  auto ep = endpoint_of(addr);
  // Exactly two parts are accepted, so an address with a trailing peer id is refused here.
  if (!ep || addr.parts().size() != 2)
    return fail(Errc::unsupported, "Multiaddr is not supported: " + addr.to_string());
  asio::ip::tcp::acceptor acceptor(ex);
  std::error_code ec;
  acceptor.open(ep->protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Must precede bind; it leaves the same port free for a separate IPv4 listener.
  if (!ec && ep->address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  // With port 0 the system picks the port, which the acceptor's local endpoint then tells.
  if (!ec) acceptor.bind(*ep, ec);
  if (!ec) acceptor.listen(1024, ec);
  if (ec) return fail(Errc::io, ec.message());
  return acceptor;
}

}  // namespace p2p
