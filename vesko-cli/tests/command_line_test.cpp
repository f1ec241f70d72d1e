/*
 * Checks the command-line parser in-process, without running a command. A list of arguments goes
 * in and one of two results comes out: an Invocation, which points at the matched command's row
 * and carries its values, or a ParseExit, which carries the text to print, the exit status and the
 * choice of stream. Two large tables cover these outcomes, and two smaller tests look closely at
 * usage lines and help text. The tests share no state, so they can run in any order.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vesko::cli {
namespace {

// Labels a table case in failure output. Each argument is followed by a space, so an empty
// argument still shows: {"backup", ""} ends in two spaces.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += a + " ";
  return out;
}

// Takes the list by value so the program path can go in front without changing the caller's table.
// The path has folders on purpose: the usage checks expect plain "vesko", so the parser has to cut
// it down to the file name.
std::variant<Invocation, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/vesko");
  return parse_command_line(args);
}

// Help that was asked for exits with 0, while the same text shown because a subcommand is missing
// exits with 2 and goes to standard error: compare {"daemon", "--help"} with {"daemon"}.
TEST(CommandLine, ExitsForHelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool to_stderr;
    std::string starts_with;
  };
  // Each row gives only the start of the text, so it can stop before wording it does not care
  // about. Bytes that are not UTF-8 end differently by position: as a subcommand, "\xff" is
  // unrecognized and shown as U+FFFD (EF BF BD), but as the value of join or --from it is reported
  // as invalid UTF-8.
  const std::vector<Case> cases = {
      {{}, 2, true, "P2P distributed encrypted storage\n"},
      {{"daemon"}, 2, true, "Manage the background daemon\n"},
      {{"--help"}, 0, false, "P2P distributed encrypted storage\n"},
      {{"-h"}, 0, false, "P2P distributed encrypted storage\n"},
      {{"help"}, 0, false, "P2P distributed encrypted storage\n"},
      {{"help", "backup"}, 0, false, "Backup a file or folder to the local store\n"},
      {{"help", "daemon", "start"}, 0, false, "Start the daemon\n"},
      {{"daemon", "help", "stop"}, 0, false, "Stop the daemon\n"},
      {{"daemon", "--help"}, 0, false, "Manage the background daemon\n"},
      {{"daemon", "help"}, 0, false, "Manage the background daemon\n"},
      {{"backup", "--help"}, 0, false, "Backup a file or folder"},  // wins over the missing path
      {{"restore", "x", "-h"}, 0, false, "Restore files from the local store\n"},
      {{"help", "help"}, 0, false, "Print this message or the help"},
      {{"--version"}, 0, false, "vesko 0.1.0\n"},
      {{"-V"}, 0, false, "vesko 0.1.0\n"},
      {{"backup", "--version"}, 2, true, "error: unexpected argument '--version' found"},
      {{"init", "-V"}, 2, true, "error: unexpected argument '-V' found"},
      {{"backup"}, 2, true, "error: the following required arguments were not provided:\n  <PATH>"},
      {{"join"},
       2,
       true,
       "error: the following required arguments were not provided:\n  <NETWORK_ID>"},
      {{"restore", "d", "--from"}, 2, true, "error: a value is required for '--from <FROM>'"},
      {{"restore", "d", "--from", "a", "--from", "b"}, 2, true, "error: the argument '--from"},
      {{"restore", "d", "--fro", "x"}, 2, true, "error: unexpected argument '--fro' found"},
      {{"daemon", "restart"}, 2, true, "error: unrecognized subcommand 'restart'"},
      {{"Init"}, 2, true, "error: unrecognized subcommand 'Init'"},
      {{"ini"}, 2, true, "error: unrecognized subcommand 'ini'"},
      {{"init", "extra"}, 2, true, "error: unexpected argument 'extra' found"},
      {{"backup", "a", "b"}, 2, true, "error: unexpected argument 'b' found"},
      {{"backup", "-x"}, 2, true, "error: unexpected argument '-x' found"},
      {{"join", "\xff"}, 2, true, "error: invalid UTF-8 was detected"},
      {{"restore", "d", "--from", "\xff"}, 2, true, "error: invalid UTF-8 was detected"},
      {{"help", "nosuch"}, 2, true, "error: unrecognized subcommand 'nosuch'"},
      {{"\xff"}, 2, true, "error: unrecognized subcommand '\xEF\xBF\xBD'"},
      {{"--bogus"}, 2, true, "error: unexpected argument '--bogus' found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto r = parse(c.args);
    // Has to stop the test here, because std::get below throws when the parser returned an
    // Invocation.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
    const auto& e = std::get<ParseExit>(r);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.to_stderr, c.to_stderr);
    // substr shortens the count to what is there, so a text shorter than the prefix fails the
    // comparison instead of throwing.
    EXPECT_EQ(e.text.substr(0, c.starts_with.size()), c.starts_with) << e.text;
    // rfind from position 0 can match only at the very start. Rows with status 2 that show plain
    // help are therefore left out, and only real error messages must carry a usage line and point
    // to --help.
    if (c.starts_with.rfind("error: ", 0) == 0) {
      EXPECT_NE(e.text.find("\nUsage: vesko"), std::string::npos) << e.text;
      EXPECT_NE(e.text.find("--help"), std::string::npos) << e.text;
    }
  }
}

TEST(CommandLine, UsageLinesNameTheFailingCommand) {
  auto e = std::get<ParseExit>(parse({"restore", "d", "--from"}));
  EXPECT_EQ(e.text,
            "error: a value is required for '--from <FROM>' but none was supplied\n\n"
            "Usage: vesko restore [OPTIONS] <PATH>\n\nFor more information, try '--help'.\n");
  // "restart" is not a command, so the usage line names the deepest command that was recognised,
  // "vesko daemon".
  e = std::get<ParseExit>(parse({"daemon", "restart"}));
  EXPECT_NE(e.text.find("\nUsage: vesko daemon <COMMAND>\n"), std::string::npos);
  // The program's file name, whatever folder it was run from.
  e = std::get<ParseExit>(parse_command_line({"./bin/vk", "Init"}));
  EXPECT_NE(e.text.find("\nUsage: vk <COMMAND>\n"), std::string::npos);
  // With no arguments at all there is not even a program name to take, and the usage line falls
  // back to "vesko".
  e = std::get<ParseExit>(parse_command_line({}));
  EXPECT_NE(e.text.find("\nUsage: vesko <COMMAND>\n"), std::string::npos);
}

TEST(CommandLine, TopLevelHelpListsCommandsInOrder) {
  auto e = std::get<ParseExit>(parse({"help"}));
  const char* rows[] = {
      "  init     Initialize a new vesko network\n",
      "  backup   Backup a file or folder to the local store\n",
      "  restore  Restore files from the local store\n",
      "  status   Show network and backup status\n",
      "  sync     Sync with other nodes on the LAN\n",
      "  nodes    List discovered nodes on the LAN\n",
      "  join     Join an existing network\n",
      "  daemon   Manage the background daemon\n",
      "  help     Print this message or the help of the given subcommand(s)\n",
      "  -h, --help     Print help\n",
      "  -V, --version  Print version\n",
  };
  // Each search starts where the previous row was found, so a row that appears too early is not
  // found and the test fails. Extra lines between the rows would go unnoticed.
  std::size_t at = 0;
  for (const char* row : rows) {
    auto pos = e.text.find(row, at);
    ASSERT_NE(pos, std::string::npos) << row << "\n" << e.text;
    at = pos;
  }
  auto restore = std::get<ParseExit>(parse({"help", "restore"})).text;
  // The spaces are compared exactly, so a change in column alignment fails here even when the
  // wording stays the same.
  EXPECT_NE(restore.find("<PATH>             Directory to restore files into\n"),
            std::string::npos);
  EXPECT_NE(restore.find("--from <FROM>  Optional: restore from a specific node (Phase 2)\n"),
            std::string::npos);
  auto join = std::get<ParseExit>(parse({"join", "--help"})).text;
  EXPECT_NE(join.find("Network ID to join (from another node's config)"), std::string::npos);
  auto daemon = std::get<ParseExit>(parse({"daemon"})).text;
  // The three rows form one string, so they must follow each other directly and in this order.
  EXPECT_NE(daemon.find("  start   Start the daemon\n  stop    Stop the daemon\n  status  Show "
                        "daemon status\n"),
            std::string::npos);
}

TEST(CommandLine, MapsArgumentsToTheirCommandsRow) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> command;
    std::map<std::string, std::string> values;
  };
  // A path is kept as raw bytes, so backup accepts "\xff\xfe". The word after backup is a path
  // even when it spells a command, "-" alone is a value, and "--" makes "-x" one. An option given
  // as empty differs from one left out: "--from=" stores "from" with an empty string, while plain
  // {"restore", "d"} has no such key.
  const std::vector<Case> cases = {
      {{"init"}, {"init"}, {}},
      {{"status"}, {"status"}, {}},
      {{"sync"}, {"sync"}, {}},
      {{"nodes"}, {"nodes"}, {}},
      {{"backup", "\xff\xfe"}, {"backup"}, {{"path", "\xff\xfe"}}},
      {{"backup", "status"}, {"backup"}, {{"path", "status"}}},
      {{"backup", "--", "-x"}, {"backup"}, {{"path", "-x"}}},
      {{"backup", "-"}, {"backup"}, {{"path", "-"}}},
      {{"backup", ""}, {"backup"}, {{"path", ""}}},
      {{"restore", "d"}, {"restore"}, {{"path", "d"}}},
      {{"restore", "d", "--from", "x"}, {"restore"}, {{"path", "d"}, {"from", "x"}}},
      {{"restore", "--from=x", "d"}, {"restore"}, {{"path", "d"}, {"from", "x"}}},
      {{"restore", "--from", "", "d"}, {"restore"}, {{"path", "d"}, {"from", ""}}},
      {{"restore", "--from=", "d"}, {"restore"}, {{"path", "d"}, {"from", ""}}},
      {{"join", "vesko-0011aabb"}, {"join"}, {{"network_id", "vesko-0011aabb"}}},
      {{"daemon", "start"}, {"daemon", "start"}, {}},
      {{"daemon", "stop"}, {"daemon", "stop"}, {}},
      {{"daemon", "status"}, {"daemon", "status"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Invocation>(r));
    const Invocation& got = std::get<Invocation>(r);
    const Command* row = find_command(c.command);
    // Without this check, a null row and a null command in the result would compare equal below
    // and the case would pass.
    ASSERT_NE(row, nullptr);
    // Compares addresses, not contents: the parser has to hand back the very row that find_command
    // finds, not a copy of it.
    EXPECT_EQ(got.command, row);
    EXPECT_EQ(got.args.values, c.values);
  }
  // A path that matches only in its first word gives null, not the row of the parent command.
  EXPECT_EQ(find_command(std::vector<std::string>{"daemon", "restart"}), nullptr);
}

}  // namespace
}  // namespace vesko::cli
