// A single-value broadcast: one value under a lock, a version that moves on
// with every write, and any number of tasks waiting for the next change.
// Waiters compare versions, so a change between a read and a wait is never
// lost. Writers may run on any thread; waiters are woken through channels
// that are safe to complete from another thread.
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
  // whether or not the value changed.
  template <class Change>
  void update(Change change) {
    std::vector<std::shared_ptr<Channel>> woken;
    {
      const std::lock_guard lock(mutex_);
      change(value_);
      ++version_;
      woken.swap(waiters_);
    }
    for (const auto& channel : woken) channel->try_send(asio::error_code{}, true);
  }

  // Returns once the version differs from `seen`; a cancelled wait throws
  // as every cancelled asio operation does.
  asio::awaitable<void> changed(std::uint64_t seen) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Channel> channel;
    {
      const std::lock_guard lock(mutex_);
      if (version_ != seen) co_return;
      std::erase_if(waiters_, is_abandoned);
      channel = std::make_shared<Channel>(executor, 1);
      waiters_.push_back(channel);
    }
    co_await channel->async_receive(asio::use_awaitable);
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  static bool is_abandoned(const std::shared_ptr<Channel>& channel) { return channel.use_count() == 1; }

  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  std::vector<std::shared_ptr<Channel>> waiters_;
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
