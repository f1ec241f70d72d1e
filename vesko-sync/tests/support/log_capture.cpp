/*
 * Keeps the log lines in memory for a test to compare afterwards. Readers get a copy, so later
 * writes don't disturb it.
 */
#include "support/log_capture.hpp"

namespace vesko::sync::testing {

std::shared_ptr<LogCapture> LogCapture::install(std::string prefix) {
  auto sink = std::make_shared<LogCapture>(std::move(prefix));
  logging::install(sink);
  return sink;
}

void LogCapture::write(std::string_view, logging::Level level, std::string_view message) {
  std::lock_guard lock(mu_);
  lines_.push_back({level, std::string(message)});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::at(logging::Level level) const {
  std::vector<std::string> out;
  // lines() takes mu_ itself, so taking it here as well would deadlock.
  for (const auto& l : lines()) {
    if (l.level == level) out.push_back(l.message);
  }
  return out;
}

}  // namespace vesko::sync::testing
