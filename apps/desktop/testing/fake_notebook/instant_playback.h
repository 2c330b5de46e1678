// An audio playback plug-in whose players do every step at once and report
// nothing: for tests and benchmarks that play no sound.
#pragma once

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <string>

#include "channel/src/plugins.h"

namespace zelvan::testing {

class InstantPlayer final : public channel::AudioPlayer {
 public:
  QCoro::Task<> setSource(std::string) override { co_return; }
  QCoro::Task<> seek(std::chrono::microseconds) override { co_return; }
  QCoro::Task<> resume() override { co_return; }
  QCoro::Task<> pause() override { co_return; }
  QCoro::Task<> stop() override { co_return; }
  void dispose() override {}
  void listen(Listener) override {}
};

class InstantPlayback final : public channel::AudioPlayback {
 public:
  std::unique_ptr<channel::AudioPlayer> createPlayer() override { return std::make_unique<InstantPlayer>(); }
};

}  // namespace zelvan::testing
