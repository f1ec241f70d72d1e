// The subscriber registry of a tree: key prefix to the subscribers watching it. Nothing in this
// system subscribes, so it stays empty; its teardown still closes every channel and wakes every
// waiter, so a subscriber never waits on a tree that is gone.
#pragma once

#include <cstdint>
#include <dravo/ivec.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace dravo {

// The receiving end's view of a subscriber channel: whether every sender has gone.
class SubscriberChannel {
 public:
  bool closed() const;
  void close();

 private:
  mutable std::mutex mu_;  // guards closed_
  bool closed_ = false;
};

// The sending side; releasing it closes the channel.
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<SubscriberChannel> channel)
      : channel_(std::move(channel)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&&) noexcept = default;
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() { reset(); }
  void reset() {
    if (channel_) channel_->close();
    channel_.reset();
  }

 private:
  std::shared_ptr<SubscriberChannel> channel_;
};

class Subscribers {
 public:
  using Waker = std::function<void()>;

  Subscribers() = default;
  Subscribers(const Subscribers&) = delete;
  Subscribers& operator=(const Subscribers&) = delete;
  // drop_subscribers: closes each channel, then wakes its waker.
  ~Subscribers();

  void add(IVec prefix, std::uint64_t id, std::optional<Waker> waker, ChannelSender sender);
  bool empty() const;

 private:
  struct Entry {
    std::optional<Waker> waker;
    ChannelSender sender;
  };
  struct Table {
    std::shared_mutex mu;  // guards entries
    std::map<std::uint64_t, Entry> entries;
  };

  mutable std::shared_mutex mu_;  // guards watched_ (each table has its own lock)
  std::map<IVec, std::shared_ptr<Table>> watched_;
};

}  // namespace dravo
