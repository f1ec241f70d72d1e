/*
 * Reads one password line into secret bytes, from the terminal or from piped input. read_password
 * prompts on /dev/tty, opens it again for reading and hands over to read_password_from_terminal,
 * where an EchoOff object spans the read; piped input goes through the shared reader instead.
 * EchoOff and the signal handler share two globals, so that echo comes back both on a return and
 * when an ending signal arrives. Both halves check UTF-8 before they cut the text.
 */
#include "cli/password.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string_view>

#include "base/full_io.hpp"
#include "base/unique_fd.hpp"
#include "cli/output.hpp"
#include "cli/stdin_reader.hpp"
#include "cli/text.hpp"

namespace vesko::cli {
namespace {

using core::SecretBytes;

// The terminal state to put back if a signal ends the process while echo is off. Only one
// prompt is open at a time.
volatile sig_atomic_t g_restore_fd = -1;
// Filled in before g_restore_fd is set: a descriptor of 0 or more tells the handler that these
// attributes are valid.
termios g_restore_attrs{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Raising the signal again under its default action makes the process end by that signal, so the
// parent sees the true cause. The signal is blocked while its handler runs, so the raised one
// takes effect on return.
extern "C" void restore_terminal_and_reraise(int sig) {
  const int saved_errno = errno;
  if (g_restore_fd >= 0) tcsetattr(g_restore_fd, TCSANOW, &g_restore_attrs);
  errno = saved_errno;
  signal(sig, SIG_DFL);
  raise(sig);
}

// Puts the saved attributes back however the read ends, a signal such as Control-C included.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {}
  tl::expected<void, base::IoError> apply() {
    if (tcgetattr(fd_, &saved_) != 0) return tl::unexpected(base::last_os_error());
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With ECHO off, the newline alone is still shown, so that later output starts on a fresh line
    // after Enter.
    quiet.c_lflag |= ECHONL;
    g_restore_attrs = saved_;
    g_restore_fd = fd_;
    struct sigaction on_signal {};
    on_signal.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&on_signal.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      sigaction(kEndingSignals[i], nullptr, &previous_[i]);
      // A signal the process was told to ignore stays ignored.
      if (previous_[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &on_signal, nullptr);
    }
    // Set before the last step that can fail, so that the destructor puts the handlers back even
    // when tcsetattr refuses.
    handlers_ = true;
    if (tcsetattr(fd_, TCSANOW, &quiet) != 0) return tl::unexpected(base::last_os_error());
    active_ = true;
    return {};
  }
  // Echo returns first, while the handlers still stand: a signal between the steps then finds the
  // terminal restored or restores it itself.
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
    if (handlers_) {
      for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        sigaction(kEndingSignals[i], &previous_[i], nullptr);
      g_restore_fd = -1;
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  struct sigaction previous_[std::size(kEndingSignals)]{};
  bool handlers_ = false;
  bool active_ = false;
};

std::string_view view(const SecretBytes& s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

SecretBytes copy_of(std::string_view part) {
  return SecretBytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
}

base::IoError invalid_utf8() {
  return base::IoError::custom(base::IoErrorKind::InvalidData,
                               "stream did not contain valid UTF-8");
}

}  // namespace

tl::expected<SecretBytes, base::IoError> read_password_from_terminal(int write_fd, int read_fd,
                                                                     std::string_view prompt) {
  if (auto w = base::write_all(write_fd, prompt); !w) return tl::unexpected(w.error());

  SecretBytes line(1024);
  std::size_t len = 0;
  bool newline = false;
  {
    EchoOff echo(read_fd);
    if (auto a = echo.apply(); !a) return tl::unexpected(a.error());
    while (!newline) {
      if (len == line.size()) {
        // Doubles (1024, 2048, ...) into another SecretBytes, so that a long line never passes
        // through an ordinary buffer.
        SecretBytes bigger(line.size() * 2);
        std::memcpy(bigger.data(), line.data(), len);
        line = std::move(bigger);
      }
      // One byte per read, so that nothing after the newline is taken from the terminal.
      ssize_t n = ::read(read_fd, line.data() + len, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(base::last_os_error());
      }
      if (n == 0) break;
      newline = line.data()[len] == '\n';
      len += 1;
    }
  }
  std::string_view text(reinterpret_cast<const char*>(line.data()), len);
  if (!is_valid_utf8(text)) return tl::unexpected(invalid_utf8());
  // A line cut off by end of input is an error here, even if bytes were typed; the piped half
  // accepts it.
  if (!newline)
    return tl::unexpected(
        base::IoError::custom(base::IoErrorKind::UnexpectedEof, "unexpected end of file"));
  text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  // A Control-U byte that reached the line drops itself and all before it: "ab", 0x15, "cd" gives
  // "cd". With several, the last one counts.
  if (auto kill = text.rfind('\x15'); kill != std::string_view::npos) text.remove_prefix(kill + 1);
  return copy_of(text);
}

tl::expected<SecretBytes, base::IoError> read_password_from_stdin(std::string_view prompt) {
  print_err(prompt);
  auto line = StdinReader::shared().read_line();
  if (!line) return tl::unexpected(line.error());
  if (!is_valid_utf8(view(*line))) return tl::unexpected(invalid_utf8());
  return copy_of(trim_white_space(view(*line)));
}

tl::expected<SecretBytes, base::IoError> read_password(std::string_view prompt) {
  if (!isatty(STDIN_FILENO)) return read_password_from_stdin(prompt);
  {
    base::UniqueFd out(::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (out.get() < 0) return tl::unexpected(base::last_os_error());
    if (auto w = base::write_all(out.get(), prompt); !w) return tl::unexpected(w.error());
  }
  base::UniqueFd in(::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) return tl::unexpected(base::last_os_error());
  // The prompt is already out, so no write descriptor is needed: -1 goes with an empty prompt.
  return read_password_from_terminal(-1, in.get(), "");
}

}  // namespace vesko::cli
