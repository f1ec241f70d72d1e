/*
 * Pins the texts of CoreError and JsonError: the display form shown to users, the debug form, and
 * the list of causes. One table holds an example for each kind tested, and a single loop compares
 * its three texts. The other tests check that a lower-level error converted to CoreError can still
 * be reached through its accessor, and that an error survives a move into another thread.
 */
#include "vesko-core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace vesko::core {
namespace {

// The expected texts are full strings, not fragments, so changing a prefix, a quote or an escape
// breaks the test.
struct ErrorCase {
  const char* name;
  CoreError error;
  std::string display;
  std::string debug;
  // Holds the wrapped error's own text without the CoreError prefix. It stays empty for kinds that
  // carry just a string or nothing.
  std::vector<std::string> causes;
};

// The I/O, JSON and database rows rely on implicit conversion to CoreError. In the debug form,
// text is quoted and escaped, so disk "a" gains backslashes there while the display form leaves it
// alone. The row using within() shows that context replaces the display text after the prefix,
// while debug and causes keep the original database error.
std::vector<ErrorCase> error_cases() {
  return {
      {"crypto",
       CoreError::crypto("Invalid keyfile format"),
       "Crypto error: Invalid keyfile format",
       "Crypto(\"Invalid keyfile format\")",
       {}},
      {"storage",
       CoreError::storage("disk \"a\""),
       "Storage error: disk \"a\"",
       "Storage(\"disk \\\"a\\\"\")",
       {}},
      {"chunk_not_found",
       CoreError::chunk_not_found("00ff"),
       "Chunk not found: 00ff",
       "ChunkNotFound(\"00ff\")",
       {}},
      {"invalid_password",
       CoreError::invalid_password(),
       "Invalid password",
       "InvalidPassword",
       {}},
      {"not_initialized",
       CoreError::not_initialized(),
       "Not initialized - run 'vesko init' first",
       "NotInitialized",
       {}},
      {"already_initialized",
       CoreError::already_initialized(),
       "Already initialized",
       "AlreadyInitialized",
       {}},
      {"io_os",
       base::IoError::from_errno(EACCES),
       "IO error: Permission denied (os error 13)",
       "Io(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })",
       {"Permission denied (os error 13)"}},
      {"io_own_message",
       base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"),
       "IO error: stream did not contain valid UTF-8",
       "Io(Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" })",
       {"stream did not contain valid UTF-8"}},
      {"serialization_at",
       JsonError("missing field `node_id`", 4, 1),
       "Serialization error: missing field `node_id` at line 4 column 1",
       "Serialization(Error(\"missing field `node_id`\", line: 4, column: 1))",
       {"missing field `node_id` at line 4 column 1"}},
      {"serialization_no_position",
       JsonError("invalid type: unit variant, expected struct variant"),
       "Serialization error: invalid type: unit variant, expected struct variant",
       "Serialization(Error(\"invalid type: unit variant, expected struct variant\", line: 0, "
       "column: 0))",
       {"invalid type: unit variant, expected struct variant"}},
      {"database",
       dravo::Error::unsupported("bad conf"),
       "Database error: Unsupported: bad conf",
       "Database(Unsupported(\"bad conf\"))",
       {"Unsupported: bad conf"}},
      {"database_told_in_context",
       CoreError(dravo::Error::unsupported("bad conf"))
           .within("the file index /h/index.db could not be opened"),
       "Database error: the file index /h/index.db could not be opened",
       "Database(Unsupported(\"bad conf\"))",
       {"Unsupported: bad conf"}},
      {"store_in_use",
       CoreError::store_in_use("/h"),
       "Another vesko command is using the store at /h",
       "StoreInUse(\"/h\")",
       {}},
  };
}

TEST(CoreErrorTest, DisplayDebugAndCauses) {
  for (const auto& c : error_cases()) {
    // Names the row in any failure below, since the comparisons themselves don't say which one
    // they belong to.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.causes(), c.causes);
  }
}

TEST(CoreErrorTest, ConversionsKeepTheLowerError) {
  const CoreError io = base::IoError::from_errno(ENOENT);
  ASSERT_TRUE(io.is(CoreError::Kind::Io));
  // The errno value is kept as a number, so callers can branch on it without parsing the message.
  EXPECT_EQ(io.io_error()->os_code(), ENOENT);
  // Asking for a wrapped error of another kind gives null, so a caller must test the kind or the
  // pointer first.
  EXPECT_EQ(io.json_error(), nullptr);

  const CoreError json = JsonError("trailing characters", 1, 3);
  ASSERT_TRUE(json.is(CoreError::Kind::Serialization));
  EXPECT_EQ(json.json_error()->column(), 3u);

  const CoreError db = dravo::Error::corruption();
  ASSERT_TRUE(db.is(CoreError::Kind::Database));
  // A corruption error built without an offset prints None in its place.
  EXPECT_EQ(db.display(), "Database error: Read corrupted data at file offset None backtrace ()");
  // The text accessor stays empty for a database error; its message has to be taken from display()
  // instead.
  EXPECT_EQ(db.text(), "");
}

TEST(CoreErrorTest, MovesToAnotherThreadIntact) {
  CoreError e = base::IoError::from_errno(ENOENT);
  std::string shown;
  // The error is moved into the closure and so belongs to the thread, while `shown` is written by
  // reference. The join must come before the comparison: it keeps `shown` alive for the thread and
  // makes the write visible here.
  std::thread t([err = std::move(e), &shown] { shown = err.display(); });
  t.join();
  EXPECT_EQ(shown, "IO error: No such file or directory (os error 2)");
}

TEST(JsonErrorTest, PositionOnlyWhenKnown) {
  // Column 0 is still a known position when the line is 1, so it is printed. An error built
  // without any position leaves that part out of its display text, though the debug form in the
  // table above shows zeros.
  EXPECT_EQ(JsonError("EOF while parsing a value", 1, 0).display(),
            "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(JsonError("expected value").display(), "expected value");
  EXPECT_EQ(JsonError("EOF while parsing a list", 1, 67108864).debug(),
            "Error(\"EOF while parsing a list\", line: 1, column: 67108864)");
}

}  // namespace
}  // namespace vesko::core
