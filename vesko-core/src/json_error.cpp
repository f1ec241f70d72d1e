/*
 * Renders a JSON error as text: display adds the position only when the error has one, while debug
 * prints line and column regardless.
 */
#include "vesko-core/json_error.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace vesko::core {

std::string JsonError::display() const {
  if (!has_position()) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

std::string JsonError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", base::debug_quoted(message_), line_,
                     column_);
}

}  // namespace vesko::core
