/*
 * Turns the saved audio of a running recording into provisional text with a local Whisper model. A
 * timer calls `poll`, which compares the capture with the preview's state and runs at most one
 * step at a time. A step reads chunks from the engine into `pcm_`, takes a full, old or final
 * window out of it, has it recognised and appends the segments. `_cancel` raises `generation_`,
 * after which `_allowed` refuses work begun earlier, and audio not yet committed is read again.
 * Code resumed after a wait checks its `Lifetime` before it touches members, since the preview may
 * be gone.
 */
#include "speech/live_transcription.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <utility>

#include "engine/backend.h"
#include "engine/cooperative_work.h"
#include "engine/format_error.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "json/write.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// 16000 samples a second of two bytes each, one channel, as `_wav` declares. One byte lasts
// exactly 31250 ns, so sample positions convert without rounding.
constexpr std::int64_t kBytesPerSecond = 32000;

StorageFailure previewCancelled() { return {"cancelled", "Preview cancelled"}; }

std::optional<QString> previewText(const Value& map, std::string_view key) {
  const Value* value = map.is_object() ? map.find(key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->as_string());
}

std::optional<std::int64_t> previewInteger(const Value& map, std::string_view key) {
  const Value* value = map.is_object() ? map.find(key) : nullptr;
  return value != nullptr && value->is_integer() ? value->to_i64() : std::nullopt;
}

// Called after a wait and before the next use of a member. The exception leaves the coroutine
// without reading the destroyed preview.
void requireAlive(const Lifetime& life) {
  if (!life) throw previewCancelled();
}

// The five model settings the recogniser was loaded for, as JSON text.
QString modelKey(const Value& settings) {
  // A missing setting is written as null, so the five places stay fixed and a setting that appears
  // later changes the key.
  Value key = Value::array();
  for (const char* name : {"whisper_model", "whisper_path", "whisper_sha256", "vad_path", "vad_sha256"}) {
    const Value* value = settings.find(name);
    key.push(value != nullptr ? *value : Value());
  }
  return QString::fromStdString(*core::json::write(key));
}

// Takes the recogniser by value, which keeps it alive until the cancel is done. It runs detached
// with nobody to receive a failure, so failures are logged here.
QCoro::Task<> cancelQuietly(std::shared_ptr<WhisperLiveAsr> asr) {
  try {
    co_await asr->cancel();
  } catch (...) {
    logCaught();
  }
}

// Overwrites the samples before letting go of the buffer. An array that shares its buffer detaches
// on writing, and the other holder would keep the samples; windows are therefore moved along, not
// copied.
void wipe(QByteArray& bytes) {
  bytes.fill('\0');
  bytes.clear();
}

}  // namespace

// Puts a 44-byte header before 16-bit mono samples at 16000 Hz, with numbers in little-endian
// order. One second of audio is 32000 bytes: the data size says 32000 and the RIFF size 32036,
// which counts the header without its first eight bytes.
QByteArray _wav(const QByteArray& pcm) {
  QByteArray out(44, '\0');
  const auto put = [&out](int at, quint32 value, int width) {
    for (int i = 0; i < width; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  out.replace(0, 4, "RIFF");
  put(4, static_cast<quint32>(pcm.size() + 36), 4);
  out.replace(8, 8, "WAVEfmt ");
  put(16, 16, 4);
  put(20, 1, 2);
  put(22, 1, 2);
  put(24, 16000, 4);
  put(28, 32000, 4);
  put(32, 2, 2);
  put(34, 16, 2);
  out.replace(36, 4, "data");
  put(40, static_cast<quint32>(pcm.size()), 4);
  return out + pcm;
}

// --- The recogniser ------------------------------------------------------------

QCoro::Task<std::vector<Value>> WhisperLiveAsr::transcribe(QString wavPath, Value settings) {
  // The engine is made for the first window and kept for later ones. The model name is not looked
  // at again, so a changed model needs `close` first; `stepBody` sees to that by comparing keys.
  if (!engine_) {
    const std::optional<WhisperModel> model = whisperModelNamed(previewText(settings, "whisper_model"));
    if (!model) throw FormatError("The live preview's Whisper model has no known size.");
    engine_ = std::make_shared<WhisperEngine>(*model);
  }
  WhisperRequest request;
  request.audio = wavPath;
  request.threads = static_cast<int>(previewInteger(settings, "live_threads").value_or(1));
  request.language = previewText(settings, "language").value_or(QStringLiteral("auto"));
  request.processors = 1;
  request.vadMode = WhisperVadMode::enabled;
  request.vadModelPath = previewText(settings, "vad_path").value_or(QString());
  // A local owner, because `close` may empty `engine_` while this call is waiting.
  const std::shared_ptr<WhisperEngine> engine = engine_;
  const QString modelPath = previewText(settings, "whisper_path").value_or(QString());
  const WhisperResponse response = co_await engine->transcribe(modelPath, std::move(request));
  if (!response.segments) throw FormatError("The recogniser answered without segments.");
  const std::optional<QString> language = engine->detectedLanguage();
  std::vector<Value> out;
  for (const WhisperSegment& segment : *response.segments) {
    Value entry = Value::object();
    entry.set("start_ms", static_cast<std::int64_t>(segment.start.count()));
    entry.set("end_ms", static_cast<std::int64_t>(segment.end.count()));
    entry.set("text", segment.text.toStdString());
    entry.set("source_language", language ? Value(language->toStdString()) : Value());
    out.push_back(std::move(entry));
  }
  co_return std::vector<Value>(std::move(out));
}

QCoro::Task<> WhisperLiveAsr::cancel() {
  if (const std::shared_ptr<WhisperEngine> engine = engine_) co_await engine->abort();
}

QCoro::Task<> WhisperLiveAsr::close() {
  // Taken out before the wait, so a second `close` finds nothing to dispose and a later window
  // would make a new engine.
  if (const std::shared_ptr<WhisperEngine> engine = std::exchange(engine_, nullptr)) co_await engine->dispose();
}

// --- The preview ---------------------------------------------------------------

struct LiveTranscriptionPreview::Window {
  // One window's samples on their way through recognition, with the read position at which they
  // began. `_step` shares it with the calls below it, so it can clean up however they end.
  std::optional<QString> recordingId;
  QByteArray bytes;
  std::int64_t startNs = 0;
  std::int64_t startSequence = 0;
  qsizetype startOffset = 0;
  // Taken but not committed means that the samples left `pcm_` without giving any text; `_step`
  // then sets the read position back.
  bool taken = false;
  bool committed = false;
  QString folder;
};

LiveTranscriptionPreview::LiveTranscriptionPreview(NotebookApi& backend, channel::Clock& clock,
                                                   Snapshot captureSnapshot, Settings settings, Test workAvailable,
                                                   Test otherWorkRunning, QString root, ResourceReader resources)
    : backend_(backend),
      clock_(clock),
      snapshot_(std::move(captureSnapshot)),
      settings_(std::move(settings)),
      workAvailable_(std::move(workAvailable)),
      otherWorkRunning_(std::move(otherWorkRunning)),
      root_(std::move(root)),
      resources_(std::move(resources)),
      startedNs_(clock.monotonicNs()) {}

LiveTranscriptionPreview::~LiveTranscriptionPreview() {
  // Ended first, so that coroutines still waiting find the preview gone when they resume. The
  // destructor does not wait for them.
  life_.end();
  if (pollTimer_) clock_.stop(*pollTimer_);
  stopWatch();
  wipe(pcm_);
}

QString LiveTranscriptionPreview::description() const {
  static const std::pair<const char*, const char*> kTexts[] = {
      {"unsupported", "Live preview is unavailable on this platform. Saved audio can be transcribed after recording."},
      {"off", "Live preview is off. Recording is saved normally."},
      {"listening", "Provisional preview \xC2\xB7 waiting for saved speech"},
      {"transcribing", "Provisional preview \xC2\xB7 transcribing saved audio locally"},
      {"ready", "Provisional preview \xC2\xB7 may change in the final transcript"},
      {"paused", "Live preview paused. Saved audio is retained."},
      {"recording_priority", "Live preview deferred to keep recording responsive."},
      {"pressure", "Live preview deferred because device resources are limited."},
      {"model_unavailable", "Live preview needs the installed Whisper and VAD models."},
      {"ended", "Preview ended. Transcribe the saved recording for its final transcript."}};
  // The state can also be the code of a failure, set by `_step`. Codes not in the table, such as
  // "invalid_audio", get the general sentence below.
  for (const auto& [state, text] : kTexts) {
    if (state_ == QLatin1String(state)) return QString::fromUtf8(text);
  }
  return QStringLiteral("Live preview is unavailable. Recording continues normally.");
}

bool LiveTranscriptionPreview::acceptsTranslation() const {
  static const char* const kStates[] = {"listening", "transcribing", "ready", "ended"};
  const bool shown = std::any_of(std::begin(kStates), std::end(kStates),
                                 [this](const char* state) { return state_ == QLatin1String(state); });
  // "ended" counts when the recording was read to its end, but not after `stop`, which sets
  // `stopped_`.
  return enabled_ && !disposed_ && !stopped_ && recordingId_.has_value() && shown;
}

void LiveTranscriptionPreview::setState(const QString& state) {
  // Changes what is shown and leaves `generation_` alone, so the running step may go on; `_cancel`
  // is the way to end it.
  state_ = state;
  notifyListeners();
}

void LiveTranscriptionPreview::setEnabled(bool value) {
  enabled_ = supported && value;
  // Switching on again lifts an earlier `stop` of the same recording. Segments and read position
  // are kept.
  stopped_ = false;
  const QString target = value && !supported ? QStringLiteral("unsupported")
                         : enabled_           ? QStringLiteral("listening")
                                              : QStringLiteral("off");
  _cancel(target);
  if (pollTimer_) clock_.stop(*std::exchange(pollTimer_, std::nullopt));
  if (enabled_ && !disposed_) {
    pollTimer_ = clock_.periodic(kPollInterval, [this, life = life_.tie()] {
      if (life) runDetached(poll());
    });
  }
  notifyListeners();
}

void LiveTranscriptionPreview::observe() {
  const LiveCaptureSnapshot snapshot = snapshot_();
  // A snapshot without an id changes nothing here, so the tail of a recording that has just ended
  // can still be read.
  if (snapshot.recordingId && snapshot.recordingId != recordingId_) {
    // Forced, since "listening" with an empty buffer would otherwise return early and leave a step
    // of the previous recording allowed. It has to precede the resets below, because it may rewind
    // the read position.
    _cancel(enabled_ ? QStringLiteral("listening") : QStringLiteral("off"), true);
    recordingId_ = snapshot.recordingId;
    readSequence_ = 0;
    readOffset_ = 0;
    segments_.clear();
    stopped_ = false;
    captureEnded_ = false;
    finished_ = false;
  }
  if (!enabled_ || disposed_) return;
  // Checks in order: when work may run, just too large a backlog of unsaved audio defers the
  // preview; when it may not, the preview is paused.
  if (workAvailable_() && !snapshot.pausedOrChanging && !otherWorkRunning_()) {
    if (snapshot.pendingBytes <= kMostPendingBytes) return;
    _cancel(QStringLiteral("recording_priority"));
    return;
  }
  _cancel(QStringLiteral("paused"));
}

bool LiveTranscriptionPreview::_allowed(std::uint64_t gen) const {
  if (disposed_ || !enabled_ || gen != generation_ || stopped_ || finished_ || !recordingId_) return false;
  const LiveCaptureSnapshot snapshot = snapshot_();
  // The same recording, or a capture that is over and names none, which lets the rest of a
  // finished recording be transcribed.
  const bool same = snapshot.recordingId == recordingId_ || (!snapshot.live && !snapshot.recordingId);
  return same && !snapshot.pausedOrChanging && snapshot.pendingBytes <= kMostPendingBytes && workAvailable_() &&
         !otherWorkRunning_();
}

std::function<bool()> LiveTranscriptionPreview::allowance(std::uint64_t gen) const {
  // Asks afresh at each call. The lifetime is tested first, so `this` is not used once the preview
  // is gone.
  return [this, life = life_.tie(), gen] { return life && _allowed(gen); };
}

void LiveTranscriptionPreview::memoryPressure() {
  if (enabled_) _cancel(QStringLiteral("pressure"));
}

void LiveTranscriptionPreview::_cancel(const QString& state, bool force) {
  // `observe` repeats its cancel at each poll while the cause lasts. With the same state and
  // nothing buffered there is nothing to undo, so neither the generation nor the listeners are
  // disturbed.
  if (!force && state_ == state && pcm_.isEmpty()) return;
  ++generation_;
  _clearWindow(true);
  state_ = state;
  // Without a running step the recogniser can be released here. Otherwise it is just told to
  // abort, and the step releases it at its end, when `_allowed` refuses the old generation.
  if (!running_) {
    runDetached(_releaseAsr());
  } else if (asr_) {
    runDetached(cancelQuietly(asr_));
  }
  notifyListeners();
}

void LiveTranscriptionPreview::_clearWindow(bool rewind) {
  // The stored start belongs to the samples in `pcm_`, so it is used just while there are some.
  // Once a window has been taken out, `_step` does the rewinding.
  if (rewind && !pcm_.isEmpty()) {
    readSequence_ = windowStartSequence_;
    readOffset_ = windowStartOffset_;
  }
  wipe(pcm_);
  windowEndNs_ = 0;
  windowStartNs_ = 0;
  windowStartedAt_.reset();
}

QCoro::Task<> LiveTranscriptionPreview::_releaseAsr() {
  if (releasing_) {
    // A second caller waits for the release under way. The latch is copied because `releasing_` is
    // reset before it opens.
    const Latch releasing = *releasing_;
    co_await releasing;
    co_return;
  }
  // Emptied before the first wait, so that no other code picks up a recogniser that is about to
  // close.
  std::shared_ptr<WhisperLiveAsr> asr = std::exchange(asr_, nullptr);
  asrKey_.clear();
  modelBytes_ = 0;
  if (!asr) co_return;
  const Latch done;
  releasing_ = done;
  co_await releaseLater(std::move(asr), done);
}

QCoro::Task<> LiveTranscriptionPreview::releaseLater(std::shared_ptr<WhisperLiveAsr> asr, Latch done) {
  const Lifetime life = life_.tie();
  co_await afterOneTurn();
  try {
    co_await asr->close();
  } catch (...) {
    logCaught();
  }
  // Reset before the latch opens, so those it wakes see no release under way. The latch opens even
  // when the preview is gone, or they would wait forever.
  if (life) releasing_.reset();
  done.open();
}

QCoro::Task<Value> LiveTranscriptionPreview::_call(Value command, std::uint64_t gen) {
  // Checked before sending, and the same test goes along with the call, since the answer may take
  // a while.
  if (!_allowed(gen)) throw previewCancelled();
  std::function<bool()> allowed = allowance(gen);
  co_return co_await backend_.callWhile(std::move(command), std::move(allowed));
}

// Sends a fresh resource reading to the engine and throws "pressure" when the answer gives a
// reason to defer. Otherwise it returns the answer, from which `recognise` takes the thread count.
// Permission is checked again at the end, as both waits leave time for a cancel.
QCoro::Task<Value> LiveTranscriptionPreview::_check(std::uint64_t gen, std::int64_t bytes, bool running) {
  const Lifetime life = life_.tie();
  if (!_allowed(gen)) throw previewCancelled();
  Value reading = co_await resources_();
  requireAlive(life);
  Value budget = Value::object();
  budget.set("action", "budget");
  budget.set("resources", std::move(reading));
  budget.set("model_bytes", bytes);
  budget.set("running", running);
  Value request = Value::object();
  request.set("op", "live_capture");
  request.set("command", std::move(budget));
  Value answer = co_await _call(std::move(request), gen);
  requireAlive(life);
  const Value* reason = answer.is_object() ? answer.find("defer_reason") : nullptr;
  if (reason != nullptr && !reason->is_null()) throw StorageFailure(QStringLiteral("pressure"), "Preview deferred");
  if (!_allowed(gen)) throw previewCancelled();
  co_return Value(std::move(answer));
}

QCoro::Task<> LiveTranscriptionPreview::poll() {
  observe();
  if (running_ || releasing_ || !enabled_ || disposed_) co_return;
  // Read after `observe`, which may itself have raised the generation.
  const std::uint64_t gen = generation_;
  if (!_allowed(gen)) co_return;
  const Latch done;
  running_ = done;
  co_await runStep(gen, done);
}

QCoro::Task<> LiveTranscriptionPreview::runStep(std::uint64_t gen, Latch done) {
  const Lifetime life = life_.tie();
  co_await _step(gen);
  if (life) running_.reset();
  done.open();
}

QCoro::Task<> LiveTranscriptionPreview::_step(std::uint64_t gen) {
  const Lifetime life = life_.tie();
  auto window = std::make_shared<Window>();
  window->recordingId = recordingId_;
  std::exception_ptr error;
  try {
    co_await stepBody(gen, window);
  } catch (...) {
    error = std::current_exception();
  }
  // With the preview gone just the window's folder is removed; no member may be touched.
  if (!life) {
    if (!window->folder.isEmpty()) QDir(window->folder).removeRecursively();
    co_return;
  }
  // A failure is shown if its generation is still current. After a cancel the state already names
  // the reason, and the failure of the aborted step must not replace it.
  if (error && generation_ == gen && enabled_) {
    QString code;
    try {
      std::rethrow_exception(error);
    } catch (const StorageFailure& failure) {
      code = failure.code();
    } catch (...) {
      code = QStringLiteral("unavailable");
    }
    setState(code);
  }
  stopWatch();
  // The next step then reads the same audio again. With another recording the position already
  // belongs to that one and stays.
  if (window->taken && !window->committed && recordingId_ == window->recordingId) {
    readSequence_ = window->startSequence;
    readOffset_ = window->startOffset;
  }
  wipe(window->bytes);
  if (!window->folder.isEmpty()) QDir(window->folder).removeRecursively();
  // The recogniser stays loaded between windows just while the state is "ready", work is allowed
  // and more audio may come. In other cases its memory is given back.
  const bool release = !_allowed(gen) || finished_ || state_ != QLatin1String("ready");
  if (release) co_await _releaseAsr();
}

bool LiveTranscriptionPreview::takeChunk(const Value& answer, bool& gap) {
  const std::optional<QString> encoded = previewText(answer, "pcm_base64");
  QByteArray chunk = QByteArray::fromBase64(encoded.value_or(QString()).toLatin1());
  const std::optional<std::int64_t> sequence = previewInteger(answer, "sequence");
  const std::optional<std::int64_t> start = previewInteger(answer, "start_ns");
  const std::optional<std::int64_t> duration = previewInteger(answer, "duration_ns");
  const std::optional<std::int64_t> committed = previewInteger(answer, "committed_end_ns");
  const std::optional<std::int64_t> next = previewInteger(answer, "next_sequence");
  const qsizetype size = chunk.size();
  // The chunk has to be the one asked for, hold whole 16-bit samples, be fully committed and last
  // as long as its size says: 3200 bytes need exactly 100,000,000 ns.
  const bool valid = encoded && sequence == readSequence_ && size >= 2 && size <= kLargestChunk && size % 2 == 0 &&
                     readOffset_ < size && start && *start >= 0 && duration && committed && next &&
                     *committed >= *start + *duration && *duration == size * kNsPerSecond / kBytesPerSecond;
  if (!valid) {
    wipe(chunk);
    throw StorageFailure(QStringLiteral("invalid_audio"), "Invalid preview chunk");
  }
  const std::int64_t at = *start + readOffset_ * kNsPerSecond / kBytesPerSecond;
  // The audio does not join on to the window. The chunk is left unread, so it opens the next
  // window, and the caller is told to transcribe what it has.
  if (!pcm_.isEmpty() && at != windowEndNs_) {
    wipe(chunk);
    gap = true;
    return true;
  }
  if (pcm_.isEmpty()) {
    windowStartNs_ = at;
    windowStartedAt_ = elapsedNs();
    windowStartSequence_ = readSequence_;
    windowStartOffset_ = readOffset_;
  }
  // Takes no more than the window has room for. With 1200 bytes free, a chunk of 3200 leaves
  // `readOffset_` at 1200 and the sequence unchanged; the next window starts 37.5 ms into that
  // chunk.
  const qsizetype take = std::min(size - readOffset_, kWindowBytes - pcm_.size());
  pcm_.append(chunk.constData() + readOffset_, take);
  windowEndNs_ = at + take * kNsPerSecond / kBytesPerSecond;
  readOffset_ += take;
  if (readOffset_ == size) {
    ++readSequence_;
    readOffset_ = 0;
  }
  const Value* finished = answer.find("finished");
  // "finished" alone is not enough: the last chunk has to be used up too, or its remainder would
  // be lost.
  if (finished != nullptr && finished->is_bool() && finished->as_bool() && readSequence_ >= *next && readOffset_ == 0) {
    captureEnded_ = true;
  }
  wipe(chunk);
  return pcm_.size() >= kWindowBytes || captureEnded_ || windowOld();
}

bool LiveTranscriptionPreview::windowOld() const {
  // Measures the time since the window's first samples were taken, not the length of its audio, so
  // a slowly filling window is transcribed as well.
  return windowStartedAt_ && elapsedNs() - *windowStartedAt_ >= kWindowAgeNs;
}

QCoro::Task<> LiveTranscriptionPreview::stepBody(std::uint64_t gen, std::shared_ptr<Window> window) {
  const Lifetime life = life_.tie();
  const Value settings = settings_();
  const QString key = modelKey(settings);
  // The loaded engine belongs to the old model settings and has to be closed before another is
  // made.
  if (asr_ && asrKey_ != key) {
    co_await _releaseAsr();
    requireAlive(life);
  }
  // The library is held while this preview has no recogniser of its own, so the step ends without
  // reading and a later poll tries again.
  if (!asr_ && WhisperEngine::libraryHeld()) co_return;
  if (asr_) co_await _check(gen, modelBytes_, true);
  bool gap = false;
  bool decide = false;
  // Limits the reads of one step. A window still too small stays in `pcm_`, and the next poll adds
  // to it.
  for (int reads = 0; reads < kReadsPerStep && !decide; ++reads) {
    Value read = Value::object();
    read.set("action", "read");
    read.set("id", recordingId_.value_or(QString()).toStdString());
    read.set("sequence", readSequence_);
    Value request = Value::object();
    request.set("op", "live_capture");
    request.set("command", std::move(read));
    const Value answer = co_await _call(std::move(request), gen);
    requireAlive(life);
    if (!_allowed(gen)) co_return;
    const QString state = previewText(answer, "state").value_or(QString());
    if (state == QLatin1String("pruned")) {
      const std::optional<std::int64_t> available = previewInteger(answer, "available_sequence");
      // The position must move forward here, since otherwise the same pruned chunk would be asked
      // for again and again.
      if (!available || *available <= readSequence_) throw FormatError("The pruned answer names no later chunk.");
      readSequence_ = *available;
      readOffset_ = 0;
      // No rewind: that would undo the jump just made and lead back to audio that no longer
      // exists.
      _clearWindow(false);
      setState(QStringLiteral("recording_priority"));
      co_return;
    }
    if (state == QLatin1String("ready")) {
      decide = takeChunk(answer, gap);
    } else if (state == QLatin1String("ended")) {
      captureEnded_ = true;
      // The recording ended without a single chunk, so text shown for it has nothing to stand on
      // and is dropped.
      if (previewInteger(answer, "next_sequence").value_or(-1) == 0) {
        _clearWindow(false);
        segments_.clear();
      }
      decide = true;
    } else {
      decide = true;
    }
  }
  if (pcm_.isEmpty()) {
    if (captureEnded_) {
      finished_ = true;
      setState(QStringLiteral("ended"));
    }
    co_return;
  }
  if (!(pcm_.size() >= kWindowBytes || captureEnded_ || gap || windowOld())) co_return;
  window->startSequence = windowStartSequence_;
  window->startOffset = windowStartOffset_;
  // Moves the samples out and leaves `pcm_` empty. From here on an uncommitted window is put back
  // by `_step`, not by a cancel.
  window->bytes = std::exchange(pcm_, QByteArray());
  window->startNs = windowStartNs_;
  window->taken = true;
  windowStartedAt_.reset();
  co_await recognise(gen, window, settings, key);
}

Checkpoint LiveTranscriptionPreview::cancelStep(std::uint64_t gen) const {
  // Handed to `verifyModelFile` as its checkpoint, so a cancel can end the verification by
  // exception.
  return [this, life = life_.tie(), gen]() -> QCoro::Task<> {
    if (!life || !_allowed(gen)) throw previewCancelled();
    co_return;
  };
}

QCoro::Task<> LiveTranscriptionPreview::recognise(std::uint64_t gen, std::shared_ptr<Window> window, Value settings,
                                                  QString key) {
  const Lifetime life = life_.tie();
  const std::optional<QString> whisperPath = previewText(settings, "whisper_path");
  const std::optional<QString> vadPath = previewText(settings, "vad_path");
  const bool present = whisperPath && vadPath && previewText(settings, "whisper_model") &&
                       QFileInfo::exists(*whisperPath) && QFileInfo::exists(*vadPath);
  if (!present) throw StorageFailure(QStringLiteral("model_unavailable"), "Models unavailable");
  const std::int64_t bytes = QFileInfo(*whisperPath).size() + QFileInfo(*vadPath).size();
  const bool loadedBefore = asr_ != nullptr;
  co_await _check(gen, bytes, loadedBefore);
  const Checkpoint step = cancelStep(gen);
  const std::optional<QString> whisperDigest = previewText(settings, "whisper_sha256");
  const std::optional<QString> vadDigest = previewText(settings, "vad_sha256");
  co_await verifyModelFile(whisperPath, whisperDigest, step);
  requireAlive(life);
  co_await verifyModelFile(vadPath, vadDigest, step);
  requireAlive(life);
  const bool loaded = asr_ != nullptr;
  // Asked a second time, because verifying the model files takes a while and the resources may
  // have changed. The thread count comes from this newer answer and is at least 1.
  const Value budget = co_await _check(gen, bytes, loaded);
  settings.set("live_threads", std::max<std::int64_t>(1, previewInteger(budget, "threads").value_or(1)));
  const QString scratch = QDir(root_).filePath(QStringLiteral("scratch"));
  QDir().mkpath(scratch);
  QTemporaryDir folder(QDir(scratch).filePath(QStringLiteral("live-preview-XXXXXX")));
  // The folder object goes at the end of this function, but `_step` removes the folder itself,
  // which covers failures and a destroyed preview too.
  folder.setAutoRemove(false);
  if (!folder.isValid()) throw StorageFailure(QStringLiteral("unavailable"), "Preview folder unavailable");
  window->folder = folder.path();
  const QString wavPath = folder.filePath(QStringLiteral("preview.wav"));
  {
    // The inner block closes the file, and with that writes out its buffer, before the recogniser
    // opens it by path.
    QFile file(wavPath);
    QByteArray wav = _wav(window->bytes);
    const bool written = file.open(QIODevice::WriteOnly) && file.write(wav) == wav.size();
    wipe(wav);
    if (!written) throw StorageFailure(QStringLiteral("unavailable"), "Preview audio unavailable");
  }
  if (!_allowed(gen)) co_return;
  if (!asr_) asr_ = std::make_shared<WhisperLiveAsr>();
  asrKey_ = key;
  modelBytes_ = bytes;
  // A local owner, so the recogniser outlives the wait even if `asr_` is emptied meanwhile.
  const std::shared_ptr<WhisperLiveAsr> asr = asr_;
  startWatch(gen, bytes);
  setState(QStringLiteral("transcribing"));
  const std::vector<Value> results = co_await asr->transcribe(wavPath, settings);
  requireAlive(life);
  // Returning here leaves `committed` false, so the late result is dropped and its audio is read
  // again if the preview resumes.
  if (!_allowed(gen)) co_return;
  commitSegments(results, window->bytes.size(), window->startNs);
  window->committed = true;
  finished_ = captureEnded_;
  setState(captureEnded_ ? QStringLiteral("ended") : QStringLiteral("ready"));
}

void LiveTranscriptionPreview::commitSegments(const std::vector<Value>& results, qsizetype windowBytes,
                                              std::int64_t startNs) {
  // Segment times count from the window's start and are shifted to the recording. A window of
  // 320000 bytes lasts 10000 ms; beginning at 20 s, a segment from 9500 to 10300 ms, if within the
  // tolerance, is stored as 29500 to 30000.
  const std::int64_t windowMs = windowBytes * 1000 / kBytesPerSecond;
  const std::int64_t baseMs = startNs / 1'000'000;
  std::vector<Value> added;
  std::int64_t previous = 0;
  const std::size_t count = std::min(results.size(), kSegmentsPerWindow);
  for (std::size_t i = 0; i < count; ++i) {
    const Value& result = results[i];
    const std::optional<std::int64_t> start = previewInteger(result, "start_ms");
    const std::optional<std::int64_t> end = previewInteger(result, "end_ms");
    const std::optional<QString> words = previewText(result, "text");
    const bool valid = start && end && words && previous <= *start && *start <= *end &&
                       *end <= windowMs + kEndToleranceMs && words->size() <= kLongestText;
    // Results are collected in `added` first, so one bad segment rejects the whole window and
    // `segments_` stays as it was.
    if (!valid) throw FormatError("The recogniser's segment is out of its window.");
    previous = *start;
    const QString trimmed = words->trimmed();
    // Skipping a start at or past the window's end also keeps the bounds of the clamp below in
    // order.
    if (trimmed.isEmpty() || *start >= windowMs) continue;
    Value segment = Value::object();
    segment.set("start_ms", baseMs + *start);
    segment.set("end_ms", baseMs + std::clamp(*end, *start, windowMs));
    segment.set("text", trimmed.toStdString());
    if (const std::optional<QString> language = previewText(result, "source_language")) {
      segment.set("source_language", language->toStdString());
    }
    segment.set("provisional", true);
    added.push_back(std::move(segment));
  }
  for (Value& segment : added) segments_.push_back(std::move(segment));
  const auto characters = [this] {
    qsizetype total = 0;
    for (const Value& segment : segments_) total += QString::fromStdString(segment.find("text")->as_string()).size();
    return total;
  };
  // Drops the oldest segments until both the count and the total length fit.
  while (!segments_.empty() && (segments_.size() > kMostSegments || characters() > kMostCharacters)) {
    segments_.erase(segments_.begin());
  }
}

void LiveTranscriptionPreview::startWatch(std::uint64_t gen, std::int64_t bytes) {
  stopWatch();
  watchTimer_ = clock_.periodic(kBudgetWatch, [this, life = life_.tie(), gen, bytes] {
    // A new check waits until the last one has answered, so slow answers do not pile up.
    if (!life || watchChecking_) return;
    watchChecking_ = true;
    runDetached(watchTick(gen, bytes));
  });
}

void LiveTranscriptionPreview::stopWatch() {
  if (watchTimer_) clock_.stop(*std::exchange(watchTimer_, std::nullopt));
}

QCoro::Task<> LiveTranscriptionPreview::watchTick(std::uint64_t gen, std::int64_t bytes) {
  const Lifetime life = life_.tie();
  bool refused = false;
  try {
    co_await _check(gen, bytes, true);
  } catch (...) {
    // A failed check counts as a refusal, whatever its cause. The generation test below keeps it
    // from cancelling newer work.
    refused = true;
  }
  if (!life) co_return;
  watchChecking_ = false;
  if (refused && generation_ == gen) _cancel(QStringLiteral("pressure"));
}

QCoro::Task<> LiveTranscriptionPreview::stop() {
  // Set first, so `_allowed` refuses before the cancel goes out. The step is then awaited, as it
  // may still hold the recogniser, and the release comes last.
  stopped_ = true;
  _cancel(QStringLiteral("ended"));
  if (running_) {
    const Latch running = *running_;
    co_await running;
  }
  co_await _releaseAsr();
}

QCoro::Task<> DesktopStreamingPreviewModels::refresh() {
  installed_.reset();
  co_return;
}

bool DesktopStreamingPreviewModels::installed() {
  if (!installed_) installed_ = false;
  return *installed_;
}

QCoro::Task<std::unique_ptr<PcmPreview>> DesktopStreamingPreviewModels::open() {
  co_await afterOneTurn();
  if (!installed()) throw NativeStateError("Streaming preview model is not installed");
  co_return std::unique_ptr<PcmPreview>();
}

QCoro::Task<> LiveTranscriptionPreview::shutdown() {
  // Stays set, so a later `setEnabled` starts no timer.
  disposed_ = true;
  enabled_ = false;
  if (pollTimer_) clock_.stop(*std::exchange(pollTimer_, std::nullopt));
  _cancel(QStringLiteral("off"));
  if (running_) {
    const Latch running = *running_;
    co_await running;
  }
  co_await _releaseAsr();
  // Cleared after the step has ended, when no more segments can be appended.
  segments_.clear();
}

}  // namespace zelvan::ui
