// A channel for one value: the sender gives it once, or goes without
// giving it (the receiver then reads it closed). Either end may be on any
// thread.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "lib/watch.h"

namespace quadrel::lib {

template <class T>
struct OneShotState {
  std::optional<T> value;
  bool sender_gone = false;
};

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<Watch<OneShotState<T>>> watch) : watch_(std::move(watch)) {}
  OneShotSender(OneShotSender&&) = default;
  OneShotSender& operator=(OneShotSender&&) = default;
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() {
    if (watch_) watch_->update([](OneShotState<T>& state) { state.sender_gone = true; });
  }

  void send(T value) {
    if (!watch_) return;
    watch_->update([&](OneShotState<T>& state) {
      state.value = std::move(value);
      state.sender_gone = true;
    });
    watch_.reset();
  }

 private:
  std::shared_ptr<Watch<OneShotState<T>>> watch_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<Watch<OneShotState<T>>> watch) : watch_(std::move(watch)) {}

  // The value has come, or the sender went without one.
  bool ready() const { return watch_->value().sender_gone; }
  // The value, or none when the sender went without one.
  std::optional<T> take() {
    std::optional<T> out;
    watch_->update([&](OneShotState<T>& state) { out = std::move(state.value); });
    return out;
  }
  asio::awaitable<void> wake() {
    for (;;) {
      const auto seen = watch_->read();
      if (seen.value.sender_gone) co_return;
      co_await watch_->changed(seen.version);
    }
  }

 private:
  std::shared_ptr<Watch<OneShotState<T>>> watch_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto watch = std::make_shared<Watch<OneShotState<T>>>();
  return {OneShotSender<T>(watch), OneShotReceiver<T>(watch)};
}

}  // namespace quadrel::lib
