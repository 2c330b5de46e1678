// A recording session for tests of the notebook controller: it starts when
// the test lets it and logs its steps.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/capture_coordinator.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "json/parse.h"

namespace desktop_testing {

// The test drives it through public fields, which several of the state queries read back. Pausing
// and resuming are only logged: paused() stays false throughout.
class ScriptedSession final : public zelvan::ui::RecordingSession {
 public:
  QCoro::Task<zelvan::ui::Note> start(QString title, zelvan::ui::CaptureSource, std::optional<QString>) override {
    // Call and title are recorded before a scripted failure, so a failed start leaves both behind
    // but neither sets isStarting nor tells the listeners.
    log.push_back("start");
    titles.push_back(title);
    if (failStart == 1) throw zelvan::ui::StorageFailure("io", "Disk unavailable.");
    if (failStart == 2) throw std::runtime_error("unexpected");
    isStarting = true;
    changed();
    if (gate) {
      // The local copy lives as long as the waiting coroutine, so the test may reset or replace
      // gate meanwhile.
      const zelvan::ui::Latch open = *gate;
      co_await open;
    }
    // Both fields change before the listeners run, so they go from seeing a starting session
    // straight to an active one.
    isStarting = false;
    id = QStringLiteral("rec-1");
    changed();
    // The note is fixed: its title is "Live" whatever title was passed, and its recording id
    // equals the one set above.
    co_return zelvan::ui::Note(
        *core::json::parse(R"({"title":"Live","version":1,"capture":{"recording_id":"rec-1","state":"recording"}})"));
  }
  QCoro::Task<> stop() override {
    log.push_back("stop");
    // Cleared first, so that listeners already find active() false.
    id.reset();
    changed();
    co_return;
  }
  QCoro::Task<> pause() override { return control("pause"); }
  QCoro::Task<> resume() override { return control("resume"); }
  QCoro::Task<core::json::Value> addMarker() override {
    // A scripted failure leaves here, before a marker result exists.
    co_await control("marker");
    co_return core::json::Value::object();
  }
  // Fails the pause, resume and marker steps: 1 with a storage failure, 2 with another one.
  QCoro::Task<> control(std::string step) {
    // Logged before the failure check, so refused steps show up too.
    log.push_back(step);
    if (failControls == 1) throw zelvan::ui::StorageFailure("io", "Disk unavailable.");
    if (failControls == 2) throw std::runtime_error("unexpected");
    co_return;
  }
  int failControls = 0;
  QCoro::Task<> shutdown() override {
    // Leaves id alone; a session that was active still reports so.
    log.push_back("shutdown");
    co_return;
  }
  bool active() const override { return id.has_value(); }
  bool starting() const override { return isStarting; }
  bool stopping() const override { return false; }
  bool changingState() const override { return false; }
  bool paused() const override { return false; }
  std::int64_t pendingBytes() const override { return 0; }
  std::int64_t savedDurationMs() const override { return 0; }
  std::int64_t elapsedMs() const override { return 0; }
  std::vector<core::json::Value> markers() const override { return {}; }
  std::vector<zelvan::ui::CaptureSourceStatus> sources() const override { return {}; }
  std::optional<QString> failureCode() const override { return failure; }
  std::optional<QString> recordingId() const override { return id; }
  void addListener(std::function<void()> listener) override { listeners.push_back(std::move(listener)); }

  void changed() {
    // A listener must not add another one during this loop, as growing the vector can invalidate
    // the iteration.
    for (const auto& listener : listeners) listener();
  }

  std::vector<std::string> log;
  std::vector<QString> titles;
  // Fails the start: 1 with a storage failure, 2 with another one.
  int failStart = 0;
  std::optional<zelvan::ui::Latch> gate;
  bool isStarting = false;
  std::optional<QString> id;
  // Setting it notifies nobody; the test calls changed() for listeners to look again.
  std::optional<QString> failure;
  std::vector<std::function<void()>> listeners;
};

}  // namespace desktop_testing
