/*
 * Builds the status screen as one string from the node's configuration and its local store, and
 * prints it once all the figures are in. A store that cannot be opened or listed ends the command
 * before any output. Index damage is carried in a separate value, so the box still appears and the
 * failure is returned after it.
 */
#include <string>

#include "cli/box.hpp"
#include "cli/commands.hpp"
#include "cli/node.hpp"
#include "cli/output.hpp"
#include "cli/text.hpp"
#include "vesko-core/config.hpp"
#include "vesko-core/format_size.hpp"
#include "vesko-core/store.hpp"

namespace vesko::cli {

CommandResult run_status(Node& node, const Args&) {
  const core::Config& config = node.config();
  if (auto opened = node.open_store(); !opened) return opened;
  const core::Store& store = node.store();
  // A damaged index still shows what it holds; the command then fails naming the damage.
  core::IndexDamage damage;
  auto entries = store.list_files(damage);
  if (!entries) return tl::unexpected(from_core_error(entries.error()));

  std::uint64_t size = 0;
  // Each entry counts in full: two 5-byte entries with the same content add 10 here, whatever
  // their chunks take up.
  for (const auto& e : *entries) size = core::add_sizes(size, e.size);
  const core::ChunkUsage usage = store.chunk_usage();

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
  row(box_value_row("Chunks:", std::to_string(usage.count)));
  row(box_value_row("Storage:", core::format_size(usage.bytes)));
  row(box_blank());
  row(box_separator());
  row(box_text_row("  NODES"));
  row(box_blank());
  // The name is cut before the suffix is joined on, so a long name loses its own end and not the
  // suffix.
  row(box_node_row(truncate_text(shown_text(config.node_name), 22) + " (this device)"));
  row(box_blank());
  row(box_text_row("  1 node online"));
  row(box_blank());
  row(box_bottom());
  print_out(box);
  if (!damage.empty()) return tl::unexpected(from_core_error(damage.error()));
  return {};
}

}  // namespace vesko::cli
