// Names and texts from outside the program (file names, configuration texts) reach the terminal
// only in their printable form: an escape sequence in a file name must not recolour the terminal,
// set its title or clear it.
#include <unistd.h>

#include <regex>

#include "backup_fixture.hpp"

namespace fs = std::filesystem;

namespace vesko::cli::testing {
namespace {

using TerminalText = NodeHome;

// Control characters other than the line feed; none may reach the terminal.
bool has_controls(const std::string& s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
  return s.find("\xC2\x9B") != std::string::npos;  // C1 CSI
}

TEST_F(TerminalText, EscapeSequencesAreShownPrintably) {
  const std::string evil =
      "t\x1b]0;owned\x07\x1b[2J\xC2\x9B"
      "31m";
  const std::string shown = "t\uFFFD]0;owned\uFFFD\uFFFD[2J\uFFFD31m";
  // The node's configuration names the node and the network with escape sequences.
  std::string config = read_file(home_ / "config.json");
  config = std::regex_replace(config, std::regex("\"node_name\": \"[^\"]*\""),
                              "\"node_name\": \"n\\u001b]0;owned\\u0007\"");
  config = std::regex_replace(config, std::regex("\"network_id\": \"[^\"]*\""),
                              "\"network_id\": \"vesko-\\u001b[2J\"");
  write_file(home_ / "config.json", config);
  const fs::path src = dir_ / ("src" + evil);
  put(src / (evil + ".txt"), "x");
  put(src / "big", "");
  ASSERT_EQ(::truncate((src / "big").c_str(), 104857601), 0);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> expected;  // texts that must appear, in their printable form
  };
  const std::string canonical_src = fs::canonical(dir_.path()).string() + "/src" + shown;
  const std::vector<Case> cases = {
      {"status box",
       {"status"},
       {"\u2502  Network: vesko-\uFFFD[2J", "\u2502  Node:    n\uFFFD]0;owned\uFFFD",
        "\u2502  \u25CF n\uFFFD]0;owned\uFFFD (this device)"}},
      {"backup lines",
       {"backup", src.string()},
       {"Backing up: " + canonical_src + "\n",
        "Skipping large file (>100.0 MB): " + canonical_src + "/big\n"}},
      {"restore lines",
       {"restore", (dir_ / "out").string()},
       {"  \u2713 " + canonical_src.substr(1) + "/" + shown + ".txt\n"}},
      {"path errors",
       {"backup", (dir_ / ("missing" + evil)).string()},
       {"Cannot back up " + dir_.path().string() + "/missing" + shown}},
      {"join", {"join", "vesko-new"}, {"  Current: vesko-\uFFFD[2J\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = vesko(c.args);
    EXPECT_FALSE(has_controls(r.out)) << r.out;
    EXPECT_FALSE(has_controls(r.err)) << r.err;
    for (const auto& e : c.expected)
      EXPECT_NE((r.out + r.err).find(e), std::string::npos) << e << "\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace vesko::cli::testing
