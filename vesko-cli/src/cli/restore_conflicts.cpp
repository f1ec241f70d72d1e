#include "cli/restore_conflicts.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "cli/restore_path.hpp"
#include "cli/text.hpp"

namespace vesko::cli {

std::vector<std::optional<std::string>> restore_conflicts(
    std::span<const core::FileEntry> entries) {
  std::vector<std::optional<std::string>> refused(entries.size());
  std::vector<std::size_t> order;  // safe entries by path: the entries below a folder are a run
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!unsafe_path_reason(entries[i].path)) order.push_back(i);
  }
  const auto path_of = [&](std::size_t i) -> std::string_view { return entries[i].path; };
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return path_of(a) < path_of(b); });

  // The run of entries below `folder`: paths from folder + "/" up to folder + "0" ('/' + 1).
  struct Below {
    std::size_t file, begin, end;  // positions in `order`
  };
  std::vector<Below> folders;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::string prefix = std::string(path_of(order[k])) + '/';
    const auto first =
        std::lower_bound(order.begin() + static_cast<std::ptrdiff_t>(k) + 1, order.end(), prefix,
                         [&](std::size_t i, const std::string& p) { return path_of(i) < p; });
    if (first == order.end() || !path_of(*first).starts_with(prefix)) continue;
    const auto last = std::find_if_not(
        first, order.end(), [&](std::size_t i) { return path_of(i).starts_with(prefix); });
    folders.push_back(Below{k, static_cast<std::size_t>(first - order.begin()),
                            static_cast<std::size_t>(last - order.begin())});
  }
  // Deepest first, so that a folder is weighed by the entries that stand in it.
  std::sort(folders.begin(), folders.end(), [&](const Below& a, const Below& b) {
    return path_of(order[a.file]).size() > path_of(order[b.file]).size();
  });

  for (const Below& f : folders) {
    const std::size_t file = order[f.file];
    std::optional<std::uint64_t> newest;
    for (std::size_t k = f.begin; k < f.end; ++k) {
      if (!refused[order[k]]) newest = std::max(newest.value_or(0), entries[order[k]].modified);
    }
    if (!newest) continue;  // cannot happen: each conflict below leaves one side standing
    if (entries[file].modified > *newest) {
      const std::string reason =
          "conflict: \"" + shown_text(entries[file].path) + "\" is a newer file";
      for (std::size_t k = f.begin; k < f.end; ++k) {
        if (!refused[order[k]]) refused[order[k]] = reason;
      }
    } else {
      refused[file] = "conflict: newer files below this path make it a folder";
    }
  }
  return refused;
}

}  // namespace vesko::cli
