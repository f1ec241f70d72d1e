/*
 * Runs several sync processes side by side and decides, by polling their output and the holder,
 * when a waiting one may go on. Each turn first notes who has ended, then releases nodes whose
 * pullers are done, and breaks the standstill when nobody can move. The decisions rest on the
 * printed sync output, parsed afresh whenever it is needed.
 */
#include "support/held_syncs.hpp"

#include <thread>

#include "support/run_vesko.hpp"
#include "support/sync_output.hpp"

namespace vesko::cli::testing {

bool finished_block_for(const std::string& out, const LanNode& puller, const LanNode& peer) {
  const bool other_network = puller.network_id() != peer.network_id();
  for (const auto& b : parse_sync_output(out).blocks) {
    if (!b.finished) continue;
    // Between networks any rejected handshake counts, whichever peer it came from.
    if (other_network ? b.failure().rfind("Handshake rejected: ", 0) == 0 : b.peer == peer.name())
      return true;
  }
  return false;
}

namespace {

// Whether the sync has peers left after the block it is in.
bool has_peers_left(const std::string& out) {
  const SyncOutput o = parse_sync_output(out);
  std::size_t found = 0;
  for (const auto& line : o.head)
    if (line.rfind("Found ", 0) == 0) found = std::stoul(line.substr(6));
  std::size_t finished = 0;
  for (const auto& b : o.blocks) finished += b.finished ? 1 : 0;
  // The 1 is the block it is in: with 3 found and 1 finished, one peer is left; with 2 finished,
  // none.
  return finished + 1 < found;
}

}  // namespace

bool run_held_syncs(JsSyncPeer& holder, std::vector<HeldSync>& syncs, std::chrono::seconds within,
                    const std::function<void()>& each_turn) {
  for (auto& s : syncs) s.process = s.node->start_program(vesko_binary(), {"sync"}, {}, s.env);
  // Everyone gets the password at the same moment.
  for (auto& s : syncs) {
    s.process->write_stdin(LanNode::password_line());
    s.process->close_stdin();
  }
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (each_turn) each_turn();
    bool any_running = false, all_waiting = true, released = false;
    for (auto& s : syncs) {
      // A zero wait only polls, and a status once stored is not asked for again.
      if (!s.status) s.status = s.process->wait_exit(std::chrono::milliseconds(0));
      if (s.status) continue;
      any_running = true;
      const std::string id = s.node->node_id();
      // Also true of a node already released, so the standstill below is not declared while that
      // one still runs.
      if (!holder.holding(id)) {
        all_waiting = false;
        continue;
      }
      bool may_go = true;
      for (const LanNode* puller : s.pulled_by) {
        for (auto& p : syncs)
          if (p.node == puller && !p.status &&
              !finished_block_for(p.process->out(), *puller, *s.node))
            may_go = false;
      }
      if (may_go) {
        holder.release(id);
        released = true;
      }
    }
    if (!any_running) return true;
    if (any_running && all_waiting && !released) {
      bool any = false;
      for (auto& s : syncs)
        if (!s.status && s.pulls_matter && has_peers_left(s.process->out())) {
          holder.release(s.node->node_id());
          any = true;
        }
      if (!any)
        for (auto& s : syncs) holder.release(s.node->node_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Processes still running at this point are left in syncs for the caller.
  return false;
}

}  // namespace vesko::cli::testing
