// The first painted frame as the host keeps it: not done until marked, and
// then running at once what waited for it.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "channel/src/host_contract.h"

namespace channel {

class FirstPaintLatch final : public FirstPaint {
 public:
  bool done() const override { return done_; }
  void whenDone(std::function<void()> then) override {
    if (done_) {
      then();
      return;
    }
    waiting_.push_back(std::move(then));
  }
  void markDone() {
    done_ = true;
    for (auto& then : std::exchange(waiting_, {})) then();
  }

 private:
  bool done_ = false;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace channel
