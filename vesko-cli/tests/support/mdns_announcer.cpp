/*
 * Answers mDNS queries on one host for made-up peers and collects what others announce. The
 * constructor makes both sockets on a short-lived thread inside the host's namespace, builds the
 * records of each peer, and starts the loop in run() last. From then on that thread alone uses the
 * UDP socket and peers_, so heard_ is the one member that needs the mutex. The destructor raises
 * stop_, joins the thread and closes the sockets, in that order.
 */
#include "support/mdns_announcer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "p2p/dns.hpp"
#include "p2p/identity.hpp"

namespace vesko::cli::testing {
namespace {

constexpr const char* kService = "_p2p._udp.local";

void check(bool ok, const std::string& step) {
  if (!ok) throw std::runtime_error("mdns announcer: " + step + " failed");
}

// Takes a numeric IPv4 address. inet_pton already stores it in network byte order, so only the
// port has to be converted.
sockaddr_in endpoint(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

MdnsAnnouncer::MdnsAnnouncer(const Lan& lan, int host,
                             std::vector<std::vector<std::string>> peers) {
  const std::string ip = Lan::address(host);
  // Sockets belong to the namespace they are made in: make them on a thread that entered it.
  std::string failure;
  // setns moves only the calling thread, so the test's own thread stays where it was. An exception
  // that left this thread would end the process, so its text is carried out in `failure` and
  // thrown again after the join.
  std::thread maker([&] {
    try {
      check(setns(lan.netns_fd(host), CLONE_NEWNET) == 0, "setns");
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      check(tcp_ >= 0, "tcp socket");
      // Port 0 lets the kernel pick a free one, which getsockname reads back below.
      sockaddr_in any = endpoint(ip, 0);
      check(::bind(tcp_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0, "tcp bind");
      // The kernel completes connections up to this backlog without an accept, so a dialer gets
      // connected and then hears nothing.
      check(::listen(tcp_, 1024) == 0, "listen");
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      check(udp_ >= 0, "udp socket");
      int one = 1;
      // Both options must be set before bind. They let port 5353 be shared with another socket on
      // the host that sets them too.
      setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      setsockopt(udp_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      // Bound to the wildcard address, because a socket bound to the host's own address would not
      // receive packets sent to the group.
      sockaddr_in mdns = endpoint("0.0.0.0", 5353);
      check(::bind(udp_, reinterpret_cast<sockaddr*>(&mdns), sizeof mdns) == 0, "udp bind");
      ip_mreq join{};
      inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
      inet_pton(AF_INET, ip.c_str(), &join.imr_interface);
      check(setsockopt(udp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0, "join");
      check(setsockopt(udp_, IPPROTO_IP, IP_MULTICAST_IF, &join.imr_interface,
                       sizeof join.imr_interface) == 0,
            "multicast interface");
      // Keeps this socket's packets from coming back to the host, so its own records do not end up
      // in heard_.
      unsigned char no = 0;
      setsockopt(udp_, IPPROTO_IP, IP_MULTICAST_LOOP, &no, sizeof no);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  maker.join();
  if (!failure.empty()) {
    // The destructor does not run after a failed constructor. A descriptor still at -1 was not
    // made.
    if (udp_ >= 0) ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
    throw std::runtime_error(failure);
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(tcp_, reinterpret_cast<sockaddr*>(&bound), &len);
  const std::string silent = "/ip4/" + ip + "/tcp/" + std::to_string(ntohs(bound.sin_port));
  for (auto& addresses : peers) {
    const std::string id =
        p2p::PeerId::from_public_key(p2p::Keypair::generate().public_key()).to_base58();
    std::vector<std::string> records;
    for (const auto& a : addresses)
      records.push_back("dnsaddr=" + (a == kSilent ? silent : a) + "/p2p/" + id);
    peers_.push_back(std::move(records));
  }
  thread_ = std::thread([this] { run(); });
}

MdnsAnnouncer::~MdnsAnnouncer() {
  stop_ = true;
  // The loop sees stop_ after at most one 100 ms poll. Closing the sockets before the join could
  // leave it using a descriptor number that has been given out again.
  thread_.join();
  ::close(udp_);
  ::close(tcp_);
}

std::vector<std::string> MdnsAnnouncer::heard() const {
  std::lock_guard lock(mu_);
  return heard_;
}

void MdnsAnnouncer::answer_query() {
  const sockaddr_in group = endpoint("224.0.0.251", 5353);
  int n = 0;
  for (const auto& records : peers_) {
    auto packet =
        p2p::dns::build_response(kService, "announced" + std::to_string(n++), records, 120);
    if (!packet) continue;
    ::sendto(udp_, packet->data(), packet->size(), 0, reinterpret_cast<const sockaddr*>(&group),
             sizeof group);
  }
}

void MdnsAnnouncer::run() {
  std::vector<std::uint8_t> buf(9000);
  const sockaddr_in group = endpoint("224.0.0.251", 5353);
  const auto query = p2p::dns::build_query(kService);
  auto next_query = std::chrono::steady_clock::now();
  // Bounded by the owner: the loop ends when it is dropped.
  while (!stop_) {
    // Asks now and then, so that what the nodes announce is heard here too.
    if (std::chrono::steady_clock::now() >= next_query) {
      ::sendto(udp_, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&group),
               sizeof group);
      // Counts from the planned time, not from now, so delays do not add up.
      next_query += std::chrono::seconds(1);
    }
    pollfd p{udp_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(udp_, buf.data(), buf.size(), 0);
    if (got <= 0) continue;
    auto msg = p2p::dns::parse(p2p::ByteView(buf.data(), static_cast<std::size_t>(got)));
    if (!msg) continue;
    if (!msg->response) {
      for (const auto& q : msg->questions)
        if (p2p::dns::same_name(q.name, kService)) {
          // A packet that asks for the service in several questions is answered once.
          answer_query();
          break;
        }
      continue;
    }
    std::lock_guard lock(mu_);
    // TXT records are taken from either section. Repeats are kept, and the 8 characters of
    // "dnsaddr=" are cut off.
    for (const auto* section : {&msg->answers, &msg->additionals})
      for (const auto& r : *section)
        for (const auto& t : r.txt)
          if (t.rfind("dnsaddr=", 0) == 0) heard_.push_back(t.substr(8));
  }
}

}  // namespace vesko::cli::testing
