// Feeds arbitrary bytes to both message readers. Whatever is accepted must write back to a text
// that reads as an equal message and whose debug text builds; nothing may crash or overflow the
// stack on deep nesting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "vesko-sync/messages.hpp"

using namespace vesko::sync;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class Read>
void round_trip(Read read, std::span<const std::uint8_t> input) {
  auto m = read(input);
  if (!m) {
    check(!m.error().message().empty());
    return;
  }
  const std::string text = to_json(*m);
  auto back = read(bytes_of(text));
  check(back.has_value() && *back == *m);
  check(!debug_text(*m).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  round_trip(read_request, input);
  round_trip(read_response, input);
  return 0;
}
