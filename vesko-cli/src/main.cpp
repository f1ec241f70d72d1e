/*
 * Prepares the process before program_main gets the command line.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) {
  vesko::cli::prepare_process();
  vesko::cli::program_main(argc, argv);
}
