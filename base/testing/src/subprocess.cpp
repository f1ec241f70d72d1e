/*
 * Starts child processes with chosen descriptors, environment and folder, waits for them within
 * limits and reads their output. spawn prepares the program path, arguments and environment, then
 * hands fork a callback that ends in execve; fork wires the descriptors and leaves the parent's
 * pipe ends in the Subprocess. Every wait goes through reap, which stores the status once; from
 * then on no signal is sent to that pid. The read helpers work on plain descriptors and keep
 * nothing between calls.
 */
#include "base-testing/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace base::testing {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::chrono::milliseconds left_until(Clock::time_point until) {
  // A deadline already past gives 0 and never a negative number, which poll would take as a wait
  // without limit.
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
}

// Waits up to `limit` for `fd` to be readable (or at its end); false on timeout.
bool readable_within(int fd, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so a poll restarted after EINTR waits only for the time that
  // remains.
  const auto until = Clock::now() + limit;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left_until(until).count()));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// The pointers lead into the strings' own storage, so the strings must outlive the result and stay
// unchanged. The closing null marks the end of argv and envp for execve.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
    // An empty entry means the current folder: "/bin::/usr/bin" gives /bin, then ".", then
    // /usr/bin. A trailing colon gives a last "." because the loop still runs when at equals the
    // size.
    const std::string dir = colon > at ? dirs.substr(at, colon - at) : ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  // fail adds the text for errno, and the last access may have left another reason there, such as
  // a denied permission.
  errno = ENOENT;
  fail("cannot find " + name + " in PATH");
}

std::vector<std::string> environment_of(const Command& c) {
  std::vector<std::string> env;
  if (c.env)
    env = *c.env;
  else
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& kv : c.add_env) {
    // For "A=1" the key is "A=", so an existing A=0 is replaced while AB=2 stays. Of two additions
    // with the same name, the later one wins.
    const std::string key = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
    env.push_back(kv);
  }
  return env;
}

}  // namespace

bool ExitStatus::exited() const { return WIFEXITED(raw_); }
// A child ended by a signal has no exit code and gives -1; one that exited gives 0 from signal().
int ExitStatus::code() const { return WIFEXITED(raw_) ? WEXITSTATUS(raw_) : -1; }
int ExitStatus::signal() const { return WIFSIGNALED(raw_) ? WTERMSIG(raw_) : 0; }

Subprocess Subprocess::fork(const std::vector<Redirect>& fds, const std::function<int()>& child) {
  // Everything the child needs is made here: after fork it may only copy descriptors.
  std::vector<UniqueFd> child_ends(fds.size());
  std::vector<std::pair<int, UniqueFd>> parent_ends;
  int above = 2;  // the child's copies go above every descriptor it is given
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const Redirect& r = fds[i];
    // With targets 1 and 5 this ends at 5, so the child lifts its sources to 6 or higher. Starting
    // from 2 keeps them off the standard descriptors too.
    above = std::max(above, r.fd);
    int p[2];
    switch (r.kind) {
      case Redirect::Kind::FromChild:
      case Redirect::Kind::ToChild: {
        // Close-on-exec keeps the parent's end out of the exec'd program. A child still holding
        // the write end of its own input would never see that input end.
        if (::pipe2(p, O_CLOEXEC) != 0) fail("cannot make a pipe");
        const bool out = r.kind == Redirect::Kind::FromChild;
        child_ends[i].reset(out ? p[1] : p[0]);
        parent_ends.emplace_back(r.fd, UniqueFd(out ? p[0] : p[1]));
        break;
      }
      case Redirect::Kind::Fd:
        // A copy is taken so that child_ends can close it like the others while the source stays
        // open for its owner.
        child_ends[i].reset(::fcntl(r.source, F_DUPFD_CLOEXEC, 0));
        if (!child_ends[i]) fail("cannot copy descriptor " + std::to_string(r.source));
        break;
      case Redirect::Kind::Null:
        child_ends[i].reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!child_ends[i]) fail("cannot open /dev/null");
        break;
      case Redirect::Kind::Append:
        child_ends[i].reset(
            ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!child_ends[i]) fail("cannot open " + r.path);
        break;
      case Redirect::Kind::SameAs:
      case Redirect::Kind::Closed:
        break;
    }
  }
  // Allocated before the fork, since the child should only fill it in. A row left at -1 has no
  // source to place: it is SameAs or Closed.
  std::vector<int> lifted(fds.size(), -1);
  const pid_t pid = ::fork();
  if (pid < 0) fail("cannot fork");
  if (pid == 0) {
    // First lift every source above the targets, so that placing one never closes another.
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (child_ends[i] &&
          (lifted[i] = ::fcntl(child_ends[i].get(), F_DUPFD_CLOEXEC, above + 1)) < 0)
        ::_exit(125);
    // Rows take effect in order: same_as(2, 1) copies whatever 1 is at that moment, so it belongs
    // after the row that sets 1.
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const Redirect& r = fds[i];
      // dup2 leaves close-on-exec off on the copy, so exactly these reach an exec'd program.
      if (lifted[i] >= 0 && ::dup2(lifted[i], r.fd) < 0) ::_exit(125);
      if (r.kind == Redirect::Kind::SameAs && r.source != r.fd && ::dup2(r.source, r.fd) < 0)
        ::_exit(125);
      if (r.kind == Redirect::Kind::Closed) ::close(r.fd);
    }
    ::_exit(child());
  }
  // The child's ends close in the parent when child_ends goes out of scope on return. If they
  // stayed open, reading from a pipe would never reach its end.
  Subprocess s(pid);
  s.pipes_ = std::move(parent_ends);
  return s;
}

Subprocess Subprocess::spawn(const Command& command) {
  if (command.argv.empty()) throw std::runtime_error("no program to start");
  // The search runs before the fork, so an unknown bare name throws in the parent, while a failed
  // execve shows only as exit code 127.
  const std::string program =
      command.program.empty() ? find_program(command.argv[0]) : command.program;
  std::vector<std::string> argv_s = command.argv;
  std::vector<std::string> env_s = environment_of(command);
  auto argv = pointers(argv_s);
  auto envp = pointers(env_s);
  const std::string& cwd = command.cwd;
  return fork(command.fds, [&] {
    // 126 tells a folder that cannot be entered apart from a program that cannot be started.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) return 126;
    ::execve(program.c_str(), argv.data(), envp.data());
    return 127;
  });
}

// Taking the pid leaves -1 behind, so only one object goes on to signal or reap the child.
Subprocess::Subprocess(Subprocess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(o.status_),
      usage_(o.usage_),
      pipes_(std::move(o.pipes_)) {}

Subprocess& Subprocess::operator=(Subprocess&& o) noexcept {
  if (this != &o) {
    // The pid is about to be overwritten, after which nothing could wait for the old child, so it
    // is ended first.
    if (started() && !status_) kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
    usage_ = o.usage_;
    pipes_ = std::move(o.pipes_);
  }
  return *this;
}

Subprocess::~Subprocess() {
  if (started() && !status_) kill_and_reap();
}

int Subprocess::fd(int child_fd) const {
  for (const auto& [n, end] : pipes_)
    if (n == child_fd) return end.get();
  return -1;
}

// Dropping the returned UniqueFd closes the pipe end, which is how a child reading its input comes
// to see the end of it.
void Subprocess::close_fd(int child_fd) { take_fd(child_fd); }

UniqueFd Subprocess::take_fd(int child_fd) {
  for (auto& [n, end] : pipes_)
    if (n == child_fd) return std::move(end);
  return UniqueFd();
}

// True once a status is stored, by this call or an earlier one. With WNOHANG, wait4 gives 0 for a
// child still running, which comes out as false.
bool Subprocess::reap(int options) {
  if (status_) return true;
  if (!started()) return false;
  int st = 0;
  rusage usage{};
  for (;;) {
    const pid_t w = ::wait4(pid_, &st, options, &usage);
    if (w == pid_) {
      status_.emplace(st);
      usage_ = usage;
      return true;
    }
    if (w < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<ExitStatus> Subprocess::poll() {
  reap(WNOHANG);
  return status_;
}

// reap is tried before the clock is read, so a limit of 0 still picks up a child that has already
// ended. On timeout the child keeps running and the result is empty.
std::optional<ExitStatus> Subprocess::wait_for(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!reap(WNOHANG) && started()) {
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

ExitStatus Subprocess::wait_or_kill(std::chrono::milliseconds limit) {
  if (auto ended = wait_for(limit)) return *ended;
  return kill_and_reap();
}

ExitStatus Subprocess::wait() {
  if (!reap(0)) throw std::runtime_error("no child to wait for");
  return *status_;
}

bool Subprocess::signal(int sig) { return started() && !status_ && ::kill(pid_, sig) == 0; }

// The result of signal does not matter: for a child already reaped nothing is sent, and wait
// returns the stored status.
ExitStatus Subprocess::kill_and_reap() {
  signal(SIGKILL);
  return wait();
}

std::string this_program() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find this program: " + ec.message());
  return path.string();
}

namespace {

// Timeout and End are kept apart because read_to_end succeeds only on End, while read_some treats
// both as no data.
enum class Got { Data, Timeout, End };

Got read_once(int fd, std::string& into, std::chrono::milliseconds limit) {
  if (fd < 0) return Got::End;
  if (!readable_within(fd, limit)) return Got::Timeout;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      return Got::Data;
    }
    if (n < 0 && errno == EINTR) continue;
    return Got::End;  // the end of the input (or an error, which ends it just the same)
  }
}

}  // namespace

bool read_some(int fd, std::string& into, std::chrono::milliseconds limit) {
  return read_once(fd, into, limit) == Got::Data;
}

bool read_to_end(int fd, std::string& into, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const Got got = read_once(fd, into, left_until(until));
    if (got != Got::Data) return got == Got::End;
    // A child that never stops writing makes every read succeed, even with no time left, so the
    // deadline is checked here as well.
    if (Clock::now() >= until) return false;
  }
}

// The line comes back without its newline. Input that ends or times out in mid-line gives nullopt,
// and the bytes read so far are gone from the pipe.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::string line;
  // One byte at a time: what follows the line stays in the pipe for the next reader.
  for (;;) {
    if (fd < 0 || !readable_within(fd, left_until(until))) return std::nullopt;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace base::testing
