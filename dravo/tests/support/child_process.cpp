/*
 * Starts this test binary again with a filter for one test and collects what that child writes to
 * a pipe. The parent keeps the read end, gathers bytes in report_ and splits them into lines on
 * demand, while the child sends lines through report_line. A child has to be reaped exactly once,
 * by wait() or by the destructor, and reaped_ records that so no signal goes to a process id the
 * system may have reused.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace dravo::test {

ChildProcess ChildProcess::spawn(const std::string& test_name,
                                 const std::vector<std::pair<std::string, std::string>>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ChildProcess(-1, -1);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // Pointers are taken only after env_text is complete, because a growing vector moves its strings
  // and would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test_name;
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string quiet = "--gtest_brief=1";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), quiet.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so only the report end reaches the child.
  posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
  // The child's normal test output is discarded; its stderr is still the parent's.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end is closed by now. If it stayed open, reading would never see the end of
  // the pipe after the child exits.
  if (rc != 0) {
    ::close(fds[0]);
    return ChildProcess(-1, -1);
  }
  return ChildProcess(pid, fds[0]);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), fd_(o.fd_), reaped_(o.reaped_), report_(std::move(o.report_)) {
  // Clearing both leaves the source's destructor with nothing to kill or close.
  o.pid_ = -1;
  o.fd_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (fd_ >= 0) ::close(fd_);
}

bool ChildProcess::read_some(std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // Zero means timeout and a negative value an error. A closed pipe also wakes poll, and the read
  // then returns 0.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) return false;  // end of the pipe (or a read error): nothing more will come
  report_.append(buf, static_cast<std::size_t>(n));
  return true;
}

void ChildProcess::read_to_end(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Recomputed each round so that many small reads share one limit. Less than a whole
    // millisecond rounds down to 0 and ends the loop.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(left)) return;
  }
}

std::vector<std::string> ChildProcess::lines() const {
  std::vector<std::string> out;
  // Text after the last newline is left out: "a\nb" gives only "a" until the rest arrives.
  for (std::size_t at = 0, nl; (nl = report_.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(report_.substr(at, nl - at));
  return out;
}

// Only sends the signal; wait() or the destructor still has to reap the child.
void ChildProcess::kill_now() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (!reaped_) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (r < 0 && errno != EINTR) return -1;
    // Checked after waitpid, so even a limit of 0 notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

std::string child_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool report_line(const std::string& line) {
  std::string text = line + "\n";
  std::size_t done = 0;
  // A write may take only part of the text, so the rest is sent from where it stopped.
  while (done < text.size()) {
    const ssize_t n = ::write(kReportFd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace dravo::test
