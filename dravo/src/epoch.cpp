#include "epoch.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "fatal.hpp"

namespace dravo::epoch {
namespace {

constexpr std::uint64_t kPinnedBit = 1;
// A thread tries a collection after this many first-level pins, and seals its bag at this size.
constexpr std::uint32_t kPinsPerCollect = 128;
constexpr std::size_t kBagCapacity = 64;

// One per thread that ever pinned. `state` is read by any thread; the rest by its owner only.
//
// Expired actions run only once their thread has unpinned: a thread that ran them while pinned
// would hold the epoch back for as long as the backlog takes, so under load every thread's bags
// would wait on that backlog and it would only grow.
struct Participant {
  std::atomic<std::uint64_t> state{0};  // 0 unpinned, else epoch << 1 | pinned
  std::uint32_t depth = 0;
  std::uint32_t pins_since_collect = 0;
  bool wants_collect = false;  // a bag was sealed while pinned: collect at the outermost unpin
  bool collecting = false;     // running actions now; an action that pins must not recurse
  std::vector<Deferred> bag;
};

struct Sealed {
  std::uint64_t stamp;
  std::vector<Deferred> items;
};

struct Global {
  std::atomic<std::uint64_t> epoch{1};
  std::atomic<std::size_t> pending{0};
  std::mutex mu;  // guards participants and sealed
  std::vector<Participant*> participants;
  std::deque<Sealed> sealed;  // stamps ascending
};

// Built once and never freed: deferred actions and exiting threads may reach it at any time,
// also during static destruction.
Global& global() {
  static Global* g = new Global();
  return *g;
}

void unregister(Participant* p);

struct ThreadSlot {
  Participant* p = nullptr;
  ~ThreadSlot() {
    if (p != nullptr) {
      unregister(p);
      p = nullptr;
    }
  }
};

thread_local ThreadSlot t_slot;

Participant* local() {
  if (t_slot.p == nullptr) {
    auto* p = new Participant();
    Global& g = global();
    std::lock_guard lock(g.mu);
    g.participants.push_back(p);
    t_slot.p = p;
  }
  return t_slot.p;
}

// Hands a bag to the global queue, stamped with the epoch now. The read-modify-write orders the
// stamp after every unlink the owner did before deferring, and chains into the advances.
void seal(std::vector<Deferred>&& items) {
  if (items.empty()) return;
  Global& g = global();
  std::uint64_t stamp = g.epoch.fetch_add(0, std::memory_order_seq_cst);
  std::lock_guard lock(g.mu);
  g.sealed.push_back(Sealed{stamp, std::move(items)});
}

void unregister(Participant* p) {
  seal(std::move(p->bag));
  Global& g = global();
  {
    std::lock_guard lock(g.mu);
    std::erase(g.participants, p);
  }
  delete p;
}

// Advances the epoch by one when every pinned participant is in the current epoch. Caller holds mu.
void try_advance_locked(Global& g) {
  std::uint64_t e = g.epoch.load(std::memory_order_seq_cst);
  for (Participant* p : g.participants) {
    std::uint64_t s = p->state.load(std::memory_order_seq_cst);
    if ((s & kPinnedBit) != 0 && (s >> 1) != e) return;
  }
  g.epoch.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst, std::memory_order_seq_cst);
}

std::size_t run_expired() {
  Global& g = global();
  std::vector<Sealed> ready;
  {
    std::lock_guard lock(g.mu);
    try_advance_locked(g);
    std::uint64_t e = g.epoch.load(std::memory_order_seq_cst);
    while (!g.sealed.empty() && g.sealed.front().stamp + 2 <= e) {
      ready.push_back(std::move(g.sealed.front()));
      g.sealed.pop_front();
    }
  }
  // Outside the lock: an action may pin, defer or even collect again.
  std::size_t ran = 0;
  for (Sealed& s : ready) {
    for (Deferred& d : s.items) {
      d.run();
      ++ran;
    }
  }
  g.pending.fetch_sub(ran, std::memory_order_relaxed);
  return ran;
}

// Runs what has expired on a thread that holds no pin.
std::size_t collect_unpinned(Participant* p, int rounds = 1) {
  if (p->collecting) return 0;
  p->collecting = true;
  p->wants_collect = false;
  p->pins_since_collect = 0;
  std::size_t ran = 0;
  for (int i = 0; i < rounds; ++i) ran += run_expired();
  p->collecting = false;
  return ran;
}

}  // namespace

Guard pin() {
  Participant* p = local();
  if (p->depth++ == 0) {
    Global& g = global();
    std::uint64_t e = g.epoch.load(std::memory_order_seq_cst);
    // Publish the pin, then confirm the epoch did not move meanwhile: an advancer either sees
    // this pin or this thread sees the advance and re-publishes.
    for (;;) {
      p->state.exchange((e << 1) | kPinnedBit, std::memory_order_seq_cst);
      std::uint64_t now = g.epoch.load(std::memory_order_seq_cst);
      if (now == e) break;
      e = now;
    }
  }
  return Guard(true);
}

Guard::~Guard() {
  if (!pinned_) return;
  Participant* p = t_slot.p;
  DRAVO_ASSERT(p != nullptr && p->depth > 0);
  if (--p->depth != 0) return;
  p->state.store(0, std::memory_order_seq_cst);
  if (!p->wants_collect && ++p->pins_since_collect < kPinsPerCollect) return;
  collect_unpinned(p);
}

void Guard::defer_raw(Deferred d) {
  if (!pinned_) {
    d.run();
    return;
  }
  Participant* p = t_slot.p;
  global().pending.fetch_add(1, std::memory_order_relaxed);
  p->bag.push_back(d);
  if (p->bag.size() >= kBagCapacity) {
    seal(std::exchange(p->bag, {}));
    p->wants_collect = true;
  }
}

void Guard::flush() {
  if (!pinned_) return;
  Participant* p = t_slot.p;
  seal(std::exchange(p->bag, {}));
  p->wants_collect = true;
}

bool is_pinned() noexcept { return t_slot.p != nullptr && t_slot.p->depth > 0; }

std::size_t collect() {
  Participant* p = local();
  seal(std::exchange(p->bag, {}));
  if (p->depth > 0) {
    p->wants_collect = true;
    return 0;
  }
  // Two advances can be needed before the newest bag expires.
  return collect_unpinned(p, 3);
}

std::size_t pending() noexcept { return global().pending.load(std::memory_order_relaxed); }

}  // namespace dravo::epoch
