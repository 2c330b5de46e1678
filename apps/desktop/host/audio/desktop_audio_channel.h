// The host channel "zelvan/desktop_audio": "capabilities", "start", "poll",
// "pause", "resume", "stop", "stop_lane" and "release". Bad calls are
// refused at once on the UI thread; accepted ones are served by one worker
// thread in order ("capabilities" by a probe thread of its own) and
// answered on the UI thread when the window's completion event arrives.
#pragma once

#include <memory>

#include "audio/capture_lanes.h"
#include "channel/src/registry.h"
#include "host_window.h"

class QObject;

namespace host::audio {

inline constexpr const char* kDesktopAudioChannel = "zelvan/desktop_audio";

class DesktopAudioChannel final : public host::DesktopAudioChannel {
 public:
  // Serves the channel on `channels`, posting completion events to
  // `window`. `channels`, `window` and `clock` must outlive the channel.
  DesktopAudioChannel(channel::Registry& channels, QObject& window, std::shared_ptr<AudioBackend> backend,
                      channel::Clock& clock);
  // Refuses every call from now on, drops the calls not yet answered, and
  // waits for the worker and probe threads, which end the capture.
  ~DesktopAudioChannel() override;

  // UI thread: answers the calls that have finished.
  void complete(QEvent& event) override;

  struct State;

 private:
  channel::Registry& channels_;
  std::shared_ptr<State> state_;
};

}  // namespace host::audio
