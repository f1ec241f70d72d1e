// The JSON reader's and writer's error: a description and, when known, where in the text.
#pragma once

#include <cstddef>
#include <string>

namespace vesko::core {

class JsonError {
 public:
  explicit JsonError(std::string message) : message_(std::move(message)) {}
  JsonError(std::string message, std::size_t line, std::size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}

  const std::string& message() const { return message_; }
  // Lines count from 1; 0 means the error carries no position.
  bool has_position() const { return line_ != 0; }
  std::size_t line() const { return line_; }
  // Bytes read on the line so far.
  std::size_t column() const { return column_; }

  // The description, then " at line L column C" when there is a position.
  std::string display() const;
  // Error("description", line: L, column: C)
  std::string debug() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

}  // namespace vesko::core
