// The one buffered reader of standard input that the whole process shares: a confirmation
// answer and a password piped as consecutive lines are read in order, whoever asks. Bytes read
// ahead stay in its buffer for the next caller; consumed bytes are wiped, since they may be a
// password.
#pragma once

#include <cstddef>
#include <mutex>
#include <tl/expected.hpp>

#include "base/io_error.hpp"
#include "vesko-core/secret.hpp"

namespace vesko::cli {

class StdinReader {
 public:
  static StdinReader& shared();

  // Reads from `fd` (tests use a pipe; the shared reader uses descriptor 0).
  explicit StdinReader(int fd);
  StdinReader(const StdinReader&) = delete;
  StdinReader& operator=(const StdinReader&) = delete;

  // Everything up to and including the next line feed, or up to the end of input (empty when
  // nothing is left). Bytes are returned as read, not checked.
  tl::expected<core::SecretBytes, base::IoError> read_line();

 private:
  std::mutex mutex_;  // guards the reads from fd_ and the members below
  int fd_;
  core::SecretBytes buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

}  // namespace vesko::cli
