// Collects the log lines of one target prefix while it is installed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log.hpp"

namespace vesko::sync::testing {

class LogCapture final : public logging::Sink {
 public:
  struct Line {
    logging::Level level;
    std::string message;
  };

  // Installs a fresh capture for targets that start with `prefix`, at every level.
  static std::shared_ptr<LogCapture> install(std::string prefix);

  bool enabled(std::string_view target, logging::Level) const override {
    return target.starts_with(prefix_);
  }
  void write(std::string_view, logging::Level level, std::string_view message) override;

  std::vector<Line> lines() const;
  // The messages at exactly `level`, in order.
  std::vector<std::string> at(logging::Level level) const;

  explicit LogCapture(std::string prefix) : prefix_(std::move(prefix)) {}

 private:
  std::string prefix_;
  mutable std::mutex mu_;  // guards lines_
  std::vector<Line> lines_;
};

}  // namespace vesko::sync::testing
