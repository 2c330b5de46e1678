// Recording the microphone into the notebook's capture journal while it is
// captured: the session creates the recording, cuts the recorder's PCM into
// fixed-size chunks and appends them in order through the backend's capture
// path; pauses, markers and the recording's end are journal commands too.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/lifetime.h"
#include "engine/storage_scheduler.h"
#include "records/note.h"

namespace zelvan::ui {

// Overwrites recorded PCM with zeros and empties the buffer. Every chunk,
// the partial buffer and an odd tail go through it.
void wipePcm(QByteArray& pcm);
// Observes each wipe (the bytes just zeroed); for tests.
void setPcmWipeObserver(std::function<void(const QByteArray&)> observer);

// A step of a capture that any number of coroutines await: opened once it
// has ended, with the failure it ended with.
struct SharedStep {
  Latch done;
  std::exception_ptr failure;
};
using SharedStepPtr = std::shared_ptr<SharedStep>;
// Waits for the step and rethrows its failure.
QCoro::Task<> awaitStep(SharedStepPtr step);
// The journal's "end_ns" in a capture control's reply; a StorageFailure
// "invalid_reply" when it has none.
std::int64_t replyEndNs(const core::json::Value& reply);

// How the recorder is asked to stream.
struct RecorderSettings {
  int sampleRate = 16000;
  int channels = 1;
  int bitRate = 128000;
  bool autoGain = false;
  bool echoCancel = false;
  bool noiseSuppress = false;
};

// The audio-recording plug-in's recorder: 16-bit mono PCM at a given rate,
// delivered on the UI thread in capture order, with pause and resume.
class AudioRecorder {
 public:
  enum class State { recording, paused, stopped };
  struct Stream {
    std::function<void(const QByteArray&)> block;
    std::function<void()> error;
    std::function<void()> end;
  };
  virtual ~AudioRecorder() = default;
  virtual QCoro::Task<bool> hasPermission() = 0;
  virtual QCoro::Task<> start(RecorderSettings settings, Stream stream) = 0;
  virtual QCoro::Task<> pause() = 0;
  virtual QCoro::Task<> resume() = 0;
  virtual QCoro::Task<> stop() = 0;
  virtual void dispose() = 0;
  // Called on every state change of the recorder.
  std::function<void(State)> stateChanged;
};

// The thin wrapper over the recorder: tells a pause of ours from an
// interruption that paused the stream without us.
class NativeMicrophone {
 public:
  explicit NativeMicrophone(AudioRecorder& recorder);
  QCoro::Task<bool> permission();
  QCoro::Task<> start(int sampleRate, AudioRecorder::Stream stream);
  QCoro::Task<> pause();
  QCoro::Task<> resume();
  QCoro::Task<> stop();
  void dispose();
  // Each state change yields true when the recorder paused without us.
  void watchInterruptions(std::function<void(bool)> listener) { interruptions_ = std::move(listener); }

 private:
  AudioRecorder& recorder_;
  bool userPaused_ = false;
  bool resuming_ = false;
  std::function<void(bool)> interruptions_;
};

// The PCM queue of a recording as the engine's open configuration sets it:
// its rate, the chunk size and the most bytes that may wait to be appended.
struct PcmQueueConfig {
  std::int64_t sampleRateHz = 0;
  std::int64_t chunkBytes = 0;
  std::int64_t queueLimit = 0;
};
// A std::invalid_argument "Invalid PCM queue configuration" for a missing
// key or a value out of range.
PcmQueueConfig pcmQueueConfig(const core::json::Value& config);

enum class CapturePermission { granted, notDetermined, denied, restricted, notRequired, unknown };
CapturePermission capturePermissionFromNative(const std::optional<QString>& value);

class CaptureSession {
 public:
  // Refuses with std::invalid_argument "Invalid PCM queue configuration"
  // unless the rate and the even chunk size are positive and the queue
  // holds at least a chunk.
  CaptureSession(NotebookApi& backend, std::int64_t chunkBytes, std::int64_t queueLimit,
                 NativeMicrophone& microphone, std::int64_t sampleRateHz, channel::Clock& clock);
  // From the engine's open configuration.
  static std::unique_ptr<CaptureSession> fromOpenConfig(NotebookApi& backend, const core::json::Value& config,
                                                        NativeMicrophone& microphone, channel::Clock& clock);
  ~CaptureSession();

  QCoro::Task<Note> start(QString title, std::optional<QString> documentId = std::nullopt);
  QCoro::Task<> stop(std::optional<QString> failure = std::nullopt);
  QCoro::Task<> pause();
  QCoro::Task<> resume();
  QCoro::Task<core::json::Value> addMarker();
  QCoro::Task<> shutdown();

  std::int64_t savedDurationMs() const { return endNs() / 1'000'000; }
  std::int64_t elapsedMs() const;
  std::vector<core::json::Value> markers() const { return markers_; }
  const std::optional<QString>& recordingId() const { return recordingId_; }
  bool starting() const { return starting_.has_value(); }
  bool stopping() const { return stopping_; }
  bool transition() const { return transition_ != nullptr; }
  bool paused() const { return paused_; }
  std::int64_t pendingBytes() const { return pendingBytes_; }
  const std::optional<QString>& failureCode() const { return failureCode_; }

  // Listeners are told of every change.
  void addListener(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

 private:
  using Operation = SharedStep;
  using OperationPtr = SharedStepPtr;

  std::int64_t bytesNs(std::int64_t bytes) const { return bytes * 1'000'000'000 / (sampleRateHz_ * 2); }
  std::int64_t endNs() const { return bytesNs(savedBytes_) + offsetNs_; }
  std::int64_t pauseClockNs() const;
  void notify();
  void resetRecording();
  QCoro::Task<> subscribe(std::uint64_t generation);
  void cancelSubscriptions();
  void receive(const QByteArray& block);
  void enqueue(QByteArray chunk);
  void startDrain();
  QCoro::Task<> drain();
  QByteArray takePartial(bool evenOnly);
  QCoro::Task<> flushTail(bool marker);
  QCoro::Task<> transitionTo(bool pausing);
  QCoro::Task<> runTransition(OperationPtr operation, bool pausing);
  QCoro::Task<> pauseStep();
  QCoro::Task<> resumeStep();
  QCoro::Task<> closePause();
  QCoro::Task<> stopAfterStart(OperationPtr operation);
  QCoro::Task<> finishStop();
  void stopNextTurn(QString failure);
  QCoro::Task<core::json::Value> control(const char* action, core::json::Value fields);
  void stopPauseClock();

  NotebookApi& backend_;
  NativeMicrophone& microphone_;
  channel::Clock& clock_;
  std::int64_t sampleRateHz_;
  std::int64_t chunkBytes_;
  std::int64_t queueLimit_;
  std::deque<QByteArray> queue_;
  QByteArray partial_;
  // Ends with the microphone's subscription, for its late callbacks.
  std::optional<LifetimeAnchor> subscription_;
  OperationPtr drainDone_;
  bool draining_ = false;
  bool holding_ = false;
  std::optional<std::int64_t> pauseDurationNs_;
  std::int64_t pauseProgressNs_ = 0;
  bool accepting_ = false;
  bool stopping_ = false;
  std::optional<Latch> starting_;
  OperationPtr stopDone_;
  bool stopRequested_ = false;
  std::optional<QString> failure_;
  OperationPtr transition_;
  bool paused_ = false;
  std::optional<QString> pauseId_;
  std::int64_t offsetNs_ = 0;
  std::int64_t receivedBytes_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<std::int64_t> pauseStartedNs_;
  std::optional<channel::Clock::TimerId> pauseTicker_;
  std::vector<core::json::Value> markers_;
  std::int64_t pendingBytes_ = 0;
  std::int64_t savedBytes_ = 0;
  std::int64_t sequence_ = 0;
  std::optional<QString> recordingId_;
  std::optional<QString> failureCode_;
  std::vector<std::function<void()>> listeners_;
  // Ended on destruction; callbacks queued for a later turn check it.
  LifetimeAnchor life_;
};

}  // namespace zelvan::ui
