// One source of a computer-audio recording, from the host's capture packets
// into the journal of that source's own recording. The lane checks the order
// and shape of the packets, cuts their PCM into chunks whose starts lie on
// the host's capture clock (nanoseconds since its capture session began) and
// appends the chunks one at a time, in order, through the backend's capture
// path; it records gaps and pauses so that the journal's timeline stays on
// that clock, keeps the code that stopped it and wipes every buffer of PCM
// once it is done with.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>

#include "capture/capture.h"
#include "engine/backend.h"
#include "engine/lifetime.h"

namespace zelvan::ui {

// 16-bit mono PCM at 16 kHz: 32,000 bytes a second, 31,250 ns a byte.
inline constexpr std::int64_t kPcmNsPerByte = 31'250;
inline constexpr std::int64_t kLongestPacketBytes = 65'536;
// The capture clock never passes 7 days.
inline constexpr std::int64_t kLongestCaptureNs = 604'800'000'000'000;

// A capture that cannot go on as asked: its message names the fault.
class CaptureStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CaptureLane {
 public:
  // Refuses with std::invalid_argument "Invalid PCM lane queue" unless the
  // chunk size is even and positive and the queue holds at least a chunk.
  CaptureLane(NotebookApi& backend, std::function<void()> onChange, std::int64_t chunkBytes, QString id,
              std::int64_t queueLimit, QString source);
  ~CaptureLane();
  CaptureLane(const CaptureLane&) = delete;
  CaptureLane& operator=(const CaptureLane&) = delete;

  // Takes one host packet; `pcm` must stay alive until the task completes.
  // A packet out of order or of a bad size fails the lane
  // "capture_interrupted", one that would overfill the queue "queue_overflow".
  QCoro::Task<> receive(std::int64_t sequence, std::int64_t startNs, std::span<const std::uint8_t> pcm);
  // Queues the partial chunk (unless appends failed) and waits until every
  // queued chunk was appended.
  QCoro::Task<> flush();
  // Keeps the first code only.
  void fail(const QString& code);
  // Saves the journal up to `atNs` (a gap after the audio) and opens a pause
  // there; a CaptureStateError "Capture boundary precedes PCM" before the
  // saved end.
  QCoro::Task<> pauseAt(std::int64_t atNs);
  // Tells the journal how long the open pause has lasted at `atNs`; a
  // CaptureStateError "Capture pause moved backwards" before the saved end.
  QCoro::Task<> progressPause(std::int64_t atNs);
  // Closes the open pause at `atNs`; before the saved end the lane fails
  // "capture_interrupted" instead.
  QCoro::Task<> resumeAt(std::int64_t atNs);
  // Saves what is buffered, closes an open pause at `elapsedNs` and ends
  // the recording with "finish", or "fail" with the lane's code. Never throws.
  QCoro::Task<> _finish(std::int64_t elapsedNs);
  // Begins the finish once; later calls share it.
  void beginFinish(std::int64_t elapsedNs);
  bool finishing() const { return finishing_ != nullptr; }
  // Waits for the finish begun.
  QCoro::Task<> awaitFinish();
  // A capture_control command with the recording's "id" first, then the
  // given keys; the engine's result.
  QCoro::Task<core::json::Value> _control(core::json::Value command);

  const QString& id() const { return id_; }
  const QString& source() const { return source_; }
  const std::optional<QString>& code() const { return code_; }
  bool finished() const { return finished_; }
  bool paused() const { return pauseId_.has_value(); }
  std::int64_t pendingBytes() const { return pendingBytes_; }
  std::int64_t savedBytes() const { return savedBytes_; }
  std::int64_t savedEndNs() const { return savedEndNs_; }
  // The length of the chunk being filled.
  std::int64_t partialBytes() const { return partial_.size(); }

 private:
  struct Chunk {
    QByteArray bytes;
    std::int64_t start = 0;
  };

  void _flushPartial();
  QCoro::Task<> _drain(SharedStepPtr done);
  void _eraseQueue();
  // A journal command {"op", "id"} of this recording.
  core::json::Value command(const char* op) const;
  QCoro::Task<> runFinish(std::int64_t elapsedNs, SharedStepPtr step);
  void changed();
  // Takes a journal end that the engine reports.
  void movedTo(std::int64_t endNs);

  NotebookApi& backend_;
  QString id_;
  QString source_;
  std::int64_t chunkBytes_;
  std::int64_t queueLimit_;
  std::function<void()> onChange_;
  std::deque<Chunk> queue_;
  QByteArray partial_;
  std::int64_t partialStartNs_ = 0;
  std::int64_t pendingBytes_ = 0;
  std::int64_t sequence_ = 0;
  std::int64_t nextPacket_ = 0;
  std::int64_t nextStartNs_ = 0;
  std::int64_t savedEndNs_ = 0;
  std::int64_t savedBytes_ = 0;
  std::optional<QString> code_;
  bool finished_ = false;
  bool draining_ = false;
  SharedStepPtr drainDone_;
  SharedStepPtr finishing_;
  std::optional<QString> pauseId_;
  std::int64_t pauseStartNs_ = 0;
  // Ended on destruction, for an append loop still waiting for the engine.
  LifetimeAnchor life_;
};

}  // namespace zelvan::ui
