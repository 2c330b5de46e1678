/*
 * Runs speaker identification for one note's recording and saves the resulting turns through the
 * notebook backend. start launches run detached, which passes operation to recoverAfterCooling;
 * operation repeats whole attempts while memory pressure interrupts them, and attempt pairs
 * attemptSteps with cleanUp. Steps go in a fixed order: check the settings, export the audio to a
 * WAV file, reserve resources, verify the models, run the engine, save. Interruptions from outside
 * are recorded in the shared Attempt or in the CooperativeWork and turn into exceptions at the
 * next checkpoint. Callers wait on a latch that run opens last, and then read the outcome from the
 * status, progress and reason.
 */
#include "speech/rudozazirer.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "engine/waits.h"
#include "generation/thermal_recovery.h"
#include "speaker_model_constants.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

const char* const kSpeakerModelMissing =
    "Speaker models are still being installed. Recording remains available; try again when model setup finishes.";
const char* const kSpeakerModelMismatch =
    "The installed speaker model is damaged. Restore the bundled models in Settings to repair it.";
// Shown for failures that carry no StorageFailure message, such as the runtime_error thrown when
// an export answer has no job.
const char* const kSpeakerGenericFailure =
    "Speaker identification could not finish. Your recording and previous labels are retained.";

}  // namespace

// The speaker models' roles live in the job's coroutine frame, which may not
// hold a type of an unnamed namespace.
namespace speaker_roles {

struct SpeakerRole {
  // Prefix of the settings keys: "segmentation" is looked up as "segmentation_path" and
  // "segmentation_sha256".
  const char* name;
  // The digest this build expects, which both the settings entry and the file itself are held
  // against.
  QString digest;
};

}  // namespace speaker_roles

using speaker_roles::SpeakerRole;

namespace {

using core::json::Value;

// Streaming needs one model and clustering needs two. attemptSteps checks only the roles returned
// here, so a model added to the engine request needs its role here too.
std::vector<SpeakerRole> rolesOf(bool streaming, const SpeakerModelDigests& digests) {
  if (streaming) return {{"rudozazirer", digests.rudozazirer}};
  return {{"segmentation", digests.segmentation}, {"speaker_embedding", digests.speakerEmbedding}};
}

// Gives nullopt alike for a map that is no object, a missing key and a value that is not a string.
std::optional<QString> speakerText(const Value& map, const std::string& key) {
  const Value* value = map.is_object() ? map.find(key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->as_string());
}

// Returns a copy, or a default Value when the key is missing, so the result can be moved or
// appended without touching the map.
Value memberOr(const Value& map, std::string_view key) {
  const Value* value = map.is_object() ? map.find(key) : nullptr;
  return value != nullptr ? *value : Value();
}

// Only a boolean true counts; a number or the string "true" reads as false.
bool speakerFlag(const Value& map, std::string_view key) {
  const Value* value = map.is_object() ? map.find(key) : nullptr;
  return value != nullptr && value->is_bool() && value->as_bool();
}

double numberOr(const Value& map, std::string_view key, double otherwise) {
  const Value* value = map.is_object() ? map.find(key) : nullptr;
  const auto number = value != nullptr ? value->to_double() : std::nullopt;
  return number.value_or(otherwise);
}

// A library segment's bound in whole milliseconds, halves away from zero,
// within the recording.
std::int64_t boundMs(double seconds, std::int64_t lengthMs) {
  // Positive infinity becomes the end of the recording; NaN and negative infinity become 0,
  // because neither compares greater than 0.
  if (!std::isfinite(seconds)) return seconds > 0 ? lengthMs : 0;
  const double ms = std::round(seconds * 1000.0);
  if (ms <= 0) return 0;
  // Compared as doubles before the cast, since casting a double too large for int64 is undefined.
  // For example, 0.0625 s is 62.5 ms and rounds to 63.
  if (ms >= static_cast<double>(lengthMs)) return lengthMs;
  return static_cast<std::int64_t>(ms);
}

// The turns of the library's segments, by start: bounds clamped to the
// recording, empty turns dropped, a confidence outside -1..1 as null.
Value turnsOf(const Value& answer, std::int64_t samples) {
  // 16 samples make one millisecond, so 160000 samples are 10000 ms.
  const std::int64_t lengthMs = samples / 16;
  const Value* segments = answer.find("segments");
  if (segments == nullptr || !segments->is_array()) throw std::runtime_error("The speaker answer has no segments.");
  struct Turn {
    std::int64_t start;
    std::int64_t end;
    Value speaker;
    Value confidence;
  };
  std::vector<Turn> turns;
  for (const Value& segment : segments->as_array()) {
    if (!segment.is_object()) throw std::runtime_error("A speaker segment is not an object.");
    const auto start = memberOr(segment, "start").to_double();
    const auto end = memberOr(segment, "end").to_double();
    if (!start || !end) throw std::runtime_error("A speaker segment lacks its bounds.");
    const std::int64_t startMs = boundMs(*start, lengthMs);
    const std::int64_t endMs = boundMs(*end, lengthMs);
    // Tested after clamping, so a segment wholly past the end goes too: in a 1000 ms recording,
    // 1.2 to 1.5 s becomes 1000 to 1000 and is dropped, while 0.9 to 1.4 s stays as 900 to 1000.
    if (startMs >= endMs) continue;
    const auto confidence = memberOr(segment, "confidence").to_double();
    const bool kept = confidence && std::isfinite(*confidence) && *confidence >= -1 && *confidence <= 1;
    turns.push_back({startMs, endMs, memberOr(segment, "speaker"), kept ? memberOr(segment, "confidence") : Value()});
  }
  // A stable sort keeps the library's order for turns that start at the same millisecond.
  std::stable_sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) { return a.start < b.start; });
  Value list = Value::array();
  for (Turn& turn : turns) {
    Value row = Value::object();
    row.append("start_ms", turn.start);
    row.append("end_ms", turn.end);
    row.append("speaker", std::move(turn.speaker));
    row.append("confidence", std::move(turn.confidence));
    list.push(std::move(row));
  }
  return list;
}

// Maps the engine's error code to a failure with text for the user. "cancelled" gets a new code
// because run treats that code as a requested stop and records no reason for it. Codes not named
// here fall through to the general failure.
StorageFailure libraryFailure(const QString& code) {
  if (code == "memory_pressure") {
    return {code,
            "The speaker engine could not allocate memory. Your transcript and previous speaker labels are retained."};
  }
  if (code == "cancelled") {
    return {"rudozazirer_interrupted",
            "The speaker engine stopped before completing identification. Your transcript and previous speaker labels "
            "are retained."};
  }
  return {"rudozazirer_failed",
          "Speaker identification could not finish on this device. Your transcript and previous speaker labels are "
          "retained."};
}

Value speakerAudioCommand(Value command) {
  Value call = Value::object();
  call.append("op", "audio");
  call.append("command", std::move(command));
  return call;
}

// The key varies by action: export_start names the note under "id", while export_step and
// export_cancel name the export under "job_id".
Value exportCommand(const char* action, std::string_view key, const QString& value) {
  Value command = Value::object();
  command.append("action", action);
  command.append(key, value.toStdString());
  return command;
}

}  // namespace

// The order of the values matters: all of them are strings, so a swap would still compile and then
// make the digest checks fail.
SpeakerModelDigests SpeakerModelDigests::builtIn() {
  return {QString::fromLatin1(speaker_models::kSegmentationSha256),
          QString::fromLatin1(speaker_models::kSpeakerEmbeddingSha256),
          QString::fromLatin1(speaker_models::kRudozazirerSha256)};
}

// What one attempt holds that its clean-up undoes.
struct Rudozazirer::Attempt {
  std::shared_ptr<CooperativeWork> work;
  // Set by the guard's pressure callback and thrown by attemptCheckpoint.
  std::optional<StorageFailure> pending;
  std::optional<QString> exportJob;  // while the export runs
  // The exported file, deleted by cleanUp whether the attempt succeeded or not.
  std::optional<QString> wavPath;
  std::unique_ptr<InferenceGuard> guard;
  std::optional<channel::Clock::TimerId> timer;
  // Set only while the engine job is held, so cancel, dispose and the pressure callback know
  // whether there is one to stop.
  std::optional<std::uint64_t> job;
};

namespace {

// The attempt's checkpoint: the work's, then a pending interruption.
template <class State>
QCoro::Task<> attemptCheckpoint(std::shared_ptr<State> state) {
  co_await state->work->checkpoint();
  // Memory pressure gets its own exception type, which operation catches to retry the attempt.
  // Other pending failures leave operation and end up with its caller.
  if (state->pending && state->pending->code() == "memory_pressure") throw SpeakerMemoryInterruption();
  if (state->pending) throw StorageFailure(*state->pending);
}

}  // namespace

// engine_ may refer to *ownEngine_, and members are initialised in declaration order, so
// ownEngine_ has to be declared before engine_.
Rudozazirer::Rudozazirer(NotebookApi& backend, channel::Clock& clock, RudozazirerOptions options)
    : backend_(backend),
      clock_(clock),
      ownEngine_(options.engine == nullptr ? std::make_unique<NativeRudozazirerEngine>() : nullptr),
      engine_(options.engine != nullptr ? *options.engine : *ownEngine_),
      resources_(std::move(options.resources)),
      resourceChanges_(options.resourceChanges),
      verifier_(options.verifier != nullptr ? *options.verifier : installedModelFiles()),
      wait_(std::move(options.wait)),
      digests_(std::move(options.digests)) {
  if (!wait_) {
    wait_ = [&clock](std::chrono::milliseconds delay) { return afterDelay(clock, delay); };
  }
}

Rudozazirer::~Rudozazirer() { dispose(); }

// Asks the work and any running engine job to stop but does not wait for them, unlike cancel.
void Rudozazirer::dispose() {
  if (work_) work_->cancel();
  if (attempt_ && attempt_->job) engine_.cancel(*attempt_->job);
}

void Rudozazirer::setStatus(const QString& status) {
  status_ = status;
  notifyListeners();
}

// The functions that the coroutines below hand on are made here, outside
// any coroutine.
RecoverableOperation Rudozazirer::operationOf(QString noteId, Value settings, int speakers,
                                              std::shared_ptr<CooperativeWork> work) {
  // Captures copies and passes copies on, so the same function can be called more than once with
  // intact arguments.
  return [this, noteId, settings, speakers, work] { return operation(noteId, settings, speakers, work); };
}

StopTest Rudozazirer::stoppedBy(std::shared_ptr<CooperativeWork> work) {
  return [work] {
    if (work->cancelled()) throw cancelledFailure();
  };
}

RecoveryNotice Rudozazirer::coolingNotice() {
  return [this] {
    setStatus(
        QStringLiteral("Waiting for the operating system to clear critical heat; speaker identification will resume"));
  };
}

Checkpoint Rudozazirer::checkpointOf(std::shared_ptr<Attempt> state) {
  return [state] { return attemptCheckpoint(state); };
}

InferenceGuard::PressureCallback Rudozazirer::pressureCallback(const std::shared_ptr<Attempt>& state) {
  // The guard keeps this callback and the attempt owns the guard, so a shared pointer here would
  // form a cycle and the attempt would never be freed.
  std::weak_ptr<Attempt> weak = state;
  return [weak, engine = &engine_](const StorageFailure& pressure) {
    const auto held = weak.lock();
    if (!held) return;
    // Recorded before the engine is cancelled, so the checkpoint after runWorker finds the cause.
    // With no job yet, the next checkpoint picks it up.
    held->pending = pressure;
    if (held->job) engine->cancel(*held->job);
  };
}

std::function<void()> Rudozazirer::progressTick(std::uint64_t job) {
  return [this, job] {
    // The engine fills the range after the export's first tenth: an engine progress of 0.5 shows
    // as 0.525. The last step to 1 comes after the save.
    progress_ = engine_.progress(job) * 0.85 + 0.1;
    notifyListeners();
  };
}

// While a run is active, a second call ignores its arguments and only waits for that run to
// finish. A missing speaker count is passed on as -1.
QCoro::Task<> Rudozazirer::start(QString noteId, Value settings, std::optional<int> speakers) {
  if (!running_) {
    work_ = std::make_shared<CooperativeWork>();
    noteId_ = noteId;
    running_ = true;
    progress_ = 0;
    reason_.reset();
    status_ = QStringLiteral("Preparing speaker identification");
    finished_.emplace();
    runDetached(run(std::move(noteId), std::move(settings), speakers.value_or(-1), work_, *finished_));
    notifyListeners();
  }
  // Waits on a copy, because a later start replaces finished_.
  const Latch finished = *finished_;
  co_await finished;
}

QCoro::Task<> Rudozazirer::cancel(std::optional<QString> reason) {
  if (!running_) co_return;
  // Stored before the work is cancelled; run only fills in a reason when none is set, so this one
  // stands.
  if (reason) reason_ = reason;
  work_->cancel();
  if (attempt_ && attempt_->job) engine_.cancel(*attempt_->job);
  const Latch finished = *finished_;
  co_await finished;
}

// Takes the work and latch as parameters instead of reading work_ and finished_, which the next
// start replaces. Exceptions end here, since nobody awaits the detached coroutine for its result.
QCoro::Task<> Rudozazirer::run(QString noteId, Value settings, int speakers, std::shared_ptr<CooperativeWork> work,
                               Latch finished) {
  try {
    if (work->cancelled()) throw cancelledFailure();
    RecoverableOperation op = operationOf(noteId, settings, speakers, work);
    StopTest stopped = stoppedBy(work);
    RecoveryNotice onCooling = coolingNotice();
    co_await recoverAfterCooling(std::move(op), std::move(stopped), std::move(onCooling), resources_, clock_);
  } catch (const StorageFailure& failure) {
    // A requested cancel is not an error, so it leaves the reason as cancel set it, possibly
    // empty.
    if (failure.code() != "cancelled" && !reason_) reason_ = failure.message();
  } catch (...) {
    if (!reason_) reason_ = QString::fromLatin1(kSpeakerGenericFailure);
  }
  // Cleared before the latch opens, so whoever wakes from start or cancel can start a new run at
  // once.
  running_ = false;
  notifyListeners();
  finished.open();
}

QCoro::Task<> Rudozazirer::operation(QString noteId, Value settings, int speakers,
                                     std::shared_ptr<CooperativeWork> work) {
  while (!work->cancelled()) {
    // co_await is not allowed inside a catch handler, so the handler only sets this flag and the
    // wait follows below it.
    bool interrupted = false;
    try {
      co_await attempt(noteId, settings, speakers, work);
      co_return;
    } catch (const SpeakerMemoryInterruption&) {
      interrupted = true;
    }
    if (!interrupted || work->cancelled()) break;
    setStatus(QStringLiteral("Waiting for available memory; speaker identification will resume automatically"));
    if (work->cancelled()) break;
    co_await wait_(kRetryDelay);
  }
  // Reached only after a cancel; a completed attempt returns from inside the loop.
  throw cancelledFailure();
}

QCoro::Task<> Rudozazirer::attempt(QString noteId, Value settings, int speakers,
                                   std::shared_ptr<CooperativeWork> work) {
  auto state = std::make_shared<Attempt>();
  state->work = std::move(work);
  attempt_ = state;
  // The failure is held here because cleanUp has to be awaited, which a handler cannot do, and is
  // rethrown once clean-up is done.
  std::exception_ptr failure;
  try {
    co_await attemptSteps(state, std::move(noteId), std::move(settings), speakers);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await cleanUp(state);
  if (attempt_ == state) attempt_.reset();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> Rudozazirer::attemptSteps(std::shared_ptr<Attempt> state, QString noteId, Value settings,
                                        int speakers) {
  co_await attemptCheckpoint(state);

  // The presence of a streaming model path in the settings selects the mode, and with it the
  // roles, the guard options and the saved model id.
  const bool streaming = speakerText(settings, "rudozazirer_path").has_value();
  std::int64_t modelBytes = 0;
  const std::vector<SpeakerRole> roles = rolesOf(streaming, digests_);
  for (const SpeakerRole& role : roles) {
    const auto path = speakerText(settings, std::string(role.name) + "_path");
    const auto digest = speakerText(settings, std::string(role.name) + "_sha256");
    const QFileInfo file(path.value_or(QString()));
    // A cheap check before any export exists: it compares the digest named in the settings and the
    // file's presence. The file's content is hashed later by the verifier.
    if (!path || !digest || *digest != role.digest || !file.isFile()) throw StorageFailure("model_missing", kSpeakerModelMissing);
    modelBytes += file.size();
  }
  co_await attemptCheckpoint(state);

  Value exportStart = exportCommand("export_start", "id", noteId);
  Value exported = co_await backend_.call(speakerAudioCommand(std::move(exportStart)));
  state->exportJob = speakerText(exported, "job_id");
  if (!state->exportJob) throw std::runtime_error("The audio export has no job.");
  const auto samples = memberOr(exported, "audio_samples").to_i64();
  if (!samples) throw std::runtime_error("The audio export has no sample count.");

  InferenceGuard::Options guardOptions;
  guardOptions.audioSamples = *samples;
  guardOptions.streamingRudozazirer = streaming;
  guardOptions.resourceChanges = resourceChanges_;
  InferenceGuard::PressureCallback onPressure = pressureCallback(state);
  state->guard = std::make_unique<InferenceGuard>(backend_, "rudozazirer", modelBytes, std::move(onPressure),
                                                  resources_, clock_, guardOptions);
  Value plan;
  // Repeats until the guard grants a plan. Only the two memory refusals lead to a wait; other
  // failures end the attempt. The checkpoints on both sides of the refusal let a cancel through
  // before the delay.
  for (;;) {
    co_await attemptCheckpoint(state);
    bool waitForMemory = false;
    try {
      plan = co_await state->guard->start();
    } catch (const StorageFailure& refused) {
      if (refused.code() != "insufficient_memory" && refused.code() != "memory_pressure") throw;
      waitForMemory = true;
    }
    if (!waitForMemory) break;
    setStatus(QStringLiteral("Waiting for available memory; speaker identification will start automatically"));
    co_await attemptCheckpoint(state);
    co_await wait_(kRetryDelay);
  }
  setStatus(QStringLiteral("Checking installed speaker models"));

  Checkpoint step = checkpointOf(state);
  for (const SpeakerRole& role : roles) {
    const QString path = *speakerText(settings, std::string(role.name) + "_path");
    // The checkpoint is handed to the verifier so that hashing a large model can be interrupted.
    const bool verified = co_await verifier_.verify(path, role.digest, step);
    if (!verified) throw StorageFailure("model_mismatch", kSpeakerModelMismatch);
  }

  setStatus(QStringLiteral("Preparing original audio"));
  // An export already done in its first answer skips the loop, and the path is then read from that
  // answer.
  while (!speakerFlag(exported, "done")) {
    co_await attemptCheckpoint(state);
    Value exportStep = exportCommand("export_step", "job_id", *state->exportJob);
    exported = co_await backend_.call(speakerAudioCommand(std::move(exportStep)));
    // The export takes the first tenth of the progress: 0.5 shows as 0.05.
    progress_ = numberOr(exported, "progress", 0) * 0.1;
    notifyListeners();
  }
  state->wavPath = speakerText(exported, "path");
  // A finished export has nothing left to cancel; from here cleanUp deletes the file instead.
  state->exportJob.reset();
  if (!state->wavPath) throw std::runtime_error("The finished audio export has no path.");
  co_await attemptCheckpoint(state);

  const std::uint64_t job = engine_.begin();
  // Checked before the id is stored, so cleanUp does not end a job that was never obtained.
  if (job == 0) throw StorageFailure("busy", "Another speaker job is finishing. Try again in a moment.");
  state->job = job;
  setStatus(QStringLiteral("Identifying speakers on this device"));
  state->timer = clock_.periodic(kProgressInterval, progressTick(job));

  Value request = Value::object();
  // Keys absent from the settings are sent as null values, for example the clustering models in a
  // streaming request.
  if (streaming) request.append("rudozazirer", memberOr(settings, "rudozazirer_path"));
  request.append("segmentation", memberOr(settings, "segmentation_path"));
  request.append("embedding", memberOr(settings, "speaker_embedding_path"));
  request.append("wav", state->wavPath->toStdString());
  request.append("threads", memberOr(plan, "threads"));
  request.append("speakers", speakers);
  request.append("window_shift_ratio", memberOr(plan, "window_shift_ratio"));
  const Value answer = co_await engine_.runWorker(job, std::move(request));
  // Must come before the error is read: an engine stopped by memory pressure is then retried by
  // operation, not reported as a failed identification.
  co_await attemptCheckpoint(state);

  if (const auto error = speakerText(answer, "error")) throw libraryFailure(*error);
  Value turns = turnsOf(answer, *samples);
  // Read now because the turns are moved into the save command below.
  const bool anyTurn = !turns.as_array().empty();
  Value save = Value::object();
  save.append("action", "save");
  save.append("id", noteId.toStdString());
  save.append("model_id", streaming ? kStreamingModelId : kClusteringModelId);
  save.append("now_ms", clock_.wallMs());
  save.append("turns", std::move(turns));
  Value saveCall = Value::object();
  saveCall.append("op", "speakers");
  saveCall.append("command", std::move(save));
  co_await backend_.call(std::move(saveCall));

  // Counted only once the save has returned; a failed save leaves both the count and the progress
  // as they were.
  ++completedRuns_;
  progress_ = 1;
  setStatus(anyTurn ? QStringLiteral("Speaker labels saved")
                    : QStringLiteral("No speakers detected. Previous revisions are retained."));
}

QCoro::Task<> Rudozazirer::cleanUp(std::shared_ptr<Attempt> state) {
  // The timer goes first, so no tick asks for the progress of a job that has ended. Each exchange
  // empties its field before the call, so cancel or dispose cannot reach a released job.
  if (state->timer) clock_.stop(*std::exchange(state->timer, std::nullopt));
  if (state->guard) state->guard->close();
  if (state->job) engine_.end(*std::exchange(state->job, std::nullopt));
  if (state->exportJob) {
    Value exportCancel = exportCommand("export_cancel", "job_id", *std::exchange(state->exportJob, std::nullopt));
    try {
      co_await backend_.call(speakerAudioCommand(std::move(exportCancel)));
    } catch (...) {
      // Logged and dropped, so the file removal below still runs and the attempt's own failure is
      // the one rethrown.
      logCaught();
    }
  }
  if (state->wavPath) QFile::remove(*std::exchange(state->wavPath, std::nullopt));
}

}  // namespace zelvan::ui
