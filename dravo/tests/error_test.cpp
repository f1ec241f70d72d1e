/*
 * Pins the exact text and classification of errors. A table pairs Error values with the display
 * and debug strings they must give, and one loop checks display(), debug() and the fmt output
 * against it. Separate tests check how errno values map to IO error kinds, how a disk pointer
 * prints, and which kind the Error factories yield. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <dravo/error.hpp>

namespace dravo {
namespace {

struct TextCase {
  const char* name;
  Error error;
  const char* display;
  const char* debug;
};

TEST(ErrorText, DisplayAndDebugTable) {
  // The texts are compared character by character, so a change to wording, spacing or punctuation
  // needs the matching row changed too. A collection name prints as its bytes in decimal: "foo"
  // gives [102, 111, 111] and an empty name gives []. Display keeps the line break and quotes of a
  // message as they are, while debug escapes both.
  const TextCase cases[] = {
      {"corruption without place", Error::corruption(),
       "Read corrupted data at file offset None backtrace ()", "Corruption { at: None, bt: () }"},
      {"corruption inline", Error::corruption(DiskPointer::inline_at(4096)),
       "Read corrupted data at file offset Some(Inline(4096)) backtrace ()",
       "Corruption { at: Some(Inline(4096)), bt: () }"},
      {"corruption blob", Error::corruption(DiskPointer::blob(4096, 7)),
       "Read corrupted data at file offset Some(Blob(4096, 7)) backtrace ()",
       "Corruption { at: Some(Blob(4096, 7)), bt: () }"},
      {"collection", Error::collection_not_found(IVec("foo")),
       "Collection [102, 111, 111] does not exist", "CollectionNotFound([102, 111, 111])"},
      {"collection empty", Error::collection_not_found(IVec()), "Collection [] does not exist",
       "CollectionNotFound([])"},
      {"bug", Error::reportable_bug("x"), "Unexpected bug has happened: x. PLEASE REPORT THIS BUG!",
       "ReportableBug(\"x\")"},
      {"unsupported keeps line breaks", Error::unsupported("a\nb \"q\""), "Unsupported: a\nb \"q\"",
       "Unsupported(\"a\\nb \\\"q\\\"\")"},
      {"io errno", Error::io_errno(ENOENT), "IO error: No such file or directory (os error 2)",
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {"io own message",
       Error::io(
           base::IoError::custom(base::IoErrorKind::UnexpectedEof, "failed to fill whole buffer")),
       "IO error: failed to fill whole buffer",
       "Io(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display) << c.name;
    EXPECT_EQ(c.error.debug(), c.debug) << c.name;
    EXPECT_EQ(fmt::format("{}", c.error), c.display) << c.name;
    // None of the rows has a source, the two IO errors included.
    EXPECT_EQ(c.error.source(), nullptr) << c.name;
  }
}

TEST(ErrorText, ErrnoKindsDriveLogic) {
  struct {
    int code;
    base::IoErrorKind kind;
  } cases[] = {{ENOENT, base::IoErrorKind::NotFound},
               {EACCES, base::IoErrorKind::PermissionDenied},
               {EEXIST, base::IoErrorKind::AlreadyExists},
               {EAGAIN, base::IoErrorKind::WouldBlock},
               {EINTR, base::IoErrorKind::Interrupted},
               {ENOSPC, base::IoErrorKind::StorageFull},
               {EIO, base::IoErrorKind::Other}};
  for (const auto& c : cases) {
    base::IoError e = base::IoError::from_errno(c.code);
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    // EIO maps to Other, so the code is what still tells it apart.
    EXPECT_EQ(e.os_code(), c.code);
  }
}

TEST(ErrorText, DiskPointerDisplayIsItsDebugText) {
  EXPECT_EQ(fmt::format("{}", DiskPointer::inline_at(4096)), "Inline(4096)");
  EXPECT_EQ(fmt::format("{}", DiskPointer::blob(4096, 7)), "Blob(4096, 7)");
}

TEST(ErrorText, KindFollowsDeclaredOrder) {
  EXPECT_EQ(Error::collection_not_found(IVec()).kind(), Error::Kind::CollectionNotFound);
  EXPECT_EQ(Error::unsupported("").kind(), Error::Kind::Unsupported);
  EXPECT_EQ(Error::reportable_bug("").kind(), Error::Kind::ReportableBug);
  EXPECT_EQ(Error::io_errno(EIO).kind(), Error::Kind::Io);
  EXPECT_EQ(Error::corruption().kind(), Error::Kind::Corruption);
  // io_error() gives the wrapped error for an Io error and null for a corruption, so callers must
  // test it before use.
  ASSERT_NE(Error::io_errno(EIO).io_error(), nullptr);
  EXPECT_EQ(Error::corruption().io_error(), nullptr);
}

}  // namespace
}  // namespace dravo
