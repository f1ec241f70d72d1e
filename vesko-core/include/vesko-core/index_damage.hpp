// What a listing of the file index went past because it could not read it: pages of the index
// (how many entries each held cannot be known, its bytes are what failed; the tree's separators
// bound which paths they can have held) and single entries whose stored value does not decode.
// A plain value; the listing that fills it reads everything else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesko-core/error.hpp"

namespace vesko::core {

struct IndexDamage {
  // Paths an unreadable page can have held: from `from` (included) to `to` (excluded; none: up
  // to the last path), and why the page did not read.
  struct Pages {
    std::string from;
    std::optional<std::string> to;
    CoreError cause;
  };
  // A recorded path whose value does not decode.
  struct Entry {
    std::string path;
    CoreError cause;
  };

  std::filesystem::path index;  // the index folder
  std::vector<Pages> pages;
  std::vector<Entry> entries;

  bool empty() const { return pages.empty() && entries.empty(); }
  // The failure a command ends with: "the file index <index> is damaged: ..." with the counts,
  // what they mean and that nothing in it was changed; the first cause beneath. Only when not
  // empty.
  CoreError error() const;
};

}  // namespace vesko::core
