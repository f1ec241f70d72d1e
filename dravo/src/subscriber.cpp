/*
 * Keeps one separately locked table of entries per prefix, with the registry lock taken before a
 * table's lock wherever both are held.
 */
#include "subscriber.hpp"

namespace dravo {

bool SubscriberChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void SubscriberChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void Subscribers::add(IVec prefix, std::uint64_t id, std::optional<Waker> waker,
                      ChannelSender sender) {
  std::shared_ptr<Table> table;
  {
    std::unique_lock lock(mu_);
    auto& slot = watched_[std::move(prefix)];
    if (!slot) slot = std::make_shared<Table>();
    table = slot;
  }
  // The shared pointer keeps the table alive after mu_ is released, so inserting blocks only users
  // of this prefix.
  std::unique_lock tl(table->mu);
  table->entries.insert_or_assign(id, Entry{std::move(waker), std::move(sender)});
}

bool Subscribers::empty() const {
  std::shared_lock lock(mu_);
  for (const auto& [prefix, table] : watched_) {
    std::shared_lock tl(table->mu);
    if (!table->entries.empty()) return false;
  }
  return true;
}

Subscribers::~Subscribers() {
  std::shared_lock lock(mu_);
  for (const auto& [prefix, table] : watched_) {
    std::map<std::uint64_t, Entry> taken;
    {
      std::unique_lock tl(table->mu);
      taken.swap(table->entries);
    }
    for (auto& [id, entry] : taken) {
      // Closing comes first, so a waiter that checks closed() once woken sees true. An engaged
      // optional may still hold an empty function, which must not be called.
      entry.sender.reset();
      if (entry.waker && *entry.waker) (*entry.waker)();
    }
  }
}

}  // namespace dravo
