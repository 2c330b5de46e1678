// The controller's processing: transcription with speaker identification,
// notes and notebook overviews with the engine in force (a paired desktop,
// the online provider or this device), what it says of where processing
// runs, and the background translation of one note or document chunk by
// chunk, which gives way to anything the user does.
#include <algorithm>
#include <functional>
#include <stdexcept>

#include "app/controller.h"
#include "engine/waits.h"
#include "notes/documents.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// Gives null for a missing key and also for a map that isn't an object, so optional settings and
// replies can be probed without a type check first. The pointer refers into the map, which must
// outlive it.
const Value* processingField(const Value& map, const char* key) {
  return map.is_object() ? map.find(key) : nullptr;
}

// A value of another type counts as absent, while an empty string is still returned as a value.
std::optional<QString> processingText(const Value& map, const char* key) {
  const Value* value = processingField(map, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->as_string());
}

// The "document"."id" of a note record.
QString documentIdOf(const Value& note) {
  const Value* document = processingField(note, "document");
  const std::optional<QString> id = document != nullptr ? processingText(*document, "id") : std::nullopt;
  if (!id) throw std::runtime_error("the recording's note has no document");
  return *id;
}

// Puts a translation action in the envelope the backend call takes, with the action's own members
// under "command".
Value translationCommand(Value inner) {
  Value command = Value::object();
  command.set("op", "translation");
  command.set("command", std::move(inner));
  return command;
}

// Starts the inner part only. Callers add their members to it and then pass it through
// translationCommand.
Value translationRequest(const char* action) {
  Value inner = Value::object();
  inner.set("action", action);
  return inner;
}

// Failures whose job the engine may repair, and those whose job is paused.
constexpr const char* kRepairedCodes[] = {"invalid_translation",  "generation_incomplete", "context_too_small",
                                          "provider_truncated",   "provider_incomplete",   "provider_output_limit",
                                          "output_limit"};
// Each repairable code is listed here too, so a job whose repair is declined still gets paused.
// The provider_failed, provider_timeout and generation_failed codes are here alone and go straight
// to the pause.
constexpr const char* kPausedCodes[] = {"invalid_translation",   "provider_failed",     "provider_timeout",
                                        "provider_truncated",    "provider_incomplete", "provider_output_limit",
                                        "output_limit",          "generation_failed",   "generation_incomplete",
                                        "context_too_small"};

// N is deduced from the array, so a list can grow without a count to maintain. The comparison is
// by text, because one side is a std::string.
template <std::size_t N>
bool listedCode(const char* const (&codes)[N], const std::string& code) {
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

}  // namespace

// --- Where processing runs ---

ProcessingEngine NotebookController::selectedEngine() const {
  // The desktop wins when both it and a provider are in use. processingDescription and
  // translateScopeOnce test in the same order, and the three must agree or the text shown would
  // name the wrong engine.
  if (usesDesktop()) return ProcessingEngine::desktop;
  if (usesProvider()) return ProcessingEngine::provider;
  return ProcessingEngine::local;
}

// The label is the provider's model name. Without one, processingDescription falls back to a
// generic phrase.
std::optional<QString> NotebookController::providerLabel() const {
  const Value* provider = processingField(settings_, "provider");
  if (provider == nullptr || !provider->is_object()) return std::nullopt;
  return processingText(*provider, "model");
}

QString NotebookController::processingDescription() const {
  if (usesDesktop()) return QStringLiteral("Notes with the selected desktop’s chosen model");
  if (usesProvider()) {
    return QStringLiteral("Local transcription · Notes with ") +
           providerLabel().value_or(QStringLiteral("selected provider"));
  }
  return QStringLiteral("Processing with models on this device");
}

// --- Transcription ---

QCoro::Task<> NotebookController::transcribe() {
  return perform([this]() { return runTranscription(); });
}

// Both steps are awaited in turn, so live transcription has stopped and local search has been
// asked to yield before a run goes on to its engine work.
QCoro::Task<> NotebookController::quietForProcessing() {
  co_await liveTranscript_->stop();
  co_await localSearch_->yieldToForeground();
}

QCoro::Task<> NotebookController::runTranscription() {
  // Raised before the first suspension, so a newer run outdates an older one at once. If the older
  // run holds 4 and this one makes it 5, the older run's speaker step sees 4 against 5 and ends.
  const std::int64_t generation = ++processingGeneration_;
  co_await quietForProcessing();
  if (!selected_) co_return;
  co_await releasePlayer();
  // A copy, so the job and the id bound below keep to this recording even if the selection changes
  // while transcription runs.
  const Note note = *selected_;
  // Bound, not lambdas: GCC 12 fails on lambdas inside coroutines.
  LocalModelJobs::AfterTranscription after =
      std::bind(&NotebookController::identifyAfterTranscript, this, generation, note.id());
  LocalModelJobs::Stopped stopped = std::bind(&NotebookController::transcriptionStopped, this, std::placeholders::_1);
  co_await models_->transcribe(note, settings_, std::move(after), std::move(stopped));
}

// Tested both before and after speaker identification, since closing, a capture or a newer
// transcription may come in while it is awaited.
bool NotebookController::speakerStepAllowed(std::int64_t generation) const {
  return !closed_ && !captureReserved_ && !captureActive() && processingGeneration_ == generation;
}

QCoro::Task<> NotebookController::identifyAfterTranscript(std::int64_t generation, QString recordingId) {
  if (!speakerStepAllowed(generation)) co_return;
  progress_ = kIdentifyingSpeakers;
  notify();
  co_await rudozazirer_->start(recordingId, settings_, std::nullopt);
  // Without this second test, an outdated run could overwrite the message belonging to newer work.
  if (!speakerStepAllowed(generation)) co_return;
  // A reason here does not fail the transcription. It is added to the message, and the labels are
  // refreshed either way.
  if (const std::optional<QString> reason = rudozazirer_->reason()) message_ = "Transcript saved. " + *reason;
  co_await refreshSpeakerLabels();
}

// A plain cancellation passes no text to the speaker job, while any other reason passes the
// background stop text.
void NotebookController::transcriptionStopped(const QString& reason) {
  std::optional<QString> shown;
  if (reason != QLatin1String("cancelled")) shown = kBackgroundSpeakerStop;
  // This callback returns void and can't await, so the cancellation runs detached.
  runDetached(rudozazirer_->cancel(std::move(shown)));
}

// --- Notes and notebook overviews ---

QCoro::Task<> NotebookController::generate() {
  return perform([this]() { return runGeneration(); });
}

// The selection is a recording but engines work on documents, so the recording's note is looked up
// first. documentIdOf throws if that note has no document id.
QCoro::Task<> NotebookController::runGeneration() {
  co_await quietForProcessing();
  if (!selected_) co_return;
  co_await releasePlayer();
  Documents documents(*backend_, *clock_);
  const Value note = co_await documents.forRecording(selected_->id());
  co_await generateDocumentWithEngine(documentIdOf(note));
}

QCoro::Task<> NotebookController::generateDocument(QString documentId) {
  return perform([this, documentId]() { return runDocumentGeneration(documentId); });
}

QCoro::Task<> NotebookController::runDocumentGeneration(QString documentId) {
  co_await quietForProcessing();
  co_await releasePlayer();
  co_await generateDocumentWithEngine(documentId);
}

// Shared by generate and generateDocument. It writes the note first, then asks the backend whether
// a notebook overview is due and makes it with the same engine.
QCoro::Task<> NotebookController::generateDocumentWithEngine(QString documentId) {
  // The returned decision is not used. The await matters because it fetches the document, and an
  // exception there ends the run before any engine starts.
  co_await processingDecision(documentId);
  // Read once, so the note and its overview use the same engine even if the settings change during
  // the awaits between them.
  const ProcessingEngine engine = selectedEngine();
  if (engine == ProcessingEngine::provider) {
    const Value* provider = processingField(settings_, "provider");
    const Value map = provider != nullptr && provider->is_object() ? *provider : Value::object();
    ProviderConfig config = ProviderConfig::fromJson(map);
    co_await provider_->generate(std::move(config), documentId);
  } else if (engine == ProcessingEngine::desktop) {
    co_await desktopJobs_->generate(documentId, std::nullopt);
  } else {
    co_await models_->generate(settings_, documentId, std::nullopt);
  }
  Value inner = Value::object();
  inner.set("action", "automatic_for_document");
  inner.set("document_id", documentId.toStdString());
  Value command = Value::object();
  command.set("op", "notebook_overview");
  command.set("command", std::move(inner));
  const Value reply = co_await backend_->call(std::move(command));
  const std::optional<QString> notebookId = processingText(reply, "notebook_id");
  // No notebook id means there is no overview to make. The provider is left out because
  // generateNotebookWithEngine refuses it with notebook_local_only, which would turn each finished
  // note into an overview failure.
  if (!notebookId || engine == ProcessingEngine::provider) co_return;
  std::optional<QString> overviewFailure;
  // The note is already generated by now, so a StorageFailure from the overview becomes a message
  // rather than failing the whole run. Other exception types still propagate.
  try {
    co_await generateNotebookWithEngine(*notebookId, engine);
  } catch (const StorageFailure& failure) {
    overviewFailure = failure.message();
  }
  if (overviewFailure) message_ = kNoteSavedOverview + *overviewFailure;
}

QCoro::Task<> NotebookController::generateNotebook(QString notebookId) {
  return perform([this, notebookId]() { return runNotebookGeneration(notebookId); }, true);
}

QCoro::Task<> NotebookController::runNotebookGeneration(QString notebookId) {
  co_await quietForProcessing();
  co_await releasePlayer();
  co_await generateNotebookWithEngine(notebookId, std::nullopt);
}

// An empty engine means the one selected now. generateDocumentWithEngine passes its own choice
// instead.
QCoro::Task<> NotebookController::generateNotebookWithEngine(QString notebookId,
                                                             std::optional<ProcessingEngine> given) {
  const ProcessingEngine engine = given.value_or(selectedEngine());
  if (engine == ProcessingEngine::provider) throw StorageFailure("notebook_local_only", kNotebookLocalOnly);
  if (engine == ProcessingEngine::desktop) {
    co_await desktopJobs_->generate(std::nullopt, notebookId);
  } else {
    co_await models_->generate(settings_, std::nullopt, notebookId);
  }
}

// The kind is always start, and the engine is the one selected after the awaits. Without a
// document id the selected recording's document is used, and with neither nothing is fetched.
QCoro::Task<ProcessingDecision> NotebookController::processingDecision(std::optional<QString> documentId) {
  Documents documents(*backend_, *clock_);
  if (!documentId && selected_) {
    const Value note = co_await documents.forRecording(selected_->id());
    documentId = documentIdOf(note);
  }
  if (documentId) co_await documents.get(*documentId);
  ProcessingDecision decision;
  decision.kind = ProcessingDecisionKind::start;
  decision.engine = selectedEngine();
  co_return decision;
}

// --- Scoped translation ---

bool NotebookController::translationPermitted() const {
  // The conditions under which background translation may go on. It is tested again after awaits,
  // because user work, a capture or loss of the foreground can begin at any suspension.
  return !closed_ && !working_ && !captureReserved_ && !captureActive() && devices_->foreground() &&
         !translations_->shutDown() && translations_->running() && !translations_->interruptedSinceRun();
}

// The "cancelled" code is in neither code list, so translateScope passes it on without repairing
// or pausing the job.
void NotebookController::requireTranslationPermitted() const {
  if (!translationPermitted()) throw StorageFailure("cancelled", kTranslationPaused);
}

// Each turn of the loop is one attempt. The run object carries the job and the chunk limit from
// one attempt to the next, and it is shared because the bound prepare callback holds it as well.
QCoro::Task<> NotebookController::translateScope(Value scope, QString targetLanguage) {
  auto run = std::make_shared<TranslationRun>();
  run->scope = std::move(scope);
  run->targetLanguage = std::move(targetLanguage);
  for (;;) {
    // A coroutine can't await inside a catch handler, so the exception is kept here and the
    // backend calls are made after the handler ends.
    std::exception_ptr failure;
    std::string code;
    try {
      co_await translateScopeOnce(run);
      co_return;
    } catch (const StorageFailure& storage) {
      failure = std::current_exception();
      code = storage.code().toStdString();
    }
    const std::optional<QString> jobId = run->job ? processingText(*run->job, "id") : std::nullopt;
    // The job is set by prepareTranslation. With none, there is nothing to repair or pause, and
    // the failure goes straight to the caller.
    if (!jobId) std::rethrow_exception(failure);
    if (listedCode(kRepairedCodes, code)) {
      requireTranslationPermitted();
      Value repair = translationRequest("repair");
      repair.set("job_id", jobId->toStdString());
      repair.set("reason", code);
      const Value reply = co_await backend_->call(translationCommand(std::move(repair)));
      const Value* repaired = processingField(reply, "repaired");
      // Only a true boolean starts another attempt. For context_too_small answered with false,
      // control falls through to the pause below and the first failure is rethrown.
      if (repaired != nullptr && repaired->is_bool() && repaired->as_bool()) continue;
    }
    if (listedCode(kPausedCodes, code)) {
      Value pause = translationRequest("pause");
      pause.set("job_id", jobId->toStdString());
      pause.set("reason", code);
      co_await backend_->call(translationCommand(std::move(pause)));
    }
    std::rethrow_exception(failure);
  }
}

QCoro::Task<> NotebookController::translateScopeOnce(std::shared_ptr<TranslationRun> run) {
  requireTranslationPermitted();
  const QString kind = processingText(run->scope, "scope").value_or(QString());
  const QString id = processingText(run->scope, "scope_id").value_or(QString());
  const Value view = co_await translations_->view(kind, id);
  requireTranslationPermitted();
  const Value* completed = processingField(view, "completed");
  const Value* total = processingField(view, "total");
  // Nothing is left to do when the counts match, as with 12 of 12 or 0 of 0. The integer test
  // keeps two equal values of another kind from passing as finished.
  if (completed != nullptr && total != nullptr && completed->to_i64() && *completed == *total) co_return;
  translations_->workStarted();
  // Bound, not lambdas: GCC 12 fails on lambdas inside coroutines.
  TranslationPrepare prepare = std::bind(&NotebookController::prepareTranslation, this, run, std::placeholders::_1);
  // The desktop and local engines get both callbacks and drive the prepare and save steps
  // themselves. The provider branch prepares its job here and saves through saveProviderPart.
  TranslationSave save = std::bind(&NotebookController::saveTranslation, this, std::placeholders::_1,
                                   std::placeholders::_2, std::placeholders::_3, std::placeholders::_4);
  if (usesDesktop()) {
    if (devices_->keepOnDevice()) throw StorageFailure("local_only", kDesktopTranslationLocalOnly);
    co_await desktopJobs_->translate(std::move(prepare), std::move(save));
    co_return;
  }
  if (usesProvider()) {
    if (devices_->keepOnDevice()) throw StorageFailure("local_only", kOnlineTranslationLocalOnly);
    const Value* provider = processingField(settings_, "provider");
    const Value map = provider != nullptr && provider->is_object() ? *provider : Value::object();
    const ProviderConfig config = ProviderConfig::fromJson(map);
    const Value* chunk = processingField(backend_->openConfig(), "note_chunk_bytes");
    // 8192 is used when the backend's configuration has no integer chunk size.
    const std::int64_t noteChunkBytes = chunk != nullptr ? chunk->to_i64().value_or(8192) : 8192;
    const Value offer = config.offer(noteChunkBytes);
    const Value job = co_await prepareTranslation(run, offer);
    const Value* done = processingField(job, "done");
    // A job already done has no request to send, so the provider is not called.
    if (done != nullptr && done->is_bool() && done->as_bool()) co_return;
    const Value* request = processingField(job, "prepared");
    const Value prepared = request != nullptr ? *request : Value::object();
    ProviderService::OnPart onPart = std::bind(&NotebookController::saveProviderPart, this, job, config.offerId(),
                                              std::placeholders::_1, std::placeholders::_2, std::placeholders::_3);
    std::function<bool()> keepGoing = std::bind(&NotebookController::providerTranslationGoesOn, this);
    co_await provider_->generatePrepared(config, prepared, std::move(onPart), std::move(keepGoing));
    co_return;
  }
  co_await models_->generateAdaptivePrepared(settings_, std::move(prepare), std::move(save));
}

// Adds the keep-on-device setting to the usual conditions, so switching it on during a provider
// run also makes this false.
bool NotebookController::providerTranslationGoesOn() const {
  return translationPermitted() && !devices_->keepOnDevice();
}

// Turns an engine's offer into a backend job for the run's scope and language. Permission is
// tested on both sides of the call, so a job prepared while the user took over is not handed to an
// engine.
QCoro::Task<Value> NotebookController::prepareTranslation(std::shared_ptr<TranslationRun> run, Value offer) {
  requireTranslationPermitted();
  Value inner = translationRequest("prepare");
  for (const auto& member : run->scope.as_object()) inner.set(member.name, member.value);
  inner.set("target_language", run->targetLanguage.toStdString());
  const Value* context = processingField(offer, "context_tokens");
  // A missing or non-integer context size becomes 0, which the clamp raises to the least allowed.
  const std::int64_t contextTokens = context != nullptr ? context->to_i64().value_or(0) : 0;
  inner.set("context_tokens", std::clamp<std::int64_t>(contextTokens, kLeastTranslationContext,
                                                       kMostTranslationContext));
  const Value* chunk = processingField(offer, "chunk_bytes");
  // Once a reply has set a limit, later offers can't exceed it. With a limit of 4096, an offer of
  // 8192 becomes 4096, an offer of 0 becomes 1, and no offer gives 4096.
  if (run->chunkLimit) {
    const std::int64_t asked = chunk != nullptr ? chunk->to_i64().value_or(*run->chunkLimit) : *run->chunkLimit;
    inner.set("chunk_bytes", std::clamp<std::int64_t>(asked, 1, *run->chunkLimit));
  } else {
    inner.set("chunk_bytes", chunk != nullptr ? *chunk : Value());
  }
  Value job = co_await backend_->call(translationCommand(std::move(inner)));
  // Stored before the checks below can throw, so translateScope has the job id for a later repair
  // or pause.
  run->job = job;
  requireTranslationPermitted();
  const Value* limit = processingField(job, "chunk_bytes");
  // Missing, zero or negative sizes leave the earlier limit in place. A zero limit would also make
  // the clamp's upper bound smaller than its lower one.
  if (limit != nullptr && limit->to_i64() && *limit->to_i64() > 0) run->chunkLimit = *limit->to_i64();
  const Value* paused = processingField(job, "paused");
  // This code is in neither list, so a job that is already paused is reported without a repair or
  // a second pause.
  if (paused != nullptr && !paused->is_null()) throw StorageFailure("translation_paused", kTranslationNeedsRetry);
  co_return job;
}

// The part is a position in the job's "indices", not the chunk's own number. With indices 4, 7 and
// 9, part 1 is saved under index 7, and part 3 throws.
QCoro::Task<> NotebookController::saveTranslation(Value job, std::int64_t part, QString raw, QString modelId) {
  const Value* indices = processingField(job, "indices");
  if (indices == nullptr || !indices->is_array() || part < 0 ||
      static_cast<std::size_t>(part) >= indices->as_array().size()) {
    throw std::out_of_range("the translated part is not a part of the job");
  }
  Value checkpoint = translationRequest("checkpoint");
  const Value* id = processingField(job, "id");
  const Value* revision = processingField(job, "revision");
  checkpoint.set("job_id", id != nullptr ? *id : Value());
  checkpoint.set("index", indices->as_array()[static_cast<std::size_t>(part)]);
  // The revision is sent back as the job gave it, so the checkpoint names the state the text was
  // made from.
  checkpoint.set("revision", revision != nullptr ? *revision : Value());
  checkpoint.set("raw", raw.toStdString());
  checkpoint.set("model_id", modelId.toStdString());
  checkpoint.set("now_ms", clock_->wallMs());
  co_await backend_->call(translationCommand(std::move(checkpoint)));
  // Reached only when the backend call returned without throwing, so a failed save is not counted
  // as a checkpoint.
  translations_->checkpointSaved();
}

QCoro::Task<> NotebookController::saveProviderPart(Value job, QString modelId, std::int64_t part, QString raw,
                                                   bool complete) {
  // Unfinished text is dropped, so only a complete part becomes a checkpoint. The model id saved
  // with it is the offer id bound in translateScopeOnce.
  if (!complete) co_return;
  co_await saveTranslation(std::move(job), part, std::move(raw), std::move(modelId));
}

}  // namespace zelvan::ui
