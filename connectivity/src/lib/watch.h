// A single-value broadcast: one value under a lock, a version that moves on
// with every write, and any number of tasks waiting for the next change.
// Waiters compare versions, so a change between a read and a wait is never
// lost. Writers may run on any thread; waiters are woken through channels
// that are safe to complete from another thread. A wait that ends, however
// it ends, takes its channel off the list under the lock: a writer on
// another thread never reaches the channel of a wait whose executor's
// context has gone (a lookup thread that answers after its waiter's
// deadline, and after the waiter's context ended, writes to no one).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quadrel::lib {

template <class T>
class Watch {
 public:
  struct Snapshot {
    T value;
    std::uint64_t version = 0;
  };

  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  Snapshot read() const {
    const std::lock_guard lock(mutex_);
    return Snapshot{value_, version_};
  }
  T value() const { return read().value; }
  std::uint64_t version() const { return read().version; }

  // Replaces the value and wakes every waiter.
  void set(T value) {
    update([&](T& held) {
      held = std::move(value);
      return true;
    });
  }
  // Runs `change` on the value under the lock and wakes every waiter,
  // whether or not the value changed. The wake-ups are sent under the
  // lock: a channel posts its waiter's completion, never runs it here.
  template <class Change>
  void update(Change change) {
    const std::lock_guard lock(mutex_);
    change(value_);
    ++version_;
    const std::lock_guard listed(waiters_->mutex);
    for (const auto& channel : waiters_->channels) channel->try_send(asio::error_code{}, true);
    waiters_->channels.clear();
  }

  // Returns once the version differs from `seen`; a cancelled wait throws
  // as every cancelled asio operation does.
  asio::awaitable<void> changed(std::uint64_t seen) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Channel> channel;
    {
      const std::lock_guard lock(mutex_);
      if (version_ != seen) co_return;
      channel = std::make_shared<Channel>(executor, 1);
      const std::lock_guard listed(waiters_->mutex);
      waiters_->channels.push_back(channel);
    }
    const Registration registration(waiters_, channel.get());
    co_await channel->async_receive(asio::use_awaitable);
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  // The channels of the waiting tasks; shared with the waits, which may
  // end after the watch.
  struct Waiters {
    std::mutex mutex;
    std::vector<std::shared_ptr<Channel>> channels;
  };

  // A waiter's place on the list, given up when its wait ends: woken,
  // cancelled, or destroyed with its frame.
  class Registration {
   public:
    Registration(std::shared_ptr<Waiters> waiters, const Channel* channel)
        : waiters_(std::move(waiters)), channel_(channel) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
      const std::lock_guard lock(waiters_->mutex);
      std::erase_if(waiters_->channels, [this](const std::shared_ptr<Channel>& held) { return held.get() == channel_; });
    }

   private:
    std::shared_ptr<Waiters> waiters_;
    const Channel* channel_;
  };

  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  std::shared_ptr<Waiters> waiters_ = std::make_shared<Waiters>();
};

// A counter watch: advancing it adds one and wakes every waiter.
class CounterWatch {
 public:
  void advance() {
    watch_.update([](std::uint64_t& count) {
      ++count;
      return true;
    });
  }
  std::uint64_t value() const { return watch_.value(); }
  std::uint64_t version() const { return watch_.version(); }
  asio::awaitable<void> changed(std::uint64_t seen) { return watch_.changed(seen); }

 private:
  Watch<std::uint64_t> watch_{0};
};

}  // namespace quadrel::lib
