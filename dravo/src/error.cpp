/*
 * Turns errors and disk positions into text. Error::display gives sentences for people and
 * Error::debug a structured form, both by visiting the same variant and sharing the position
 * helper. corruption_place goes further and names the file that holds the corrupted data.
 */
#include <dravo/error.hpp>

#include "base/debug_text.hpp"

namespace dravo {

// An inline position needs only its offset, as in Inline(4096); a blob position adds the lsn that
// names its file, as in Blob(4096, 812).
std::string DiskPointer::debug() const {
  if (is_inline()) return fmt::format("Inline({})", offset);
  return fmt::format("Blob({}, {})", offset, blob_lsn);
}

namespace {

std::string optional_pointer(const std::optional<DiskPointer>& at) {
  return at ? fmt::format("Some({})", at->debug()) : std::string("None");
}

// Merges the lambdas into one overload set, so std::visit picks by the alternative's type. An
// alternative without a matching lambda fails to compile.
template <class... Fs>
struct Visitor : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Visitor(Fs...) -> Visitor<Fs...>;

}  // namespace

// Messages appear unquoted here, unlike in debug.
std::string Error::display() const {
  return std::visit(Visitor{
                        [](const CollectionNotFound& v) {
                          return fmt::format("Collection {} does not exist", v.name.debug());
                        },
                        [](const Unsupported& v) { return "Unsupported: " + v.message; },
                        [](const ReportableBug& v) {
                          return fmt::format(
                              "Unexpected bug has happened: {}. PLEASE REPORT THIS BUG!",
                              v.message);
                        },
                        [](const Io& v) { return "IO error: " + v.error.display(); },
                        [](const Corruption& v) {
                          return fmt::format("Read corrupted data at file offset {} backtrace ()",
                                             optional_pointer(v.at));
                        },
                    },
                    repr_);
}

std::string Error::debug() const {
  return std::visit(Visitor{
                        [](const CollectionNotFound& v) {
                          return fmt::format("CollectionNotFound({})", v.name.debug());
                        },
                        [](const Unsupported& v) {
                          return fmt::format("Unsupported({})", base::debug_quoted(v.message));
                        },
                        [](const ReportableBug& v) {
                          return fmt::format("ReportableBug({})", base::debug_quoted(v.message));
                        },
                        [](const Io& v) { return fmt::format("Io({})", v.error.debug()); },
                        [](const Corruption& v) {
                          // Doubled braces are how fmt writes a literal brace.
                          return fmt::format("Corruption {{ at: {}, bt: () }}",
                                             optional_pointer(v.at));
                        },
                    },
                    repr_);
}

// Empty both for other kinds of error and for corruption without a recorded position. For a blob
// the result names the file and leaves out the offset in "db".
std::optional<std::string> corruption_place(const Error& e) {
  const auto* c = e.get_if<Error::Corruption>();
  if (c == nullptr || !c->at) return std::nullopt;
  if (c->at->is_inline()) return fmt::format("offset {} of \"db\"", c->at->offset);
  return fmt::format("blob file \"blobs/{}\"", c->at->blob_lsn);
}

}  // namespace dravo
