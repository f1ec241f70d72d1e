/*
 * Compares the text of nodes_report exactly, once for an empty peer list and once for four peers
 * that differ in name and authentication. A helper builds each peer with a freshly generated key,
 * so the expected rows depend on the name and the flag alone. The report is split into rows, which
 * are then held against the box-drawing helpers and literal text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/box.hpp"
#include "cli/peer_display.hpp"
#include "cli/text.hpp"

namespace vesko::cli {
namespace {

sync::PeerInfo peer(std::optional<std::string> name, bool authenticated) {
  sync::PeerInfo p{p2p::PeerId::from_public_key(p2p::Keypair::generate().public_key()),
                   {},
                   std::nullopt,
                   name,
                   {},
                   authenticated};
  if (name) p.node_id = "id";
  return p;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the newline and gives no extra row for a final one, so the row count equals the
  // printed lines.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(NodesReport, NoPeersGivesTheHints) {
  EXPECT_EQ(nodes_report({}),
            "\nNo other nodes found on LAN.\n\nMake sure other nodes are:\n  - Running "
            "'vesko-node' or 'vesko sync'\n"
            "  - On the same network\n  - Using the same network_id\n");
}

TEST(NodesReport, BoxOfPeers) {
  // The limit is tested from both sides: 36 characters are shown whole, while 37 are cut to 33
  // plus three dots, which is 36 again.
  const std::string exact36(36, 'n'), long37 = std::string(36, 'm') + "z";
  const auto text =
      nodes_report({peer(std::nullopt, false), peer(exact36, true), peer(long37, false),
                    peer(std::string("evil\x1b[2Jname\n"), true)});
  const auto rows = lines(text);
  // One blank, the top, title and separator, four peers, a separator, the count, the bottom, a
  // blank and the legend make 13. A raw newline from the last peer's name would add a row.
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[0], "");
  EXPECT_EQ(rows[1], box_top());
  EXPECT_EQ(rows[2], "\u2502  DISCOVERED NODES" + std::string(23, ' ') + "\u2502");
  EXPECT_EQ(rows[3], box_separator());
  EXPECT_EQ(rows[4], "\u2502  \u25CB unknown" + std::string(29, ' ') + " \u2502");
  EXPECT_EQ(rows[5], "\u2502  \u25CF " + exact36 + " \u2502");
  EXPECT_EQ(rows[6], "\u2502  \u25CB " + std::string(33, 'm') + "... \u2502");
  // A peer's name cannot clear the screen or break the box.
  EXPECT_EQ(rows[7].find('\x1b'), std::string::npos);
  EXPECT_EQ(rows[8], box_separator());
  EXPECT_EQ(rows[9], "\u2502  4 node(s) found" + std::string(24, ' ') + "\u2502");
  EXPECT_EQ(rows[10], box_bottom());
  EXPECT_EQ(rows[11], "");
  EXPECT_EQ(rows[12], "\u25CF = authenticated, \u25CB = discovered (not yet authenticated)");
  // Rows 1 to 10 are the box, the inner width plus two borders. A byte length would not do, since
  // each border character takes three bytes in UTF-8.
  for (std::size_t i = 1; i <= 10; ++i)
    EXPECT_EQ(scalar_count(rows[i]), BOX_INNER_WIDTH + 2) << rows[i];
}

}  // namespace
}  // namespace vesko::cli
