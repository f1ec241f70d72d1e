// Page bodies from arbitrary input (the first byte picks the message kind): never a crash, a
// node with lists of different lengths, or an over-read; whatever decodes writes back to bytes
// that decode to the same update.
#include "page_body.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace dravo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto kind = pagecache::message_kind_from_byte(data[0] % 12);
  std::span<const std::uint8_t> body(data + 1, size - 1);
  auto update = update_deserialize(kind, body);
  if (!update) return 0;
  if (const Node* n = std::get_if<Node>(&update->repr())) {
    if (n->is_leaf() && n->leaf().keys.size() != n->leaf().values.size()) std::abort();
    if (n->is_index() && n->index().keys.size() != n->index().pointers.size()) std::abort();
  }
  std::vector<std::uint8_t> out(update_serialized_size(*update));
  ByteWriter w(out);
  update_serialize(*update, w);
  if (w.written() != out.size()) std::abort();
  auto again = update_deserialize(kind, out);
  if (!again || !(again->repr() == update->repr())) std::abort();
  return 0;
}
