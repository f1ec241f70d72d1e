// The slice of the DNS message format that mDNS discovery needs: PTR and TXT records, name
// compression on reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "p2p/bytes.hpp"
#include "p2p/error.hpp"

namespace p2p::dns {

inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kClassIn = 1;

struct Question {
  std::string name;
  std::uint16_t type = 0;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::string ptr;               // PTR target
  std::vector<std::string> txt;  // TXT strings
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions;
  std::vector<Record> answers;      // answer section
  std::vector<Record> additionals;  // authority and additional sections
};

Bytes build_query(const std::string& service);
// A response announcing `instance`.`service` with one TXT record per string.
Result<Bytes> build_response(const std::string& service, const std::string& instance,
                             const std::vector<std::string>& txt, std::uint32_t ttl);
// Fails on truncated or malformed packets, and on name pointers that loop.
Result<Message> parse(ByteView packet);
// DNS names compare without regard to ASCII case.
bool same_name(const std::string& a, const std::string& b);

}  // namespace p2p::dns
