// The change notices of the services: a service tells its listeners of
// every change, and a guard holds one listener for as long as its owner
// and the service both live.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zelvan::ui {

// A service that tells its listeners of every change. A listener may add
// or remove listeners, itself included, or let the service go while it is
// told: a listener removed during a notification is not called, one added
// during it is called from the next, and nothing is read of a service that
// has gone.
class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() { *alive_ = false; }
  // Answers the listener's token, for removeListener.
  std::uint64_t addListener(std::function<void()> listener) {
    listeners_.emplace_back(++lastListener_, std::move(listener));
    return lastListener_;
  }
  void removeListener(std::uint64_t token) {
    std::erase_if(listeners_, [token](const auto& entry) { return entry.first == token; });
  }
  void removeListeners() { listeners_.clear(); }
  std::size_t listenerCount() const { return listeners_.size(); }

 protected:
  void notifyListeners() {
    const auto alive = alive_;
    // Tokens rise, so the listeners there were at the start are those up to
    // the last one, in order.
    const std::uint64_t last = lastListener_;
    std::uint64_t told = 0;
    while (*alive) {
      const auto next = std::find_if(listeners_.begin(), listeners_.end(),
                                     [told, last](const auto& entry) { return entry.first > told && entry.first <= last; });
      if (next == listeners_.end()) return;
      told = next->first;
      // A copy: the call may remove the listener, and with it the original.
      const auto listener = next->second;
      listener();
    }
  }

 private:
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;
  std::uint64_t lastListener_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  friend class ListenerGuard;
};

// Holds a listener of a service and removes it when the guard goes, unless
// the service has gone first: an owner that may go before the service, or
// after it, keeps its listener so, and the service's listeners do not pile
// up with every owner it outlives.
class ListenerGuard {
 public:
  ListenerGuard() = default;
  ListenerGuard(ChangeNotifier& notifier, std::function<void()> listener)
      : notifier_(&notifier), alive_(notifier.alive_), token_(notifier.addListener(std::move(listener))) {}
  ListenerGuard(ListenerGuard&& other) noexcept
      : notifier_(std::exchange(other.notifier_, nullptr)), alive_(std::move(other.alive_)), token_(other.token_) {}
  ListenerGuard& operator=(ListenerGuard&& other) noexcept {
    if (this != &other) {
      reset();
      notifier_ = std::exchange(other.notifier_, nullptr);
      alive_ = std::move(other.alive_);
      token_ = other.token_;
    }
    return *this;
  }
  ~ListenerGuard() { reset(); }

  void reset() {
    if (notifier_ && *alive_) notifier_->removeListener(token_);
    notifier_ = nullptr;
    alive_.reset();
  }

 private:
  ChangeNotifier* notifier_ = nullptr;
  std::shared_ptr<const bool> alive_;
  std::uint64_t token_ = 0;
};

}  // namespace zelvan::ui
