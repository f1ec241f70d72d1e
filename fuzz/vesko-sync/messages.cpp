// Feeds arbitrary bytes to both message readers. Whatever is accepted must write back to a text
// that reads as an equal message and whose debug text builds; nothing may crash or overflow the
// stack on deep nesting. The input also stands as the data of the first chunk of an answer large
// enough for its arrays to be read ahead on several cores; that answer must read as the small
// answer with the input alone does wherever they share their text. Read as it arrives, in pieces
// whose lengths the input itself gives, the input and that small answer read as their whole
// texts do.
#include "vesko-sync/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "vesko-sync/codec.hpp"

using namespace vesko::sync;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string kHash =
    "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31]";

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

// Chunk records after the first, together past the size from which arrays are read ahead.
const std::string& large_tail() {
  static const std::string tail = [] {
    std::string array = "[";
    for (unsigned i = 0; i < 600 * 1024; ++i)
      array += (i ? "," : "") + std::to_string((i * 37) & 0xff);
    array += "]";
    std::string t;
    for (int i = 0; i < 2; ++i) t += R"(,{"hash":)" + kHash + R"(,"data":)" + array + "}";
    return t;
  }();
  return tail;
}

void pieces_agree(std::span<const std::uint8_t> text, std::span<const std::uint8_t> lengths) {
  SyncWireCodec codec;
  auto decoder = codec.response_decoder();
  std::size_t at = 0, i = 0;
  while (at < text.size()) {
    const std::size_t n = lengths.empty() ? text.size() : 1 + lengths[i++ % lengths.size()] % 37;
    decoder->feed(text.subspan(at, std::min(n, text.size() - at)));
    at += std::min(n, text.size() - at);
  }
  auto piecewise = decoder->finish();
  auto whole = read_response(text);
  if (!whole) {
    check(!piecewise && piecewise.error().display() == whole.error().display());
    return;
  }
  const auto* m = piecewise ? std::any_cast<SyncResponse>(&*piecewise) : nullptr;
  check(m != nullptr && *m == *whole);
}

void ahead_agrees(std::span<const std::uint8_t> input) {
  // Only array texts meet the readers ahead; the rest would only slow the search down.
  if (input.empty() || input[0] != '[') return;
  const std::string head = R"({"Chunks":{"chunks":[{"hash":)" + kHash + R"(,"data":)";
  const std::string mine(reinterpret_cast<const char*>(input.data()), input.size());
  const std::string small = head + mine + "}]}}";
  const std::string large = head + mine + "}" + large_tail() + "]}}";
  pieces_agree(bytes_of(small), input);
  auto one = read_response(bytes_of(small));
  auto many = read_response(bytes_of(large));
  if (!one) {
    // An error inside the shared text is found the same way, at the same place.
    if (one.error().column() <= head.size() + mine.size() && one.error().line() == 1) {
      check(!many && many.error().display() == one.error().display());
    }
    return;
  }
  if (!many) return;  // the input closed the answer early: the large text has more after it
  const auto* a = one->get<SyncResponse::Chunks>();
  const auto* b = many->get<SyncResponse::Chunks>();
  check(a != nullptr && b != nullptr && !a->chunks.empty() && !b->chunks.empty());
  check(a->chunks.front() == b->chunks.front());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  round_trip(read_request, input);
  round_trip(read_response, input);
  pieces_agree(input, input);
  ahead_agrees(input);
  return 0;
}
