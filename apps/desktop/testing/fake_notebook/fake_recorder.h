// A microphone recorder of the test's own: it answers the permission
// question as told (optionally only once a latch opens), keeps the stream it
// was started with so that the test can deliver PCM blocks, and logs the
// other steps.
#pragma once

#include <QByteArray>
#include <QStringList>

#include <functional>
#include <optional>

#include "capture/capture.h"
#include "engine/storage_scheduler.h"

namespace zelvan::testing {

class FakeRecorder final : public ui::AudioRecorder {
 public:
  QCoro::Task<bool> hasPermission() override {
    if (permissionAsked) {
      const ui::Latch asked = *permissionAsked;
      co_await asked;
    }
    co_return permitted;
  }
  QCoro::Task<> start(ui::RecorderSettings given, Stream given_stream) override {
    settings = given;
    stream = std::move(given_stream);
    ++starts;
    co_return;
  }
  QCoro::Task<> pause() override {
    calls << "pause";
    co_return;
  }
  QCoro::Task<> resume() override {
    calls << "resume";
    if (onResume) onResume();
    co_return;
  }
  QCoro::Task<> stop() override {
    calls << "stop";
    co_return;
  }
  void dispose() override { calls << "dispose"; }

  void deliver(const QByteArray& block) { stream.block(block); }

  bool permitted = true;
  std::optional<ui::Latch> permissionAsked;
  ui::RecorderSettings settings;
  Stream stream;
  int starts = 0;
  QStringList calls;
  std::function<void()> onResume;
};

}  // namespace zelvan::testing
