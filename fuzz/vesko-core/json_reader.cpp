// Feeds arbitrary bytes to the JSON reader through the record, list, byte-array and skip paths.
// Whatever is accepted must re-serialise and read back equal; nothing may crash, overflow the
// stack on deep nesting or read out of bounds. The fast path for byte arrays must agree with the
// general reader element by element: the same values, or the same error at the same place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vesko-core/config.hpp"
#include "vesko-core/json.hpp"

using namespace vesko::core;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_error(const JsonError& e) {
  // Every reader error is positioned (line from 1).
  check(e.has_position() && !e.message().empty());
}

json::Status nested_lists(json::Reader& r) {
  return r.read_seq([](json::Reader& r) -> json::Status {
    if (r.peek() == '[') return nested_lists(r);
    return r.skip_value();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto c = Config::from_json(text)) {
    auto again = c->to_json();
    check(again.has_value());
    auto back = Config::from_json(*again);
    check(back.has_value() && *back == *c);
  } else {
    check(c.error().is(CoreError::Kind::Serialization));
    check_error(*c.error().json_error());
  }

  {
    json::Reader r(text);
    auto s = r.skip_value().and_then([&] { return r.finish(); });
    if (!s) check_error(s.error());
  }
  {
    json::Reader r(text);
    std::vector<std::uint8_t> bytes;
    auto s = r.read_bytes(bytes).and_then([&] { return r.finish(); });
    if (s) {
      std::string out;
      json::Writer(out).bytes(bytes);
      json::Reader r2(out);
      std::vector<std::uint8_t> back;
      check(r2.read_bytes(back).and_then([&] { return r2.finish(); }).has_value() && back == bytes);
    } else {
      check_error(s.error());
    }
  }
  {
    json::Reader fast(text), general(text);
    std::vector<std::uint8_t> a, b;
    auto sa = fast.read_bytes(a).and_then([&] { return fast.finish(); });
    auto sb = general.read_seq([&](json::Reader& r) { return r.read_u8(b.emplace_back()); })
                  .and_then([&] { return general.finish(); });
    check(sa.has_value() == sb.has_value());
    if (sa) check(a == b);
    if (!sa) check(sa.error().display() == sb.error().display());
  }
  {
    json::Reader r(text);
    std::string str;
    auto s = r.read_string(str).and_then([&] { return r.finish(); });
    if (s) {
      std::string out;
      json::write_string(out, str);
      json::Reader r2(out);
      std::string back;
      check(r2.read_string(back).has_value() && back == str);
    } else {
      check_error(s.error());
    }
  }
  {
    // Read values nest only to the recursion limit, however deep the text goes.
    json::Reader r(text);
    auto s = nested_lists(r);
    if (!s) check_error(s.error());
  }
  return 0;
}
