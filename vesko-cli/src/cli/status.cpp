#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "cli/box.hpp"
#include "cli/commands.hpp"
#include "cli/node_config.hpp"
#include "cli/output.hpp"
#include "cli/text.hpp"
#include "vesko-core/chunk_files.hpp"
#include "vesko-core/config.hpp"
#include "vesko-core/format_size.hpp"
#include "vesko-core/store.hpp"

namespace vesko::cli {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool is_dot(std::string_view name) { return name == "." || name == ".."; }

// The space the chunk files take: the sizes (links not followed) of the entries of every real
// subfolder of the chunk folder. Whatever cannot be read adds nothing.
std::uint64_t chunk_storage(const std::filesystem::path& data_dir) {
  DirPtr top(::opendir(data_dir.c_str()));
  if (!top) return 0;
  std::uint64_t total = 0;
  while (const dirent* e = ::readdir(top.get())) {
    if (is_dot(e->d_name)) continue;
    const std::string sub = (data_dir / e->d_name).string();
    struct stat st {};
    if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    DirPtr dir(::opendir(sub.c_str()));
    if (!dir) continue;
    while (const dirent* f = ::readdir(dir.get())) {
      if (is_dot(f->d_name)) continue;
      struct stat fst {};
      if (::lstat((sub + "/" + f->d_name).c_str(), &fst) == 0) total += static_cast<std::uint64_t>(fst.st_size);
    }
  }
  return total;
}

}  // namespace

CommandResult run_status(Runtime&) {
  auto loaded = load_node_config();
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  if (!*loaded) {
    outf("Not initialized. Run 'vesko init' first.\n");
    return {};
  }
  const core::Config& config = **loaded;
  auto store = core::Store::open();
  if (!store) return tl::unexpected(from_core_error(store.error()));
  auto entries = store->list_files();
  if (!entries) return tl::unexpected(from_core_error(entries.error()));

  std::uint64_t size = 0;
  for (const auto& e : *entries) size += e.size;
  const auto counted = core::count_chunks(store->data_dir());
  const std::uint64_t chunks = counted ? *counted : 0;
  const std::uint64_t storage = chunk_storage(store->data_dir());

  std::string box;
  const auto row = [&](const std::string& r) { box += r + "\n"; };
  row(box_top());
  row(box_text_row("  VESKO"));
  row(box_separator());
  row(box_blank());
  row(box_value_row("Network:", truncate_text(shown_text(config.network_id), BOX_FIELD_WIDTH)));
  row(box_value_row("Node:", truncate_text(shown_text(config.node_name), BOX_FIELD_WIDTH)));
  row(box_blank());
  row(box_separator());
  row(box_text_row("  FILES BACKED UP"));
  row(box_blank());
  row(box_value_row("Files:", std::to_string(entries->size())));
  row(box_value_row("Size:", core::format_size(size)));
  row(box_value_row("Chunks:", std::to_string(chunks)));
  row(box_value_row("Storage:", core::format_size(storage)));
  row(box_blank());
  row(box_separator());
  row(box_text_row("  NODES"));
  row(box_blank());
  row(box_node_row(truncate_text(shown_text(config.node_name), 22) + " (this device)"));
  row(box_blank());
  row(box_text_row("  1 node online"));
  row(box_blank());
  row(box_bottom());
  print_out(box);
  return {};
}

}  // namespace vesko::cli
