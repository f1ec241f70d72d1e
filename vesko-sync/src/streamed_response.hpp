// A response read as its text arrives in pieces. A Chunks answer in the exact form this system
// writes ({"Chunks":{"chunks":[{"hash":[...],"data":[...]},...]}}: no whitespace, numbers
// without leading zeros, 32 numbers to a hash) is decoded as it comes, each chunk's data
// straight into its blob, and none of its text is kept. At the first byte that leaves that form
// (another answer, whitespace, a member out of order, a fault, the end of the text too early)
// the text read so far is written again from what was decoded (the form has one text for each
// value, so that is the text received), everything from there on is kept, and finish() reads it
// whole with the general reader. Either way the outcome, errors and their positions included, is
// decode_response's on the whole text.
//
// Not thread-safe: the stack calls it from one thread at a time.
#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/io_error.hpp"
#include "p2p/request_response.hpp"
#include "vesko-sync/blob_pool.hpp"
#include "vesko-sync/messages.hpp"

namespace vesko::sync {

class StreamedResponse final : public p2p::ResponseDecoder {
 public:
  // Blob buffers come from `blobs` when given.
  explicit StreamedResponse(std::shared_ptr<BlobPool> blobs = nullptr) : blobs_(std::move(blobs)) {}

  void feed(p2p::ByteView bytes) override;
  tl::expected<std::any, base::IoError> finish() override;

  // False once the text left the form and is being kept whole.
  bool streaming() const { return at_ != At::whole; }

 private:
  enum class At : std::uint8_t { literal, list_first, list_next, hash, data, done, whole };
  enum class Lit : std::uint8_t { prefix, open, middle, close, suffix };

  // Steps over one byte; false (nothing consumed) where the byte leaves the form.
  bool step(char c);
  bool step_literal(char c);
  bool step_number(char c);
  // Decodes data numbers in bulk from `p` while eight bytes are readable; returns where it
  // stopped, at a number's start or past the data's closing bracket.
  const char* bulk_data(const char* p, const char* end);
  void begin_literal(Lit lit, std::size_t k = 0);
  void end_element();
  void leave_form(const char* rest, const char* end);
  // The text consumed so far, written again.
  std::string replay() const;
  void replay_element(std::string& out) const;

  std::shared_ptr<BlobPool> blobs_;
  At at_ = At::literal;
  Lit lit_ = Lit::prefix;
  std::size_t k_ = 0;             // bytes of the literal matched
  bool in_element_ = false;       // its '{', or the comma before it, consumed
  bool after_list_ = false;       // the chunks list's ']' consumed
  std::array<char, 3> digits_{};  // the number being read
  std::size_t ndigits_ = 0;
  unsigned value_ = 0;
  std::size_t hashed_ = 0;  // numbers of the hash read
  std::size_t length_ = 0;  // bytes of the data read; data.size() is room ahead of it
  ChunkData current_;
  std::vector<ChunkData> chunks_;
  std::string text_;  // once off the form: the whole text
};

}  // namespace vesko::sync
