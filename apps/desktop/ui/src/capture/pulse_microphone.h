// The microphone on PulseAudio: the server's default source through the
// host's capture stream (16 kHz mono s16le, never moved to another device),
// read on a thread of its own; blocks reach the UI thread in capture order.
// A pause corks the stream; a device that the server suspends under the
// running stream is reported as the recorder pausing by itself, and its
// return as recording again.
#pragma once

#include <functional>
#include <memory>

#include "audio/capture_lanes.h"
#include "capture/capture.h"

namespace zelvan::ui {

class PulseMicrophone final : public AudioRecorder {
 public:
  // `backend` opens the stream; it must outlive the recorder.
  explicit PulseMicrophone(host::audio::AudioBackend& backend);
  ~PulseMicrophone() override;

  // Linux asks no permission of a program that records.
  QCoro::Task<bool> hasPermission() override;
  QCoro::Task<> start(RecorderSettings settings, Stream stream) override;
  QCoro::Task<> pause() override;
  QCoro::Task<> resume() override;
  QCoro::Task<> stop() override;
  void dispose() override;

 private:
  class Reader;
  QCoro::Task<> command(host::audio::LaneCommand command);
  // Made outside the coroutines: GCC gives a lambda in a coroutine frame
  // no linkage.
  std::function<void(bool)> suspensionListener();
  host::audio::AudioBackend& backend_;
  std::unique_ptr<Reader> reader_;
};

}  // namespace zelvan::ui
