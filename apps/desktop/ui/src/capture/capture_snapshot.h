// What every view of a recording shows of the capture: the state of the
// coordinator's current session and whether a recording may start. The
// recording panel, the quick recording menu and the capture surface take
// it as the first part of their inputs.
#pragma once

#include <cstdint>

namespace zelvan::ui {

struct CaptureSnapshot {
  bool active = false;
  bool paused = false;
  bool starting = false;
  bool stopping = false;
  // A pause or a resume is under way.
  bool changingState = false;
  // A recording may start.
  bool canRecord = false;
  std::int64_t elapsedMs = 0;
  // Audio already saved (committed).
  std::int64_t savedDurationMs = 0;
};

}  // namespace zelvan::ui
