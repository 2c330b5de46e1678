// An audio playback plug-in of the test's own: its players log each step
// ("source <path>", "seek <microseconds>", "resume", "pause", "stop",
// "dispose") into the plug-in's log, report what the test tells them, and
// fail a step when told.
#pragma once

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "channel/src/plugins.h"

namespace zelvan::testing {

class ScriptedPlayer final : public channel::AudioPlayer {
 public:
  explicit ScriptedPlayer(std::vector<std::string>& log) : log_(log) {}
  QCoro::Task<> setSource(std::string path) override { return step("source " + path); }
  QCoro::Task<> seek(std::chrono::microseconds position) override {
    return step("seek " + std::to_string(position.count()));
  }
  QCoro::Task<> resume() override { return step("resume"); }
  QCoro::Task<> pause() override { return step("pause"); }
  QCoro::Task<> stop() override { return step("stop"); }
  void dispose() override {
    log_.push_back("dispose");
    listeners.clear();
  }
  void listen(Listener listener) override { listeners.push_back(std::move(listener)); }

  // Tells every listener the state, then the position.
  void report(const std::string& state, std::int64_t positionMs) {
    for (const auto& listener : std::vector(listeners)) {
      listener.state(state);
      listener.position(positionMs * 1000);
    }
  }

  std::vector<Listener> listeners;
  // The next step fails when set; every pause fails with `failPause`.
  bool failNext = false;
  bool failPause = false;

 private:
  QCoro::Task<> step(std::string entry) {
    log_.push_back(entry);
    const bool fail = std::exchange(failNext, false) || (failPause && entry == "pause");
    if (fail) throw channel::PluginFailure("output_failed", "No output.");
    co_return;
  }
  std::vector<std::string>& log_;
};

class ScriptedPlayback final : public channel::AudioPlayback {
 public:
  std::unique_ptr<channel::AudioPlayer> createPlayer() override {
    auto player = std::make_unique<ScriptedPlayer>(log);
    made = player.get();
    return player;
  }
  std::vector<std::string> log;
  ScriptedPlayer* made = nullptr;
};

}  // namespace zelvan::testing
