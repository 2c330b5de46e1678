// A recording session that is never started, for benchmarks of the
// notebook controller that record nothing.
#pragma once

#include "capture/capture_coordinator.h"
#include "engine/storage_failure.h"

namespace bench {

// Stands in for a recorder where the controller needs a session object but the benchmark records
// nothing. Starting fails with a storage failure, the other actions finish at once without effect,
// and the queries report an inactive session with no data. No state is kept, so the calls may come
// in any order.
class IdleSession final : public zelvan::ui::RecordingSession {
 public:
  QCoro::Task<zelvan::ui::Note> start(QString, zelvan::ui::CaptureSource, std::optional<QString>) override {
    throw zelvan::ui::StorageFailure("unsupported", "No recording here.");
    // Never reached, but its presence makes this a coroutine: the exception is then kept in the
    // task and raised where the caller awaits it, not at the call itself.
    co_return zelvan::ui::Note(core::json::Value::object());
  }
  QCoro::Task<> stop() override { co_return; }
  QCoro::Task<> pause() override { co_return; }
  QCoro::Task<> resume() override { co_return; }
  QCoro::Task<core::json::Value> addMarker() override { co_return core::json::Value::object(); }
  QCoro::Task<> shutdown() override { co_return; }
  bool active() const override { return false; }
  bool starting() const override { return false; }
  bool stopping() const override { return false; }
  bool changingState() const override { return false; }
  bool paused() const override { return false; }
  std::int64_t pendingBytes() const override { return 0; }
  std::int64_t savedDurationMs() const override { return 0; }
  std::int64_t elapsedMs() const override { return 0; }
  std::vector<core::json::Value> markers() const override { return {}; }
  std::vector<zelvan::ui::CaptureSourceStatus> sources() const override { return {}; }
  std::optional<QString> failureCode() const override { return std::nullopt; }
  std::optional<QString> recordingId() const override { return std::nullopt; }
  // The listener is dropped, since nothing here changes that it could be told of.
  void addListener(std::function<void()>) override {}
};

}  // namespace bench
