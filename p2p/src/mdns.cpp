/*
 * Finds peers on the local network over mDNS: it asks for a service on each joined interface
 * address, answers such queries with this node's addresses, and reports peer addresses as they
 * appear and lapse. Mdns owns an MdnsCore, whose four coroutines receive packets, watch
 * interfaces, send queries and drop old records. They share its maps without a lock, so the
 * executor must run them one at a time, and Mdns must be destroyed there too. create() opens the
 * sockets before any coroutine starts.
 */
#include "p2p/mdns.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <map>
#include <set>

#include "base/unique_fd.hpp"
#include "logging/log.hpp"
#include "p2p/dns.hpp"
#include "p2p/lan_address.hpp"

namespace p2p {
namespace {
constexpr const char* kMdnsLog = "p2p::mdns";
const asio::ip::address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");
using Clock = std::chrono::steady_clock;

// One IPv4 address of the host's interfaces.
struct HostAddress {
  std::string ip;
  unsigned index = 0;                      // the interface's
  std::uint32_t address = 0, netmask = 0;  // host byte order
  bool loopback = false;
  bool multicast = false;  // up and able to multicast (loopback included when it has the flag)
};

// Lists the IPv4 addresses of interfaces that are up, one entry for each address, so an interface
// can appear several times. A failed getifaddrs gives an empty list.
std::vector<HostAddress> host_addresses() {
  std::vector<HostAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
    char buf[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) continue;
    HostAddress a;
    a.ip = buf;
    a.index = if_nametoindex(it->ifa_name);
    a.address = ntohl(in->sin_addr.s_addr);
    a.netmask = mask ? ntohl(mask->sin_addr.s_addr) : 0xffffffffu;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    a.multicast = (it->ifa_flags & IFF_MULTICAST) != 0;
    // if_nametoindex returns 0 when it finds no such interface, and receive_one uses 0 for an
    // unknown one.
    if (a.index != 0) out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

std::string random_instance_name() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 32; ++i) out.push_back(kChars[randombytes_uniform(36)]);
  return out;
}
}  // namespace

// Kept alive by the shared_ptr each coroutine holds, so it can outlast the Mdns that made it until
// the loops have seen stopped_.
class MdnsCore : public std::enable_shared_from_this<MdnsCore> {
 public:
  MdnsCore(asio::any_io_executor ex, PeerId local, MdnsConfig config, Mdns::Handlers h)
      : ex_(ex),
        local_(std::move(local)),
        config_(std::move(config)),
        handlers_(std::move(h)),
        socket_(ex),
        netlink_(ex),
        query_timer_(ex),
        expiry_timer_(ex),
        poll_timer_(ex),
        instance_(random_instance_name()) {}

  Result<void> open() {
    // The interface watch first: without it discovery cannot follow the host's networks.
    base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd) return fail(Errc::io, std::string("mDNS should initialize: ") + std::strerror(errno));
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return fail(Errc::io, std::string("mDNS should initialize: ") + std::strerror(errno));
    }
    std::error_code ec;
    netlink_.assign(fd.get(), ec);
    if (ec) return fail(Errc::io, "mDNS should initialize: " + ec.message());
    fd.release();  // the descriptor is the watch's now
    socket_.open(asio::ip::udp::v4(), ec);
    // The sharing options must be set before bind, so that other mDNS programs on the host can
    // hold the same port.
    if (!ec) socket_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) {
      int one = 1;
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      // Lets other processes on this host hear our packets; our own come back too, and on_packet
      // drops the records that carry our id.
      socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
    }
    if (!ec) socket_.set_option(asio::ip::multicast::hops(255), ec);
    if (!ec) {
      // The interface each packet came in on decides which announced addresses are believable.
      int on = 1;
      if (::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        return fail(Errc::io, std::string("mDNS should initialize: ") + std::strerror(errno));
      }
    }
    if (!ec) socket_.bind({asio::ip::address_v4::any(), config_.port}, ec);
    if (ec) return fail(Errc::io, "mDNS should initialize: " + ec.message());
    return {};
  }

  void start() {
    // The loops are static and take the pointer by value, so each coroutine frame owns a share of
    // the core.
    auto self = shared_from_this();
    asio::co_spawn(ex_, receive_loop(self), asio::detached);
    asio::co_spawn(ex_, watch_loop(self), asio::detached);
    asio::co_spawn(ex_, query_loop(self), asio::detached);
    asio::co_spawn(ex_, expiry_loop(self), asio::detached);
  }

  void stop() {
    // Set first: closing and cancelling wakes the loops, and they check this flag when they
    // resume.
    stopped_ = true;
    std::error_code ec;
    socket_.close(ec);
    netlink_.close(ec);
    query_timer_.cancel();
    expiry_timer_.cancel();
    poll_timer_.cancel();
  }

 private:
  // Brings links_ and joined_ in line with the host's current addresses. links_ is rebuilt whole
  // and takes in each listed interface; joined_ is updated by difference, so a group already
  // joined on an address is not joined again.
  void rescan() {
    const auto addresses = host_addresses();
    links_.clear();
    for (const auto& a : addresses) {
      auto& link = links_[a.index];
      link.loopback = a.loopback;
      link.nets.push_back({a.address, a.netmask});
    }
    std::map<std::string, unsigned> now;
    for (const auto& a : addresses)
      if (a.multicast) now.emplace(a.ip, a.index);
    bool added = false;
    for (const auto& [ip, index] : now) {
      if (joined_.count(ip)) continue;
      std::error_code ec;
      socket_.set_option(asio::ip::multicast::join_group(kGroup, asio::ip::make_address_v4(ip)),
                         ec);
      if (ec) {
        LOG_DEBUG(kMdnsLog, "cannot join the mDNS group on {}: {}", ip, ec.message());
        // Not recorded in joined_, so the next rescan tries again.
        continue;
      }
      joined_.emplace(ip, index);
      added = true;
      LOG_DEBUG(kMdnsLog, "mDNS running on {}", ip);
    }
    // A vanished address is forgotten, so that it is joined afresh if it returns.
    for (auto it = joined_.begin(); it != joined_.end();)
      it = now.count(it->first) ? std::next(it) : joined_.erase(it);
    if (added) {
      // A new interface is queried at once, and the early spacing starts again.
      next_spacing_ = std::chrono::milliseconds(1000);
      // Wakes query_loop with an error, on which it waits again with the shortened spacing instead
      // of sending a second query.
      query_timer_.cancel();
      send_query();
    }
  }

  // The outbound interface is a setting of the shared socket. Setting and sending both finish
  // without suspending, so no other send can slip in between.
  void send_on(const std::string& ip, const Bytes& packet) {
    std::error_code ec;
    socket_.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(ip)), ec);
    if (!ec) socket_.send_to(asio::buffer(packet), {kGroup, config_.port}, 0, ec);
    if (ec) LOG_DEBUG(kMdnsLog, "mDNS send on {} failed: {}", ip, ec.message());
  }

  void send_query() {
    const Bytes packet = dns::build_query(config_.service);
    for (const auto& [ip, index] : joined_) send_on(ip, packet);
  }

  // On each interface (only the one a query came in on, when known) the listen addresses that
  // are addresses of that interface: a node on the LAN is never told to dial our loopback.
  void send_response(unsigned arrival) {
    const auto listening =
        handlers_.listen_addresses ? handlers_.listen_addresses() : std::vector<Multiaddr>{};
    const auto ttl = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(config_.ttl).count());
    for (const auto& [ip, index] : joined_) {
      if (arrival != 0 && index != arrival) continue;
      const auto link = links_.find(index);
      if (link == links_.end()) continue;
      std::vector<std::string> txt;
      for (const auto& a : listening) {
        const auto target = a.tcp_target();
        in_addr raw{};
        if (!target || target->v6 || inet_pton(AF_INET, target->ip.c_str(), &raw) != 1) continue;
        const std::uint32_t own = ntohl(raw.s_addr);
        const bool here = std::any_of(link->second.nets.begin(), link->second.nets.end(),
                                      [own](const InterfaceNet& n) { return n.address == own; });
        if (!here) continue;
        std::string s = "dnsaddr=" + a.with_peer_id(local_).to_string();
        // A TXT string has one length byte. Longer text is left out here because build_response
        // would refuse the whole packet over it.
        if (s.size() <= 255) txt.push_back(std::move(s));
      }
      if (txt.empty()) continue;
      auto packet = dns::build_response(config_.service, instance_, txt, ttl);
      if (packet) send_on(ip, *packet);
    }
  }

  // The pointer leads into links_ and is good until the next rescan, which clears the map.
  // on_packet uses it without suspending.
  const ArrivalLink* arrival_link(unsigned index) {
    auto it = links_.find(index);
    if (it == links_.end()) {
      rescan();  // an interface that came up before its netlink message
      it = links_.find(index);
    }
    return it == links_.end() ? nullptr : &it->second;
  }

  // Answers a query for our service, or turns a response into records_ entries. A new pair of peer
  // and address goes to the discovered handler, a known one just gets a new deadline, and
  // malformed or unrelated packets are ignored.
  void on_packet(ByteView data, unsigned arrival) {
    auto msg = dns::parse(data);
    if (!msg) return;
    if (!msg->response) {
      for (const auto& q : msg->questions)
        if (dns::same_name(q.name, config_.service)) {
          send_response(arrival);
          break;
        }
      return;
    }
    const bool ours =
        std::any_of(msg->answers.begin(), msg->answers.end(), [&](const dns::Record& r) {
          return r.type == dns::kTypePtr && dns::same_name(r.name, config_.service);
        });
    if (!ours) return;
    const ArrivalLink* link = arrival_link(arrival);
    if (!link) return;
    std::optional<PeerId> peer;
    PeerAddrs fresh;
    const auto now = Clock::now();
    auto take = [&](const dns::Record& r) {
      if (r.type != dns::kTypeTxt) return;
      for (const auto& s : r.txt) {
        if (s.rfind("dnsaddr=", 0) != 0) continue;
        auto addr = Multiaddr::parse(s.substr(8));
        if (!addr || !addr->tcp_target()) continue;
        auto id = addr->peer_id();
        if (!id) continue;
        // One response speaks for one peer: records naming another id are dropped.
        if (!peer) peer = *id;
        // `peer` is set before the checks below, so if the first id is ours, as in our own
        // looped-back response, the rest is dropped as well.
        if (*id != *peer || *id == local_) continue;
        if (!lan_dialable(*addr, *link)) {
          LOG_DEBUG(kMdnsLog, "ignoring announced address {}: not one a peer on that link can have",
                    addr->without_peer_id().to_string());
          continue;
        }
        const auto key = std::make_pair(*id, addr->without_peer_id());
        // A TTL of 0 withdraws the record: a known one gets the deadline `now` and goes in the
        // expire() call below, an unknown one is skipped. With a TTL of 120 it lasts 120 seconds
        // past this packet.
        const auto until = now + std::chrono::seconds(r.ttl);
        auto it = records_.find(key);
        if (it == records_.end()) {
          if (r.ttl == 0) continue;
          // Stored at once, so a pair repeated in the same packet is reported once.
          records_.emplace(key, until);
          fresh.push_back(key);
        } else {
          it->second = until;
        }
      }
    };
    for (const auto& r : msg->answers) take(r);
    for (const auto& r : msg->additionals) take(r);
    // Runs before expire(), so a pair is reported as found before it can be reported as gone.
    if (!fresh.empty() && handlers_.discovered) handlers_.discovered(std::move(fresh));
    expire();
  }

  void expire() {
    PeerAddrs gone;
    const auto now = Clock::now();
    for (auto it = records_.begin(); it != records_.end();) {
      if (it->second <= now) {
        gone.push_back(it->first);
        it = records_.erase(it);
      } else {
        ++it;
      }
    }
    if (!gone.empty() && handlers_.expired) handlers_.expired(std::move(gone));
    // When on_packet calls this, the cancel ends expiry_loop's wait, and the loop expires once
    // more and starts a new 250 ms wait. Called from the loop itself, no wait is pending.
    expiry_timer_.cancel();
  }

  // One datagram if one is waiting, with the index of the interface it came in on (0 unknown).
  std::optional<std::size_t> receive_one(std::vector<std::uint8_t>& buf, unsigned& arrival) {
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    sockaddr_in from{};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Plain recvmsg, because asio's receive calls do not hand out the control data that holds the
    // interface index. MSG_DONTWAIT makes an empty queue return -1, which ends the drain.
    const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    // Reset so that the previous packet's interface does not carry over.
    arrival = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        arrival = static_cast<unsigned>(info.ipi_ifindex);
      }
    }
    return static_cast<std::size_t>(n);
  }

  static asio::awaitable<void> receive_loop(std::shared_ptr<MdnsCore> self) {
    std::vector<std::uint8_t> buf(9000);
    while (!self->stopped_) {
      std::error_code ec;
      co_await self->socket_.async_wait(asio::socket_base::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped_) co_return;
      if (ec) continue;
      // A bounded drain: other work on the strand gets its turn between rounds.
      unsigned arrival = 0;
      for (int i = 0; i < 64 && !self->stopped_; ++i) {
        const auto n = self->receive_one(buf, arrival);
        if (!n) break;
        // Without the arrival interface nothing in the packet can be judged.
        if (arrival != 0) self->on_packet(ByteView(buf.data(), *n), arrival);
      }
    }
  }

  static asio::awaitable<void> watch_loop(std::shared_ptr<MdnsCore> self) {
    // The first scan joins the groups and, if any join works, sends the first query without
    // waiting for query_loop.
    self->rescan();
    std::vector<std::uint8_t> buf(8192);
    while (!self->stopped_) {
      std::error_code ec;
      // The messages are not decoded; whatever arrives triggers a full rescan.
      co_await self->netlink_.async_read_some(asio::buffer(buf),
                                              asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped_) co_return;
      if (ec) {
        // The watch broke: fall back to rescanning now and then.
        LOG_WARN(kMdnsLog, "interface watch failed: {}", ec.message());
        while (!self->stopped_) {
          self->poll_timer_.expires_after(self->config_.interface_poll);
          co_await self->poll_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (!self->stopped_) self->rescan();
        }
        co_return;
      }
      self->rescan();
    }
  }

  static asio::awaitable<void> query_loop(std::shared_ptr<MdnsCore> self) {
    while (!self->stopped_) {
      self->query_timer_.expires_after(self->next_spacing_);
      std::error_code ec;
      co_await self->query_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped_) co_return;
      if (ec) continue;  // restarted by a new interface
      self->send_query();
      // Doubles up to the configured interval: with 10 s the waits are 1, 2, 4, 8, then 10 s.
      self->next_spacing_ = std::min(self->next_spacing_ * 2, self->config_.query_interval);
    }
  }

  static asio::awaitable<void> expiry_loop(std::shared_ptr<MdnsCore> self) {
    while (!self->stopped_) {
      self->expiry_timer_.expires_after(std::chrono::milliseconds(250));
      std::error_code ec;
      // The error is ignored, since a cancelled wait is just an early round.
      co_await self->expiry_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped_) co_return;
      self->expire();
    }
  }

  asio::any_io_executor ex_;
  PeerId local_;
  MdnsConfig config_;
  Mdns::Handlers handlers_;
  asio::ip::udp::socket socket_;
  asio::posix::stream_descriptor netlink_;
  asio::steady_timer query_timer_, expiry_timer_, poll_timer_;
  std::string instance_;
  std::map<std::string, unsigned> joined_;  // address -> its interface's index
  std::map<unsigned, ArrivalLink> links_;   // interface index -> its IPv4 subnets
  // Deadline of each peer and address pair, the address without its peer id.
  std::map<std::pair<PeerId, Multiaddr>, Clock::time_point> records_;
  std::chrono::milliseconds next_spacing_{1000};
  bool stopped_ = false;
};

Result<std::unique_ptr<Mdns>> Mdns::create(asio::any_io_executor ex, PeerId local,
                                           MdnsConfig config, Handlers handlers) {
  // Owned by a shared_ptr before start(), which calls shared_from_this().
  auto core = std::make_shared<MdnsCore>(std::move(ex), std::move(local), std::move(config),
                                         std::move(handlers));
  if (auto r = core->open(); !r) return tl::unexpected(r.error());
  core->start();
  return std::unique_ptr<Mdns>(new Mdns(core));
}

// Stops the loops but does not wait for them; the core is freed when the last one returns.
Mdns::~Mdns() { core_->stop(); }

}  // namespace p2p
