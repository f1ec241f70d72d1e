/*
 * Compares the three ways a SyncError describes itself: display for one readable line, debug for
 * the structured form, and causes for the texts of the errors wrapped inside it. One table covers
 * them for errors built from plain values and for those wrapping a JSON, core or IO error; two
 * further tests fix the length of the longest line and the spread-out debug form. The texts are
 * compared exactly, so any change of wording shows up here.
 */
#include "vesko-sync/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vesko::sync {
namespace {

using core::CoreError;
using core::JsonError;

// `causes` leaves out the error's own line and runs from the outermost wrapped error to the
// innermost. It is empty when the error wraps nothing.
struct Case {
  const char* name;
  SyncError error;
  std::string display;
  std::string debug;
  std::vector<std::string> causes;
};

TEST(SyncError, DisplayDebugAndCauses) {
  // Two different fill characters, so swapping the expected and the received hash would fail the
  // comparison.
  const std::string h1(64, 'a');
  const std::string h2(64, '0');
  // Display puts values in as they are, while debug quotes and escapes them: the name x"y gets a
  // backslash before its quote only in debug. The core IO case is nested twice and so has two
  // causes, each without the prefix of the layer above it. The ENOENT cases also rely on the
  // system's number 2 and its message text.
  const Case cases[] = {
      {"mismatch",
       SyncError::network_id_mismatch("a", "b"),
       "Network ID mismatch: expected a, got b",
       R"(NetworkIdMismatch { expected: "a", actual: "b" })",
       {}},
      {"rejected",
       SyncError::handshake_rejected("Network ID mismatch: expected home, got office"),
       "Handshake rejected: Network ID mismatch: expected home, got office",
       R"(HandshakeRejected("Network ID mismatch: expected home, got office"))",
       {}},
      {"connection empty",
       SyncError::connection_failed(""),
       "Connection failed: ",
       R"(ConnectionFailed(""))",
       {}},
      {"peer",
       SyncError::peer_not_found("x\"y"),
       "Peer not found: x\"y",
       R"(PeerNotFound("x\"y"))",
       {}},
      {"timeout", SyncError::timeout(), "Request timed out", "Timeout", {}},
      {"protocol",
       SyncError::protocol("Store not available"),
       "Protocol error: Store not available",
       R"(Protocol("Store not available"))",
       {}},
      {"verification",
       SyncError::chunk_verification_failed(h1, h2),
       "Chunk verification failed: expected " + h1 + ", got " + h2,
       "ChunkVerificationFailed { expected: \"" + h1 + "\", got: \"" + h2 + "\" }",
       {}},
      {"serialization",
       SyncError(JsonError("trailing characters", 1, 5)),
       "Serialization error: trailing characters at line 1 column 5",
       R"(Serialization(Error("trailing characters", line: 1, column: 5)))",
       {"trailing characters at line 1 column 5"}},
      {"core password",
       SyncError(CoreError::invalid_password()),
       "Core error: Invalid password",
       "Core(InvalidPassword)",
       {"Invalid password"}},
      {"core io",
       SyncError(CoreError(base::IoError::from_errno(ENOENT))),
       "Core error: IO error: No such file or directory (os error 2)",
       R"(Core(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" })))",
       {"IO error: No such file or directory (os error 2)",
        "No such file or directory (os error 2)"}},
      {"io",
       SyncError(base::IoError::from_errno(ENOENT)),
       "IO error: No such file or directory (os error 2)",
       R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))",
       {"No such file or directory (os error 2)"}},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the three comparisons are shared by all of them.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.causes(), c.causes);
  }
}

TEST(SyncError, VerificationLineIsOneLineOf170Characters) {
  const auto e = SyncError::chunk_verification_failed(std::string(64, 'f'), std::string(64, '1'));
  // 36 characters up to the first hash, 64 for it, 6 for the text between, and 64 for the second.
  EXPECT_EQ(e.display().size(), 170u);
  EXPECT_EQ(e.display().find('\n'), std::string::npos);
}

// Each value is indented by four spaces and followed by a comma, the last one too. An error
// without values has nothing to spread and reads the same in both forms.
TEST(SyncError, AlternateDebugPutsEachValueOnItsOwnLine) {
  EXPECT_EQ(SyncError::network_id_mismatch("a", "b").debug(true),
            "NetworkIdMismatch {\n    expected: \"a\",\n    actual: \"b\",\n}");
  EXPECT_EQ(SyncError::protocol("x").debug(true), "Protocol(\n    \"x\",\n)");
  EXPECT_EQ(SyncError::timeout().debug(true), "Timeout");
}

}  // namespace
}  // namespace vesko::sync
