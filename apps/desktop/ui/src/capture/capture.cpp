/*
 * Audio blocks from the recorder collect in a partial buffer, are cut into chunks, and wait in a
 * queue that one drain loop at a time appends to the notebook. The saved byte count and an offset
 * for pauses give the recording's time line, so a chunk can be appended only once the pause before
 * it has been closed. Pause and resume run as one shared transition, and stop as one shared
 * operation that first waits for a running start or transition. The coroutines work on the same
 * members, so the order in which flags are set and latches opened around each await matters.
 */
#include "capture/capture.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>

#include "engine/waits.h"
#include "text/base64.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// Upper bound for a pause that is measured from the first block after a resume.
constexpr std::int64_t kLongestPauseNs = 604'800'000'000'000;  // 7 days

// The function-local static is built on first use, so the observer can be set or read without
// depending on the order of static initialization.
std::function<void(const QByteArray&)>& wipeObserver() {
  static std::function<void(const QByteArray&)> observer;
  return observer;
}

}  // namespace

// Uses explicit_bzero because a plain memset just before the buffer is released may be optimized
// away. The observer runs between zeroing and clearing, so it still sees the full length; an empty
// buffer is not reported.
void wipePcm(QByteArray& pcm) {
  if (!pcm.isEmpty()) {
    explicit_bzero(pcm.data(), static_cast<std::size_t>(pcm.size()));
    if (wipeObserver()) wipeObserver()(pcm);
  }
  pcm.clear();
}

void setPcmWipeObserver(std::function<void(const QByteArray&)> observer) { wipeObserver() = std::move(observer); }

// After pause(), userPaused_ stays set until the recorder reports recording following a resume, so
// a paused state repeated in between does not count as an interruption. The callback holds this,
// so the wrapper must outlive the recorder's state changes.
NativeMicrophone::NativeMicrophone(AudioRecorder& recorder) : recorder_(recorder) {
  recorder_.stateChanged = [this](AudioRecorder::State state) {
    if (state == AudioRecorder::State::recording && resuming_) userPaused_ = resuming_ = false;
    if (interruptions_) interruptions_(state == AudioRecorder::State::paused && !userPaused_);
  };
}

QCoro::Task<bool> NativeMicrophone::permission() { return recorder_.hasPermission(); }

QCoro::Task<> NativeMicrophone::start(int sampleRate, AudioRecorder::Stream stream) {
  userPaused_ = resuming_ = false;
  RecorderSettings settings;
  settings.sampleRate = sampleRate;
  return recorder_.start(settings, std::move(stream));
}

// The flag is set before the await because the recorder may report the paused state while the call
// is still running. If the call fails, the flag is taken back, so that a later pause by the
// recorder counts as an interruption again.
QCoro::Task<> NativeMicrophone::pause() {
  userPaused_ = true;
  resuming_ = false;
  try {
    co_await recorder_.pause();
  } catch (...) {
    userPaused_ = false;
    throw;
  }
}

// Leaves userPaused_ set; the state callback clears both flags once the recorder really records.
QCoro::Task<> NativeMicrophone::resume() {
  resuming_ = true;
  return recorder_.resume();
}

QCoro::Task<> NativeMicrophone::stop() { return recorder_.stop(); }
void NativeMicrophone::dispose() { recorder_.dispose(); }

// No value and an unrecognized text both give unknown.
CapturePermission capturePermissionFromNative(const std::optional<QString>& value) {
  if (!value) return CapturePermission::unknown;
  if (*value == "granted") return CapturePermission::granted;
  if (*value == "not_determined") return CapturePermission::notDetermined;
  if (*value == "denied") return CapturePermission::denied;
  if (*value == "restricted") return CapturePermission::restricted;
  if (*value == "not_required") return CapturePermission::notRequired;
  return CapturePermission::unknown;
}

// Takes the pointer by value, so the step lives as long as the waiting coroutine even when the
// session drops its own pointer first. Whoever ends a step must write failure before opening done.
QCoro::Task<> awaitStep(SharedStepPtr step) {
  co_await step->done;
  if (step->failure) std::rethrow_exception(step->failure);
}

std::int64_t replyEndNs(const Value& reply) {
  const Value* value = reply.is_object() ? reply.find("end_ns") : nullptr;
  const std::optional<std::int64_t> number = value ? value->to_i64() : std::nullopt;
  if (!number) throw StorageFailure("invalid_reply", "The notebook answered without a time.");
  return *number;
}

CaptureSession::CaptureSession(NotebookApi& backend, std::int64_t chunkBytes, std::int64_t queueLimit,
                               NativeMicrophone& microphone, std::int64_t sampleRateHz, channel::Clock& clock)
    : backend_(backend),
      microphone_(microphone),
      clock_(clock),
      sampleRateHz_(sampleRateHz),
      chunkBytes_(chunkBytes),
      queueLimit_(queueLimit),
      drainDone_(std::make_shared<Operation>()) {
  // Samples are 16 bits wide, so an odd chunk size would cut a sample in two.
  if (sampleRateHz < 1 || chunkBytes < 1 || chunkBytes % 2 != 0 || queueLimit < chunkBytes) {
    throw std::invalid_argument("Invalid PCM queue configuration");
  }
  // Starts open, so that waiting for the drain returns at once when nothing has been queued yet.
  drainDone_->done.open();
}

// Turns a chunk duration into bytes at two bytes a sample: 16000 Hz and 100 ms give 16000 * 2 *
// 100 / 1000 = 3200. The division rounds down, so 11025 Hz and 30 ms give 661, an odd size that
// the CaptureSession constructor refuses. Zero values also pass here and are refused there.
PcmQueueConfig pcmQueueConfig(const Value& config) {
  auto read = [&](std::string_view key) -> std::int64_t {
    const Value* value = config.is_object() ? config.find(key) : nullptr;
    const std::optional<std::int64_t> number = value && value->is_integer() ? value->to_i64() : std::nullopt;
    if (!number) throw std::invalid_argument("Invalid PCM queue configuration");
    return *number;
  };
  const std::int64_t rate = read("sample_rate_hz");
  const std::int64_t durationMs = read("chunk_duration_ms");
  const std::int64_t limit = read("max_chunk_bytes");
  if (rate < 0 || rate > (std::int64_t{1} << 31) || durationMs < 0 || durationMs > (std::int64_t{1} << 31)) {
    throw std::invalid_argument("Invalid PCM queue configuration");
  }
  return {rate, rate * 2 * durationMs / 1000, limit};
}

std::unique_ptr<CaptureSession> CaptureSession::fromOpenConfig(NotebookApi& backend, const Value& config,
                                                               NativeMicrophone& microphone, channel::Clock& clock) {
  const PcmQueueConfig queue = pcmQueueConfig(config);
  return std::make_unique<CaptureSession>(backend, queue.chunkBytes, queue.queueLimit, microphone, queue.sampleRateHz,
                                          clock);
}

// Ends the lifetime first, so that a stop queued for a later turn does nothing. The ticker's
// callback holds this and has to be stopped too, and audio not yet saved is zeroed before its
// memory is released.
CaptureSession::~CaptureSession() {
  life_.end();
  cancelSubscriptions();
  if (pauseTicker_) clock_.stop(*pauseTicker_);
  for (QByteArray& chunk : queue_) wipePcm(chunk);
  wipePcm(partial_);
}

// Time since the pause began, or 0 when no pause clock runs.
std::int64_t CaptureSession::pauseClockNs() const {
  return pauseStartedNs_ ? clock_.monotonicNs() - *pauseStartedNs_ : 0;
}

// Counts received bytes rather than saved ones, so it runs ahead of savedDurationMs by the audio
// still waiting. At 16000 Hz, 32000 received bytes are 1 s; with 2 s of closed pauses in the
// offset the result is 3000. An open pause adds its running clock.
std::int64_t CaptureSession::elapsedMs() const {
  return (bytesNs(receivedBytes_) + offsetNs_ + (paused_ ? pauseClockNs() : 0)) / 1'000'000;
}

// Iterates over a copy, because a listener may add another one and so reallocate the vector.
void CaptureSession::notify() {
  for (const auto& listener : std::vector(listeners_)) listener();
}

// Can be called again without effect: the timer id is taken out of the member before the timer is
// stopped.
void CaptureSession::stopPauseClock() {
  pauseStartedNs_.reset();
  if (pauseTicker_) clock_.stop(*std::exchange(pauseTicker_, std::nullopt));
}

// Holds the starting_ latch over the permission request, the creation of the recording and the
// subscription. A stop that arrives meanwhile only sets stopRequested_ and waits on the latch.
// Before the creation this cancels the start; after it, the new recording is ended through stop
// and its note is still returned.
QCoro::Task<Note> CaptureSession::start(QString title, std::optional<QString> documentId) {
  if (recordingId_ || starting_ || stopDone_) throw StorageFailure("busy", "A recording is already active.");
  starting_.emplace();
  stopRequested_ = false;
  failure_.reset();
  std::optional<Note> note;
  std::exception_ptr error;
  try {
    if (!co_await microphone_.permission()) {
      throw StorageFailure("permission_denied", "Microphone permission is required to record.");
    }
    if (stopRequested_) throw StorageFailure("cancelled", "Recording startup cancelled.");
    Value create = Value::object();
    create.set("op", "create");
    create.set("title", title.toStdString());
    if (documentId) create.set("document_id", documentId->toStdString());
    create.set("now_ms", clock_.wallMs());
    note.emplace(co_await backend_.call(std::move(create)));
    recordingId_ = note->id();
    resetRecording();
    if (!stopRequested_) co_await subscribe(generation_);
  } catch (...) {
    // Kept for later, since a coroutine cannot await inside a catch handler and the cleanup below
    // has to.
    error = std::current_exception();
  }
  // Must come before the calls of stop below: stop waits for starting_, so awaiting it with the
  // latch still closed would never end.
  std::exchange(starting_, std::nullopt)->open();
  notify();
  if (!error) {
    if (stopRequested_) co_await stop();
    co_return *note;
  }
  // A named value, never a conditional temporary in the awaited call:
  // GCC 12 destroys such a temporary twice.
  std::optional<QString> code;
  if (recordingId_) code = QStringLiteral("capture_interrupted");
  co_await stop(std::move(code));
  std::rethrow_exception(error);
}

// Runs before the subscription, so that the first block finds empty counters and accepting_ set.
// The raised generation makes callbacks and markers that belong to an earlier recording
// recognizable.
void CaptureSession::resetRecording() {
  failureCode_.reset();
  sequence_ = 0;
  ++generation_;
  receivedBytes_ = 0;
  holding_ = false;
  pauseDurationNs_.reset();
  pauseProgressNs_ = 0;
  offsetNs_ = 0;
  paused_ = false;
  pauseId_.reset();
  stopPauseClock();
  markers_.clear();
  savedBytes_ = pendingBytes_ = 0;
  for (QByteArray& chunk : queue_) wipePcm(chunk);
  queue_.clear();
  wipePcm(partial_);
  partial_.reserve(static_cast<qsizetype>(chunkBytes_));
  accepting_ = true;
}

// Callbacks act only while this subscription lives and the generation matches, so a late block
// cannot land in the next recording. The interruption listener is set before the microphone
// starts, so that a pause reported during startup is not missed.
QCoro::Task<> CaptureSession::subscribe(std::uint64_t generation) {
  cancelSubscriptions();
  subscription_.emplace();
  auto current = [this, life = subscription_->tie(), generation] { return life && generation_ == generation; };
  auto interrupted = [this, current] {
    // While finishStop runs, the end of the stream is expected and must not be noted as an
    // interruption.
    if (current() && !stopping_) runDetached(stop("capture_interrupted"));
  };
  microphone_.watchInterruptions([interrupted](bool paused) {
    if (paused) interrupted();
  });
  AudioRecorder::Stream stream;
  stream.block = [this, current](const QByteArray& block) {
    if (current()) receive(block);
  };
  stream.error = interrupted;
  stream.end = [this, interrupted] {
    if (recordingId_) interrupted();
  };
  return microphone_.start(static_cast<int>(sampleRateHz_), std::move(stream));
}

void CaptureSession::cancelSubscriptions() {
  subscription_.reset();
  microphone_.watchInterruptions({});
}

// Splits a block over as many chunks as it fills. With chunks of 3200 bytes and 3000 in the
// partial buffer, a block of 500 gives 200 bytes to complete a chunk and leaves 300 for the next
// one.
void CaptureSession::receive(const QByteArray& block) {
  if (!accepting_) return;
  const std::int64_t length = block.size();
  // Counts queued chunks, the one being appended, the partial buffer and the new block. With a
  // limit of 6400, 3200 pending, 2000 partial and a block of 1280 make 6480, so the whole block is
  // dropped and the recording stops; exactly 6400 would still fit.
  if (pendingBytes_ + partial_.size() + length > queueLimit_) {
    accepting_ = false;
    runDetached(stop("queue_overflow"));
    return;
  }
  // The first block after a resume was captured before it arrived, so its own length is taken off
  // the pause. At a pause clock of 5 s, a block of 0.1 s gives 4.9 s. The result does not go below
  // the progress a marker has already reported for this pause.
  if (holding_ && !pauseDurationNs_ && length > 0) {
    pauseDurationNs_ = std::clamp(pauseClockNs() - bytesNs(length), pauseProgressNs_, kLongestPauseNs);
  }
  receivedBytes_ += length;
  std::int64_t offset = 0;
  while (offset < length) {
    const std::int64_t piece = std::min<std::int64_t>(length - offset, chunkBytes_ - partial_.size());
    partial_.append(block.constData() + offset, static_cast<qsizetype>(piece));
    offset += piece;
    if (partial_.size() == chunkBytes_) enqueue(takePartial(false));
  }
}

// With evenOnly, 101 buffered bytes yield 100 and keep the last one, so the sample completes when
// the next block arrives. Otherwise everything is handed out, and the caller must deal with an odd
// length.
QByteArray CaptureSession::takePartial(bool evenOnly) {
  if (!evenOnly || partial_.size() % 2 == 0) {
    QByteArray taken = std::exchange(partial_, QByteArray());
    partial_.reserve(static_cast<qsizetype>(chunkBytes_));
    return taken;
  }
  // The odd byte stays behind for the next block.
  QByteArray taken(partial_.constData(), partial_.size() - 1);
  // Saved before the wipe, which zeroes the whole buffer.
  char last = partial_.back();
  wipePcm(partial_);
  partial_.reserve(static_cast<qsizetype>(chunkBytes_));
  partial_.append(last);
  last = '\0';
  return taken;
}

// A running drain picks the chunk up by itself. While holding_ is set the chunk has to wait,
// because its start time needs the offset that closePause works out.
void CaptureSession::enqueue(QByteArray chunk) {
  pendingBytes_ += chunk.size();
  queue_.push_back(std::move(chunk));
  if (!draining_ && !holding_) startDrain();
}

// Each run gets its own operation, so a waiter stays with the run it saw. The lambda captures
// nothing and takes its values as parameters: they are kept in the coroutine frame, while captures
// would vanish with the temporary lambda.
void CaptureSession::startDrain() {
  draining_ = true;
  auto operation = std::make_shared<Operation>();
  drainDone_ = operation;
  [](CaptureSession* self, OperationPtr operation) -> QCoro::Task<> {
    co_await self->drain();
    operation->done.open();
  }(this, operation);
}

// Appends one chunk at a time, so sequence and start time follow from what is already saved. At
// 16000 Hz, after two chunks of 3200 bytes and no pause, the third starts at 200000000 ns. A
// failed append advances neither and ends the loop.
QCoro::Task<> CaptureSession::drain() {
  while (!queue_.empty() && !failureCode_) {
    QByteArray chunk = std::move(queue_.front());
    queue_.pop_front();
    Value append = Value::object();
    append.set("op", "append");
    append.set("id", recordingId_->toStdString());
    append.set("sequence", sequence_);
    append.set("start_ns", endNs());
    append.set("pcm_base64", core::text::encode_base64(std::span(
                                  reinterpret_cast<const std::uint8_t*>(chunk.constData()), chunk.size())));
    bool saved = true;
    try {
      co_await backend_.call(std::move(append));
    } catch (...) {
      saved = false;
    }
    if (saved) {
      ++sequence_;
      savedBytes_ += chunk.size();
      notify();
    }
    // Lowered only after the reply, so that a chunk in flight still counts against the queue
    // limit.
    pendingBytes_ -= chunk.size();
    wipePcm(chunk);
    if (!saved) {
      failureCode_ = "storage_failure";
      accepting_ = false;
      // Put off by a turn, so that this loop can return and open its latch, on which the stop
      // waits.
      stopNextTurn("storage_failure");
      break;
    }
  }
  draining_ = false;
}

void CaptureSession::stopNextTurn(QString failure) {
  nextTurn([this, life = life_.tie(), failure] {
    if (life) runDetached(stop(failure));
  });
}

// Saves what the partial buffer holds and waits until the queue is written. A marker leaves an odd
// byte behind because the audio goes on; at a pause an odd byte is an incomplete frame and fails.
QCoro::Task<> CaptureSession::flushTail(bool marker) {
  QByteArray tail = takePartial(marker);
  if (tail.size() % 2 != 0) {
    wipePcm(tail);
    throw StorageFailure("capture_interrupted", "Incomplete microphone frame. Saved audio is retained.");
  }
  if (!tail.isEmpty()) {
    // After a failed append the drain sends nothing more, so the tail is wiped instead of queued.
    if (failureCode_) {
      wipePcm(tail);
    } else {
      enqueue(std::move(tail));
    }
  }
  co_await awaitStep(drainDone_);
  // The drain's latch opens after a failure too, so the code has to be checked separately.
  if (failureCode_) throw StorageFailure(*failureCode_, "Could not save audio. Previously saved audio is retained.");
}

// Puts the action's own fields beside id and action in one command. Needs recordingId_ to be set.
QCoro::Task<Value> CaptureSession::control(const char* action, Value fields) {
  Value command = Value::object();
  command.set("id", recordingId_->toStdString());
  command.set("action", action);
  for (auto& member : fields.as_object()) command.set(member.name, std::move(member.value));
  Value request = Value::object();
  request.set("op", "capture_control");
  request.set("command", std::move(command));
  co_return co_await backend_.call(std::move(request));
}

// A call during a transition joins it, whichever way it goes: pausing while a resume runs waits
// for that resume and does not pause afterwards. With no running recording, or one already paused,
// it does nothing.
QCoro::Task<> CaptureSession::pause() {
  if (transition_) return awaitStep(transition_);
  if (!recordingId_ || starting_ || stopRequested_ || paused_) return []() -> QCoro::Task<> { co_return; }();
  accepting_ = false;
  paused_ = true;
  pauseProgressNs_ = 0;
  pauseDurationNs_.reset();
  pauseStartedNs_ = clock_.monotonicNs();
  // No audio arrives during a pause, so the ticker prompts listeners to read the growing elapsed
  // time.
  pauseTicker_ = clock_.periodic(std::chrono::seconds(1), [this] { notify(); });
  return transitionTo(true);
}

QCoro::Task<> CaptureSession::resume() {
  if (transition_) return awaitStep(transition_);
  if (!recordingId_ || starting_ || stopRequested_ || !paused_) return []() -> QCoro::Task<> { co_return; }();
  return transitionTo(false);
}

// Sets transition_ before the work starts, so that a second call finds it and waits for the same
// outcome. The work runs detached and does not hang on the caller's task.
QCoro::Task<> CaptureSession::transitionTo(bool pausing) {
  auto operation = std::make_shared<Operation>();
  transition_ = operation;
  runDetached(runTransition(operation, pausing));
  return awaitStep(operation);
}

QCoro::Task<> CaptureSession::runTransition(OperationPtr operation, bool pausing) {
  co_await afterOneTurn();
  notify();
  try {
    if (pausing) {
      co_await pauseStep();
    } else {
      co_await resumeStep();
    }
  } catch (...) {
    operation->failure = std::current_exception();
    // The stop waits for the transition to end, so it is queued here and not awaited.
    stopNextTurn("capture_interrupted");
  }
  // Cleared before the latch opens, so that a woken waiter can begin the next transition.
  if (transition_ == operation) transition_.reset();
  notify();
  operation->done.open();
}

// The order matters: the microphone pauses and the remaining audio is saved before the journal is
// told of the pause, so the pause begins after the last saved sample.
QCoro::Task<> CaptureSession::pauseStep() {
  co_await microphone_.pause();
  co_await flushTail(false);
  const Value reply = co_await control("pause", Value::object());
  const Value* pauseId = reply.is_object() ? reply.find("pause_id") : nullptr;
  if (!pauseId || !pauseId->is_string()) throw StorageFailure("invalid_reply", "The notebook answered without a pause.");
  pauseId_ = QString::fromStdString(pauseId->as_string());
}

// Both flags are set before the microphone resumes, since blocks can arrive before that call
// returns. They are collected but not appended until closePause has set the new offset; then the
// drain takes what has queued up.
QCoro::Task<> CaptureSession::resumeStep() {
  holding_ = true;
  accepting_ = true;
  co_await microphone_.resume();
  co_await closePause();
  holding_ = false;
  if (!queue_.empty() && !draining_) startDrain();
}

// Ends the journal's pause and takes over its end time. With 10 s of saved audio and a reply of 15
// s, the offset becomes 5 s and the next chunk starts at 15 s. Without a pause id only the local
// pause state is cleared.
QCoro::Task<> CaptureSession::closePause() {
  std::exception_ptr error;
  if (pauseId_) {
    try {
      Value fields = Value::object();
      fields.set("pause_id", pauseId_->toStdString());
      fields.set("duration_ns", pauseDurationNs_.value_or(pauseClockNs()));
      const Value reply = co_await control("resume", std::move(fields));
      offsetNs_ = replyEndNs(reply) - bytesNs(savedBytes_);
      pauseId_.reset();
    } catch (...) {
      // Held back so that the pause clock stops and paused_ is cleared even when the journal
      // refuses.
      error = std::current_exception();
    }
  }
  stopPauseClock();
  paused_ = false;
  if (error) std::rethrow_exception(error);
}

// Waits out a transition, then saves the audio received so far, so that the marker falls at the
// end of it. During a pause that end would be too early, so the pause's progress is reported first
// and the reply's end time is used.
QCoro::Task<Value> CaptureSession::addMarker() {
  if (transition_) {
    try {
      co_await awaitStep(transition_);
    } catch (...) {
      logCaught();
    }
  }
  if (!recordingId_ || starting_ || stopRequested_) throw StorageFailure("busy", "No recording is active.");
  // Remembered because the recording can stop, and another begin, while the tail is being saved.
  const std::uint64_t generation = generation_;
  co_await flushTail(true);
  if (!recordingId_ || stopRequested_ || generation != generation_) {
    throw StorageFailure("busy", "Recording has stopped.");
  }
  std::int64_t atNs = endNs();
  if (paused_ && pauseId_) {
    const std::int64_t progressNs = pauseClockNs();
    Value fields = Value::object();
    fields.set("pause_id", pauseId_->toStdString());
    fields.set("duration_ns", progressNs);
    const Value reply = co_await control("pause_progress", std::move(fields));
    pauseProgressNs_ = progressNs;
    atNs = replyEndNs(reply);
  }
  Value fields = Value::object();
  fields.set("at_ns", atNs);
  fields.set("label", "Marker");
  fields.set("now_ms", clock_.wallMs());
  Value marker = co_await control("add_marker", std::move(fields));
  markers_.push_back(marker);
  notify();
  co_return marker;
}

// The first failure given is kept, and further calls wait for the stop already running. stopDone_
// is set before the detached run, which clears it when it ends.
QCoro::Task<> CaptureSession::stop(std::optional<QString> failure) {
  stopRequested_ = true;
  if (!failure_) failure_ = std::move(failure);
  OperationPtr operation = stopDone_;
  if (!operation) {
    operation = stopDone_ = std::make_shared<Operation>();
    runDetached(stopAfterStart(operation));
  }
  return awaitStep(std::move(operation));
}

QCoro::Task<> CaptureSession::stopAfterStart(OperationPtr operation) {
  if (starting_) {
    // A copy, because start empties starting_ before it opens the latch.
    const Latch started = *starting_;
    co_await started;
  }
  if (transition_) {
    const OperationPtr running = transition_;
    // Waits on the latch itself, so that a failed transition becomes the stop's failure code
    // instead of an exception that would skip finishStop.
    co_await running->done;
    if (running->failure && !failure_) failure_ = "capture_interrupted";
  }
  if (recordingId_) {
    try {
      co_await finishStop();
    } catch (...) {
      operation->failure = std::current_exception();
    }
  }
  // Cleared before the latch opens, because start refuses while stopDone_ is set.
  if (stopDone_ == operation) stopDone_.reset();
  operation->done.open();
}

// Saves the remaining audio, closes an open pause and ends the recording in the journal. Failures
// of these steps do not reach the caller of stop as exceptions; they show in failureCode().
QCoro::Task<> CaptureSession::finishStop() {
  stopping_ = true;
  notify();
  std::optional<QString> noted;
  try {
    // Stopped before accepting_ is cleared, so that the last blocks the recorder delivers are
    // still taken.
    co_await microphone_.stop();
  } catch (...) {
    noted = "capture_interrupted";
  }
  bool failed = false;
  bool failSent = false;
  try {
    accepting_ = false;
    cancelSubscriptions();
    QByteArray tail = takePartial(false);
    if (tail.size() % 2 != 0) {
      if (!noted) noted = "capture_interrupted";
      wipePcm(tail);
    } else if (!tail.isEmpty()) {
      if (failureCode_) {
        wipePcm(tail);
      } else {
        enqueue(std::move(tail));
      }
    }
    // A resume that did not complete leaves chunks waiting, so the pause is closed before they are
    // drained.
    if (holding_) {
      co_await closePause();
      holding_ = false;
      if (!queue_.empty() && !draining_) startDrain();
    }
    co_await awaitStep(drainDone_);
    co_await closePause();
    // A failed append outranks the failure given to stop, which outranks what was noted here. With
    // none of them the recording finishes normally.
    const std::optional<QString> code = failureCode_ ? failureCode_ : failure_ ? failure_ : noted;
    Value command = Value::object();
    command.set("op", code ? "fail" : "finish");
    command.set("id", recordingId_->toStdString());
    if (code) command.set("code", code->toStdString());
    // Set before the call, so that a refused fail command is not sent a second time below.
    failSent = code.has_value();
    co_await backend_.call(std::move(command));
    if (code) failureCode_ = code;
  } catch (...) {
    failed = true;
  }
  if (failed) failureCode_ = "storage_failure";
  // A recording that did not end is failed, so that its journal does not
  // stay open; a failure that the disk refuses the engine writes once it can.
  if (failed && !failSent) {
    try {
      Value command = Value::object();
      command.set("op", "fail");
      command.set("id", recordingId_->toStdString());
      command.set("code", failureCode_->toStdString());
      co_await backend_.call(std::move(command));
    } catch (...) {
      logCaught();
    }
  }
  // Chunks left over after a failed append are zeroed here. recordingId_ is cleared after the
  // journal commands, which need it.
  for (QByteArray& chunk : queue_) wipePcm(chunk);
  queue_.clear();
  pendingBytes_ = 0;
  stopPauseClock();
  paused_ = false;
  pauseId_.reset();
  recordingId_.reset();
  cancelSubscriptions();
  stopping_ = false;
  notify();
}

// Ends the recording before the recorder is disposed, since the stop still uses it.
QCoro::Task<> CaptureSession::shutdown() {
  co_await stop();
  microphone_.dispose();
}

}  // namespace zelvan::ui
