/*
 * Runs a program with standard output and error merged on one pipe and reads it without blocking.
 * What drain() reads goes both to a buffer that take_lines() cuts into lines and to a full
 * transcript, so the transcript only grows when lines are taken. The exit status is kept once the
 * child was reaped, after which its pid is neither waited for nor signalled again.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace p2p::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& cwd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // posix_spawnp wants mutable, null-terminated char pointers; they point into this copy, which
  // must not change until the spawn.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, the pipe could never report end of file.
  close(fds[1]);
  out_fd_ = fds[0];
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  kill_now();
  if (out_fd_ >= 0) close(out_fd_);
}

void ChildProcess::kill_now() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = -1;
  }
}

void ChildProcess::drain() {
  char buf[4096];
  for (int i = 0; i < 1024; ++i) {
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
    all_.append(buf, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> ChildProcess::take_lines() {
  drain();
  std::vector<std::string> out;
  std::size_t nl;
  while ((nl = pending_.find('\n')) != std::string::npos) {
    out.push_back(pending_.substr(0, nl));
    pending_.erase(0, nl + 1);
  }
  return out;
}

std::optional<int> ChildProcess::poll_exit() {
  if (status_) return status_;
  if (pid_ <= 0) return -1;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

}  // namespace p2p::test
