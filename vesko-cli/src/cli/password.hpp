// The password prompt and the shared unlocking step of backup, restore, sync, nodes and join.
#pragma once

#include <string_view>
#include <tl/expected.hpp>

#include "base/io_error.hpp"
#include "cli/command_error.hpp"
#include "vesko-core/secret.hpp"

namespace vesko::cli {

// With a terminal on standard input: the prompt goes to /dev/tty and the line is read from it
// with echo off, nothing trimmed. Otherwise: the prompt goes to standard error and the password
// is one line of the shared standard-input reader with white space trimmed at both ends (end of
// input gives the empty password). The result is valid UTF-8.
tl::expected<core::SecretBytes, base::IoError> read_password(std::string_view prompt);

// The terminal half of read_password on an already opened terminal descriptor pair; exposed
// for tests. `read_fd` gets echo off for the read and its attributes back afterwards.
tl::expected<core::SecretBytes, base::IoError> read_password_from_terminal(int write_fd,
                                                                           int read_fd,
                                                                           std::string_view prompt);

// The piped half: prompt to standard error, one trimmed line of the shared reader.
tl::expected<core::SecretBytes, base::IoError> read_password_from_stdin(std::string_view prompt);

// "Password: ", then the key file: a read failure is the bare I/O error, a malformed file the
// CoreError, and any unlock failure "Invalid password". One attempt.
tl::expected<core::MasterKey, CommandError> unlock_master_key();

}  // namespace vesko::cli
