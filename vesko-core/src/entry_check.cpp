/*
 * Tests a file entry against limits on its path, size and chunk list, and cuts long paths down for
 * messages. entry_fault returns the first fault as text, or nullopt when it finds none: the path
 * goes first, then the size, then the chunk count that the size calls for, then the chunks in
 * order.
 */
#include "vesko-core/entry_check.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "base/utf8.hpp"
#include "vesko-core/chunk.hpp"

namespace vesko::core {

namespace {

std::optional<std::string> path_fault(std::string_view path) {
  if (path.empty()) return "empty path";
  if (path.size() > kMaxPathBytes) return fmt::format("path of {} bytes", path.size());
  if (path.find('\0') != std::string_view::npos) return "path contains a NUL byte";
  if (path.front() == '/') return "absolute path";
  // Takes one component per turn. Both "a//b" and a trailing slash as in "a/" yield an empty
  // component, so both are refused.
  for (std::string_view rest = path;;) {
    const std::size_t cut = rest.find('/');
    const std::string_view component = rest.substr(0, cut);
    if (component.empty()) return "empty path component";
    if (component == "." || component == "..")
      return fmt::format("path component \"{}\"", component);
    if (component.size() > kMaxPathComponentBytes)
      return fmt::format("path component of {} bytes", component.size());
    if (cut == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(cut + 1);
  }
}

std::optional<std::string> chunk_fault(const ChunkRef& chunk) {
  // A compressed chunk takes at least one byte.
  if (chunk.size <= CHUNK_OVERHEAD || chunk.size > max_blob_size())
    return fmt::format("chunk blob of {} bytes", chunk.size);
  if (chunk.hints.size() > kMaxHints)
    return fmt::format("{} hints on one chunk", chunk.hints.size());
  // The count was bounded just above, so this sum runs over at most kMaxHints strings.
  std::size_t text = 0;
  for (const auto& h : chunk.hints) text += h.size();
  if (text > kMaxHintsText) return fmt::format("{} bytes of hints on one chunk", text);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> entry_fault(const FileEntry& entry) {
  if (auto f = path_fault(entry.path)) return f;
  if (entry.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fmt::format("size {} beyond any file", entry.size);
  // Rounds up: CHUNK_SIZE + 1 bytes need 2 chunks. A size of 0 needs none, so an empty file must
  // come with an empty list.
  const std::uint64_t chunks = entry.size / CHUNK_SIZE + (entry.size % CHUNK_SIZE != 0 ? 1 : 0);
  if (entry.chunks.size() != chunks)
    return fmt::format("{} chunks for {} bytes", entry.chunks.size(), entry.size);
  for (const auto& c : entry.chunks) {
    if (auto f = chunk_fault(c)) return f;
  }
  return std::nullopt;
}

std::string shortened_path(std::string_view path, std::size_t keep) {
  if (path.size() <= keep) return std::string(path);
  std::size_t end = 0;
  // Stops before a character that would cross the limit, so none is split: "abcdéf" is 7 bytes,
  // and with keep 5 it becomes "abcd… (7 bytes)". The limit covers the kept prefix only, not the
  // text added after it.
  while (end < path.size()) {
    const std::size_t step = base::decode_utf8(path, end).length;
    if (end + step > keep) break;
    end += step;
  }
  return fmt::format("{}\u2026 ({} bytes)", path.substr(0, end), path.size());
}

}  // namespace vesko::core
