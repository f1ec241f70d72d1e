/*
 * Runs entry_fault over a table of file records and compares the fault text it returns, where no
 * value means the record is acceptable. The records come from small builders that vary one
 * property at a time, so a refusal points at a single rule: path shape, size against chunk count,
 * blob size or hints. Two further tests tie the blob limit to what encode_chunk really produces
 * and check how long paths are cut for messages.
 */
#include "vesko-core/entry_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "vesko-core/chunk.hpp"

namespace vesko::core {
namespace {

constexpr std::uint64_t MiB = CHUNK_SIZE;

// The record need not be true to a real file: the chunks carry zero hashes, and `blob` is the
// encoded size they claim. Size and chunk count are set separately so that a case can make them
// disagree.
FileEntry checked_entry(std::string path, std::uint64_t size, std::size_t chunks,
                        std::uint32_t blob = 100) {
  FileEntry e{std::move(path), 1700000000, size, {}};
  for (std::size_t i = 0; i < chunks; ++i) e.chunks.push_back(ChunkRef{{}, blob, {}});
  return e;
}

FileEntry hinted_entry(std::vector<std::string> hints) {
  FileEntry e = checked_entry("a", 1, 1);
  e.chunks[0].hints = std::move(hints);
  return e;
}

// "aa/b/b/..." of `bytes` bytes (even) or "aaa/b/b/..." (odd).
std::string deep_path(std::size_t bytes) {
  // Adding "/b" keeps the parity of the length, so the start decides whether the loop can hit
  // `bytes` exactly: 4097 is 3 + 2047 * 2. Short components keep the component limit out of the
  // way.
  std::string p(bytes % 2 == 0 ? "aa" : "aaa");
  while (p.size() < bytes) p += "/b";
  return p;
}

TEST(EntryCheck, RefusesWhatThisSystemCouldNotHaveWritten) {
  const auto max_blob = static_cast<std::uint32_t>(max_blob_size());
  struct Case {
    FileEntry entry;
    std::optional<std::string> fault;
  };
  // Limits are tested from both sides: 4096 path bytes pass and 4097 fail, 255 component bytes
  // pass and 256 fail. UINT64_MAX comes with no chunks because rounding it up by adding CHUNK_SIZE
  // - 1 would wrap to 1048574, which divides to 0 chunks and would seem to agree.
  const Case cases[] = {
      {checked_entry("docs/a.txt", 5, 1), std::nullopt},
      {checked_entry("empty", 0, 0), std::nullopt},
      {checked_entry("one-mib", MiB, 1, max_blob), std::nullopt},
      {checked_entry("just-over", MiB + 1, 2), std::nullopt},
      {checked_entry(std::string(255, 'n') + "/" + std::string(255, 'm'), 1, 1), std::nullopt},
      {checked_entry(deep_path(4096), 1, 1), std::nullopt},
      {checked_entry("\xc3\xa9t\xc3\xa9/x", 1, 1), std::nullopt},
      {hinted_entry({"owner-mac:abc", "kept"}), std::nullopt},
      {hinted_entry(std::vector<std::string>(kMaxHints, "")), std::nullopt},
      {hinted_entry({std::string(kMaxHintsText, 'h')}), std::nullopt},

      {checked_entry("", 0, 0), "empty path"},
      {checked_entry("/etc/passwd", 1, 1), "absolute path"},
      {checked_entry("..", 0, 0), "path component \"..\""},
      {checked_entry("a/../../b", 0, 0), "path component \"..\""},
      {checked_entry("./a", 0, 0), "path component \".\""},
      {checked_entry("a//b", 0, 0), "empty path component"},
      {checked_entry("dir/", 0, 0), "empty path component"},
      {checked_entry(std::string("a\0b", 3), 0, 0), "path contains a NUL byte"},
      {checked_entry(deep_path(4097), 0, 0), "path of 4097 bytes"},
      {checked_entry(std::string(60u << 20, 'p'), 0, 0), "path of 62914560 bytes"},
      {checked_entry("a/" + std::string(256, 'c'), 0, 0), "path component of 256 bytes"},
      {checked_entry("wraps", UINT64_MAX, 0), "size 18446744073709551615 beyond any file"},
      {checked_entry("wraps", std::uint64_t{1} << 63, 0),
       "size 9223372036854775808 beyond any file"},
      {checked_entry("truncates", 0, 1), "1 chunks for 0 bytes"},
      {checked_entry("no-chunks", 5, 0), "0 chunks for 5 bytes"},
      {checked_entry("too-many", MiB, 2), "2 chunks for 1048576 bytes"},
      {checked_entry("too-few", MiB + 1, 1), "1 chunks for 1048577 bytes"},
      {checked_entry("huge-blob", 1, 1, max_blob + 1),
       "chunk blob of " + std::to_string(max_blob + 1) + " bytes"},
      {checked_entry("12-mib-blob", 1, 1, 12u << 20), "chunk blob of 12582912 bytes"},
      {checked_entry("tiny-blob", 1, 1, CHUNK_OVERHEAD), "chunk blob of 28 bytes"},
      {hinted_entry(std::vector<std::string>(kMaxHints + 1, "")), "3 hints on one chunk"},
      {hinted_entry({std::string(kMaxHintsText, 'h'), "x"}), "4097 bytes of hints on one chunk"},
  };
  for (const auto& c : cases) {
    // The path is cut for the failure message since one case has a path of 60 MiB.
    EXPECT_EQ(entry_fault(c.entry), c.fault) << c.entry.path.substr(0, 40);
  }
}

TEST(EntryCheck, LargestBlobIsWhatTheCodecCanMakeOfAFullChunk) {
  // The limit must leave room for the compressor's own framing on top of the encryption overhead,
  // yet stay within 1/64 of a chunk (16384 bytes) so that it still bounds memory.
  EXPECT_GT(max_blob_size(), CHUNK_SIZE + CHUNK_OVERHEAD);
  EXPECT_LT(max_blob_size(), CHUNK_SIZE + CHUNK_SIZE / 64);
  // Incompressible content is the worst case the compressor meets.
  std::vector<std::uint8_t> noise(CHUNK_SIZE);
  std::uint32_t x = 7;
  // The unsigned product wraps modulo 2^32 by design. The top byte is taken because the low bits
  // of such a generator repeat after short periods.
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  const MasterKey key(std::vector<std::uint8_t>(kMasterKeyLen, 3));
  auto blob = encode_chunk(noise, key);
  ASSERT_TRUE(blob);
  EXPECT_LE(blob->blob.size(), max_blob_size());
}

TEST(EntryCheck, ShortenedPathKeepsWholeCharacters) {
  EXPECT_EQ(shortened_path("short"), "short");
  EXPECT_EQ(shortened_path(std::string(300, 'a'), 4), "aaaa\u2026 (300 bytes)");
  // Four bytes would end inside the second two-byte character, so the cut moves back to three. The
  // count in brackets is the full length of five bytes, not what was kept.
  EXPECT_EQ(shortened_path("a\xc3\xa9\xc3\xa9", 4), "a\xc3\xa9\u2026 (5 bytes)");
}

}  // namespace
}  // namespace vesko::core
