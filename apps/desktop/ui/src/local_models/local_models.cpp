/*
 * Runs notes, prepared parts, live translation and transcription on local models, one job at a
 * time behind `busy_`. A job claims the models, verifies the model files and starts an
 * `InferenceGuard` in `_prepareModel`, works through `_notesWorker` or `whisperAttempt`, then
 * cleans up in `finish` and rethrows what went wrong. Notes, prepared scopes and transcription run
 * inside recovery wrappers that may repeat an attempt, with their progress kept in a shared run
 * object. `cancelled_` ends the current attempt, `stopRequested_` ends the whole job, and
 * `failure_` holds the cause that outranks the error a stopped engine reports. Coroutines tie
 * themselves to `life_` and test it after a wait before they touch members again.
 */
#include "local_models/local_models.h"

#include <QFileInfo>

#include <algorithm>
#include <map>
#include <utility>

#include "attachments/attachment_extraction.h"
#include "engine/backend.h"
#include "engine/model_input.h"
#include "engine/waits.h"
#include "generation/thermal_recovery.h"
#include "local_models/desktop_gguf_plan.h"
#include "local_models/desktop_gpu.h"
#include "speech/transcription_windows.h"
#include "translation/live_translation.h"

Q_LOGGING_CATEGORY(zelvanLocal, "zelvan.local")

namespace zelvan::ui {

using core::json::Value;

namespace {

// A missing key, a null and a value of another type all give nullopt, so callers can chain a
// default. An empty string is still a value and is returned as one.
std::optional<QString> localModelText(const Value& map, std::string_view key) {
  const Value* value = map.is_object() ? map.find(key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->as_string());
}

std::optional<std::int64_t> localModelInteger(const Value& map, std::string_view key) {
  const Value* value = map.is_object() ? map.find(key) : nullptr;
  return value != nullptr ? value->to_i64() : std::nullopt;
}

// A budget answer is a refusal only when `defer_reason` is present and not null; an answer without
// the key counts as admitted.
bool localModelDeferred(const Value& answer) {
  const Value* reason = answer.is_object() ? answer.find("defer_reason") : nullptr;
  return reason != nullptr && !reason->is_null();
}

// Settings without a `notes_model` give "gemma", which `_requireDesktopKind` refuses. Such a job
// therefore ends with the kind failure and does not fall back to the desktop model.
QString notesKindOf(const Value& settings) {
  return localModelText(settings, "notes_model").value_or(QStringLiteral("gemma"));
}

// The offers and the projector test treat an unusable selection as no model. `ModelFiles::of`
// calls `LocalLlamaJob::selected` directly instead, so that a running job reports the failure
// itself.
std::optional<Value> selectedDesktopModel(const Value& settings) {
  try {
    return LocalLlamaJob::selected(settings);
  } catch (const StorageFailure&) {
    return std::nullopt;
  }
}

// No path counts as zero bytes, so a model without a projector can be added up without a special
// case. `QFileInfo` also reports zero for a file that does not exist.
std::int64_t fileLength(const std::optional<QString>& path) {
  return path ? QFileInfo(*path).size() : 0;
}

bool fileExists(const std::optional<QString>& path) { return path && QFileInfo::exists(*path); }

}  // namespace

std::vector<LocalModelChoice> localModelChoices(const Value& settings) {
  if (localModelText(settings, "notes_model") != QStringLiteral("gguf")) return {};
  return {{QStringLiteral("gguf"), QStringLiteral("Installed desktop model")}};
}

// A kind's model file, its pin and, for the desktop model, its projector.
struct LocalModels::ModelFiles {
  std::optional<QString> path;
  std::optional<QString> digest;
  std::optional<QString> projectorPath;
  std::optional<QString> projectorDigest;

  // For the desktop model the selected entry comes first, and the plain settings keys fill in
  // whichever of path and checksum it lacks. Other kinds use only those keys: "whisper" reads
  // `whisper_path` and `whisper_sha256`. A projector has no such fallback.
  static ModelFiles of(const Value& settings, const QString& kind) {
    ModelFiles files;
    const std::string prefix = kind.toStdString();
    if (kind == QStringLiteral("gguf")) {
      const Value model = LocalLlamaJob::selected(settings);
      files.path = localModelText(model, "path");
      files.digest = localModelText(model, "sha256");
      files.projectorPath = localModelText(model, "projector_path");
      files.projectorDigest = localModelText(model, "projector_sha256");
    }
    if (!files.path) files.path = localModelText(settings, prefix + "_path");
    if (!files.digest) files.digest = localModelText(settings, prefix + "_sha256");
    return files;
  }
};

LocalModels::LocalModels(NotebookApi& backend, Progress onProgress, channel::Clock& clock, ResourceReader resources,
                         DesktopPlan plan, std::unique_ptr<ProcessingLifetime> lifetime, CreateWhisper createWhisper)
    : backend_(backend),
      onProgress_(std::move(onProgress)),
      clock_(clock),
      resources_(std::move(resources)),
      plan_(std::move(plan)),
      lifetime_(lifetime ? std::move(lifetime) : std::make_unique<DesktopProcessingLifetime>()),
      createWhisper_(std::move(createWhisper)) {
  // Callers may leave out the engine factory, the plan and the lifetime; each then gets its
  // desktop default. The later code calls `createWhisper_` and `plan_` without testing them, so
  // both must be set here.
  if (!createWhisper_) {
    createWhisper_ = [](WhisperModel model) { return std::make_unique<WhisperEngine>(model); };
  }
  if (!plan_) {
    // The plan is copied into guard options, so it captures a pointer to the clock and not `this`.
    // The clock has to outlive every copy of the plan.
    channel::Clock* planClock = &clock_;
    plan_ = [planClock](Value settings, std::int64_t modelBytes, QString modelPath, std::int64_t projectorBytes,
                        Value reading) {
      return desktopGgufPlan(std::move(settings), modelBytes, std::move(modelPath), projectorBytes,
                             std::move(reading), desktopGpuProbe(*planClock), *planClock);
    };
  }
}

namespace {

// The engine is taken by value so that the coroutine frame shares ownership. The abort can then
// finish after the destructor that started it has returned.
QCoro::Task<> abortRecogniser(std::shared_ptr<WhisperEngine> engine) { co_await engine->abort(); }

}  // namespace

LocalModels::~LocalModels() {
  // The lifetime ends first, so that callbacks set off by the cancelling below already find these
  // models gone. A destructor cannot wait, hence the detached abort of the recogniser.
  life_.end();
  if (llamaJob_) llamaJob_->cancel();
  if (whisperEngine_) runDetached(abortRecogniser(whisperEngine_));
  closeGuard();
}

LocalModels::Progress LocalModels::progressLine() const {
  // The callback is copied, not reached through `this`: a llama job that still reports after these
  // models are gone finds `life` ended and its line is dropped.
  const Progress progress = onProgress_;
  const Lifetime life = life_.tie();
  return [progress, life](const QString& line) {
    if (life && progress) progress(line);
  };
}

void LocalModels::setCapturePriority(bool priority) {
  // Setting the same value again sends no signal. The flag refuses new admissions, and the stop
  // tests of the recovery wrappers read it; `_checkCancelled` does not, so raising it does not by
  // itself abort an engine that is working.
  if (capturePriority_ == priority) return;
  capturePriority_ = priority;
  emit changed();
}

// The checksum and the GPU choice have no influence on the budget here: the kind is passed through
// unchanged.
QString LocalModels::budgetKind(const QString& kind, const QString&, bool) { return kind; }

bool LocalModels::_ggufHasProjector(const Value& settings) {
  const std::optional<Value> model = selectedDesktopModel(settings);
  return model && localModelText(*model, "projector_path").has_value();
}

// --- Admission, stop check and clean-up -----------------------------------

void LocalModels::admit(const QString& captureMessage) {
  // Both refusals come before any change, so a refused start leaves the flags of the running job
  // alone. Callers must call this outside their try block, because their clean-up ends in
  // `finish`, which would release the other job's claim. With a recording and a job both active,
  // the recording message wins.
  if (capturePriority_) throw StorageFailure(QStringLiteral("capture_priority"), captureMessage);
  if (busy_) throw busyFailure();
  busy_ = true;
  cancelled_ = false;
  stopRequested_ = false;
  failure_.reset();
  emit changed();
}

// `admit` clears the flags before it emits `changed`, so a receiver that cancels at once is
// noticed here, before any model work starts.
void LocalModels::_beginLifetime() { _checkCancelled(); }

// Dropping the pointer after closing lets several clean-up paths call this in turn: an attempt
// closes its guard, and `finish` then finds nothing left to close.
void LocalModels::closeGuard() {
  if (guard_) guard_->close();
  guard_.reset();
}

// Ends a job's claim. The empty progress line clears the display, and `busy_` is already false
// when the callback and the signal go out, so a receiver may start the next job right there. Its
// `admit` would reset `failure_`, which is why callers read that before they come here.
void LocalModels::finish() {
  closeGuard();
  llamaJob_.reset();
  busy_ = false;
  if (onProgress_) onProgress_(QString());
  emit changed();
}

void LocalModels::_checkCancelled() const {
  // The stored failure goes first: memory pressure sets both `failure_` and `cancelled_`, and the
  // job should report the memory and not a plain stop. `keepRunning` is set only during live
  // translation and is asked anew at each check.
  if (failure_) throw *failure_;
  if (cancelled_) throw stoppedFailure();
  if (keepRunning && !keepRunning()) throw stoppedFailure();
}

// The same test as `stopTest`, as an awaitable step for the file verification. The captures of a
// coroutine lambda live in the closure and not in its frame, so the returned object must outlive
// each step started from it.
Checkpoint LocalModels::stopStep() const {
  return [this, life = life_.tie()]() -> QCoro::Task<> {
    _checkAlive(life);
    _checkCancelled();
    co_return;
  };
}

std::function<void()> LocalModels::stopTest() const {
  return [this, life = life_.tie()] {
    _checkAlive(life);
    _checkCancelled();
  };
}

void LocalModels::_requireDesktopKind(const QString& kind) {
  if (kind != QStringLiteral("gguf") && kind != QStringLiteral("whisper")) throw kindFailure();
}

void LocalModels::rethrowStored(std::exception_ptr error) const {
  // A stopped engine usually ends with an error of its own. When a cause such as memory pressure
  // was stored before the stop, that cause is what the recovery wrapper has to see.
  if (failure_) throw *failure_;
  std::rethrow_exception(error);
}

// --- Cancellation ---------------------------------------------------------

QCoro::Task<> LocalModels::cancel(bool resourcePressure) {
  // Only a stop that is not due to pressure sets `stopRequested_`. Pressure cancels just the
  // running attempt, so the recovery wrappers remain free to try again.
  if (!resourcePressure) stopRequested_ = true;
  // Set before the engines are told, so that work which fails because of the abort already finds
  // the stop mark when it checks.
  cancelled_ = true;
  if (llamaJob_) llamaJob_->cancel();
  // The local copy keeps the engine alive during the wait, since `whisperAttempt` may clear the
  // member as soon as the aborted window returns.
  if (const std::shared_ptr<WhisperEngine> engine = whisperEngine_) co_await engine->abort();
}

QCoro::Task<> LocalModels::memoryPressure() {
  // With no job running there is nothing to release. Otherwise the failure is stored before the
  // cancel, so that the first check after it throws the memory failure.
  if (!busy_) co_return;
  failure_ = memoryPressureFailure();
  co_await cancel(true);
}

void LocalModels::onPressure(const StorageFailure& failure) {
  // Called by the guard with its own failure. The callback cannot wait, so the cancel runs
  // detached; the stopped attempt picks up `failure_` when it ends.
  failure_ = failure;
  runDetached(cancel(true));
}

InferenceGuard::PressureCallback LocalModels::pressureCallback() {
  return [this, life = life_.tie()](const StorageFailure& failure) {
    if (life) onPressure(failure);
  };
}

// --- Model files and admission --------------------------------------------

InferenceGuard::Options LocalModels::guardOptions(const Value& settings, const QString& kind, const ModelFiles& files,
                                                  std::int64_t audioSamples) {
  InferenceGuard::Options options;
  options.audioSamples = audioSamples;
  const Value* gpu = settings.is_object() ? settings.find("use_gpu") : nullptr;
  // The GPU is used unless the setting is an explicit boolean false; a missing key or a value of
  // another type leaves it on. `recoveryTry` applies the same test for its log line.
  const bool useGpu = gpu == nullptr || !gpu->is_bool() || gpu->as_bool();
  options.budgetKind = budgetKind(kind, files.digest.value_or(QString()), useGpu).toStdString();
  if (kind == QStringLiteral("gguf")) {
    // Only the desktop model brings a plan of its own. The closure copies all it needs, because
    // the guard may ask again with a later reading, after this call's arguments are gone. File
    // sizes are read afresh on each call.
    DesktopPlan plan = plan_;
    const QString modelPath = files.path.value_or(QString());
    const std::optional<QString> projectorPath = files.projectorPath;
    options.admissionPlan = [plan, settings, modelPath, projectorPath](const Value& reading) {
      return plan(settings, fileLength(modelPath), modelPath, fileLength(projectorPath), reading);
    };
  }
  return options;
}

QCoro::Task<Value> LocalModels::_prepareModel(Value settings, QString kind, std::int64_t audioSamples) {
  // Verifies the files, then asks for memory. Each attempt comes through here again, and the
  // caller must close the guard this leaves in `guard_`, on success and on failure alike.
  _requireDesktopKind(kind);
  const ModelFiles files = ModelFiles::of(settings, kind);
  // Path, checksum and file are needed together, and the message names the first one lacking. If
  // both path and checksum are absent, it says "missing path".
  if (!files.path || !files.digest || !QFileInfo::exists(*files.path)) {
    const QString reason = !files.path     ? QStringLiteral("missing path")
                           : !files.digest ? QStringLiteral("missing checksum")
                                           : QStringLiteral("file not found");
    throw StorageFailure(QStringLiteral("model_unavailable"), "The selected " + kind + " model is unavailable (" +
                                                                 reason + "). Restore the selected model in Settings.");
  }
  if (onProgress_) onProgress_("Checking local " + kind + " model");
  const Lifetime life = life_.tie();
  // Kept as a local so that the closure stays alive through both verifications, which use it to
  // notice a stop.
  Checkpoint step = stopStep();
  co_await verifyModelFile(files.path, files.digest, step);
  _checkAlive(life);
  if (files.projectorPath) co_await verifyModelFile(files.projectorPath, files.projectorDigest, step);
  _checkAlive(life);
  _checkCancelled();
  if (onProgress_) onProgress_(QStringLiteral("Checking available device memory"));
  // The projector counts as part of the model: a file of 4,000,000,000 bytes with a projector of
  // 800,000,000 asks for 4,800,000,000.
  const std::int64_t modelBytes = fileLength(files.path) + fileLength(files.projectorPath);
  InferenceGuard::Options options = guardOptions(settings, kind, files, audioSamples);
  auto guard = std::make_shared<InferenceGuard>(backend_, kind.toStdString(), modelBytes, pressureCallback(),
                                               resources_, clock_, std::move(options));
  // Stored before the wait, so that the destructor can close a guard that is still starting. The
  // local pointer keeps the object alive until `start` has returned.
  guard_ = guard;
  Value plan = co_await guard->start();
  _checkAlive(life);
  _checkCancelled();
  co_return plan;
}

QCoro::Task<> LocalModels::notesBoundary() {
  _checkCancelled();
  const Lifetime life = life_.tie();
  // The guard may wait here, and a clean-up can reset `guard_` meanwhile, so a copy is held.
  // Without a guard only the stop checks remain. The check is repeated afterwards because a stop
  // may arrive during that wait.
  if (const std::shared_ptr<InferenceGuard> guard = guard_) {
    InferenceGuard::BoundaryOptions options;
    options.checkStopped = stopTest();
    co_await guard->boundary(std::move(options));
  }
  _checkAlive(life);
  _checkCancelled();
}

LocalLlamaJob::NotesBoundary LocalModels::_notesBoundary() {
  return [this, life = life_.tie()] {
    _checkAlive(life);
    return notesBoundary();
  };
}

// --- Offers ---------------------------------------------------------------

QString LocalModels::notesOfferId(const Value& settings, const QString& kind) {
  // The id carries the checksums, so a changed model or projector makes a different id, and
  // `generateAttempt` then treats a stored job as made by another model. Checksum "ab12" with
  // projector "cd34" gives "gguf/ab12/cd34"; without either it is "gguf/null".
  if (kind == QStringLiteral("gguf")) {
    std::optional<QString> digest;
    std::optional<QString> projector;
    if (const std::optional<Value> model = selectedDesktopModel(settings)) {
      digest = localModelText(*model, "sha256");
      projector = localModelText(*model, "projector_sha256");
    }
    if (!digest) digest = localModelText(settings, "gguf_sha256");
    QString id = "gguf/" + digest.value_or(QStringLiteral("null"));
    if (projector) id += "/" + *projector;
    return id;
  }
  return kind + "/" + localModelText(settings, (kind + "_sha256").toStdString()).value_or(QStringLiteral("null"));
}

QString LocalModels::whisperOfferId(const Value& settings, bool vad) {
  // Model, checksum and voice detection all enter the id. Model "base" with checksum "ab12" gives
  // "whisper/base/ab12", and with a detection file of checksum "cd34" it becomes
  // "whisper/base/ab12/vad/cd34".
  QString id = "whisper/" + localModelText(settings, "whisper_model").value_or(QStringLiteral("null")) + "/" +
               localModelText(settings, "whisper_sha256").value_or(QStringLiteral("null"));
  if (vad) id += "/vad/" + localModelText(settings, "vad_sha256").value_or(QStringLiteral("null"));
  return id;
}

QCoro::Task<std::optional<Value>> LocalModels::notesOffer(Value settings, Value reading) {
  const std::optional<Value> model = selectedDesktopModel(settings);
  if (!model) co_return std::nullopt;
  const std::optional<QString> path = localModelText(*model, "path");
  const std::optional<QString> projector = localModelText(*model, "projector_path");
  const Value* projectorValue = model->find("projector_path");
  // A projector that is configured but cannot be found withholds the whole offer. Because null
  // counts as not configured, a model without a projector passes; a non-null value that is not
  // text has no usable path and fails the test below.
  const bool projectorConfigured = projectorValue != nullptr && !projectorValue->is_null();
  if (!fileExists(path) || (projectorConfigured && !fileExists(projector))) co_return std::nullopt;
  Value command = Value::object();
  command.set("op", "inference_budget");
  command.set("kind", "gguf");
  // The backend is asked first with no model bytes. Only if it does not defer is the desktop plan
  // worked out from the real file sizes, and that plan replaces the answer, so the offer's token
  // and byte limits come from the plan.
  command.set("model_bytes", 0);
  command.set("resources", reading);
  command.set("running", true);
  const Lifetime life = life_.tie();
  Value answer = co_await backend_.call(std::move(command));
  _checkAlive(life);
  if (!localModelDeferred(answer)) {
    const std::int64_t modelBytes = fileLength(path);
    const std::int64_t projectorBytes = fileLength(projector);
    answer = co_await plan_(settings, modelBytes, *path, projectorBytes, reading);
  }
  if (localModelDeferred(answer)) co_return std::nullopt;
  Value offer = Value::object();
  offer.set("id", notesOfferId(settings, QStringLiteral("gguf")).toStdString());
  offer.set("kind", "gguf");
  offer.set("context_tokens", localModelInteger(answer, "context_tokens").value_or(0));
  offer.set("chunk_bytes", localModelInteger(answer, "note_chunk_bytes").value_or(0));
  co_return offer;
}

QCoro::Task<std::optional<Value>> LocalModels::whisperOffer(Value settings, Value reading) {
  const std::optional<QString> path = localModelText(settings, "whisper_path");
  // Without the file or its checksum no budget is asked for. The model name is tested after the
  // call, since it is needed only for the offer itself.
  if (!fileExists(path) || !localModelText(settings, "whisper_sha256")) co_return std::nullopt;
  Value command = Value::object();
  command.set("op", "inference_budget");
  command.set("kind", "whisper");
  command.set("model_bytes", fileLength(path));
  command.set("resources", reading);
  command.set("running", false);
  const Value answer = co_await backend_.call(std::move(command));
  if (localModelDeferred(answer) || !localModelText(settings, "whisper_model")) co_return std::nullopt;
  // Voice detection is offered only when its file exists and has a checksum; the id then includes
  // that checksum too.
  const bool vad = fileExists(localModelText(settings, "vad_path")) && localModelText(settings, "vad_sha256");
  Value offer = Value::object();
  offer.set("id", whisperOfferId(settings, vad).toStdString());
  offer.set("kind", "whisper");
  offer.set("context_tokens", 0);
  offer.set("chunk_bytes", kWhisperChunkBytes);
  offer.set("supports_vad", vad);
  co_return offer;
}

QCoro::Task<Value> LocalModels::noteOffers(Value settings) {
  const Lifetime life = life_.tie();
  // One reading serves both offers, so notes and speech are judged against the same state of the
  // device. Offers that are withheld are left out, and the array may be empty.
  const Value reading = co_await resources_();
  _checkAlive(life);
  Value offers = Value::array();
  if (localModelText(settings, "notes_model") == QStringLiteral("gguf")) {
    std::optional<Value> notes = co_await notesOffer(settings, reading);
    _checkAlive(life);
    if (notes) offers.push(std::move(*notes));
  }
  std::optional<Value> whisper = co_await whisperOffer(settings, reading);
  if (whisper) offers.push(std::move(*whisper));
  co_return offers;
}

// --- The notes worker -----------------------------------------------------

QCoro::Task<> LocalModels::_notesWorker(QString kind, Value settings, Value plan, Value input,
                                        GenerationSession::CheckpointFunction onCheckpoint,
                                        LocalLlamaJob::Hydrate hydrate, LocalLlamaJob::ReleaseImages releaseImages) {
  // Runs one prepared input through a new llama job. `_prepareModel` must have run before, as the
  // plan comes from it and the boundary works with its guard.
  _checkCancelled();
  if (kind != QStringLiteral("gguf")) throw kindFailure();
  Value request = Value::object();
  request.set("op", "notes_contract");
  const Lifetime life = life_.tie();
  const Value contract = co_await backend_.call(std::move(request));
  _checkAlive(life);
  _checkCancelled();
  auto job = std::make_shared<LocalLlamaJob>(backend_, clock_);
  // Stored so that `cancel` and the destructor can reach the job, while the local pointer keeps it
  // alive if the member is reset during the run.
  llamaJob_ = job;
  // A prompt in the input wins over the one of the backend's contract. If the contract has none
  // either, the key is set to null.
  if (!localModelText(input, "system_prompt")) {
    const Value* prompt = contract.find("prompt");
    input.set("system_prompt", prompt != nullptr ? *prompt : Value());
  }
  // The text format takes no schema from the contract. Any other format gets the contract's
  // schema, unless the input brings one that is not null.
  if (localModelText(input, "output_format") != QStringLiteral("notes-text-v1")) {
    const Value* own = input.find("output_schema");
    if (own == nullptr || own->is_null()) {
      const Value* schema = contract.find("schema");
      input.set("output_schema", schema != nullptr ? *schema : Value());
    }
  }
  LocalLlamaJob::NotesBoundary boundary = _notesBoundary();
  co_await job->run(std::move(boundary), std::move(plan), std::move(onCheckpoint), std::move(hydrate),
                    std::move(input), progressLine(), std::move(releaseImages), std::move(settings));
  // The run may return normally although a stop came in near its end, so the flags are checked
  // once more before the result counts as finished.
  _checkAlive(life);
  _checkCancelled();
}

QCoro::Task<> LocalModels::generatePrepared(Value settings, Value input, std::int64_t requestedContext,
                                            GenerationSession::CheckpointFunction onCheckpoint) {
  admit(QStringLiteral("Recording has priority."));
  const Lifetime life = life_.tie();
  std::exception_ptr error;
  try {
    _beginLifetime();
    const QString kind = notesKindOf(settings);
    Value plan = co_await _prepareModel(settings, kind);
    const std::int64_t admitted = localModelInteger(plan, "context_tokens").value_or(requestedContext);
    // The caller's wish is an upper limit, and so is the admitted size. Asking for 8,192 with
    // 4,096 admitted gives 4,096; asking for 2,048 gives 2,048. A plan without a size leaves the
    // request as it is.
    plan.set("context_tokens", std::min(requestedContext, admitted));
    co_await _notesWorker(kind, std::move(settings), std::move(plan), std::move(input), std::move(onCheckpoint));
  } catch (...) {
    error = std::current_exception();
  }
  _checkAlive(life);
  // Copied before `finish`, whose signal may let a receiver start a new job and thereby clear
  // `failure_`.
  const std::optional<StorageFailure> stored = failure_;
  finish();
  if (error) {
    if (stored) throw *stored;
    std::rethrow_exception(error);
  }
}

// --- Live translation -------------------------------------------------------

struct LocalModels::LiveBatch {
  std::vector<QString> sentences;
  // Entry i is the index in `sentences` of the sentence that part i belongs to; a long sentence
  // may own several entries.
  std::vector<std::int64_t> sentenceOfPart;
  // Finished texts by part number. A sentence is reported once all of its parts are in here.
  std::map<std::size_t, QString> results;
  LiveTranslated onTranslated;
};

QCoro::Task<> LocalModels::liveCheckpoint(std::shared_ptr<LiveBatch> batch, std::size_t part, QString text,
                                          bool complete) {
  _checkCancelled();
  // Text that is still growing is ignored. Only a finished part is checked and stored, and an
  // empty one or an unknown part number ends the job.
  if (!complete) co_return;
  const QString trimmed = text.trimmed();
  if (part >= batch->sentenceOfPart.size() || trimmed.isEmpty()) {
    throw StorageFailure("invalid_translation", "Live translation returned an incomplete phrase.");
  }
  batch->results[part] = trimmed;
  const std::int64_t sentence = batch->sentenceOfPart[part];
  // Parts are joined in part order, whichever finished first. With `sentenceOfPart` 0, 0, 1,
  // finishing part 1 first reports nothing; part 0 then completes sentence 0, and both texts go
  // out joined by a line break. Part 2 alone completes sentence 1.
  QStringList joined;
  for (std::size_t i = 0; i < batch->sentenceOfPart.size(); ++i) {
    if (batch->sentenceOfPart[i] != sentence) continue;
    const auto result = batch->results.find(i);
    if (result == batch->results.end()) co_return;
    joined << result->second;
  }
  if (batch->onTranslated) batch->onTranslated(batch->sentences[std::size_t(sentence)], joined.join('\n'));
}

QCoro::Task<> LocalModels::translateLive(Value settings, std::vector<QString> sentences, QString language,
                                         std::function<bool()> allowed, LiveTranslated onTranslated) {
  // No capture test: this is the one local job that runs while recording.
  if (busy_) throw busyFailure();
  // A missing test is refused like one that says no, and this happens before the models are
  // claimed, so nothing needs undoing.
  if (!allowed || !allowed()) throw StorageFailure("cancelled", "Live translation paused.");
  busy_ = true;
  // Set before `changed` goes out, because `runningLiveTranslation` tells this job from others by
  // this test. From here on `_checkCancelled` asks it too.
  keepRunning = std::move(allowed);
  stopRequested_ = false;
  cancelled_ = false;
  failure_.reset();
  emit changed();
  const Lifetime life = life_.tie();
  auto batch = std::make_shared<LiveBatch>();
  batch->sentences = std::move(sentences);
  batch->onTranslated = std::move(onTranslated);
  std::exception_ptr error;
  try {
    const QString kind = notesKindOf(settings);
    Value plan = co_await _prepareModel(settings, kind);
    _checkCancelled();
    LiveTranslationPlan live = prepareLiveTranslation(batch->sentences, language, plan);
    // Must be in place before the worker starts, as `liveCheckpoint` uses it to check part numbers
    // and to group the texts.
    batch->sentenceOfPart = live.sentenceOfPart;
    const std::int64_t admitted = localModelInteger(plan, "context_tokens").value_or(kDefaultMinimumContext);
    const std::int64_t working = gemmaWorkingContext(live.request, admitted);
    // The context is as large as the request needs, but at least the minimum and at most what was
    // admitted. Suppose the minimum is 2,048 and 8,192 are admitted: a need of 900 gives 2,048 and
    // a need of 6,000 stays 6,000. If only 1,024 are admitted, the result is 1,024.
    plan.set("context_tokens", std::min(std::max(working, kDefaultMinimumContext), admitted));
    GenerationSession::CheckpointFunction checkpoint = std::bind(
        &LocalModels::liveCheckpoint, this, batch, std::placeholders::_1, std::placeholders::_2, std::placeholders::_3);
    co_await _notesWorker(kind, std::move(settings), std::move(plan), std::move(live.request), std::move(checkpoint));
    // Catches a run that ends without an error but has left parts out; sentences completed until
    // then have already been reported.
    if (batch->results.size() != batch->sentenceOfPart.size()) {
      throw StorageFailure("generation_incomplete", "Live translation did not finish. Original speech is available.");
    }
  } catch (...) {
    error = std::current_exception();
  }
  _checkAlive(life);
  const std::optional<StorageFailure> stored = failure_;
  // Cleared before `finish`, so that receivers no longer see a live translation and the next job
  // is not bound by this one's test.
  keepRunning = {};
  finish();
  if (error) {
    if (stored) throw *stored;
    std::rethrow_exception(error);
  }
}

// --- The recovery loop ----------------------------------------------------

struct LocalModels::RecoveryLoop {
  Value settings;
  QString kind;
  Attempt attempt;
  // Lives as long as the loop, so limits learnt in one attempt still hold in the next.
  InferenceSizing sizing;
  // Counts the pauses for cooling; `recoveryTry` halves the thread count once for each.
  int cooling = 0;
};

QCoro::Task<> LocalModels::_recoverNotes(Value settings, QString kind, Attempt attempt,
                                         std::optional<std::int64_t> minimumContext) {
  // The kind in the settings wins over the argument, which serves only when the settings name
  // none.
  const QString notesKind = localModelText(settings, "notes_model").value_or(kind);
  co_await _recoverNotesAttempt(std::move(settings), notesKind, std::move(attempt),
                                minimumContext.value_or(kDefaultMinimumContext));
}

RecoverableOperation LocalModels::recoveryLoop(const std::shared_ptr<RecoveryLoop>& loop) {
  // Builds the loop from the inside out: `recoveryTry` is one attempt, `recoverWithSmallerParts`
  // wraps it, and `recoverAfterCooling` wraps both. The closures share the `RecoveryLoop`, which
  // they keep alive, and each that touches members checks the lifetime first.
  const Lifetime life = life_.tie();
  // The returned notice keeps only the pointer to its text, so it must be given a string literal
  // or other text that lasts as long.
  const auto notice = [this, life](const char* text) {
    return [this, life, text] {
      _checkAlive(life);
      // The failure that led to this notice has been dealt with by waiting or shrinking; left in
      // place, it would be thrown again by the next stop check.
      failure_.reset();
      if (onProgress_) onProgress_(QString::fromUtf8(text));
    };
  };
  RecoveryNotice onShrink = notice("Releasing memory and resuming with smaller parts. Completed parts are saved.");
  RecoveryNotice onInputShrink = notice("Adjusting note parts to fit the model context. Completed parts are saved.");
  RecoveryNotice onWait =
      notice("Waiting for available memory. Processing will start automatically with your selected model.");
  StopTest stopped = [this, life] {
    _checkAlive(life);
    // Tests the lasting marks and deliberately not `cancelled_`: pressure sets that one to end an
    // attempt, and testing it here would end the loop that is meant to recover.
    if (stopRequested_ || capturePriority_) throw savedProgressCancelled();
  };
  RecoveryNotice onCooling = [this, life, loop] {
    _checkAlive(life);
    failure_.reset();
    ++loop->cooling;
    if (onProgress_) {
      onProgress_(QStringLiteral("Waiting for this device to cool. Saved progress will resume automatically."));
    }
  };
  RecoverableOperation once = [this, life, loop] {
    _checkAlive(life);
    return recoveryTry(loop);
  };
  channel::Clock* clock = &clock_;
  ResourceReader resources = resources_;
  RecoverableOperation smaller = [once, stopped, resources, onShrink, onInputShrink, loop, onWait, clock] {
    return recoverWithSmallerParts(once, stopped, resources, onShrink, onInputShrink, loop->sizing, onWait, *clock);
  };
  return [smaller, stopped, onCooling, resources, clock] {
    return recoverAfterCooling(smaller, stopped, onCooling, resources, *clock);
  };
}

QCoro::Task<> LocalModels::_recoverNotesAttempt(Value settings, QString kind, Attempt attempt,
                                                std::int64_t minimumContext) {
  // The loop object and `run` stay in this coroutine's frame until the wait is over, so the nested
  // closures remain valid for all attempts.
  auto loop = std::make_shared<RecoveryLoop>(
      RecoveryLoop{std::move(settings), std::move(kind), std::move(attempt), InferenceSizing(minimumContext), 0});
  RecoverableOperation run = recoveryLoop(loop);
  co_await run();
}

namespace {

// The debug line of a local job's plan; outside the coroutine, whose frame
// may not hold the logging macro's local of an unnamed type.
void logLocalInference(const QString& kind, bool useGpu, const Value& plan) {
  qCInfo(zelvanLocal).noquote() << "quadrel local inference: model=" + kind + " gpu=" + (useGpu ? "true" : "false") +
                                       " context=" +
                                       QString::number(localModelInteger(plan, "context_tokens").value_or(0)) +
                                       " chunk_bytes=" +
                                       QString::number(localModelInteger(plan, "note_chunk_bytes").value_or(0));
}

}  // namespace

QCoro::Task<> LocalModels::recoveryTry(std::shared_ptr<RecoveryLoop> loop) {
  // Undoes a pressure cancel from the attempt before; otherwise the first check would stop this
  // one at once. `stopRequested_` is left alone, so a real stop is still seen by the loop's stop
  // test.
  cancelled_ = false;
  failure_.reset();
  const Lifetime life = life_.tie();
  std::exception_ptr error;
  try {
    const Value budget = co_await _prepareModel(loop->settings, loop->kind);
    // The sizing brings the fresh budget in line with the limits kept from earlier attempts, so
    // the attempt works with this plan and not with the raw budget.
    Value plan = loop->sizing.admit(budget);
    const Value* gpu = loop->settings.find("use_gpu");
    const bool useGpu = gpu == nullptr || !gpu->is_bool() || gpu->as_bool();
    logLocalInference(loop->kind, useGpu, plan);
    // Each cooling pause halves the threads, and the result is kept between 1 and 4. Starting from
    // 4, the attempts after one, two and three pauses use 2, 1 and again 1, the last because the
    // shift gives 0. The shift itself stops at 8.
    const std::int64_t threads = localModelInteger(plan, "threads").value_or(4) >> std::min(loop->cooling, 8);
    plan.set("threads", std::clamp<std::int64_t>(threads, 1, 4));
    co_await loop->attempt(loop->settings, std::move(plan), loop->sizing);
  } catch (...) {
    error = std::current_exception();
  }
  _checkAlive(life);
  // The guard and the job belong to this attempt alone. They go before the error reaches the
  // wrappers, so that a wait for memory or cooling does not hold them.
  closeGuard();
  llamaJob_.reset();
  if (error) rethrowStored(error);
}

// --- Notes of a document or notebook --------------------------------------

struct LocalModels::GenerateRun {
  QString kind;
  QString modelId;
  std::optional<QString> documentId;
  std::optional<QString> notebookId;
  bool vision = false;
  // Vision manifests by asset id, gathered once in `_generate` and handed to the session when it
  // begins.
  Value manifests = Value::object();
  // Empty until the first attempt has a plan; later attempts reload the same session and continue
  // its job.
  std::unique_ptr<GenerationSession> session;
};

GenerationSession::Stage LocalModels::generateStage(const std::shared_ptr<GenerateRun>& run, const Value& settings,
                                                    const Value& plan) {
  const QString kind = localModelText(settings, "notes_model").value_or(run->kind);
  // The stage holds a plain pointer, so `run->session` must not be replaced while it runs.
  // `generateAttempt` does all its replacing before it builds the stage, and its own `run` keeps
  // the owner alive.
  GenerationSession* session = run->session.get();
  return [this, life = life_.tie(), kind, settings, plan, session](Value prepared,
                                                              GenerationSession::CheckpointFunction checkpoint) {
    _checkAlive(life);
    LocalLlamaJob::Hydrate hydrate = [this, life, session](std::size_t position, Value part) {
      _checkAlive(life);
      return session->hydratePart(position, std::move(part), stopTest());
    };
    LocalLlamaJob::ReleaseImages release = [session] { return session->releaseImages(); };
    return _notesWorker(kind, settings, plan, std::move(prepared), std::move(checkpoint), std::move(hydrate),
                        std::move(release));
  };
}

QCoro::Task<> LocalModels::generateAttempt(std::shared_ptr<GenerateRun> run, Value settings, Value plan,
                                           InferenceSizing& sizing) {
  const Lifetime life = life_.tie();
  // Only the first attempt that gets this far begins a session. After a retry the stored job
  // already exists, and only its sizes are adjusted below.
  if (!run->session) {
    GenerationTarget target;
    target.notebookId = run->notebookId;
    target.notesModel = run->kind;
    target.pdfManifests = run->manifests;
    // `_generate` has already extracted the document's attachments, so the session is told not to
    // do so.
    target.prepareAttachments = false;
    target.vision = run->vision;
    const std::int64_t chunkBytes = localModelInteger(plan, "note_chunk_bytes").value_or(0);
    const std::int64_t contextTokens = localModelInteger(plan, "context_tokens").value_or(0);
    run->session = co_await GenerationSession::begin(backend_, clock_, chunkBytes, contextTokens, run->documentId,
                                                     run->modelId, std::move(target));
  }
  run->session = co_await run->session->reload();
  const Value job = *run->session->job();
  const std::optional<std::int64_t> jobContext = localModelInteger(job, "context_tokens");
  const std::optional<std::int64_t> jobChunk = localModelInteger(job, "chunk_bytes");
  const Value* prepared = job.find("prepared");
  const std::optional<std::int64_t> inputLimit =
      prepared != nullptr ? localModelInteger(*prepared, "max_input_tokens") : std::nullopt;
  // The model that last executed the job counts before the one it was created for, since a job can
  // move to another model through `rebudget`.
  const QString jobModel = localModelText(job, "execution_model_id").value_or(
      localModelText(job, "model_id").value_or(QString()));
  // The job was made for this model, so its limits are restored into the sizing. It is re-split
  // only if the admitted sizes differ: a job of 4,096 context tokens is left alone when the sizing
  // again says 4,096, and rebudgeted when it says 2,048.
  if (jobModel == run->modelId) {
    sizing.restoreInputLimit(jobContext, inputLimit);
    if (jobContext && jobChunk) {
      plan = sizing.admit(plan);
      if (*jobContext != sizing.contextTokens() || *jobChunk != sizing.noteChunkBytes()) {
        const std::int64_t context = sizing.contextTokens().value_or(*jobContext);
        const std::int64_t chunk = sizing.noteChunkBytes().value_or(*jobChunk);
        const std::optional<std::int64_t> limit = sizing.maxInputTokens();
        run->session = co_await run->session->rebudget(context, chunk, std::nullopt, limit);
      }
    }
  } else {
    const std::int64_t planChunk = localModelInteger(plan, "note_chunk_bytes").value_or(0);
    // The job comes from another model. A smaller stored part size is kept as a limit: with parts
    // of 6,000 bytes in the job and 12,000 in the plan, the sizing is held to 6,000. A larger one
    // is simply replaced by the plan's.
    if (jobChunk && *jobChunk < planChunk) {
      sizing.constrain(sizing.contextTokens().value_or(localModelInteger(plan, "context_tokens").value_or(0)),
                       *jobChunk);
    }
    plan = sizing.admit(plan);
    const std::int64_t context = localModelInteger(plan, "context_tokens").value_or(0);
    const std::int64_t chunk = localModelInteger(plan, "note_chunk_bytes").value_or(0);
    const std::optional<QString> executionModel = run->modelId;
    // Always done for a job of another model, even with equal sizes, because this call also
    // records which model executes it from now on.
    run->session = co_await run->session->rebudget(context, chunk, executionModel);
  }
  _checkAlive(life);
  _checkCancelled();
  GenerationSession::Stage stage = generateStage(run, settings, plan);
  co_await run->session->run(std::move(stage));
}

void LocalModels::rethrowGenerate(std::exception_ptr error) const {
  // A stop or a recording hides whatever error it caused. After that, a failure with the code for
  // model memory passes as it is, any other error gives way to the stored failure, and an error
  // that is no `StorageFailure` becomes the general generation failure.
  if (stopRequested_ || capturePriority_) throw savedProgressCancelled();
  try {
    std::rethrow_exception(error);
  } catch (const StorageFailure& failure) {
    if (failure.code() == QStringLiteral("local_model_memory")) throw;
    if (failure_) throw *failure_;
    throw;
  } catch (...) {
    if (failure_) throw *failure_;
    throw generationFailed();
  }
}

LocalModels::Attempt LocalModels::generateAttemptFor(const std::shared_ptr<GenerateRun>& run) {
  return [this, life = life_.tie(), run](Value settings, Value plan, InferenceSizing& sizing) {
    _checkAlive(life);
    return generateAttempt(run, std::move(settings), std::move(plan), sizing);
  };
}

QCoro::Task<> LocalModels::_generate(Value settings, std::optional<QString> documentId,
                                     std::optional<QString> notebookId) {
  admit(QStringLiteral("Local AI is paused for recording."));
  const Lifetime life = life_.tie();
  std::exception_ptr error;
  try {
    _beginLifetime();
    auto run = std::make_shared<GenerateRun>();
    run->kind = notesKindOf(settings);
    run->documentId = documentId;
    run->notebookId = notebookId;
    // Images are read only for a single document and only if the desktop model has a projector; a
    // notebook run is always without vision.
    run->vision = run->kind == QStringLiteral("gguf") && documentId && _ggufHasProjector(settings);
    if (documentId) {
      if (onProgress_) onProgress_(QStringLiteral("Reading attachments on this device"));
      AttachmentExtraction extraction(backend_);
      const std::vector<Value> records = co_await extraction.prepareDocument(*documentId, run->vision);
      for (const Value& record : records) {
        const Value* manifest = record.find("vision_manifest");
        const std::optional<QString> asset = localModelText(record, "asset_id");
        // Records without an object as manifest or without an asset id are skipped, so the map may
        // stay empty.
        if (manifest != nullptr && manifest->is_object() && asset) run->manifests.set(asset->toStdString(), *manifest);
      }
      _checkAlive(life);
      _checkCancelled();
    }
    // Worked out before `settings` is moved into the loop, and the same for all attempts, as it
    // decides whether a stored job belongs to this model.
    run->modelId = notesOfferId(settings, run->kind);
    Attempt attempt = generateAttemptFor(run);
    const QString kind = run->kind;
    co_await _recoverNotes(std::move(settings), kind, std::move(attempt));
  } catch (...) {
    error = std::current_exception();
  }
  // Nothing of `this` may be touched once the models are gone, so the run ends here without
  // mapping the error and without `finish`.
  if (!life) throw savedProgressCancelled();
  std::exception_ptr mapped;
  if (error) {
    try {
      // Mapped before `finish`, since the mapping reads `stopRequested_` and `failure_`, and a job
      // started by a receiver of `changed` would have reset both.
      rethrowGenerate(error);
    } catch (...) {
      mapped = std::current_exception();
    }
  }
  finish();
  if (mapped) std::rethrow_exception(mapped);
}

// --- A prepared scope, part by part ---------------------------------------

namespace {

QCoro::Task<> saveCompletePart(LocalModels::PartSave savePart, Value answer, QString offerId, std::size_t part,
                               QString text, bool complete) {
  // Unfinished text is not saved; a part that was interrupted has to be generated again.
  if (!complete) co_return;
  co_await savePart(std::move(answer), static_cast<std::int64_t>(part), std::move(text), std::move(offerId));
}

GenerationSession::CheckpointFunction completePartSaver(LocalModels::PartSave savePart, Value answer,
                                                        QString offerId) {
  return [savePart, answer, offerId](std::size_t part, QString text, bool complete) {
    // `savePart`, `answer` and the id are copied into the coroutine's parameters on each call, so
    // a save that is still waiting does not depend on this closure.
    return saveCompletePart(savePart, answer, offerId, part, std::move(text), complete);
  };
}

}  // namespace

LocalModels::Attempt LocalModels::adaptiveAttemptFor(OfferPrepare prepare, PartSave savePart) {
  // The callbacks are kept and passed on as copies, because a retry calls this closure again. The
  // sizing is unused: the plan has already been through it.
  return [this, life = life_.tie(), prepare, savePart](Value settings, Value plan, InferenceSizing&) {
    _checkAlive(life);
    return adaptiveAttempt(prepare, savePart, std::move(settings), std::move(plan));
  };
}

QCoro::Task<> LocalModels::adaptiveAttempt(OfferPrepare prepare, PartSave savePart, Value settings, Value plan) {
  const QString kind = notesKindOf(settings);
  const QString offerId = notesOfferId(settings, kind);
  // The offer is built from this attempt's plan. After a retry with smaller limits, `prepare`
  // therefore sees the smaller sizes and can split what remains to suit.
  Value offer = Value::object();
  offer.set("id", offerId.toStdString());
  offer.set("kind", kind.toStdString());
  offer.set("context_tokens", localModelInteger(plan, "context_tokens").value_or(0));
  offer.set("chunk_bytes", localModelInteger(plan, "note_chunk_bytes").value_or(0));
  const Lifetime life = life_.tie();
  const Value answer = co_await prepare(std::move(offer));
  _checkAlive(life);
  _checkCancelled();
  const Value* done = answer.find("done");
  // Nothing is left to generate, which is a success. Only a boolean true counts; anything else
  // goes on to the worker.
  if (done != nullptr && done->is_bool() && done->as_bool()) co_return;
  const Value* prepared = answer.find("prepared");
  Value input = prepared != nullptr ? *prepared : Value::object();
  GenerationSession::CheckpointFunction checkpoint = completePartSaver(std::move(savePart), answer, offerId);
  co_await _notesWorker(kind, std::move(settings), std::move(plan), std::move(input), std::move(checkpoint));
}

QCoro::Task<> LocalModels::generateAdaptivePrepared(Value settings, OfferPrepare prepare, PartSave savePart) {
  admit(QStringLiteral("Recording has priority."));
  const Lifetime life = life_.tie();
  std::exception_ptr error;
  try {
    _beginLifetime();
    Attempt attempt = adaptiveAttemptFor(std::move(prepare), std::move(savePart));
    const QString kind = notesKindOf(settings);
    co_await _recoverNotes(std::move(settings), kind, std::move(attempt), kDefaultMinimumContext);
  } catch (...) {
    error = std::current_exception();
  }
  if (!life) throw savedProgressCancelled();
  // `recoveryTry` has already put the stored failure in place of an attempt's error, so the held
  // error is rethrown as it is and the leftover mark can go.
  failure_.reset();
  finish();
  if (error) std::rethrow_exception(error);
}

// --- Transcription ----------------------------------------------------------

namespace {

// Multiplies before dividing so that parts of a second survive; the rest is cut off. At a rate of
// 16,000, for example, 24,000 samples are 1,500 ms.
std::int64_t samplesToMs(std::int64_t samples) { return samples * 1000 / LocalModels::kSampleRate; }

// Voice detection is on unless the setting is an explicit boolean false.
bool usesVad(const Value& settings) {
  const Value* vad = settings.find("use_vad");
  return vad == nullptr || !vad->is_bool() || vad->as_bool();
}

QString transcriptionLanguage(const Value& settings) {
  return localModelText(settings, "language").value_or(QStringLiteral("auto"));
}

Value transcriptionCommand(Value command) {
  Value request = Value::object();
  request.set("op", "transcription_job");
  request.set("command", std::move(command));
  return request;
}

// The language with the largest count; the first of equal ones.
std::optional<QString> mostUsedLanguage(const Value& tally) {
  std::optional<QString> best;
  std::int64_t most = 0;
  for (const core::json::Member& member : tally.as_object()) {
    const std::int64_t count = member.value.to_i64().value_or(0);
    // The first entry is taken even with a count of zero, so a recording whose only language has
    // no counted text still reports it. An empty tally gives nullopt.
    if (!best || count > most) {
      best = QString::fromStdString(member.name);
      most = count;
    }
  }
  return best;
}

void logAsrStart(std::int64_t threads, std::int64_t completed) {
  qCInfo(zelvanLocal).noquote() << "quadrel local ASR: threads=" + QString::number(threads) +
                                       " resume_samples=" + QString::number(completed);
}

void logAsrBudget(std::int64_t samples, std::int64_t remaining, std::int64_t threads) {
  qCInfo(zelvanLocal).noquote() << "quadrel local ASR budget: samples=" + QString::number(samples) +
                                       " remaining=" + QString::number(remaining) +
                                       " threads=" + QString::number(threads);
}

// The window's segments on the recording's clock; they go forward in time
// and stay inside the window.
std::vector<Value> windowSegments(const WhisperResponse& response, const TranscriptionWindow& window) {
  if (!response.segments) throw LocalModels::noTimestamps();
  const std::int64_t startMs = samplesToMs(window.startSample);
  const std::int64_t endMs = samplesToMs(window.startSample + window.sampleCount);
  std::vector<Value> out;
  std::int64_t previous = startMs;
  for (const WhisperSegment& segment : *response.segments) {
    const std::int64_t start = startMs + segment.start.count();
    const std::int64_t end = startMs + segment.end.count();
    // Starts may repeat but not go back, and only starts are compared, so segments may overlap. In
    // a window from 30,000 ms to 60,000 ms, a segment at 1,200 to 2,500 becomes 31,200 to 32,500,
    // and one that ends at 30,001 is refused. A single bad segment rejects the whole window before
    // any of it is saved.
    if (start < previous || end < start || end > endMs) throw LocalModels::invalidTimestamps();
    previous = start;
    Value converted = Value::object();
    converted.set("start_ms", start);
    converted.set("end_ms", end);
    converted.set("text", segment.text.toStdString());
    out.push_back(std::move(converted));
  }
  return out;
}

}  // namespace

// Progress of one transcription, shared by all its attempts. `completed` moves only past windows
// that were fully handled, and `segments` and `tally` grow with it, so a new attempt goes on from
// there. `jobId` is empty for audio that has no recording in the backend, and then nothing is
// checkpointed.
struct LocalModels::WhisperRun {
  Value settings;
  QString path;
  std::int64_t total = 0;
  std::int64_t completed = 0;
  std::vector<Value> segments;
  Value tally = Value::object();
  int cooling = 0;
  std::optional<std::string> jobId;
  std::int64_t startedNs = 0;
  std::int64_t threads = 1;
  bool loaded = false;
};

QCoro::Task<LocalModels::Audio> LocalModels::renderAudio(QString recordingId) {
  const Lifetime life = life_.tie();
  Value processing = Value::object();
  processing.set("op", "set_processing");
  processing.set("id", recordingId.toStdString());
  processing.set("state", "transcribing");
  co_await backend_.call(std::move(processing));
  _checkAlive(life);
  Value render = Value::object();
  render.set("action", "render");
  render.set("id", recordingId.toStdString());
  Value request = Value::object();
  request.set("op", "audio");
  request.set("command", std::move(render));
  const Value rendered = co_await backend_.call(std::move(request));
  _checkAlive(life);
  Audio audio;
  audio.path = localModelText(rendered, "path").value_or(QString());
  // Counts two bytes per sample after the first 44 bytes of the file: 32,044 bytes are 16,000
  // samples. A missing file has size 0 and would give a negative number, which becomes 0.
  audio.samples = std::max<std::int64_t>(0, (QFileInfo(audio.path).size() - 44) / 2);
  co_return Audio(audio);
}

LocalModels::PrepareAudio LocalModels::renderedAudio(const QString& recordingId) {
  return [this, life = life_.tie(), recordingId] {
    _checkAlive(life);
    return renderAudio(recordingId);
  };
}

namespace {

// Wraps values already known as a task, so that `_whisperJob` can wait for prepared audio and
// rendered recordings in the same way.
QCoro::Task<LocalModels::Audio> givenAudio(QString path, std::int64_t samples) {
  co_return LocalModels::Audio{std::move(path), samples};
}

// Releases the recogniser; a failed release leaves the job's own outcome.
QCoro::Task<> disposeRecogniser(std::shared_ptr<WhisperEngine> engine) {
  try {
    co_await engine->dispose();
  } catch (...) {
    logCaught();
  }
}

// Used after a failure: an error in the follow-up call is logged and does not replace the one the
// caller is about to receive.
QCoro::Task<> sendQuietly(NotebookApi* backend, Value request) {
  try {
    co_await backend->call(std::move(request));
  } catch (...) {
    logCaught();
  }
}

}  // namespace

QCoro::Task<> LocalModels::transcribe(Note note, Value settings, AfterTranscription afterTranscription,
                                      Stopped onStopped) {
  // `admit` tests the same again inside `_whisperJob`, but there a refusal would land in the catch
  // below and mark the recording as failed. Testing here first keeps a refused start from touching
  // it.
  if (capturePriority_) throw StorageFailure(QStringLiteral("capture_priority"), "Local AI is paused for recording.");
  if (busy_) throw busyFailure();
  const QString recordingId = note.id();
  const Lifetime life = life_.tie();
  // The engine outlives these models: the failure mark and the clean-up go
  // out also when they went away meanwhile.
  NotebookApi* backend = &backend_;
  std::exception_ptr error;
  try {
    PrepareAudio prepare = renderedAudio(recordingId);
    co_await _whisperJob(std::move(settings), std::move(prepare), std::move(afterTranscription),
                         std::move(onStopped), recordingId);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    Value fail = Value::object();
    fail.set("op", "fail");
    fail.set("id", recordingId.toStdString());
    // `life` must be tested first, because `stopRequested_` may be read only while the models
    // exist. Their going away counts as a cancel; pressure and other errors count as a failure.
    fail.set("code", !life || stopRequested_ ? "cancelled" : "transcription_failed");
    co_await sendQuietly(backend, std::move(fail));
  }
  Value cleanup = Value::object();
  cleanup.set("op", "cleanup_scratch");
  if (error) {
    co_await sendQuietly(backend, std::move(cleanup));
    std::rethrow_exception(error);
  }
  // After a success a failing clean-up does reach the caller, unlike in the error branch, where
  // the first error is the one that matters.
  co_await backend->call(std::move(cleanup));
}

QCoro::Task<std::vector<Value>> LocalModels::transcribePrepared(Value settings, QString path, std::int64_t samples) {
  PrepareAudio prepare = [path, samples] { return givenAudio(path, samples); };
  // Without a recording id no backend job is begun, so the segments are only returned, and a later
  // call starts again from the first sample.
  co_return co_await _whisperJob(std::move(settings), std::move(prepare), {}, {}, std::nullopt);
}

RecoverableOperation LocalModels::whisperAttemptFor(const std::shared_ptr<WhisperRun>& run) {
  return [this, life = life_.tie(), run] {
    _checkAlive(life);
    return whisperAttempt(run);
  };
}

StopTest LocalModels::whisperStopTest() {
  return [this, life = life_.tie()] {
    _checkAlive(life);
    // As in the notes loop, `cancelled_` is left out so that a pressure cancel does not end the
    // recovery; only the message differs.
    if (stopRequested_ || capturePriority_) throw completedPartsCancelled();
  };
}

RecoveryNotice LocalModels::whisperCoolingNotice(const std::shared_ptr<WhisperRun>& run) {
  return [this, life = life_.tie(), run] {
    _checkAlive(life);
    failure_.reset();
    // Later attempts and windows shift their thread count and window length by this number.
    ++run->cooling;
    if (onProgress_) {
      onProgress_("Cooling down \u2014 " + formatTime(samplesToMs(run->completed)) +
                  " of audio saved. Resuming automatically.");
    }
  };
}

TranscriptionWindowBudget LocalModels::windowBudgetFor(const std::shared_ptr<WhisperRun>& run) {
  return [this, life = life_.tie(), run](std::int64_t remaining) {
    _checkAlive(life);
    return windowBudget(run, remaining);
  };
}

QCoro::Task<std::int64_t> LocalModels::windowBudget(std::shared_ptr<WhisperRun> run, std::int64_t remaining) {
  const Lifetime life = life_.tie();
  const std::shared_ptr<InferenceGuard> guard = guard_;
  // The guard is closed only when an attempt or the job ends, so a window requested without one is
  // treated as stopped.
  if (!guard) throw stoppedFailure();
  InferenceGuard::BoundaryOptions options;
  options.checkStopped = stopTest();
  options.engineLoaded = run->loaded;
  options.remainingAudioSamples = remaining;
  const Value plan = co_await guard->boundary(std::move(options));
  _checkAlive(life);
  const int shift = std::min(run->cooling, 8);
  const std::int64_t window = localModelInteger(plan, "audio_window_samples").value_or(remaining);
  const std::int64_t least = std::min(remaining, kLeastWindowSamples);
  // Each cooling pause halves the window, but it stays at or above the least size, or the rest of
  // the audio if that is shorter. A planned 480,000 samples after one pause become 240,000 if the
  // least size allows it.
  const std::int64_t samples = std::max(least, window >> shift);
  const std::int64_t planned = localModelInteger(plan, "threads").value_or(run->threads) >> shift;
  // Within an attempt the thread count can fall but not rise. With 4 in use, a plan for 8 keeps 4;
  // a plan for 2 lowers it to 2, and a later plan for 4 then stays at 2.
  run->threads = std::clamp<std::int64_t>(planned, 1, std::max<std::int64_t>(1, run->threads));
  logAsrBudget(samples, remaining, run->threads);
  co_return samples;
}

QCoro::Task<> LocalModels::transcribeWindow(std::shared_ptr<WhisperRun> run, std::shared_ptr<WhisperEngine> engine,
                                            TranscriptionWindow window) {
  const Lifetime life = life_.tie();
  if (onProgress_) {
    const std::int64_t elapsedMs = (clock_.monotonicNs() - run->startedNs) / 1'000'000;
    onProgress_("Transcribing audio: " + formatTime(samplesToMs(window.startSample)) + " of " +
                formatTime(samplesToMs(run->total)) + QString::fromUtf8(" processed \xC2\xB7 ") +
                formatTime(elapsedMs) + " elapsed");
  }
  const bool vad = usesVad(run->settings);
  WhisperRequest request;
  request.audio = window.path;
  request.threads = static_cast<int>(run->threads);
  request.processors = 1;
  request.language = transcriptionLanguage(run->settings);
  // Splitting on words is asked for only when voice detection is off.
  request.splitOnWord = !vad;
  request.vadMode = vad ? WhisperVadMode::enabled : WhisperVadMode::disabled;
  request.vadModelPath = vad ? localModelText(run->settings, "vad_path").value_or(QString()) : QString();
  const QString modelPath = localModelText(run->settings, "whisper_path").value_or(QString());
  // A stop aborts the recogniser, whose answer then fails: the stop is
  // what ended the window.
  WhisperResponse response;
  std::exception_ptr failed;
  try {
    response = co_await engine->transcribe(modelPath, std::move(request));
  } catch (...) {
    failed = std::current_exception();
  }
  _checkAlive(life);
  // Marked even when the call failed, so that the next boundary tells the guard the engine may
  // already hold its model. The stop check follows before the engine's error is looked at.
  run->loaded = true;
  _checkCancelled();
  if (failed) std::rethrow_exception(failed);
  std::vector<Value> segments = windowSegments(response, window);
  const std::optional<QString> language = engine->detectedLanguage();
  // Saved in the backend before `run` advances. If this call fails, `completed` still points at
  // the window's start and the window is transcribed again.
  if (run->jobId) {
    Value checkpoint = Value::object();
    checkpoint.set("action", "local_checkpoint");
    checkpoint.set("job_id", *run->jobId);
    checkpoint.set("start_sample", window.startSample);
    checkpoint.set("end_sample", window.startSample + window.sampleCount);
    Value list = Value::array();
    for (const Value& segment : segments) list.push(segment);
    checkpoint.set("segments", std::move(list));
    checkpoint.set("detected_language", language ? Value(language->toStdString()) : Value());
    Value request = transcriptionCommand(std::move(checkpoint));
    co_await backend_.call(std::move(request));
    _checkAlive(life);
  }
  std::int64_t characters = 0;
  for (Value& segment : segments) {
    // Counts code points, not UTF-16 units, so a character outside the basic plane counts once.
    // This must come before the move in the next statement.
    characters += static_cast<std::int64_t>(QString::fromStdString(segment.find("text")->as_string()).toUcs4().size());
    run->segments.push_back(std::move(segment));
  }
  run->completed = window.startSample + window.sampleCount;
  if (language) {
    const std::string code = language->toStdString();
    const Value* counted = run->tally.find(code);
    // Weighs languages by the text they produced, not by windows: "en" at 120 with 80 new
    // characters becomes 200.
    run->tally.set(code, (counted != nullptr ? counted->to_i64().value_or(0) : 0) + characters);
  }
  // Checked only now, after the window is stored and counted, so a stop that came during the save
  // does not lose finished work.
  _checkCancelled();
}

QCoro::Task<> LocalModels::whisperAttempt(std::shared_ptr<WhisperRun> run) {
  cancelled_ = false;
  failure_.reset();
  // Nothing remains, be it a resumed job that was already complete or audio without samples, so no
  // model is verified or loaded.
  if (run->completed >= run->total) co_return;
  const Lifetime life = life_.tie();
  std::shared_ptr<WhisperEngine> engine;
  std::exception_ptr error;
  try {
    const QString kind = QStringLiteral("whisper");
    const std::int64_t remaining = run->total - run->completed;
    // The budget is asked for the audio still to do, not for the whole recording.
    const Value plan = co_await _prepareModel(run->settings, kind, remaining);
    if (usesVad(run->settings)) {
      const std::optional<QString> vadPath = localModelText(run->settings, "vad_path");
      const std::optional<QString> vadDigest = localModelText(run->settings, "vad_sha256");
      co_await verifyModelFile(vadPath, vadDigest, stopStep());
      _checkAlive(life);
    }
    _checkCancelled();
    const std::optional<WhisperModel> model = whisperModelNamed(localModelText(run->settings, "whisper_model"));
    if (!model) throw whisperUnavailable();
    engine = std::shared_ptr<WhisperEngine>(createWhisper_(*model));
    // Lets `cancel` and the destructor abort the engine while a window is being transcribed.
    whisperEngine_ = engine;
    const std::int64_t planned = localModelInteger(plan, "threads").value_or(1) >> std::min(run->cooling, 8);
    run->threads = std::max<std::int64_t>(1, planned);
    run->loaded = false;
    logAsrStart(run->threads, run->completed);
    QCoro::AsyncGenerator<TranscriptionWindow> windows =
        transcriptionWindows(run->path, stopTest(), windowBudgetFor(run), run->total, run->completed);
    auto it = co_await windows.begin();
    while (it != windows.end()) {
      const TranscriptionWindow window = *it;
      co_await transcribeWindow(run, engine, window);
      co_await ++it;
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Uses only the local pointer and comes before the lifetime check, so the engine is released
  // even if the models went away. The guard is closed after that, once the engine has been
  // disposed of.
  if (engine) co_await disposeRecogniser(engine);
  _checkAlive(life);
  closeGuard();
  whisperEngine_.reset();
  if (error) rethrowStored(error);
}

void LocalModels::rethrowTranscription(std::exception_ptr error) const {
  // A stored cause wins, known failures pass unchanged and anything else becomes the general
  // transcription failure. Stops need no case here, as `whisperStopTest` already throws their
  // message.
  if (failure_) throw *failure_;
  try {
    std::rethrow_exception(error);
  } catch (const StorageFailure&) {
    throw;
  } catch (...) {
    throw transcriptionFailed();
  }
}

QCoro::Task<std::vector<Value>> LocalModels::_whisperJob(Value settings, PrepareAudio prepareAudio,
                                                         AfterTranscription afterTranscription, Stopped onStopped,
                                                         std::optional<QString> recordingId) {
  admit(QStringLiteral("Recording has priority."));
  // The processing lifetime of this desktop never stops the work, so it
  // never tells `onStopped`.
  (void)onStopped;
  const Lifetime life = life_.tie();
  auto run = std::make_shared<WhisperRun>();
  std::exception_ptr error;
  try {
    _beginLifetime();
    run->settings = settings;
    run->startedNs = clock_.monotonicNs();
    const Audio audio = co_await prepareAudio();
    _checkAlive(life);
    _checkCancelled();
    run->path = audio.path;
    run->total = audio.samples;
    if (recordingId) {
      Value begin = Value::object();
      begin.set("action", "local_begin");
      begin.set("recording_id", recordingId->toStdString());
      begin.set("model_id", whisperOfferId(settings, usesVad(settings)).toStdString());
      begin.set("language", transcriptionLanguage(settings).toStdString());
      begin.set("use_vad", usesVad(settings));
      begin.set("now_ms", clock_.wallMs());
      Value beginning = transcriptionCommand(std::move(begin));
      const Value record = co_await backend_.call(std::move(beginning));
      _checkAlive(life);
      // Stored progress is counted in samples, so it fits only audio of the same length. A record
      // without a total also counts as changed.
      if (localModelInteger(record, "total_samples") != run->total) throw audioChanged();
      run->jobId = localModelText(record, "id").value_or(QString()).toStdString();
      run->completed = localModelInteger(record, "completed_samples").value_or(0);
      if (const Value* stored = record.find("segments"); stored != nullptr && stored->is_array()) {
        // Segments and language counts of an earlier run are taken over, so the result and the
        // chosen language cover the whole recording. With 480,000 of 960,000 samples stored, only
        // the second half is transcribed.
        run->segments = stored->as_array();
      }
      if (const Value* languages = record.find("languages"); languages != nullptr && languages->is_object()) {
        run->tally = *languages;
      }
    }
    RecoverableOperation attempt = whisperAttemptFor(run);
    StopTest stopped = whisperStopTest();
    RecoveryNotice cooling = whisperCoolingNotice(run);
    // Only cooling is recovered from here; there is no wrapper for smaller parts as there is for
    // notes, since window sizes are adjusted at each boundary.
    co_await recoverAfterCooling(std::move(attempt), std::move(stopped), std::move(cooling), resources_, clock_);
    _checkAlive(life);
    // A stop that arrives after the last window must not close the job as finished; its saved
    // parts stay for a later run.
    if (stopRequested_ || capturePriority_) throw completedPartsCancelled();
    detectedLanguage_ = mostUsedLanguage(run->tally);
    if (run->jobId) {
      Value finishing = Value::object();
      finishing.set("action", "finish");
      finishing.set("job_id", *run->jobId);
      finishing.set("now_ms", clock_.wallMs());
      Value request = transcriptionCommand(std::move(finishing));
      co_await backend_.call(std::move(request));
      _checkAlive(life);
    }
    _checkCancelled();
    if (afterTranscription) {
      // Runs while `busy_` is still set, so no other local job can slip in before it. If it
      // throws, the whole call fails, although the backend job has already been finished.
      co_await afterTranscription();
      _checkAlive(life);
    }
  } catch (...) {
    error = std::current_exception();
  }
  _checkAlive(life);
  std::exception_ptr mapped;
  if (error) {
    try {
      // Mapped while `failure_` still belongs to this job; `finish` may let a new one reset it.
      rethrowTranscription(error);
    } catch (...) {
      mapped = std::current_exception();
    }
  }
  finish();
  if (mapped) std::rethrow_exception(mapped);
  co_return std::vector<Value>(run->segments);
}

}  // namespace zelvan::ui
