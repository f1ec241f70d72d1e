// `vesko status` from outside: the exact box, its figures, and its truncation rules.
#include "backup_fixture.hpp"
#include "vesko-core/store.hpp"

namespace fs = std::filesystem;

namespace vesko::cli::testing {
namespace {

using StatusCommand = NodeHome;

// Builds the expected output without the program's own box functions, so a mistake in those cannot
// hide here. Rows have 41 columns between two bars: a value row is 2 + 9 + 28 + 2, the node row 4
// + 36 + 1.
std::string box(const std::string& network, const std::string& node, const std::string& files,
                const std::string& size, const std::string& chunks, const std::string& storage,
                const std::string& node_row) {
  const std::string bar = "\u2502", line = [] {
    std::string l;
    for (int i = 0; i < 41; ++i) l += "\u2500";
    return l;
  }();
  // w - scalars is unsigned, so a text must not be wider than its field. The callers pass size(),
  // which counts bytes, so their texts must be ASCII.
  const auto pad = [](std::string s, std::size_t w, std::size_t scalars) {
    return s + std::string(w - scalars, ' ');
  };
  const auto text = [&](const std::string& t) { return bar + pad(t, 41, t.size()) + bar + "\n"; };
  const auto value = [&](const std::string& label, const std::string& v) {
    return bar + "  " + pad(label, 9, label.size()) + pad(v, 28, v.size()) + "  " + bar + "\n";
  };
  const std::string blank = text("");
  return "\u250C" + line + "\u2510\n" + text("  VESKO") + "\u251C" + line + "\u2524\n" + blank +
         value("Network:", network) + value("Node:", node) + blank + "\u251C" + line + "\u2524\n" +
         text("  FILES BACKED UP") + blank + value("Files:", files) + value("Size:", size) +
         value("Chunks:", chunks) + value("Storage:", storage) + blank + "\u251C" + line +
         "\u2524\n" + text("  NODES") + blank + bar + "  \u25CF " +
         pad(node_row, 36, node_row.size()) + " " + bar + "\n" + blank + text("  1 node online") +
         blank + "\u2514" + line + "\u2518\n";
}

// Edits config.json as text: the key must be present with one space after its colon, and the new
// value goes in unescaped.
void set_names(const fs::path& home, const std::string& network, const std::string& node) {
  std::string c = read_file(home / "config.json");
  auto replace = [&](const std::string& key, const std::string& v) {
    const auto at = c.find("\"" + key + "\": \"");
    // The 5 covers the two quotes round the key, the colon, the space and the opening quote. For
    // node_name, with 9 characters, the value starts 14 after the match.
    const auto start = at + key.size() + 5;
    c.replace(start, c.find('"', start) - start, v);
  };
  replace("network_id", network);
  replace("node_name", node);
  write_file(home / "config.json", c);
}

TEST_F(StatusCommand, BoxBeforeAndAfterABackup) {
  set_names(home_, "net-1", "laptop");
  auto before = run_vesko({"status"}, env());
  EXPECT_EQ(before.exit_code, 0);
  EXPECT_EQ(before.out,
            box("net-1", "laptop", "0", "0 bytes", "0", "0 bytes", "laptop (this device)"));

  const fs::path src = dir_ / "src";
  // These 1048586 bytes take two chunks and hello takes one, which gives the three files asserted
  // below.
  write_random(src / "r", 1048576 + 10, 1);
  put(src / "s", "hello");
  ASSERT_EQ(backup(src).exit_code, 0);
  std::uint64_t storage = 0;
  for (const auto& c : chunk_files()) storage += fs::file_size(c);
  ASSERT_EQ(chunk_files().size(), 3u);
  // Foreign files: one in a subfolder counts, one directly in data/ does not.
  put(data_dir() / "ff" / "foreign", "12345");
  put(data_dir() / "stray", "not counted");
  auto after = run_vesko({"status"}, env());
  char kb[32];
  // The 5 is the size of ff/foreign, which counts as storage and also as the fourth chunk.
  std::snprintf(kb, sizeof kb, "%.1f MB", static_cast<double>(storage + 5) / 1048576.0);
  EXPECT_EQ(after.out, box("net-1", "laptop", "2", "1.0 MB", "4", kb, "laptop (this device)"));
}

TEST_F(StatusCommand, LongNamesAreCut) {
  const std::string node30 = "abcdefghijklmnopqrstuvwxyz0123";
  const std::string net29(29, 'n');
  set_names(home_, net29, node30);
  auto r = run_vesko({"status"}, env());
  // A value field holds 28 characters, here 25 plus three dots. In the node row the name gets 22,
  // 19 plus three dots, because the 14 of the device note bring it to 36.
  EXPECT_EQ(r.out, box(std::string(25, 'n') + "...", node30.substr(0, 25) + "...", "0", "0 bytes",
                       "0", "0 bytes", node30.substr(0, 19) + "... (this device)"));
  // Exactly 28 characters fit and stay uncut.
  set_names(home_, std::string(28, 'n'), "short");
  r = run_vesko({"status"}, env());
  EXPECT_NE(r.out.find("Network: " + std::string(28, 'n') + "  \u2502\n"), std::string::npos)
      << r.out;
}

// A writer has the store alone; readers share it. Whoever is refused is told so once, in words.
TEST_F(StatusCommand, StoreHeldByAnotherCommandIsNamedOnce) {
  put(dir_ / "src" / "f", "content");
  ASSERT_EQ(backup(dir_ / "src").exit_code, 0);
  const std::string in_use =
      "Error: Another vesko command is using the store at " + home_.string() + "\n";
  struct Case {
    bool held_for_writing;
    std::vector<std::string> args;
    bool refused;
  };
  const std::vector<Case> cases = {
      {true, {"status"}, true},
      {true, {"restore", (dir_ / "out1").string()}, true},
      {true, {"backup", (dir_ / "src").string()}, true},
      {false, {"status"}, false},
      {false, {"restore", (dir_ / "out2").string()}, false},
      {false, {"backup", (dir_ / "src").string()}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.held_for_writing ? "writer holds, " : "reader holds, ") + c.args.front());
    // held stays open until the end of the turn, so the command runs while this process has the
    // store.
    auto held =
        c.held_for_writing ? core::Store::open_at(home_) : core::Store::open_read_only_at(home_);
    ASSERT_TRUE(held.has_value()) << held.error().display();
    auto r = vesko(c.args);
    // status asks for no password. The others prompt before they report a store in use, so the
    // error comes after the prompt.
    const std::string prompt = c.args.front() == "status" ? "" : "Password: ";
    if (c.refused) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, prompt + in_use);
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, prompt);
    }
  }
}

// The home folder does not exist. That is answered with a hint and exit code 0, and asking for the
// status must not create an index.
TEST(StatusUninitialised, PrintsTheHintAndOpensNothing) {
  const base::TempDir dir = testing::make_temp_dir();
  auto r = run_vesko({"status"}, {{"VESKO_HOME", (dir / "home").string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Not initialized. Run 'vesko init' first.\n");
  EXPECT_FALSE(fs::exists(dir / "home" / "index.db"));
}

}  // namespace
}  // namespace vesko::cli::testing
