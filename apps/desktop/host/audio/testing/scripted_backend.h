// An AudioBackend that plays a script per source: the result of opening,
// the buffers (with their device times and flags) and the result of every
// other call, so that tests drive the capture lanes without a sound system.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "audio/capture_lanes.h"

namespace host::audio::testing {

// One answer of next(): a buffer, a pause in the audio (next() answers
// empty once), or a failure with its code.
struct ScriptedRead {
  enum class Kind { buffer, gap, failure };
  Kind kind = Kind::buffer;
  std::vector<std::uint8_t> pcm;  // empty for a silent buffer or one without data
  std::uint64_t frames = 0;
  std::uint64_t deviceNs = 0;
  bool silent = false;
  bool discontinuity = false;
  bool timestampError = false;
  std::string error;

  // A buffer of `frames` frames whose samples count up from `first`.
  static ScriptedRead audio(std::uint64_t frames, std::uint64_t deviceNs, std::uint8_t first = 1);
  static ScriptedRead silence(std::uint64_t frames, std::uint64_t deviceNs);
  static ScriptedRead gap();
  static ScriptedRead failure(std::string code);
};

struct LaneScript {
  std::string openError;      // the open fails with this code
  bool openQuietly = false;   // the open finds no device and the lane ends quietly
  bool openThrows = false;    // an exception escapes the open
  bool threadFails = false;   // the lane's thread cannot be started
  std::deque<ScriptedRead> reads;
  // Reads that come in with a successful stop's answer, as a sound server's
  // audio captured before the stop does.
  std::deque<ScriptedRead> readsAtStop;
  std::deque<std::string> startResults, stopResults, resetResults, releaseResults;  // "" is success
  bool waitFails = false;
};

class ScriptedBackend final : public AudioBackend {
 public:
  // Replaces the script of a source; takes effect at the next open.
  void script(Source source, LaneScript script);
  // Adds reads to the open stream of a source (or to its script).
  void feed(Source source, std::vector<ScriptedRead> reads);
  // The device of a source goes away.
  void changeRoute(Source source);
  // Waits until the lane of `source` has taken every read and has begun a
  // second wait since the call (so it has seen every command given before),
  // or has ended; false after `bound` of real time.
  bool waitIdle(Source source, std::chrono::milliseconds bound = std::chrono::seconds(5));
  // The calls the lanes made, as "microphone start" and the like.
  std::vector<std::string> calls();

  DeviceProbe probeResult;
  bool probeThrows = false;

  OpenResult open(Source source) override;
  DeviceProbe probe() override;
  bool startThread(Source source, std::function<void()> run, std::thread& thread) override;

 private:
  class Stream;
  struct Lane {
    LaneScript script;
    bool tried = false;  // the lane has opened (or tried to)
    bool open = false;
    bool waiting = false;
    std::uint64_t waits = 0;  // waits begun
    bool woken = false;
    bool routeChanged = false;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Source, Lane> lanes_;
  std::vector<std::string> calls_;
};

}  // namespace host::audio::testing
