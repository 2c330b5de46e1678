/*
 * Runs jobs sent by paired devices on this desktop's models and keeps every result in the notebook
 * engine. A request enters through answer, is checked against the published offers and is stored
 * by the engine; if the worker is free, a detached run then starts the job, feeds it to
 * extraction, transcription or note generation, and writes checkpoints back. The run ends by
 * pausing the attempt and clearing the host state. Configuration must come first, since it builds
 * the offers. Permission, settings and lifetime can change at any co_await, so they are checked
 * again after the waits.
 */
#include "devices/desktop_jobs.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "devices/desktop_jobs_values.h"
#include "devices/device_sync_values.h"
#include "engine/waits.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_models/local_models.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

const QString kJobPaused = QStringLiteral("Desktop job is paused.");

// A refusal is an ordinary reply rather than an exception, so the asking device receives a code it
// can act on.
Value rejectedJob(std::string_view code) {
  Value reply = Value::object();
  reply.set("result", "rejected");
  reply.set("code", Value(code));
  return reply;
}

// The first offer of `offers` with that id, or none.
std::optional<Value> offerWithId(const Value& offers, std::string_view id) {
  if (!offers.is_array()) return std::nullopt;
  for (const Value& offer : offers.as_array()) {
    if (jobText(offer, "id") == id) return offer;
  }
  return std::nullopt;
}

// Whether an offer can serve a submission of that action and input.
bool offerFits(const Value& offer, std::string_view action, const Value& input) {
  // The offer's context must be at least what the job asks for: an offer of 4096 tokens serves a
  // job that wants 2048, but not one that wants 8192.
  const std::string kind = jobText(offer, "kind");
  if (action == "submit") {
    return (isNotesKind(kind) || kind == "provider" || kind == "translation") &&
           jobInteger(offer, "context_tokens") >= jobInteger(input, "context_tokens");
  }
  // Missing VAD support only matters when the job asks for it, so a whisper offer without it still
  // serves a job with use_vad off.
  if (action == "submit_audio") {
    return kind == "whisper" &&
           (!syncIsTrue(recordMember(input, "use_vad")) || syncIsTrue(recordMember(offer, "supports_vad")));
  }
  // The caller checks only the three submit actions, so what arrives here is submit_attachment.
  return kind == "extraction";
}

// The translation prefixes, longest first, with the contract each names.
struct TranslationPrefix {
  std::string_view prefix;
  std::optional<std::string_view> contract;
};
// The order matters because the first match wins. If "translate/" came first,
// "translate/texts-v2/gemma/G1" would be cut to "texts-v2/gemma/G1", an id that matches no model.
constexpr TranslationPrefix kTranslationPrefixes[] = {
    {"translate/texts-v2/", "translation-texts-v2"},
    {"translate/plain-v1/", "translation-plain-v1"},
    {"translate/", std::nullopt},
};

// The model offer behind a translation offer's id, and the output
// contract its prefix names.
std::optional<Value> translationModel(const Value& offers, std::string_view offerId, std::optional<QString>& contract) {
  for (const TranslationPrefix& prefix : kTranslationPrefixes) {
    if (!offerId.starts_with(prefix.prefix)) continue;
    // For the bare "translate/" prefix the contract stays empty, which generateNotes later passes
    // on as the legacy contract.
    if (prefix.contract) contract = QString::fromUtf8(prefix.contract->data(), qsizetype(prefix.contract->size()));
    return offerWithId(offers, offerId.substr(prefix.prefix.size()));
  }
  return std::nullopt;
}

// The prefixes of an offer's three translation copies, in their order.
constexpr std::string_view kTranslationCopies[] = {"translate/", "translate/texts-v2/", "translate/plain-v1/"};

// Copies by writing and parsing JSON, so the result shares nothing with the caller's value.
// Settings that can't be written or parsed become an empty object.
Value copyOfSettings(const Value& settings) {
  const std::optional<std::string> text = core::json::write(settings);
  if (!text) return Value::object();
  auto parsed = core::json::parse(*text);
  return parsed ? Value(*parsed) : Value::object();
}

// Commands about a started job name its attempt, the id the engine returned for this particular
// start.
Value jobCommand(std::string_view action, const std::string& attempt) {
  Value command = syncAction(action);
  command.set("attempt", attempt);
  return command;
}

}  // namespace

// --- The program's local models ---

QCoro::Task<Value> LocalHostModels::noteOffers(Value settings) { return models_.noteOffers(std::move(settings)); }

QCoro::Task<std::vector<Value>> LocalHostModels::transcribePrepared(Value settings, QString path,
                                                                    std::int64_t samples) {
  return models_.transcribePrepared(std::move(settings), std::move(path), samples);
}

std::optional<QString> LocalHostModels::detectedLanguage() const { return models_.detectedLanguage(); }

QCoro::Task<> LocalHostModels::generatePrepared(Value settings, Value prepared, std::int64_t contextTokens,
                                                GenerationSession::CheckpointFunction checkpoint) {
  return models_.generatePrepared(std::move(settings), std::move(prepared), contextTokens, std::move(checkpoint));
}

QCoro::Task<> LocalHostModels::cancel() { return models_.cancel(); }

bool LocalHostModels::busy() const { return models_.busy(); }

// With no local offers, submissions for local models are turned away before any of the throwing
// methods below is reached.
QCoro::Task<Value> NoHostModels::noteOffers(Value) { co_return Value::array(); }

QCoro::Task<std::vector<Value>> NoHostModels::transcribePrepared(Value, QString, std::int64_t) {
  throw StorageFailure(QStringLiteral("model_unavailable"), QStringLiteral("Installed desktop Whisper model changed."));
  // Never reached, but a co_return makes this function a coroutine, so the failure surfaces where
  // the task is awaited and not at the call.
  co_return std::vector<Value>();
}

QCoro::Task<> NoHostModels::generatePrepared(Value, Value, std::int64_t, GenerationSession::CheckpointFunction) {
  throw StorageFailure(QStringLiteral("model_unavailable"), QStringLiteral("Installed desktop model changed."));
  co_return;
}

QCoro::Task<> NoHostModels::cancel() { co_return; }

// --- The hosted job ---

struct DesktopJobsService::HostJob {
  Value request;
  Value reply;
  std::function<bool()> allowed;
  // Empty until the engine has answered the start command; endHostedJob takes empty to mean there
  // is nothing to pause.
  std::string attempt;
  Value input = Value::object();
  Value offer = Value::object();
  // The kind of the stored job as the engine reports it, which picks the worker. It is separate
  // from the offer's kind, which can be "translation".
  std::string kind;
};

// Only these settings decide whether the models changed. A setting that influences which model
// runs must be listed here, or changing it would leave a running job and the old offers in place.
const std::vector<std::string>& DesktopJobsService::hostSettingKeys() {
  static const std::vector<std::string> keys = {
      "notes_processing", "provider",   "notes_model", "desktop_model",  "desktop_models", "desktop_ai_root",
      "use_gpu",          "gemma_path", "gemma_sha256", "qwen_path",     "qwen_sha256",    "whisper_path",
      "whisper_sha256",   "whisper_model", "vad_path", "vad_sha256",     "use_vad",        "language"};
  return keys;
}

DesktopJobsService::DesktopJobsService(NotebookApi& backend, Value openConfiguration, CanHost canHost,
                                       DeviceSync& devices, HostModels& localModels, Progress onProgress,
                                       ProviderService& providerModels, InterruptTranslations interruptTranslations)
    : backend_(backend),
      openConfiguration_(std::move(openConfiguration)),
      canHost_(std::move(canHost)),
      devices_(devices),
      localModels_(localModels),
      onProgress_(std::move(onProgress)),
      providerModels_(providerModels),
      interruptTranslations_(std::move(interruptTranslations)) {
  devices_.incomingProcessing = this;
  openNotesJob = sessionNotesJobs(backend_, devices_.clock());
  // The listener can outlive this object's usable state, so it tests the lifetime token before it
  // touches a member.
  const Lifetime life = life_.tie();
  devicesListener_ = ListenerGuard(devices_, [this, life]() {
    if (life && !closed_) policyChanged();
  });
}

DesktopJobsService::~DesktopJobsService() {
  closed_ = true;
  // Another service may have taken the slot since, and its registration must not be cleared.
  if (devices_.incomingProcessing == this) devices_.incomingProcessing = nullptr;
}

bool DesktopJobsService::workerBusy() const { return localModels_.busy() || providerModels_.running(); }

void DesktopJobsService::notifyOpen() {
  if (!closed_) notifyListeners();
}

// --- Offers ---

QCoro::Task<> DesktopJobsService::configure(Value settings, bool refreshIdleOnly) {
  const Lifetime life = life_.tie();
  settings_ = copyOfSettings(settings);
  Value keyed = Value::object();
  // Copying the keys in a fixed order makes equal settings give equal text, so the comparison
  // below is a plain string compare.
  for (const std::string& key : hostSettingKeys()) keyed.set(key, syncCopy(settings_, key));
  const std::string key = core::json::write(keyed).value_or(std::string());
  // The first call counts as a change, as there is no key yet. Raising the generation revokes the
  // permission of a job started under the old settings, and emptying the offers refuses new
  // submissions until the new list is ready.
  if (!settingsKey_ || *settingsKey_ != key) {
    settingsKey_ = key;
    generation_ += 1;
    cancelHost();
    offers_ = Value::array();
    provider_.reset();
  }
  // Calls can overlap at the waits below. If run 1 is still waiting when run 2 starts, the counter
  // is 2, and run 1 drops its result instead of overwriting the newer one.
  configureRun_ += 1;
  const std::int64_t run = configureRun_;
  // The wait for local offers must keep using these settings even if another call replaces
  // settings_ meanwhile.
  const Value snapshot = settings_;
  const bool providerMode = syncTextIs(recordMember(settings, "notes_processing"), "provider");
  try {
    std::optional<ProviderConfig> provider;
    if (providerMode) {
      try {
        const Value* stored = recordMember(snapshot, "provider");
        const Value map = syncIsMap(stored) ? *stored : Value::object();
        provider = ProviderConfig::fromJson(map);
      } catch (...) {
        // A provider configuration that can't be read only loses the provider's offer; local and
        // extraction offers are still built.
        provider.reset();
      }
    }
    Value built = Value::array();
    if (provider) {
      const std::int64_t chunk =
          syncInteger(recordMember(openConfiguration_, "note_chunk_bytes")).value_or(kDefaultNoteChunkBytes);
      built.push(provider->offer(chunk));
    }
    try {
      const Value local = co_await life(localModels_.noteOffers(snapshot));
      if (local.is_array()) {
        for (const Value& offer : local.as_array()) {
          // When notes go to the provider, local notes models are left out, while other local
          // kinds such as whisper stay on offer.
          if (providerMode && isNotesKind(jobText(offer, "kind"))) continue;
          Value kept = offer;
          // Keeps the chunk size at 1 or more and within the local limit, so an offer with 0 is
          // published with 1.
          kept.set("chunk_bytes", std::clamp<std::int64_t>(jobInteger(offer, "chunk_bytes"), 1, kLargestLocalChunk));
          built.push(std::move(kept));
        }
      }
    } catch (...) {
      // A failure here just leaves the local offers out, unless the service itself is gone, in
      // which case no member may be touched.
      if (!life) co_return;
    }
    try {
      Value ask = syncEngineCommand("extraction", syncAction("capabilities"));
      const Value capability = co_await life(backend_.call(std::move(ask)));
      if (syncIsTrue(recordMember(capability, "available"))) {
        Value extraction = Value::object();
        extraction.set("id", kExtractionOfferId.toStdString());
        extraction.set("kind", "extraction");
        extraction.set("context_tokens", 0);
        extraction.set("chunk_bytes", 32768);
        built.push(std::move(extraction));
      }
    } catch (...) {
      if (!life) co_return;
    }
    if (closed_ || run != configureRun_) co_return;
    // A refresh meant for an idle desktop gives up if work began during the waits, so the offers a
    // running job relies on stay as they were.
    if (refreshIdleOnly && (workerBusy() || hosting_ || !canHost_())) co_return;
    // The copies are added to a second array because the loop walks the first. One model
    // "gemma/G1" ends up as four offers: itself, "translate/gemma/G1",
    // "translate/texts-v2/gemma/G1" and "translate/plain-v1/gemma/G1".
    Value published = built;
    for (const Value& offer : built.as_array()) {
      const std::string kind = jobText(offer, "kind");
      if (!isNotesKind(kind) && kind != "provider") continue;
      for (std::string_view prefix : kTranslationCopies) {
        Value translation = offer;
        translation.set("id", std::string(prefix) + jobText(offer, "id"));
        translation.set("kind", "translation");
        published.push(std::move(translation));
      }
    }
    // The provider and the offers change together with no wait between them, so a provider offer
    // always has its matching configuration.
    provider_ = std::move(provider);
    offers_ = std::move(published);
    devices_.setProcessorAvailable(!offers_.as_array().empty());
  } catch (...) {
    // An outdated run that fails must not wipe the offers of a newer one.
    if (!life || closed_ || run != configureRun_) co_return;
    offers_ = Value::array();
    devices_.setProcessorAvailable(false);
  }
}

// --- Both roles ---

QCoro::Task<Value> DesktopJobsService::storage(Value command, std::function<bool()> allowed, std::string op) {
  // Permission is checked before the call is built and is also handed to the engine call, since it
  // can be withdrawn while the call waits. Cleanup and final results bypass this method, because
  // they must be recorded after permission has ended.
  if (!allowed()) throw StorageFailure(QStringLiteral("cancelled"), kJobPaused);
  Value call = syncEngineCommand(op, std::move(command));
  co_return co_await backend_.callWhile(std::move(call), std::move(allowed));
}

void DesktopJobsService::cancel() {
  clientCancelled_ = true;
  cancelHost();
  if (clientChannel_) devices_.closeProcessing(*clientChannel_);
}

void DesktopJobsService::policyChanged() {
  // A hosted job needs both permission for its channel and model sharing to be on, while the
  // client channel only needs its own permission.
  if (hostChannel_ && (!devices_.processingAllowed(*hostChannel_, true) || !devices_.shareModels())) cancelHost();
  if (clientChannel_ && !devices_.processingAllowed(*clientChannel_, false)) devices_.closeProcessing(*clientChannel_);
}

void DesktopJobsService::cancelHost() {
  if (!hosting_) return;
  // The flag makes the job's permission check fail from now on, so the run stops at its next step
  // even when no model is working, for example during extraction.
  hostCancelled_ = true;
  // Only one worker serves the hosted job, and it is the provider just when generateNotes has
  // handed the job to it.
  if (providerHosting_) {
    providerModels_.cancel();
  } else {
    runDetached(localModels_.cancel());
  }
}

QCoro::Task<> DesktopJobsService::shutdown() {
  const Lifetime life = life_.tie();
  // Read before cancelling, because the run may clear hosting_ as it winds down.
  const bool wasHosting = hosting_;
  // Closing first makes new requests fail and revokes the hosted job's permission before the
  // worker is told to stop.
  closed_ = true;
  cancel();
  if (devices_.incomingProcessing == this) devices_.incomingProcessing = nullptr;
  devices_.setProcessorAvailable(false);
  if (wasHosting) {
    try {
      // cancel() leaves the local cancellation running detached; this one is awaited.
      co_await localModels_.cancel();
    } catch (...) {
      logCaught();
    }
    if (!life) co_return;
  }
  if (hostRun_) {
    // The run resets hostRun_ before it opens the latch, so a copy of the pointer keeps the latch
    // alive for this wait.
    const std::shared_ptr<Latch> run = hostRun_;
    co_await *run;
  }
}

// --- Host role: requests ---

QCoro::Task<Value> DesktopJobsService::answer(Value request, std::function<bool()> allowed) {
  return incoming(std::move(request), std::move(allowed));
}

QCoro::Task<Value> DesktopJobsService::incoming(Value request, std::function<bool()> allowed) {
  const Lifetime life = life_.tie();
  if (closed_ || !allowed()) co_return rejectedJob("unavailable");
  const Value* given = recordMember(request, "command");
  Value command = syncIsMap(given) ? *given : Value::object();
  const std::string action = jobText(command, "action");
  const bool submission = action == "submit" || action == "submit_audio" || action == "submit_attachment";
  // Translations in progress give way to a device's submission. The wait can be long enough for
  // the service to close or permission to end, hence the second check.
  if (!hosting_ && submission) {
    co_await interruptTranslations_();
    if (!life || closed_ || !allowed()) co_return rejectedJob("unavailable");
  }
  if (action == "capabilities") co_return co_await capabilities(std::move(allowed));
  if (submission) {
    const Value* input = recordMember(command, "input");
    const Value inputMap = syncIsMap(input) ? *input : Value::object();
    const std::optional<Value> offer = offerWithId(offers_, jobText(inputMap, "model_id"));
    if (!offer || !offerFits(*offer, action, inputMap)) co_return rejectedJob("model_unavailable");
  }
  // Only a cancel for the same job and index, on the channel that started it, stops the run. A
  // cancel for another job leaves it going, and in either case the command still goes on to the
  // engine.
  if (action == "cancel" && hostedJob_ && hostChannel_ &&
      syncSame(hostedJob_->find("job_id"), command.find("job_id")) &&
      syncSame(hostedJob_->find("index"), command.find("index")) &&
      syncInteger(recordMember(request, "channel")) == hostChannel_) {
    cancelHost();
  }
  Value forwarded = syncAction("incoming");
  forwarded.set("peer", syncCopy(request, "peer"));
  forwarded.set("command", std::move(command));
  Value reply = co_await storage(std::move(forwarded), allowed);
  if (!life) co_return reply;
  const bool snapshot = syncTextIs(recordMember(reply, "result"), "snapshot");
  const bool queued = syncTextIs(recordMember(reply, "state"), "queued");
  const bool running = syncTextIs(recordMember(reply, "state"), "running");
  // A queued job starts on whatever request returns its snapshot, even a read. One stored as
  // running while nothing is hosted here is resumed only when the device submits it again.
  if (snapshot && (queued || (running && submission)) && !hosting_ && !workerBusy() && !closed_ && canHost_() &&
      allowed()) {
    // The run is detached, so the device gets its snapshot now and reads the progress later.
    startHosting(request, reply, allowed);
  }
  co_return reply;
}

QCoro::Task<Value> DesktopJobsService::capabilities(std::function<bool()> allowed) {
  const Lifetime life = life_.tie();
  // While the desktop is busy the list already published is returned unrefreshed, with "busy" set
  // to true.
  if (!workerBusy() && !hosting_ && canHost_()) {
    // Requests that arrive during a refresh wait on the same latch, so several askers cause one
    // refresh.
    std::shared_ptr<Latch> refresh = capabilityRefresh_;
    if (!refresh) {
      refresh = std::make_shared<Latch>();
      capabilityRefresh_ = refresh;
      runDetached(refreshOffers(refresh));
    }
    co_await *refresh;
    if (!life || closed_ || !allowed()) co_return rejectedJob("unavailable");
  }
  Value reply = Value::object();
  reply.set("result", "capabilities");
  reply.set("models", offers_);
  reply.set("busy", workerBusy() || hosting_ || !canHost_());
  co_return reply;
}

QCoro::Task<> DesktopJobsService::refreshOffers(std::shared_ptr<Latch> done) {
  const Lifetime life = life_.tie();
  const Value settings = settings_;
  co_await configure(settings, true);
  // Cleared before the latch opens, so a request that comes after this refresh starts a new one
  // instead of reusing old results.
  if (life && capabilityRefresh_ == done) capabilityRefresh_.reset();
  done->open();
}

std::function<bool()> DesktopJobsService::hostAllowed(std::function<bool()> allowed, std::int64_t generation) const {
  const Lifetime life = life_.tie();
  // The lifetime test comes first so that nothing below it runs on a destroyed service. The
  // generation is fixed at the start: a job begun at generation 4 loses permission for good once
  // the settings move to 5.
  return [this, life, allowed = std::move(allowed), generation]() {
    return life && !closed_ && !hostCancelled_ && generation_ == generation && allowed() && canHost_() &&
           !devices_.keepOnDevice() && !devices_.capturing() && devices_.foreground();
  };
}

void DesktopJobsService::startHosting(const Value& request, const Value& reply, std::function<bool()> allowed) {
  // All host state is set before the run is launched, because a QCoro task runs at once up to its
  // first wait and already relies on these fields.
  hosting_ = true;
  hostCancelled_ = false;
  hostChannel_ = syncInteger(recordMember(request, "channel"));
  Value job = Value::object();
  job.set("job_id", syncCopy(reply, "job_id"));
  job.set("index", syncCopy(reply, "index"));
  hostedJob_ = std::move(job);
  hostRun_ = std::make_shared<Latch>();
  runDetached(runIncoming(request, reply, hostAllowed(std::move(allowed), generation_), hostRun_));
  notifyListeners();
}

// --- Host role: the hosted job ---

QCoro::Task<> DesktopJobsService::runIncoming(Value request, Value reply, std::function<bool()> allowed,
                                              std::shared_ptr<Latch> done) {
  const Lifetime life = life_.tie();
  // Shared, because the checkpoint callbacks given to the models hold the job as well.
  auto job = std::make_shared<HostJob>();
  job->request = std::move(request);
  job->reply = std::move(reply);
  job->allowed = std::move(allowed);
  // Also the reason passed on after a run that ends well, since the closing pause is sent in every
  // case. A job already checkpointed as complete still reads as complete afterwards.
  QString reason = QStringLiteral("cancelled");
  try {
    co_await runHostedJob(job);
  } catch (const StorageFailure& failure) {
    reason = failure.code();
  } catch (...) {
    reason = QStringLiteral("generation_failed");
  }
  if (life) co_await endHostedJob(job, reason);
  // Opened on every path, even when the service is gone, because shutdown may be waiting on it.
  done->open();
}

QCoro::Task<> DesktopJobsService::runHostedJob(std::shared_ptr<HostJob> job) {
  const Lifetime life = life_.tie();
  Value start = syncAction("start");
  start.set("peer", syncCopy(job->request, "peer"));
  start.set("job_id", syncCopy(job->reply, "job_id"));
  start.set("index", syncCopy(job->reply, "index"));
  const Value started = co_await storage(std::move(start), job->allowed);
  if (!life) throw StorageFailure(QStringLiteral("cancelled"), kJobPaused);
  // Stored before the checks below, so that a failure in any of them still pauses the attempt.
  job->attempt = jobText(started, "attempt");
  const Value* input = recordMember(started, "input");
  if (syncIsMap(input)) job->input = *input;
  job->kind = jobText(started, "kind");
  // Looked up again because the offers may have been replaced while the start command waited. The
  // error thrown for a missing offer is reported as generation_failed.
  const std::optional<Value> offer = offerWithId(offers_, jobText(job->input, "model_id"));
  if (!offer) throw std::runtime_error("The hosted job's offer is gone");
  job->offer = *offer;
  if (!job->allowed() || !canHost_()) {
    throw StorageFailure(QStringLiteral("cancelled"), QStringLiteral("Desktop job paused."));
  }
  Value model = job->offer;
  std::optional<QString> contract;
  const std::string offerId = jobText(job->offer, "id");
  // A translation runs on the notes model behind its offer: "translate/plain-v1/gemma/G1" leads to
  // "gemma/G1" with the contract "translation-plain-v1".
  if (jobText(job->offer, "kind") == "translation") {
    const std::optional<Value> found = translationModel(offers_, offerId, contract);
    if (!found) throw std::runtime_error("The translation's model is gone");
    model = *found;
  }
  Value settings = settings_;
  // Selects the job's model in a copy of the settings, so the desktop's own choice is not changed.
  settings.set("notes_model", syncCopy(model, "kind"));
  if (job->kind == "extraction") {
    co_await extract(job);
  } else if (job->kind == "transcription") {
    co_await transcribe(job, std::move(settings));
  } else {
    co_await generateNotes(job, std::move(model), std::move(settings), contract);
  }
}

QCoro::Task<> DesktopJobsService::extract(std::shared_ptr<HostJob> job) {
  const Lifetime life = life_.tie();
  // Extraction goes one engine step at a time, so withdrawn permission takes effect between steps.
  // Leaving the loop this way is a cancellation; success returns from inside it.
  while (job->allowed() && canHost_()) {
    const Value step = co_await life(storage(jobCommand("attachment_step", job->attempt), job->allowed));
    const Value* failure = recordMember(step, "failure");
    if (failure != nullptr && failure->is_string()) {
      // The engine's failure text is used as the code, so it becomes the reason stored with the
      // pause.
      throw StorageFailure(QString::fromStdString(failure->as_string()),
                           QStringLiteral("Desktop attachment extraction paused."));
    }
    if (syncIsTrue(recordMember(step, "done"))) co_return;
  }
  throw StorageFailure(QStringLiteral("cancelled"), QStringLiteral("Desktop extraction paused."));
}

QCoro::Task<> DesktopJobsService::transcribe(std::shared_ptr<HostJob> job, Value settings) {
  const Lifetime life = life_.tie();
  const bool vad = syncIsTrue(recordMember(job->offer, "supports_vad"));
  // The offer id is worked out again from the present settings. If it differs from the submitted
  // one, another model would do the work, so the job stops.
  if (jobText(job->offer, "kind") != "whisper" ||
      LocalModels::whisperOfferId(settings, vad).toStdString() != jobText(job->input, "model_id")) {
    throw StorageFailure(QStringLiteral("model_unavailable"), QStringLiteral("Installed desktop Whisper model changed."));
  }
  QString path;
  // Needs no permission test of its own, since storage throws once permission is gone. The path is
  // only taken from the step that reports done.
  for (;;) {
    const Value step = co_await life(storage(jobCommand("audio_step", job->attempt), job->allowed));
    if (syncIsTrue(recordMember(step, "done"))) {
      path = QString::fromStdString(jobText(step, "path"));
      break;
    }
  }
  if (!job->allowed() || !canHost_()) {
    throw StorageFailure(QStringLiteral("cancelled"), QStringLiteral("Desktop transcription paused."));
  }
  // The job's language and VAD choice replace the desktop's own for this transcription.
  settings.set("language", syncCopy(job->input, "language"));
  settings.set("use_vad", syncCopy(job->input, "use_vad"));
  // Takes 44 off the byte count and halves the rest: 32044 bytes give 16000 samples, and anything
  // up to 44 gives 0 instead of a negative count.
  const std::int64_t samples = std::max<std::int64_t>(0, jobInteger(job->input, "bytes") - 44) / 2;
  const std::vector<Value> segments =
      co_await life(localModels_.transcribePrepared(std::move(settings), path, samples));
  Value result = Value::object();
  Value list = Value::array();
  for (const Value& segment : segments) {
    Value kept = Value::object();
    kept.set("start_ms", syncCopy(segment, "start_ms"));
    kept.set("end_ms", syncCopy(segment, "end_ms"));
    kept.set("text", syncCopy(segment, "text"));
    list.push(std::move(kept));
  }
  result.set("segments", std::move(list));
  const std::optional<QString> language = localModels_.detectedLanguage();
  result.set("detected_language", language ? Value(language->toStdString()) : Value());
  Value command = jobCommand("checkpoint", job->attempt);
  command.set("raw", core::json::write(result).value_or(std::string()));
  // Sent with a plain call so that a finished transcript is kept even if permission has just
  // ended; it is then stored as incomplete.
  command.set("complete", job->allowed());
  co_await backend_.call(syncEngineCommand("desktop_job", std::move(command)));
}

QCoro::Task<> DesktopJobsService::generateNotes(std::shared_ptr<HostJob> job, Value model, Value settings,
                                                std::optional<QString> contract) {
  const Lifetime life = life_.tie();
  const bool translation = jobText(job->offer, "kind") == "translation";
  Value prepared = Value::object();
  // An empty contract differs from the plain one, so it also asks for a schema, with legacy set to
  // true. "translation-texts-v2" asks with legacy false, and "translation-plain-v1" and ordinary
  // notes get no schema.
  if (translation && contract != QStringLiteral("translation-plain-v1")) {
    Value ask = syncAction("contract");
    ask.set("legacy", !contract.has_value());
    const Value schema = co_await life(storage(std::move(ask), job->allowed, "translation"));
    prepared.set("output_schema", schema);
  }
  if (translation) prepared.set("purpose", "translation");
  prepared.set("system_prompt", syncCopy(job->input, "system_prompt"));
  Value chunk = Value::object();
  if (translation) chunk.set("purpose", "translation");
  if (contract) chunk.set("output_contract", contract->toStdString());
  Value segments = Value::array();
  const Value* texts = recordMember(job->input, "segments");
  if (texts != nullptr && texts->is_array()) {
    for (const Value& text : texts->as_array()) {
      Value segment = Value::object();
      segment.set("text", text);
      segments.push(std::move(segment));
    }
  }
  chunk.set("segments", std::move(segments));
  chunk.set("max_output_tokens", syncCopy(job->input, "max_output_tokens"));
  // The device has already cut the text, so each job is a single chunk, which is why both
  // checkpoint callbacks ignore the chunk index.
  Value chunks = Value::array();
  chunks.push(std::move(chunk));
  prepared.set("chunks", std::move(chunks));

  const std::string modelId = jobText(model, "id");
  const std::string kind = jobText(model, "kind");
  if (kind == "provider") {
    // The provider may have been changed or switched off since the job was submitted, and the text
    // must not go to a different one.
    if (!provider_ || provider_->offerId().toStdString() != modelId ||
        !syncTextIs(recordMember(settings_, "notes_processing"), "provider")) {
      throw StorageFailure(QStringLiteral("model_unavailable"), QStringLiteral("The selected desktop provider changed."));
    }
    // Set before generation begins, so that a cancel reaches the provider and not the idle local
    // model.
    providerHosting_ = true;
    // A copy, because configure can reset provider_ while this generation is still running.
    const ProviderConfig provider = *provider_;
    ProviderService::OnPart onPart = providerCheckpoint(job);
    co_await providerModels_.generatePrepared(provider, std::move(prepared), std::move(onPart), job->allowed);
    co_return;
  }
  // As with transcription, the id is derived again to make sure the model the device chose is the
  // one that would run.
  if (LocalModels::notesOfferId(settings, QString::fromStdString(kind)).toStdString() != modelId) {
    throw StorageFailure(QStringLiteral("model_unavailable"), QStringLiteral("Installed desktop model changed."));
  }
  GenerationSession::CheckpointFunction onCheckpoint = localCheckpoint(job);
  const std::int64_t context = jobInteger(job->input, "context_tokens");
  co_await localModels_.generatePrepared(std::move(settings), std::move(prepared), context, std::move(onCheckpoint));
}

ProviderService::OnPart DesktopJobsService::providerCheckpoint(std::shared_ptr<HostJob> job) {
  return [this, job](std::int64_t, QString raw, bool last) { return checkpoint(job, std::move(raw), last); };
}

GenerationSession::CheckpointFunction DesktopJobsService::localCheckpoint(std::shared_ptr<HostJob> job) {
  return [this, job](std::size_t, QString raw, bool last) { return checkpoint(job, std::move(raw), last); };
}

// Stores the text so far and then throws if permission has ended. That exception is what stops a
// local generation, which is not given the permission check itself.
QCoro::Task<> DesktopJobsService::checkpoint(std::shared_ptr<HostJob> job, QString raw, bool last) {
  const Lifetime life = life_.tie();
  Value command = jobCommand("checkpoint", job->attempt);
  command.set("raw", raw.toStdString());
  command.set("complete", last && job->allowed());
  Value call = syncEngineCommand("desktop_job", std::move(command));
  // The draft goes in whatever the state when its turn comes; whether it
  // completes the job is asked again then, so a job whose permission went
  // while the draft waited in the queue is not recorded as finished.
  const std::function<bool()> allowed = job->allowed;
  NotebookApi::CommandGate whenItRuns = [last, allowed](Value& queued) {
    if (Value* inner = queued.find("command"); inner != nullptr && inner->is_object()) {
      inner->set("complete", last && allowed());
    }
    // The gate never holds the command back; it only corrects the completion flag.
    return true;
  };
  co_await backend_.callGated(std::move(call), std::move(whenItRuns));
  if (!life || !job->allowed()) {
    // The service may be gone after the wait, so the cancel is skipped then, but the exception is
    // thrown either way.
    if (life) cancelHost();
    throw StorageFailure(QStringLiteral("cancelled"), QStringLiteral("Desktop connection paused."));
  }
}

QCoro::Task<> DesktopJobsService::endHostedJob(std::shared_ptr<HostJob> job, QString reason) {
  const Lifetime life = life_.tie();
  if (!job->attempt.empty()) {
    try {
      // Sent for every kind of job, not just audio. A failure is only logged, so the pause below
      // is still attempted.
      co_await backend_.call(syncEngineCommand("desktop_job", jobCommand("audio_end", job->attempt)));
    } catch (...) {
      logCaught();
    }
    if (!life) co_return;
    Value pause = jobCommand("pause", job->attempt);
    pause.set("reason", reason.toStdString());
    try {
      // A plain call, since a cancelled job has no permission left and its pause must still be
      // recorded.
      co_await backend_.call(syncEngineCommand("desktop_job", std::move(pause)));
    } catch (...) {
      logCaught();
    }
    if (!life) co_return;
  }
  // Cleared only after the engine has been told, so that no new job can start while this attempt
  // is being closed. Listeners are told last and see the service idle.
  hosting_ = false;
  providerHosting_ = false;
  hostChannel_.reset();
  hostedJob_.reset();
  hostRun_.reset();
  notifyOpen();
}

}  // namespace zelvan::ui
