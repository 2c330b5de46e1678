// Recording the computer's audio output, the microphone, or both at once,
// through the host's capture service on the channel "zelvan/desktop_audio".
// Every source gets a recording of its own and a capture lane; the session
// starts the host's capture, polls it every 40 ms for packets and lane
// states, hands each packet to its lane, and drives every lane together
// through pauses, markers and the end. The lanes share the host's capture
// clock, which is also the session's elapsed time.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_lane.h"
#include "capture/capture_source.h"
#include "channel/src/clock.h"
#include "channel/src/registry.h"
#include "engine/backend.h"
#include "engine/lifetime.h"
#include "records/note.h"

namespace zelvan::ui {

inline constexpr const char* kDesktopAudioChannel = "zelvan/desktop_audio";

// A host call that failed: the host's error code, none for a time-out, a
// channel without handler or a method the host does not know.
class DesktopAudioError : public std::runtime_error {
 public:
  DesktopAudioError(std::optional<QString> code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::optional<QString>& code() const { return code_; }

 private:
  std::optional<QString> code_;
};

// The client of the host channel: every call waits at most `timeout`.
class NativeDesktopAudio {
 public:
  explicit NativeDesktopAudio(channel::Registry& channels,
                              std::chrono::milliseconds timeout = std::chrono::seconds(4));

  // The reply's map (an empty one for none). A "start" answered after the
  // time-out has its late session stopped and released.
  QCoro::Task<channel::Map> call(std::string method, channel::Map arguments = {});

 private:
  channel::Registry& channels_;
  std::chrono::milliseconds timeout_;
};

class DesktopCaptureSession {
 public:
  // `chunkBytes` and `queueLimit` are every lane's (see CaptureLane).
  DesktopCaptureSession(NativeDesktopAudio& native, NotebookApi& backend, std::int64_t chunkBytes,
                        std::int64_t queueLimit, channel::Clock& clock);
  // With the microphone session's chunk size and queue bound.
  static std::unique_ptr<DesktopCaptureSession> fromOpenConfig(NativeDesktopAudio& native, NotebookApi& backend,
                                                               const core::json::Value& config,
                                                               channel::Clock& clock);
  ~DesktopCaptureSession();
  DesktopCaptureSession(const DesktopCaptureSession&) = delete;
  DesktopCaptureSession& operator=(const DesktopCaptureSession&) = delete;

  // Creates one recording per source and starts the host; the note of the
  // first source.
  QCoro::Task<Note> start(QString title, CaptureSource source, std::optional<QString> documentId = std::nullopt);
  // Shared by every caller.
  QCoro::Task<> stop();
  // A call while a pause or resume runs waits for that one.
  QCoro::Task<> pause();
  QCoro::Task<> resume();
  // A marker at the smallest saved end of the live lanes, in every one of
  // their recordings; the first recording's marker.
  QCoro::Task<core::json::Value> addMarker();

  std::int64_t pendingBytes() const;
  std::int64_t savedDurationMs() const;
  std::vector<core::json::Value> markers() const { return markers_; }
  // One status per lane, in lane order.
  std::vector<CaptureSourceStatus> sources() const;
  std::int64_t elapsedNs() const { return elapsedNs_; }
  bool paused() const { return paused_; }
  bool transition() const { return transition_ != nullptr; }
  bool stopping() const { return stopping_; }
  bool starting() const { return starting_.has_value(); }
  const std::optional<QString>& recordingId() const { return recordingId_; }
  const std::optional<QString>& failureCode() const { return failureCode_; }

  // Listeners are told of every change.
  void addListener(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

  static constexpr std::chrono::milliseconds kPollInterval{40};
  static constexpr std::chrono::seconds kSettleTimeout{10};
  static constexpr std::chrono::milliseconds kSettleStep{20};
  static constexpr std::int32_t kPollBytes = 32'768;
  static constexpr std::int64_t kPollBound = 65'536;

 private:
  struct LaneState {
    QString state;
    std::int64_t queuedBytes = 0;
    std::int64_t queuedPackets = 0;
    bool permissionPending = false;
  };

  void notify();
  void addLane(const Note& note, const QString& source);
  CaptureLane* lane(const QString& source) const;
  bool allFinished() const;
  bool allFailed() const;
  // The lanes neither finished nor failed.
  std::vector<CaptureLane*> liveLanes() const;
  void schedule();
  QCoro::Task<> tick();
  QCoro::Task<> poll();
  QCoro::Task<> pollOnce();
  QCoro::Task<> stopLanes(QString sessionId);
  void takeLaneStates(const channel::List& states);
  QCoro::Task<> waitFor(QString target, bool stopping = false);
  bool acknowledged(const CaptureLane& lane, const QString& target) const;
  bool allAcknowledged(const QString& target) const;
  QCoro::Task<> settleStep();
  QCoro::Task<> beginTransition(bool pausing);
  QCoro::Task<> runTransition(SharedStepPtr step, bool pausing);
  QCoro::Task<> pauseStep();
  QCoro::Task<> resumeStep();
  QCoro::Task<> runStop(SharedStepPtr step);
  QCoro::Task<> hostCall(const char* method);
  void interruptLanes();
  void fatal();
  channel::Map withSession() const;
  channel::Map pollArguments() const;
  static channel::Map startArguments(const QStringList& sources);
  static channel::Map laneArguments(const QString& sessionId, const QString& source);

  NativeDesktopAudio& native_;
  NotebookApi& backend_;
  channel::Clock& clock_;
  std::int64_t chunkBytes_;
  std::int64_t queueLimit_;
  std::vector<std::unique_ptr<CaptureLane>> lanes_;
  std::map<QString, LaneState> laneStates_;
  std::map<QString, CaptureSourceIssue> issues_;
  std::set<QString> stoppedLanes_;
  std::vector<core::json::Value> markers_;
  std::optional<channel::Clock::TimerId> pollTimer_;
  SharedStepPtr polling_;
  SharedStepPtr transition_;
  SharedStepPtr stopDone_;
  std::optional<Latch> starting_;
  std::optional<QString> sessionId_;
  bool stopRequested_ = false;
  bool stopping_ = false;
  bool paused_ = false;
  std::int64_t elapsedNs_ = 0;
  std::optional<QString> recordingId_;
  std::optional<QString> failureCode_;
  std::vector<std::function<void()>> listeners_;
  // Ended on destruction; timers and later turns check it.
  LifetimeAnchor life_;
};

}  // namespace zelvan::ui
