/*
 * Starts a program through the shared subprocess helper with descriptor 2 following descriptor 1,
 * and reads its output only when take_lines() is called. Each chunk is added to the full
 * transcript and to a pending buffer from which finished lines are cut.
 */
#include "support/line_process.hpp"

namespace p2p::test {

using base::testing::Redirect;

LineProcess::LineProcess(const std::vector<std::string>& argv, const std::string& cwd) {
  base::testing::Command run;
  run.argv = argv;
  run.cwd = cwd;
  run.fds = {Redirect::from_child(1), Redirect::same_as(2, 1)};
  child_ = base::testing::Subprocess::spawn(run);
}

void LineProcess::drain() {
  // Bounded: what is there now, never waiting for more.
  for (int i = 0; i < 1024; ++i) {
    std::string got;
    if (!base::testing::read_some(child_.fd(1), got, std::chrono::milliseconds(0))) break;
    pending_ += got;
    all_ += got;
  }
}

std::vector<std::string> LineProcess::take_lines() {
  drain();
  std::vector<std::string> out;
  std::size_t nl;
  // An unfinished line waits for its newline: "a\nb" gives "a" and keeps "b" for a later call.
  while ((nl = pending_.find('\n')) != std::string::npos) {
    out.push_back(pending_.substr(0, nl));
    pending_.erase(0, nl + 1);
  }
  return out;
}

std::optional<int> LineProcess::poll_exit() {
  const auto ended = child_.poll();
  if (!ended) return std::nullopt;
  return ended->shell_code();
}

}  // namespace p2p::test
