/*
 * Supplies fallbacks for conduits that have no gathered write or buffered data of their own, and a
 * read_exact that fills a whole buffer.
 */
#include "p2p/conduit.hpp"

namespace p2p {

asio::awaitable<Result<void>> Conduit::write_parts(std::span<const ByteView> parts) {
  Bytes joined;
  for (const ByteView part : parts) joined.insert(joined.end(), part.begin(), part.end());
  co_return co_await write(joined);
}

Result<std::size_t> Conduit::read_ready(std::span<std::uint8_t>) { return std::size_t{0}; }

asio::awaitable<Result<void>> read_exact(Conduit& c, std::span<std::uint8_t> buffer) {
  // Buffered bytes are taken first; read_some is awaited just for the remainder, which may be
  // nothing.
  auto ready = c.read_ready(buffer);
  if (!ready) co_return tl::unexpected(ready.error());
  std::size_t got = *ready;
  while (got < buffer.size()) {
    auto n = co_await c.read_some(buffer.subspan(got));
    if (!n) co_return tl::unexpected(n.error());
    if (*n == 0) co_return fail(Errc::closed, "unexpected end of stream");
    got += *n;
  }
  co_return Result<void>{};
}

}  // namespace p2p
