/*
 * Starts a program on three pipes and gathers its output in memory while it runs. A reader thread
 * appends to the texts under the mutex and notifies grew_, on which the waiting functions sleep.
 * Input, signals and the exit status are handled on the caller's side without that mutex, so those
 * calls must not overlap. The destructor ends the child, then the reader, then closes the pipes.
 */
#include "support/ns_process.hpp"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "support/run_vesko.hpp"

namespace vesko::cli::testing {
namespace {

// The pointers lead into `texts`, which must stay unchanged until execve has used them. execve
// needs the null at the end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

NsProcess::NsProcess(const ProcessSpec& launch) {
  std::vector<std::string> argv_s{launch.program};
  argv_s.insert(argv_s.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env_s = child_environment(launch.env);
  auto argv = pointers(argv_s);
  auto envp = pointers(env_s);
  // Converted before the fork, because the child must not allocate memory.
  const std::string cwd = launch.cwd.string();

  using base::testing::Redirect;
  // Each step that can fail in the child has its own number: 125 for entering the namespace, 126
  // for the folder, 127 for the program.
  child_ = base::testing::Subprocess::fork(
      {Redirect::to_child(0), Redirect::from_child(1), Redirect::from_child(2)}, [&] {
        // Only async-signal-safe calls: the test process has threads.
        if (launch.netns_fd >= 0 && setns(launch.netns_fd, CLONE_NEWNET) != 0) return 125;
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) return 126;
        ::signal(SIGPIPE, SIG_DFL);
        execve(argv_s[0].c_str(), argv.data(), envp.data());
        return 127;
      });
  in_ = child_.take_fd(0).release();
  out_ = child_.take_fd(1).release();
  err_ = child_.take_fd(2).release();
  // Started last, as the loop reads out_ and err_ without a lock.
  reader_ = std::thread([this] { read_loop(); });
}

NsProcess::~NsProcess() {
  // Killing the child normally ends the pipes. closed_ covers the case where a process it started
  // still holds them open. out_ and err_ stay open until the reader is joined, since it still
  // polls them.
  child_.kill_and_reap();
  close_fd(in_);
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  reader_.join();
  close_fd(out_);
  close_fd(err_);
}

void NsProcess::read_loop() {
  char buf[65536];
  int fds[2] = {out_, err_};
  // Ends when both pipes are closed or the owner is going away; polls at most every 50 ms.
  while (fds[0] >= 0 || fds[1] >= 0) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
    }
    // poll skips negative descriptors, so a pipe that has ended needs no case of its own.
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !p[i].revents) continue;
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n <= 0) {
        // Only the local copy is cleared; the destructor closes the descriptor itself. An
        // interrupted read is tried again in the next round.
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) fds[i] = -1;
        continue;
      }
      std::lock_guard lock(mutex_);
      (i == 0 ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(n));
      grew_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  drained_ = true;
  grew_.notify_all();
}

void NsProcess::write_stdin(std::string_view text) {
  std::size_t at = 0;
  // A pipe takes far more than the few lines a test writes; a reader that is gone ends it.
  for (int i = 0; i < 1000 && at < text.size() && in_ >= 0; ++i) {
    const ssize_t n = ::write(in_, text.data() + at, text.size() - at);
    if (n > 0)
      at += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      break;
  }
}

void NsProcess::close_stdin() { close_fd(in_); }

std::string NsProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_text_;
}

std::string NsProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_text_;
}

bool NsProcess::wait_out(std::string_view text, std::chrono::milliseconds within,
                         std::size_t from) const {
  std::unique_lock lock(mutex_);
  // The whole text from `from` on is searched at each wakeup, so words split over two reads are
  // found. With "ready" printed twice on lines of its own, from = 6 finds only the second.
  return grew_.wait_for(lock, within,
                        [&] { return out_text_.find(text, from) != std::string::npos; });
}

bool NsProcess::wait_err(std::string_view text, std::chrono::milliseconds within) const {
  std::unique_lock lock(mutex_);
  return grew_.wait_for(lock, within, [&] { return err_text_.find(text) != std::string::npos; });
}

std::optional<int> NsProcess::wait_exit(std::chrono::milliseconds within) {
  // The first call that sees the end stores the status, and later calls answer from it.
  if (const auto ended = child_.wait_for(within); ended && !status_) {
    status_ = ended->shell_code();
    peak_rss_kb_ = child_.peak_rss_kb();
  }
  if (status_) {
    // Let the reader take what is left in the pipes.
    std::unique_lock lock(mutex_);
    // The exit can be seen before the last output is read. The wait is bounded because a process
    // the child started may keep the pipes open.
    grew_.wait_for(lock, std::chrono::seconds(2), [&] { return drained_; });
  }
  return status_;
}

// Does not wait for a live program, but for one that has ended it may wait for the reader as
// wait_exit does.
bool NsProcess::running() { return !wait_exit(std::chrono::milliseconds(0)); }

void NsProcess::signal(int sig) { child_.signal(sig); }

}  // namespace vesko::cli::testing
