/*
 * Builds one error from the unreadable pages and entries found in a file index. The message counts
 * both groups and the first cause is wrapped in it.
 */
#include "vesko-core/index_damage.hpp"

#include <fmt/format.h>

namespace vesko::core {

namespace {

std::string counted(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

// At least one of pages and entries must be non-empty, since front() is taken below.
CoreError IndexDamage::error() const {
  std::string what = "the file index " + index.string() + " is damaged: ";
  if (!pages.empty()) {
    what += counted(pages.size(), "page", "pages") + " of it could not be read";
    const dravo::Error* first = pages.front().cause.database_error();
    // The place is added only if the first cause is a database error that names one.
    if (const auto place = first ? dravo::corruption_place(*first) : std::nullopt)
      what += std::string(pages.size() == 1 ? " (at " : " (the first at ") + *place + ")";
    what += pages.size() == 1 ? ", so the entries on it" : ", so the entries on them";
    what += " (how many cannot be known) are left out";
  }
  if (!entries.empty()) {
    if (!pages.empty()) what += ", and ";
    what += counted(entries.size(), "entry", "entries") + " could not be read";
  }
  what += "; nothing in it was changed";
  // Page damage takes precedence: with 2 pages and 1 entry, the first page's cause is kept.
  CoreError first = pages.empty() ? entries.front().cause : pages.front().cause;
  return std::move(first).within(std::move(what));
}

}  // namespace vesko::core
