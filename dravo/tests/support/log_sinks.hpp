// Log sinks for engine tests: one that keeps the error lines of a target, one that drops all.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace dravo::test {

class ErrorLines final : public logging::Sink {
 public:
  explicit ErrorLines(std::string target) : target_(std::move(target)) {}
  bool enabled(std::string_view target, logging::Level level) const override {
    return target == target_ && level == logging::Level::Error;
  }
  void write(std::string_view, logging::Level, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::string target_;
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

class Silent final : public logging::Sink {
  bool enabled(std::string_view, logging::Level) const override { return false; }
  void write(std::string_view, logging::Level, std::string_view) override {}
  int max_verbosity() const override { return 0; }
};

}  // namespace dravo::test
