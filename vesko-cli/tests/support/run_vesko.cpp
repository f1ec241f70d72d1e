/*
 * Runs a program once to its end, on pipes or with a pseudo-terminal as its input, and reports its
 * output and how it ended. Both runners prepare arguments and environment before the fork, since
 * the child may not allocate memory. They then serve the descriptors from one poll loop, so that a
 * full pipe of one stream does not hold up another, and leave the last wait or the kill to
 * finish(). Running out of time is reported in the result, while a pipe or terminal that cannot be
 * set up throws.
 */
#include "support/run_vesko.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "base-testing/subprocess.hpp"

extern char** environ;

namespace vesko::cli::testing {
namespace {

using base::testing::Redirect;
using base::testing::Subprocess;

// The parent's ends of the child's pipes.
struct Ends {
  // -1 stands for an end that is not there or is already closed; the loops test for it.
  int read = -1, write = -1;
};

std::vector<std::string> build_env(const RunOptions& o) {
  return child_environment(o.env, o.unset);
}

// Waits for the child until `deadline`, then kills it (a run that ran out of time, or runs past
// it, reads as timed out), and records how it ended.
void finish(Subprocess& child, std::chrono::steady_clock::time_point deadline, RunResult& r) {
  if (r.timed_out) child.signal(SIGKILL);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A deadline already past gives a negative rest. Raised to 0, it only looks whether the child
  // has ended, and one that has not is killed below.
  auto ended = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!ended) {
    r.timed_out = true;
    ended = child.kill_and_reap();
  }
  if (ended->exited()) r.exit_code = ended->code();
  if (ended->signal() != 0) r.signal = ended->signal();
}

}  // namespace

// Takes the descriptor by reference and sets it to -1, so a second call does nothing and the loops
// see that it is closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Later steps win: the inherited variables, then NO_COLOR, then `set`, then `unset`. A name in
// both lists ends up absent, and either list can change NO_COLOR.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& unset) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string key = kv.substr(0, eq);
    // Settings of whoever runs the tests must not change what the program does.
    if (key.rfind("VESKO_", 0) == 0 || key == "NO_COLOR") continue;
    env[key] = kv.substr(eq + 1);
  }
  env["NO_COLOR"] = "1";
  for (const auto& [k, v] : set) env[k] = v;
  for (const auto& k : unset) env.erase(k);
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::string vesko_binary() {
#ifdef VESKO_BIN
  return VESKO_BIN;
#else
  return "vesko";
#endif
}

RunResult run(const RunOptions& o) {
  const std::string program = o.program.empty() ? vesko_binary() : o.program;
  // Only what the program sees as its own name changes here; the file executed is still `program`.
  std::vector<std::string> argv_s{o.argv0.empty() ? program : o.argv0};
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  // With empty_argv the list holds nothing but the closing null, so execve gets not even a program
  // name.
  if (!o.empty_argv)
    for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = build_env(o);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = o.cwd.string();

  std::vector<Redirect> fds;
  // close_stdin wins over stdin_data. With neither, the child gets no pipe, so there is nothing to
  // write to it later.
  fds.push_back(o.close_stdin  ? Redirect::closed(0)
                : o.stdin_data ? Redirect::to_child(0)
                               : Redirect::null(0));
  // A limit of 0: the reader is gone before the child writes anything.
  int gone_reader[2] = {-1, -1};
  if (o.stdout_limit && *o.stdout_limit == 0) {
    if (pipe2(gone_reader, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // With the read end closed before the fork, the child's first write already meets a pipe
    // without a reader.
    close_fd(gone_reader[0]);
  }
  fds.push_back(o.close_stdout        ? Redirect::closed(1)
                : gone_reader[1] >= 0 ? Redirect::copy_of(1, gone_reader[1])
                                      : Redirect::from_child(1));
  fds.push_back(Redirect::from_child(2));
  Subprocess child = Subprocess::fork(fds, [&] {
    // Only async-signal-safe calls from here on: the parent has threads.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) return 126;
    if (o.open_files_limit) {
      // The soft and hard limits are the same, so an unprivileged child cannot raise its limit
      // again.
      const rlimit limit{*o.open_files_limit, *o.open_files_limit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 126;
    }
    // An ignored signal stays ignored across execve. The child would then get a write error
    // instead of being ended by a closed pipe.
    signal(SIGPIPE, SIG_DFL);
    execve(program.c_str(), argv.data(), envp.data());
    return 127;
  });
  close_fd(gone_reader[1]);
  Ends in, out, err;
  in.write = child.take_fd(0).release();
  out.read = child.take_fd(1).release();
  err.read = child.take_fd(2).release();
  // A blocking write of a long input could wait for a child that is itself waiting for its output
  // to be read, and neither would move on.
  if (in.write >= 0) fcntl(in.write, F_SETFL, O_NONBLOCK);

  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + o.timeout;
  bool trigger_seen = false;
  bool signal_sent = false;
  std::size_t written = 0;
  const std::string empty;
  const std::string& input = o.stdin_data ? *o.stdin_data : empty;
  // With nothing to write, the child must see the end of its input right away.
  if (in.write >= 0 && input.empty()) close_fd(in.write);
  char buf[65536];
  // Runs until both output pipes are closed. A child that closes them and keeps running is waited
  // for in finish().
  while (out.read >= 0 || err.read >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    // Positions shift as descriptors close: with all three open, standard error is at 2, and once
    // the input is closed it is at 1. An index of -1 means not polled in this round.
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in.write >= 0) {
      idx_in = n;
      fds[n++] = {in.write, POLLOUT, 0};
    }
    if (out.read >= 0) {
      idx_out = n;
      fds[n++] = {out.read, POLLIN, 0};
    }
    if (err.read >= 0) {
      idx_err = n;
      fds[n++] = {err.read, POLLIN, 0};
    }
    // The cap of 100 also keeps the value within an int when the timeout is very long.
    int rc = poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = ::write(in.write, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // A child that stops reading its input is not an error. The rest counts as written, so that
      // the pipe is closed and the output is still collected.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) close_fd(in.write);
    }
    // Reads once per round. A hangup also sets revents, so the read that follows returns 0 and
    // closes the descriptor.
    auto drain = [&](int idx, int& fd, std::string& sink) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0)
        sink.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        close_fd(fd);
    };
    drain(idx_out, out.read, r.out);
    // Checked after the read, so the result can be longer than the limit: with a limit of 10, a
    // first read of 4096 bytes is kept whole. Later writes of the child find no reader.
    if (o.stdout_limit && out.read >= 0 && r.out.size() >= *o.stdout_limit) close_fd(out.read);
    drain(idx_err, err.read, r.err);
    // Searches all output so far, so a text split over two reads still matches. The flag keeps the
    // signal from being sent again in each later round.
    if (o.signal_when_output_has && !signal_sent &&
        (r.out.find(*o.signal_when_output_has) != std::string::npos ||
         r.err.find(*o.signal_when_output_has) != std::string::npos)) {
      signal_sent = true;
      child.signal(o.send_signal);
    }
    if (o.kill_when_err_has && !trigger_seen &&
        r.err.find(*o.kill_when_err_has) != std::string::npos) {
      trigger_seen = true;
      // The trigger can only bring the end nearer: with 30 s left and a delay of 50 ms, 50 ms
      // remain, and with 20 ms left it stays at 20.
      deadline = std::min(deadline, std::chrono::steady_clock::now() + o.kill_delay);
    }
  }
  // Closed before the wait, so that a child still writing is not stuck on a full pipe until the
  // deadline.
  close_fd(in.write);
  close_fd(out.read);
  close_fd(err.read);
  finish(child, deadline, r);
  return r;
}

bool have_pty() {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = grantpt(fd) == 0 && unlockpt(fd) == 0;
  ::close(fd);
  return ok;
}

// Only standard input is the terminal. Output and errors stay on pipes, and `screen` gets what
// appears on the terminal itself, such as echoed input. Text already in `screen` is kept and
// searched too. From the options it uses the program, the arguments, the environment and the
// timeout.
RunResult run_on_terminal(const RunOptions& o, const std::vector<TerminalStep>& steps,
                          std::string& screen) {
  const std::string program = o.program.empty() ? vesko_binary() : o.program;
  std::vector<std::string> argv_s{o.argv0.empty() ? program : o.argv0};
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = build_env(o);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    throw std::runtime_error("no pseudo-terminal");
  // ptsname may return a shared buffer, so the name is copied, and before the fork.
  std::string slave_name = ptsname(master);
  Subprocess child = Subprocess::fork({Redirect::from_child(1), Redirect::from_child(2)}, [&] {
    // A freshly forked child leads no process group, so this succeeds and detaches it from the old
    // controlling terminal.
    setsid();
    // The first terminal a session leader opens becomes its controlling terminal.
    int slave = ::open(slave_name.c_str(), O_RDWR);
    if (slave < 0) return 126;
    dup2(slave, 0);
    // open may have returned 0 itself, and closing that would take away the standard input just
    // set up.
    if (slave > 2) ::close(slave);
    signal(SIGPIPE, SIG_DFL);
    execve(program.c_str(), argv.data(), envp.data());
    return 127;
  });
  Ends out, err;
  out.read = child.take_fd(1).release();
  err.read = child.take_fd(2).release();

  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  // `mark` is where the search for the next step begins. Two steps that both wait for "Password:"
  // need it to be printed twice.
  std::size_t step = 0, mark = 0;
  char buf[4096];
  while (out.read >= 0 || err.read >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      break;
    }
    if (step < steps.size() && screen.find(steps[step].wait_for, mark) != std::string::npos) {
      if (steps[step].wait_echo_off) {
        termios t{};
        // The master reports the terminal's settings on Linux.
        if (tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO)) {
          // A prompt can show up before the program turns echo off. Typing that early could put
          // the input on the screen, so the step is tried again until echo is off or the deadline
          // passes.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
      }
      (void)!::write(master, steps[step].send.data(), steps[step].send.size());
      // Moves past everything read so far, including text after the match, so the next step waits
      // for new output.
      mark = screen.size();
      ++step;
      continue;
    }
    pollfd fds[3] = {{master, POLLIN, 0}, {out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    if (poll(fds, 3, 20) <= 0) continue;
    if (fds[0].revents) {
      // On Linux this read fails once the child's side is closed. That is ignored, because the two
      // output pipes decide when the loop ends.
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) screen.append(buf, static_cast<std::size_t>(n));
    }
    for (auto [idx, fd, sink] : {std::tuple<int, int*, std::string*>{1, &out.read, &r.out},
                                 std::tuple<int, int*, std::string*>{2, &err.read, &r.err}}) {
      if (*fd < 0 || !fds[idx].revents) continue;
      ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n > 0)
        sink->append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        close_fd(*fd);
    }
  }
  close_fd(out.read);
  close_fd(err.read);
  finish(child, deadline, r);
  // What the terminal still holds.
  for (int i = 0; i < 50; ++i) {
    // Does not wait, and takes at most 50 reads of 4096 bytes, so a terminal that keeps filling
    // cannot hold the run up.
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    screen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  return r;
}

// Without stdin_data the child gets no input pipe; an empty string gives it one that is closed at
// once.
RunResult run_vesko(std::vector<std::string> args, std::map<std::string, std::string> env,
                    std::optional<std::string> stdin_data) {
  RunOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.stdin_data = std::move(stdin_data);
  return run(o);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces old content. The folder must exist, and binary mode with an explicit length keeps zero
// bytes as they are.
void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace vesko::cli::testing
