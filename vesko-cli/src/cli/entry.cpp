#include "cli/entry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/logging_setup.hpp"
#include "cli/node.hpp"
#include "cli/output.hpp"
#include "cli/report.hpp"
#include "cli/runtime.hpp"
#include "cli/text.hpp"

namespace vesko::cli {
namespace {

using Outcome = std::variant<CommandResult, ParseExit>;

Outcome async_main(Runtime& rt, const std::vector<std::string>& args) {
  init_logging();
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  const Invocation& invocation = std::get<Invocation>(parsed);
  return run_command(*invocation.command, invocation.args, rt);
}

[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened != fd) abort();  // the lowest free descriptor is the closed one
  }
  signal(SIGPIPE, SIG_IGN);
  // Commands print through the output layer; anything that still uses stdio keeps line order.
  setvbuf(stdout, nullptr, _IOLBF, 0);
}

void program_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i]; ++i) args.emplace_back(argv[i]);

  auto built = Runtime::build();
  if (!built) {
    // The system refused a thread or the event queue: nothing has run yet, so a plain error
    // report serves the user better than an abort.
    print_err(format_report(CommandError::plain("Failed building the Runtime: " + built.error())));
    finish(1);
  }
  Runtime& rt = **built;
  Outcome outcome = async_main(rt, args);
  rt.shutdown();

  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    if (exit->to_stderr) {
      print_err(exit->text);
    } else {
      print_out(exit->text);
    }
    finish(stdout_lost() ? 1 : exit->status);
  }
  CommandResult& result = std::get<CommandResult>(outcome);
  if (!result) {
    print_err(format_report(result.error()));
    const int status = result.error().exit_status;
    result = CommandResult();  // the error value is released before the exit
    finish(status);
  }
  if (int err = stdout_lost()) {
    print_err(format_report(
        CommandError::plain("failed writing to standard output: " + os_error_text(err))));
    finish(1);
  }
  finish(0);
}

}  // namespace vesko::cli
