// The road from process start to exit.
#pragma once

namespace vesko::cli {

// Standard streams that are closed are opened on /dev/null (abort when that fails), SIGPIPE is
// ignored. Must run before anything opens a file, or a file could land on descriptor 1.
void prepare_process();

// Builds the runtime, runs one command, shuts the runtime down, reports and exits. Never
// returns: the exit skips static destructors, which could otherwise run while threads of other
// components (the engine's IO pool) still work.
[[noreturn]] void program_main(int argc, char** argv);

}  // namespace vesko::cli
