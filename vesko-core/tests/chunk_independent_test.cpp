// Chunk files read back from outside: a separate small C program that uses only libsodium and
// libbrotli (tests/data/chunk_checker.c, compiled here), the brotli command and b3sum must all
// agree with what the codec and the chunk files wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "chunk_files.hpp"
#include "support/temp_home.hpp"
#include "vesko-core/chunk.hpp"

namespace vesko::core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

Bytes slurp_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

TEST(ChunkIndependentCheck, OutsideToolsOpenAndNameEveryChunkFile) {
  if (run("cc --version") != 0 || run("b3sum --version") != 0 || run("brotli --version") != 0) {
    GTEST_SKIP() << "needs cc, b3sum and brotli";
  }
  const base::TempDir root = testing::make_temp_dir();
  const fs::path checker = root / "chunk_checker";
  ASSERT_EQ(run("cc -O1 -o " + quote(checker) + " " +
                quote(VESKO_SOURCE_DIR "/vesko-core/tests/data/chunk_checker.c") +
                " -lsodium -lbrotlidec"),
            0);

  MasterKey key(kMasterKeyLen);
  std::mt19937 rng(2024);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = std::uint8_t(rng());
  const fs::path key_file = root / "key";
  std::ofstream(key_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(key.data()), std::streamsize(key.size()));
  ::chmod(key_file.c_str(), 0600);

  // Two and a half chunks: text, then noise, then a short tail.
  Bytes content(2 * CHUNK_SIZE + CHUNK_SIZE / 2);
  for (std::size_t i = 0; i < CHUNK_SIZE; ++i) content[i] = std::uint8_t("chunk text "[i % 11]);
  for (std::size_t i = CHUNK_SIZE; i < content.size(); ++i) content[i] = std::uint8_t(rng());

  const fs::path data = root / "data";
  Bytes reassembled;
  for (std::size_t at = 0; at < content.size(); at += CHUNK_SIZE) {
    const auto piece = std::span(content).subspan(at, std::min(CHUNK_SIZE, content.size() - at));
    auto enc = encode_chunk(piece, key);
    ASSERT_TRUE(enc);
    const fs::path file = chunk_path(data, enc->hash);
    ASSERT_TRUE(write_chunk_file(file, enc->blob));
    const std::string name = file.filename().string();

    // Its name is the b3sum of the file, and its folder the name's first two digits.
    EXPECT_EQ(output_of("b3sum --no-names " + quote(file)).substr(0, 64), name);
    EXPECT_EQ(file.parent_path().filename().string(), name.substr(0, 2));

    const fs::path br = root / "piece.br", plain = root / "piece";
    ASSERT_EQ(run(quote(checker) + " " + quote(key_file) + " " + quote(file) + " " + quote(br) +
                  " " + quote(plain)),
              0)
        << name;
    const Bytes opened = slurp_bytes(plain);
    EXPECT_TRUE(std::equal(opened.begin(), opened.end(), piece.begin(), piece.end())) << name;
    reassembled.insert(reassembled.end(), opened.begin(), opened.end());

    // The nonce is the start of the b3sum of the compressed bytes, which brotli itself reads.
    const Bytes blob = slurp_bytes(file);
    char nonce_hex[2 * kChunkNonceLen + 1] = {};
    for (std::size_t i = 0; i < kChunkNonceLen; ++i)
      std::snprintf(nonce_hex + 2 * i, 3, "%02x", blob[i]);
    EXPECT_EQ(output_of("b3sum --no-names " + quote(br)).substr(0, 2 * kChunkNonceLen),
              std::string(nonce_hex));
    EXPECT_EQ(run("brotli -d -c " + quote(br) + " | cmp -s - " + quote(plain)), 0) << name;
  }
  EXPECT_EQ(reassembled, content);

  // The wrong key is refused by the outside reader too.
  std::ofstream(key_file, std::ios::binary) << std::string(32, 'k');
  const auto first = std::span(content).first(CHUNK_SIZE);
  const fs::path file = chunk_path(data, encode_chunk(first, key)->hash);
  EXPECT_EQ(WEXITSTATUS(std::system((quote(checker) + " " + quote(key_file) + " " + quote(file) +
                                     " /dev/null /dev/null")
                                        .c_str())),
            3);
}

}  // namespace
}  // namespace vesko::core
