/*
 * Sends translation chunks, note-generation chunks and attachments to the chosen paired desktop
 * and reads the results back into the notebook. A run claims `sending_`, opens a processing
 * channel, asks for the desktop's capabilities and picks a model offer. Each chunk is then
 * submitted, polled with "read" until its snapshot is complete, and released. A check callback
 * runs around the waits and throws once the service, the channel or the chosen desktop no longer
 * fits the run. Note generation adds a reconnect loop that opens a fresh channel per attempt, and
 * before the first chunk it has the desktop read the document's attachments. After a wait, the
 * lifetime token decides whether members may still be touched.
 */
#include "devices/desktop_jobs.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

#include "devices/desktop_jobs_values.h"
#include "devices/device_sync_values.h"
#include "engine/waits.h"
#include "json/parse.h"

namespace zelvan::ui {

using core::json::Value;

// --- Jobs sent to a paired desktop ---

namespace {

// Limits in UTF-8 bytes, not characters. At 4096 bytes a reply, a full chunk result of 131072
// bytes takes at least 32 replies; a reply beyond either limit fails the read.
constexpr std::int64_t kLargestPiece = 4096;
constexpr std::int64_t kLargestChunkResult = 131072;
// The wait before asking again when the desktop has no further text ready. It is skipped while
// "more" is set.
constexpr auto kReadPause = std::chrono::milliseconds(250);

QString clientText(const Value& map, std::string_view key) { return QString::fromStdString(jobText(map, key)); }

// A chunk's segment texts joined by line breaks.
std::string joinedSegments(const Value& chunk) {
  // A missing or malformed segment list gives an empty text instead of a failure.
  std::string joined;
  const Value* segments = recordMember(chunk, "segments");
  if (segments == nullptr || !segments->is_array()) return joined;
  bool first = true;
  for (const Value& segment : segments->as_array()) {
    // The flag, not an empty `joined`, decides about the line break, so an empty first segment
    // keeps its place: "" and "b" become "\nb".
    if (!first) joined += '\n';
    first = false;
    joined += jobText(segment, "text");
  }
  return joined;
}

// The "submit" of one chunk with a model offer.
Value chunkSubmission(const Value& key, const Value& offer, const Value& chunk, const Value& prepared) {
  Value input = Value::object();
  input.set("job_id", syncCopy(key, "job_id"));
  input.set("index", syncCopy(key, "index"));
  input.set("model_id", syncCopy(offer, "id"));
  // A chunk may carry its own system prompt, which then wins over the one shared by the whole
  // prepared job. Anything but a string counts as absent.
  const Value* own = recordMember(chunk, "system_prompt");
  input.set("system_prompt", own != nullptr && own->is_string() ? *own : syncCopy(prepared, "system_prompt"));
  // The desktop gets one joined text in a one-element array: segments "a" and "b" go out as
  // ["a\nb"].
  Value segments = Value::array();
  segments.push(Value(joinedSegments(chunk)));
  input.set("segments", std::move(segments));
  // The context size comes from the offer, since it belongs to the desktop's model, while the
  // output limit was set per chunk when the job was prepared.
  input.set("context_tokens", syncCopy(offer, "context_tokens"));
  input.set("max_output_tokens", syncCopy(chunk, "max_output_tokens"));
  Value submit = syncAction("submit");
  submit.set("input", std::move(input));
  return submit;
}

// "read" and "release" name a stored job by the same pair of job id and index that its submit
// carried, so both are built here from the same key. Further members, such as the read position,
// are added by the caller.
Value keyedAction(std::string_view action, const Value& key) {
  Value command = syncAction(action);
  command.set("job_id", syncCopy(key, "job_id"));
  command.set("index", syncCopy(key, "index"));
  return command;
}

// The translation offers of a capabilities reply, in order.
std::vector<Value> translationOffers(const Value& capabilities) {
  // An absent or malformed model list gives an empty result, which `translateOn` reports as an
  // unavailable translation model.
  std::vector<Value> kept;
  const Value* models = recordMember(capabilities, "models");
  if (models == nullptr || !models->is_array()) return kept;
  for (const Value& offer : models->as_array()) {
    if (jobText(offer, "kind") == "translation") kept.push_back(offer);
  }
  return kept;
}

// Answers the first match in the desktop's own order, or null. The pointer refers into `offers`,
// so that vector must stay alive and unchanged while it is used.
const Value* offerByPrefix(const std::vector<Value>& offers, std::string_view prefix) {
  for (const Value& offer : offers) {
    if (jobText(offer, "id").starts_with(prefix)) return &offer;
  }
  return nullptr;
}

// The start of an offer id that can produce the chunk's output contract. A chunk with an unknown
// or missing contract gets "translate/", which also matches the ids of the two specific formats.
// The results are literals, so the view outlives the local string.
std::string_view contractPrefix(const Value& chunk) {
  const std::string contract = jobText(chunk, "output_contract");
  if (contract == "translation-plain-v1") return "translate/plain-v1/";
  if (contract == "translation-texts-v2") return "translate/texts-v2/";
  return "translate/";
}

// The one failure for the conditions that stop a translation between steps. Its code "cancelled"
// does not tell the caller which condition it was.
StorageFailure translationPaused() {
  return {QStringLiteral("cancelled"), QStringLiteral("Translation is paused. Saved translations are retained.")};
}

}  // namespace

// What a job that reads chunks back expects of them: its failure texts and,
// for notes, the generation session's callbacks.
struct DesktopJobsService::ChunkRule {
  // Throws when the job must stop. `readChunk` calls it before it looks at a reply and again
  // before it sends the next read.
  std::function<void()> check;
  QString rejected;
  QString unexpected;
  QString invalidPosition;
  // Makes the attempt rules stricter: an empty attempt name counts as none, and a complete result
  // needs an attempt even when its piece is empty. It also turns on the two callbacks below.
  bool notes = false;
  // Notes only: a restarted chunk's new draft attempt, and each piece read.
  std::function<void()> newAttempt;
  // Receives the whole text of the current attempt so far, not just the newest piece. `complete`
  // is true on the call for the finished text.
  std::function<QCoro::Task<>(QString gathered, bool complete)> checkpoint;
};

// The desktop's own code is kept in the failure and only the text is looked up: "provider_http"
// stays the code and gets the text about model, API key and settings. An unknown code also stays
// but gets the general text, and a missing or empty one becomes "desktop_paused". Keeping the code
// matters because `generateRun` decides by it whether to reconnect.
StorageFailure DesktopJobsService::desktopNotesFailure(const std::optional<QString>& reason) {
  struct Reason {
    std::vector<const char*> codes;
    const char* text;
  };
  // Built once, on the first call. The search below runs on after a match, so a code entered twice
  // would take the later text; keep the codes unique.
  static const std::vector<Reason> reasons = {
      {{"provider_failed", "provider_connection"},
       "The desktop could not complete its provider request. Check the provider connection and settings on the "
       "desktop."},
      {{"provider_timeout"}, "The desktop provider stopped sending data. Check its connection and retry."},
      {{"provider_http", "provider_error", "provider_key"},
       "The desktop provider rejected the request. Check its model, API key and settings on the desktop."},
      {{"provider_truncated"},
       "The desktop provider reported that its token limit was reached before finishing. Check the provider\u2019s "
       "output-token setting, including reasoning tokens."},
      {{"provider_incomplete"},
       "The desktop provider ended the connection without a complete text answer. Retry the unfinished part."},
      {{"provider_output_limit"},
       "The desktop provider\u2019s response exceeded the app\u2019s response-size limit. The unfinished draft is "
       "saved."},
      {{"provider_paused", "capture_priority", "cancelled"},
       "Desktop processing paused. Retry when the desktop is available."},
      {{"insufficient_memory", "memory_pressure"}, "The desktop needs more available memory to run the selected model."},
      {{"model_unavailable", "engine_unavailable"}, "The selected model or runtime is unavailable on the desktop."},
      {{"generation_timeout"}, "The desktop model timed out."},
  };
  QString text = QStringLiteral("Desktop processing failed. Check the selected model on the desktop.");
  if (reason) {
    for (const Reason& entry : reasons) {
      for (const char* code : entry.codes) {
        if (*reason == QLatin1String(code)) text = QString::fromUtf8(entry.text);
      }
    }
  }
  const QString code = reason && !reason->isEmpty() ? *reason : QStringLiteral("desktop_paused");
  return {code, text + QStringLiteral(" Saved drafts are retained.")};
}

// Throws when no desktop is chosen, so callers can rely on getting a map. The result is a copy,
// which the check callbacks later compare with the target chosen at that moment.
Value DesktopJobsService::selectedPeer() const {
  const Value target = devices_.processingTarget();
  const Value* peer = recordMember(target, "peer");
  if (!syncTextIs(recordMember(target, "kind"), "desktop") || !syncIsMap(peer)) {
    throw StorageFailure(QStringLiteral("desktop_unavailable"),
                         QStringLiteral("Choose an available desktop before processing."));
  }
  return *peer;
}

// Does nothing without an open channel. A failure to close is logged and dropped so that the
// caller's clean-up goes on. The member stays set here; `translate` and `generateAttempt` reset it
// right afterwards.
void DesktopJobsService::closeClientChannel() {
  if (!clientChannel_) return;
  try {
    devices_.closeProcessing(*clientChannel_);
  } catch (...) {
    logCaught();
  }
}

// Builds the check that a translation runs between its steps. It keeps its own copy of the peer,
// so the translation stays bound to the desktop it started with.
std::function<void()> DesktopJobsService::translationCheck(Value peer) const {
  const Lifetime life = life_.tie();
  return [this, life, peer]() {
    // The order matters: `life` comes first because the members after it may be gone with the
    // service, and the channel is tested here because it is dereferenced below.
    if (!life || closed_ || clientCancelled_ || devices_.keepOnDevice() || !clientChannel_) {
      throw translationPaused();
    }
    const Value target = devices_.processingTarget();
    // The whole peer map is compared, so choosing another desktop stops the translation, and so
    // does a change in a member of the same desktop's map.
    const Value* current = recordMember(target, "peer");
    if (!syncTextIs(recordMember(target, "kind"), "desktop") || current == nullptr || !(*current == peer) ||
        !devices_.processingAllowed(*clientChannel_, false)) {
      throw translationPaused();
    }
  };
}

// Called once the result has been read, so a connection lost at this point costs no text. The
// caller's next check or request meets the loss instead.
QCoro::Task<> DesktopJobsService::releaseChunk(std::int64_t channel, Value key) {
  try {
    co_await devices_.processingRequest(channel, keyedAction("release", key));
  } catch (...) {
    logCaught();
  }
}

// Starts with the reply to the submit and turns each accepted reply into the next read. A first
// reply with offset 0 and 4096 bytes must say next 4096; the read then asks for 4096, and a reply
// of 100 bytes there must say next 4196. `rule` is a reference held across waits, so the caller
// must await the task while the rule is still in scope.
QCoro::Task<std::string> DesktopJobsService::readChunk(std::int64_t channel, Value key, Value reply,
                                                       const ChunkRule& rule) {
  std::optional<std::string> attempt;
  std::int64_t reached = 0;
  std::string gathered;
  while (true) {
    rule.check();
    // A refusal carries the desktop's own code, which the caller may act on; only the text comes
    // from the rule.
    if (jobText(reply, "result") == "rejected") throw StorageFailure(clientText(reply, "code"), rule.rejected);
    // The reply must belong to this very chunk, or its text would be stored under another one.
    if (jobText(reply, "result") != "snapshot" ||
        !syncSame(recordMember(reply, "job_id"), recordMember(key, "job_id")) ||
        !syncSame(recordMember(reply, "index"), recordMember(key, "index"))) {
      throw StorageFailure(QStringLiteral("desktop_response"), rule.unexpected);
    }
    const Value* attemptValue = recordMember(reply, "attempt");
    std::optional<std::string> replyAttempt;
    if (attemptValue != nullptr && attemptValue->is_string()) replyAttempt = attemptValue->as_string();
    // The desktop began the chunk anew, so text from the earlier attempt must not be mixed with
    // the new one. The position goes back to 0, and this same reply must therefore start at offset
    // 0. The first reply passes here too, going from no attempt to one, which is why the callback
    // also requires an earlier attempt.
    if (replyAttempt != attempt) {
      if (rule.notes && attempt && rule.newAttempt) rule.newAttempt();
      attempt = replyAttempt;
      reached = 0;
      gathered.clear();
    }
    const Value* rawValue = recordMember(reply, "raw");
    const std::string raw = rawValue != nullptr && rawValue->is_string() ? rawValue->as_string() : std::string();
    const std::optional<std::int64_t> offset = syncInteger(recordMember(reply, "offset"));
    const std::optional<std::int64_t> next = syncInteger(recordMember(reply, "next"));
    const std::string state = jobText(reply, "state");
    const bool hasAttempt = attempt.has_value() && (!rule.notes || !attempt->empty());
    // A reply may lack an attempt while it brings no text, as when the job has not started. For
    // notes this exception ends at "complete".
    const bool attemptOptional = rule.notes ? raw.empty() && state != "complete" : raw.empty();
    // The pieces must join without gap or overlap, and `next` must match the bytes received. The
    // null tests come before the values are dereferenced.
    if (rawValue == nullptr || !rawValue->is_string() || !offset || *offset != reached || !next ||
        *next != *offset + std::int64_t(raw.size()) || std::int64_t(raw.size()) > kLargestPiece ||
        *next > kLargestChunkResult || (!hasAttempt && !attemptOptional)) {
      throw StorageFailure(QStringLiteral("desktop_response"), rule.invalidPosition);
    }
    // Kept as bytes because the positions count bytes. Since the whole text is decoded for each
    // checkpoint, a character split between two pieces comes out right once its second half has
    // arrived.
    gathered += raw;
    const bool more = syncIsTrue(recordMember(reply, "more"));
    // A finished job can still have text to hand over, so "complete" counts only when no more is
    // waiting.
    const bool complete = state == "complete" && !more;
    // Runs before the paused test below, so text that arrived with a pause is stored before the
    // failure is thrown. A reply without new text passes the same draft again.
    if (rule.notes && !gathered.empty() && rule.checkpoint) {
      co_await rule.checkpoint(QString::fromStdString(gathered), complete);
    }
    if (complete) break;
    // A paused job with more text waiting is read to its end first.
    if (state == "paused" && !more) {
      const Value* reason = recordMember(reply, "reason");
      std::optional<QString> code;
      if (reason != nullptr && reason->is_string()) code = QString::fromStdString(reason->as_string());
      throw desktopNotesFailure(code);
    }
    // Waiting text is fetched at once; the pause applies when the reader has caught up with the
    // model.
    if (!more) co_await afterDelay(devices_.clock(), kReadPause);
    // The pause or the checkpoint may have outlasted the service or the channel, so the check is
    // repeated before `devices_` is used again.
    rule.check();
    Value read = keyedAction("read", key);
    read.set("offset", *next);
    // Naming the attempt ties the position to the text it was counted in. It is null while no
    // attempt is known.
    read.set("attempt", attempt ? Value(*attempt) : Value());
    reply = co_await devices_.processingRequest(channel, std::move(read));
    reached = *next;
  }
  co_return gathered;
}

// The refusals and `selectedPeer` come before `sending_` is set, so a call that fails there leaves
// the service idle and needs no clean-up.
QCoro::Task<> DesktopJobsService::translate(TranslationPrepare prepare, TranslationSave save) {
  if (devices_.keepOnDevice()) {
    throw StorageFailure(QStringLiteral("local_only"),
                         QStringLiteral("Keep-on-device mode prevents Desktop AI translation."));
  }
  if (sending_ || closed_) throw StorageFailure(QStringLiteral("busy"), QStringLiteral("Desktop processing is active."));
  const Value peer = selectedPeer();
  const Lifetime life = life_.tie();
  sending_ = true;
  clientCancelled_ = false;
  notifyOpen();
  // The failure is held until the channel is closed and `sending_` is cleared, so success and
  // failure share one clean-up.
  std::exception_ptr failure;
  try {
    co_await translateOn(peer, std::move(prepare), std::move(save));
  } catch (...) {
    failure = std::current_exception();
  }
  // If the service went away during the wait, its members are left alone and only the held failure
  // is passed on. Otherwise the channel is closed before the reset, because closing needs its
  // number.
  if (life) {
    closeClientChannel();
    clientChannel_.reset();
    sending_ = false;
    notifyOpen();
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> DesktopJobsService::translateOn(Value peer, TranslationPrepare prepare, TranslationSave save) {
  const std::function<void()> check = translationCheck(peer);
  // Must be assigned before the first check, which takes an empty member for a stopped job.
  clientChannel_ = co_await devices_.openProcessing();
  const std::int64_t channel = *clientChannel_;
  check();
  const Value capabilities = co_await devices_.processingRequest(channel, syncAction("capabilities"));
  check();
  const std::vector<Value> offers = translationOffers(capabilities);
  if (offers.empty()) {
    throw StorageFailure(QStringLiteral("translation_unavailable"),
                         QStringLiteral("The selected desktop needs an update or an available translation model."));
  }
  // The newer text format is preferred and otherwise the desktop's first translation offer is
  // taken. This choice only informs `prepare`; the offer that runs a chunk is picked again below
  // from the chunk's contract.
  const Value* preferred = offerByPrefix(offers, "translate/texts-v2/");
  const Value chosen = preferred != nullptr ? *preferred : offers.front();
  const Value answer = co_await prepare(chosen);
  check();
  // Nothing is left to translate, so no chunk is submitted.
  if (syncIsTrue(recordMember(answer, "done"))) co_return;
  const Value* preparedValue = recordMember(answer, "prepared");
  // Must outlive the loop, since `chunks` points into it. A missing map becomes an empty one,
  // which then has no chunks and ends the translation quietly.
  const Value prepared = syncIsMap(preparedValue) ? *preparedValue : Value::object();
  const Value* chunks = recordMember(prepared, "chunks");
  const Value* indices = recordMember(answer, "indices");
  const Value* requestId = recordMember(answer, "request_id");
  // The request id, when there is one, names the job to the desktop; otherwise the answer's own id
  // does.
  const Value jobId = requestId != nullptr && !requestId->is_null() ? *requestId : syncCopy(answer, "id");
  if (chunks == nullptr || !chunks->is_array()) co_return;
  ChunkRule rule;
  rule.check = check;
  rule.rejected = QStringLiteral("Desktop translation paused.");
  rule.unexpected = QStringLiteral("Unexpected desktop translation response.");
  rule.invalidPosition = QStringLiteral("Invalid desktop translation position.");
  const std::size_t count = chunks->as_array().size();
  for (std::size_t position = 0; position < count; ++position) {
    check();
    const Value chunk = chunks->as_array()[position];
    // The chunks of one job can ask for different formats: one with "translation-plain-v1" needs
    // an offer under "translate/plain-v1/", even if the offer shown to `prepare` was a texts-v2
    // one. Chunks saved before a missing format turns up stay saved.
    const Value* model = offerByPrefix(offers, contractPrefix(chunk));
    if (model == nullptr) {
      throw StorageFailure(
          QStringLiteral("translation_unavailable"),
          QStringLiteral("Update the selected desktop to use this translation format. Saved translations are retained."));
    }
    const Value offer = *model;
    Value key = Value::object();
    key.set("job_id", jobId);
    // With indices [4, 7], position 1 is sent to the desktop as index 7, while `save` still gets
    // position 1. Without a usable list the position itself is the index.
    const bool indexed = indices != nullptr && indices->is_array() && position < indices->as_array().size();
    key.set("index", indexed ? indices->as_array()[position] : Value(std::int64_t(position)));
    const Value submit = chunkSubmission(key, offer, chunk, prepared);
    const Value reply = co_await devices_.processingRequest(channel, submit);
    const std::string text = co_await readChunk(channel, key, reply, rule);
    const QString reference = QStringLiteral("desktop/") + clientText(offer, "id");
    // A failed save is held because C++ allows no `co_await` inside a catch block, and the chunk
    // is to be released on the desktop in either case.
    std::exception_ptr saveFailure;
    try {
      co_await save(answer, std::int64_t(position), QString::fromStdString(text), reference);
    } catch (...) {
      saveFailure = std::current_exception();
    }
    co_await releaseChunk(channel, key);
    if (saveFailure) std::rethrow_exception(saveFailure);
  }
}

// --- Note generation on a paired desktop ---

namespace {

// Counts the repeats after the first try, so a run makes at most four attempts.
constexpr int kMostReconnects = 3;
// Measured from the run's first failure and not restarted by a later reconnect, so it limits the
// recovery time of the run as a whole.
constexpr std::int64_t kReconnectWindowMs = 30000;
// The limit for one wait between two attempts. The wait looks at the connection once per step
// below.
constexpr std::int64_t kLongestReconnectWaitMs = 10000;
constexpr auto kReconnectStep = std::chrono::milliseconds(250);

// Codes that mean the connection was lost, not that the job failed. A failure with another code,
// "cancelled" among them, ends the run without a retry.
bool reconnectableCode(const QString& code) {
  return code == "desktop_closed" || code == "desktop_unreachable" || code == "desktop_deferred" ||
         code == "desktop_account_unavailable";
}

// A missing status counts as a match, so an unknown availability does not block a reconnect.
bool availabilityIs(const std::optional<Value>& status, std::initializer_list<std::string_view> wanted) {
  if (!status) return true;
  for (std::string_view availability : wanted) {
    if (syncTextIs(recordMember(*status, "availability"), availability)) return true;
  }
  return false;
}

// The code decides what happens next: "desktop_closed" lets `generateRun` reconnect, "cancelled"
// ends the run.
StorageFailure notesPaused(std::string_view code) {
  return {QString::fromUtf8(code.data(), qsizetype(code.size())),
          QStringLiteral("Desktop connection paused. Saved drafts remain available.")};
}

// A desktop run's `GenerationSession`.
class SessionNotesJob final : public DesktopNotesJob {
 public:
  // Takes over the session, which then lives as long as the job; `generateOn` keeps that job until
  // its run has ended.
  explicit SessionNotesJob(std::unique_ptr<GenerationSession> session) : session_(std::move(session)) {}
  QString jobId() const override { return session_->jobId(); }
  std::size_t originalIndex(std::size_t position) override { return session_->originalIndex(position); }
  void newAttempt(std::size_t position) override { session_->newAttempt(position); }
  QCoro::Task<> run(GenerationSession::Stage stage) override { return session_->run(std::move(stage)); }

 private:
  std::unique_ptr<GenerationSession> session_;
};

// A plain function with its own parameters instead of a coroutine lambda: the parameters live in
// the coroutine's frame, while a lambda's captures would have to outlive every wait. The engine
// and the clock are pointers and must outlive the task.
QCoro::Task<std::unique_ptr<DesktopNotesJob>> openSessionNotesJob(NotebookApi* backend, channel::Clock* clock,
                                                                  std::int64_t chunkBytes, std::int64_t contextTokens,
                                                                  std::optional<QString> documentId,
                                                                  QString modelReference, GenerationTarget target) {
  std::unique_ptr<GenerationSession> session = co_await GenerationSession::begin(
      *backend, *clock, chunkBytes, contextTokens, std::move(documentId), std::move(modelReference), std::move(target));
  co_return std::unique_ptr<DesktopNotesJob>(new SessionNotesJob(std::move(session)));
}

}  // namespace

DesktopJobsService::NotesJobOpener DesktopJobsService::sessionNotesJobs(NotebookApi& backend, channel::Clock& clock) {
  NotebookApi* engine = &backend;
  channel::Clock* time = &clock;
  // Not a coroutine itself; it only starts one, so the opener may be copied or destroyed while the
  // session is being opened.
  return [engine, time](std::int64_t chunkBytes, std::int64_t contextTokens, std::optional<QString> documentId,
                        QString modelReference, GenerationTarget target) {
    return openSessionNotesJob(engine, time, chunkBytes, contextTokens, std::move(documentId),
                               std::move(modelReference), std::move(target));
  };
}

struct DesktopJobsService::GenerateRun {
  // The desktop chosen when the run began. It stays an empty map when there was none, and
  // reconnecting is allowed only to this peer.
  Value peer = Value::object();
  int reconnects = 0;
  // Set by the first failure and then kept, as the start of the reconnect window.
  std::optional<std::int64_t> firstFailureNs;
  // The model used by the first attempt. A later attempt must find the same one, so a set of notes
  // is not continued by a different model.
  std::optional<std::string> offerId;
};

void DesktopJobsService::progress(const QString& text) const {
  if (onProgress_) onProgress_(text);
}

// The account check is waiting because a service or the connection is unavailable, while the user
// is still signed in. `mayReconnect` treats this as a passing state and does not give up.
bool DesktopJobsService::transientAccountCheck() const {
  const Value status = devices_.status();
  return devices_.signedIn() && syncTextIs(recordMember(status, "phase"), "waiting") &&
         (syncTextIs(recordMember(status, "error"), "service_unavailable") ||
          syncTextIs(recordMember(status, "error"), "connection_unavailable"));
}

// Tells whether trying again still makes sense, not whether it can start now. A desktop that is
// "offline" passes here and keeps the run waiting, while `readyToReconnect` asks for
// "needs_connection" before a new attempt.
bool DesktopJobsService::mayReconnect(const GenerateRun& run) const {
  if (closed_ || clientCancelled_) return false;
  const bool transient = transientAccountCheck();
  // An inactive sync normally ends the run, except while the account check is only held up.
  if (!devices_.active() && !transient) return false;
  // Leaving the foreground, starting a recording or switching to keep-on-device mode ends the
  // recovery.
  if (!devices_.foreground() || devices_.capturing() || devices_.keepOnDevice()) return false;
  const Value target = devices_.processingTarget();
  const Value* peer = recordMember(target, "peer");
  if (!syncTextIs(recordMember(target, "kind"), "desktop") || peer == nullptr || !(*peer == run.peer)) return false;
  return transient || availabilityIs(devices_.processingStatus(), {"needs_connection", "offline"});
}

bool DesktopJobsService::readyToReconnect() const {
  return devices_.active() && availabilityIs(devices_.processingStatus(), {"needs_connection"});
}

// Whole milliseconds, rounded down, and 0 before anything has failed.
std::int64_t DesktopJobsService::sinceFirstFailureMs(const GenerateRun& run) const {
  if (!run.firstFailureNs) return 0;
  return (devices_.clock().monotonicNs() - *run.firstFailureNs) / 1000000;
}

QCoro::Task<> DesktopJobsService::generate(std::optional<QString> documentId, std::optional<QString> notebookId) {
  if (sending_ || closed_) {
    throw StorageFailure(QStringLiteral("busy"), QStringLiteral("Desktop processing is already active."));
  }
  const Lifetime life = life_.tie();
  sending_ = true;
  clientCancelled_ = false;
  notifyOpen();
  auto run = std::make_shared<GenerateRun>();
  const Value target = devices_.processingTarget();
  const Value* peer = recordMember(target, "peer");
  // A missing desktop is not reported here: `generateAttempt` finds it again and throws from
  // inside the guarded part, so `sending_` is still cleared.
  if (syncTextIs(recordMember(target, "kind"), "desktop") && syncIsMap(peer)) run->peer = *peer;
  std::exception_ptr failure;
  try {
    co_await generateRun(std::move(documentId), std::move(notebookId), run);
  } catch (...) {
    failure = std::current_exception();
  }
  // The channel needs no closing here because the attempts close their own. The empty progress
  // text clears the last message.
  if (life) {
    sending_ = false;
    progress(QString());
    notifyOpen();
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> DesktopJobsService::generateRun(std::optional<QString> documentId, std::optional<QString> notebookId,
                                              std::shared_ptr<GenerateRun> run) {
  const Lifetime life = life_.tie();
  channel::Clock& clock = devices_.clock();
  while (true) {
    // Copied out of the handler because the waits below may not stand inside a catch block.
    std::optional<StorageFailure> failed;
    try {
      // Passed as copies, since a further attempt needs both ids again.
      co_await generateAttempt(documentId, notebookId, run);
      co_return;
    } catch (const StorageFailure& failure) {
      failed = failure;
    }
    // Tested before anything else, because the checks below use members and the clock of a service
    // that may be gone.
    if (!life) throw *failed;
    if (!run->firstFailureNs) run->firstFailureNs = clock.monotonicNs();
    // Gives up with the original failure once the attempts or the window are used up, the code is
    // no lost connection, or the user's state rules a retry out.
    if (run->reconnects >= kMostReconnects || sinceFirstFailureMs(*run) >= kReconnectWindowMs ||
        !reconnectableCode(failed->code()) || !mayReconnect(*run)) {
      throw *failed;
    }
    progress(QStringLiteral("Reconnecting to selected desktop"));
    // A failed refresh is only logged: the loop below looks at the actual connection state and
    // decides by that.
    try {
      devices_.refresh();
    } catch (...) {
      logCaught();
    }
    const std::int64_t waitStart = clock.monotonicNs();
    // 1, 2 and 4 seconds for the first, second and third reconnect. The limit on `reconnects`
    // above keeps the shift small.
    const std::int64_t backoffMs = std::int64_t(1000) << run->reconnects;
    while (true) {
      co_await afterDelay(clock, kReconnectStep);
      // A cancel, a recording or another chosen desktop ends the wait within about one step, and
      // the failure that started it is reported.
      if (!life || !mayReconnect(*run)) throw *failed;
      const std::int64_t waitedMs = (clock.monotonicNs() - waitStart) / 1000000;
      // For the second reconnect the wait ends after 2 seconds if the desktop can be reached by
      // then, otherwise as soon as it can. At 10 seconds, or when the 30-second window closes, it
      // ends regardless.
      if (waitedMs >= kLongestReconnectWaitMs || sinceFirstFailureMs(*run) >= kReconnectWindowMs ||
          (waitedMs >= backoffMs && readyToReconnect())) {
        break;
      }
    }
    // The loop also ends by running out of time, so readiness must be tested again before a new
    // attempt.
    if (!readyToReconnect() || sinceFirstFailureMs(*run) >= kReconnectWindowMs) throw *failed;
    run->reconnects += 1;
  }
}

// Like the translation check, but a lost channel is told apart from a stop, because note
// generation can reconnect.
std::function<void()> DesktopJobsService::notesCheck(Value peer, std::shared_ptr<GenerateRun> run) const {
  const Lifetime life = life_.tie();
  return [this, life, peer, run]() {
    if (!life || closed_ || clientCancelled_ || !clientChannel_) throw notesPaused("cancelled");
    const Value target = devices_.processingTarget();
    const Value* current = recordMember(target, "peer");
    if (!syncTextIs(recordMember(target, "kind"), "desktop") || current == nullptr || !(*current == peer)) {
      throw notesPaused("cancelled");
    }
    // With the same desktop still chosen, a channel that is no longer allowed gives
    // "desktop_closed" if a reconnect may work, and "cancelled" otherwise.
    if (!devices_.processingAllowed(*clientChannel_, false)) {
      throw notesPaused(mayReconnect(*run) ? "desktop_closed" : "cancelled");
    }
  };
}

QCoro::Task<> DesktopJobsService::generateAttempt(std::optional<QString> documentId,
                                                  std::optional<QString> notebookId,
                                                  std::shared_ptr<GenerateRun> run) {
  progress(QStringLiteral("Connecting to selected desktop"));
  const Value peer = selectedPeer();
  const Lifetime life = life_.tie();
  std::exception_ptr failure;
  bool interrupted = false;
  try {
    co_await generateOn(std::move(documentId), std::move(notebookId), run, peer);
  } catch (const StorageFailure&) {
    // Storage failures keep their code, which `generateRun` needs. Any other exception is turned
    // into "desktop_unavailable" below, which does not lead to a reconnect.
    failure = std::current_exception();
  } catch (...) {
    interrupted = true;
  }
  if (!life) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  // The desktop holds the channel until it is closed: every attempt closes
  // its own, a reconnect opens a new one.
  closeClientChannel();
  clientChannel_.reset();
  if (failure) std::rethrow_exception(failure);
  if (interrupted) {
    throw StorageFailure(QStringLiteral("desktop_unavailable"),
                         QStringLiteral("Desktop connection interrupted. Saved drafts remain available; retry when "
                                        "reachable."));
  }
}

QCoro::Task<> DesktopJobsService::generateOn(std::optional<QString> documentId, std::optional<QString> notebookId,
                                             std::shared_ptr<GenerateRun> run, Value peer) {
  const std::function<void()> check = notesCheck(peer, run);
  clientChannel_ = co_await devices_.openProcessing();
  const std::int64_t channel = *clientChannel_;
  // Opening the channel took a wait, during which the user may have cancelled or chosen another
  // desktop.
  check();
  const Value capabilities = co_await devices_.processingRequest(channel, syncAction("capabilities"));
  check();
  if (jobText(capabilities, "result") != "capabilities") {
    throw StorageFailure(QStringLiteral("desktop_unavailable"), QStringLiteral("Desktop cannot accept model jobs."));
  }
  std::vector<Value> candidates;
  const Value* models = recordMember(capabilities, "models");
  if (models != nullptr && models->is_array()) {
    for (const Value& offer : models->as_array()) {
      const std::string kind = jobText(offer, "kind");
      // A provider offer counts only for a document; a notebook overview needs one of the notes
      // models.
      if (isNotesKind(kind) || (kind == "provider" && documentId)) candidates.push_back(offer);
    }
  }
  if (candidates.empty()) {
    throw StorageFailure(QStringLiteral("model_unavailable"),
                         QStringLiteral("The selected desktop has no available notes model."));
  }
  std::optional<Value> chosen;
  // The first attempt takes the desktop's first candidate. After a reconnect the remembered id
  // must be offered again, or the run fails instead of changing models.
  if (!run->offerId) {
    chosen = candidates.front();
  } else {
    for (const Value& offer : candidates) {
      if (jobText(offer, "id") == *run->offerId) chosen = offer;
    }
  }
  if (!chosen) {
    throw StorageFailure(QStringLiteral("model_unavailable"), QStringLiteral("Selected desktop model is unavailable."));
  }
  const Value offer = *chosen;
  // Remembered before the steps below can fail, so a connection lost during the attachments also
  // returns to this model.
  run->offerId = jobText(offer, "id");
  if (documentId) {
    // Done before the job is opened, so that the pages imported here are already stored when its
    // parts are prepared.
    co_await prepareAttachments(*documentId, channel, capabilities, check);
    check();
  }
  const std::string kind = jobText(offer, "kind");
  GenerationTarget target;
  target.notebookId = notebookId;
  // For a document, the attachments have already been dealt with above through the desktop.
  target.prepareAttachments = false;
  if (kind != "provider") target.notesModel = QString::fromStdString(kind);
  // Names account, device, endpoint and offer, so the same model on two desktops gives two
  // different references.
  const QString reference = QStringLiteral("desktop/") + clientText(peer, "account_id") + "/" +
                            clientText(peer, "device_id") + "/" + clientText(peer, "endpoint_id") + "/" +
                            clientText(offer, "id");
  // The parts are sized by the remote model's offer, not by this device's own models.
  const std::int64_t chunkBytes = jobInteger(offer, "chunk_bytes");
  const std::int64_t contextTokens = jobInteger(offer, "context_tokens");
  std::unique_ptr<DesktopNotesJob> job =
      co_await openNotesJob(chunkBytes, contextTokens, documentId, reference, std::move(target));
  check();
  // The stage holds a bare pointer to the job and is valid only while this frame owns it, which it
  // does until `run` ends.
  co_await job->run(notesStage(channel, offer, job.get(), check));
}

GenerationSession::Stage DesktopJobsService::notesStage(std::int64_t channel, Value offer, DesktopNotesJob* job,
                                                        std::function<void()> check) {
  // The lambda only passes its captures on as parameters, so the running stage does not depend on
  // the lambda object staying alive.
  return [this, channel, offer, job, check](Value prepared, GenerationSession::CheckpointFunction checkpoint) {
    return runNotesStage(channel, offer, job, check, std::move(prepared), std::move(checkpoint));
  };
}

namespace {

// Takes the view position, as `newAttempt` expects, and not the job index that the desktop sees.
std::function<void()> restartDraft(DesktopNotesJob* job, std::size_t position) {
  return [job, position]() { job->newAttempt(position); };
}

// Adds the part's position to the two arguments that `readChunk` supplies.
std::function<QCoro::Task<>(QString, bool)> storeDraft(GenerationSession::CheckpointFunction checkpoint,
                                                      std::size_t position) {
  return [checkpoint, position](QString gathered, bool complete) {
    return checkpoint(position, std::move(gathered), complete);
  };
}

}  // namespace

QCoro::Task<> DesktopJobsService::runNotesStage(std::int64_t channel, Value offer, DesktopNotesJob* job,
                                                std::function<void()> check, Value prepared,
                                                GenerationSession::CheckpointFunction checkpoint) {
  // Points into `prepared`, which this coroutine owns as a parameter for as long as the loop runs.
  const Value* chunks = recordMember(prepared, "chunks");
  if (chunks == nullptr || !chunks->is_array()) co_return;
  const bool provider = jobText(offer, "kind") == "provider";
  const std::size_t count = chunks->as_array().size();
  for (std::size_t position = 0; position < count; ++position) {
    check();
    const QString line = (provider ? QStringLiteral("Selected desktop is using its configured provider: ")
                                   : QStringLiteral("Desktop notes: ")) +
                         QString::number(position + 1) + "/" + QString::number(count);
    progress(line);
    Value key = Value::object();
    key.set("job_id", job->jobId().toStdString());
    // The job hands out only its open parts, so the two numbers can differ: with parts 2 and 5
    // open, position 1 goes to the desktop as index 5, while its drafts are stored under position
    // 1.
    key.set("index", std::int64_t(job->originalIndex(position)));
    const Value chunk = chunks->as_array()[position];
    const Value submit = chunkSubmission(key, offer, chunk, prepared);
    const Value reply = co_await devices_.processingRequest(channel, submit);
    ChunkRule rule;
    rule.check = check;
    rule.rejected = QStringLiteral("Desktop job could not continue. Saved drafts are retained.");
    rule.unexpected = QStringLiteral("Desktop returned an unexpected job response.");
    rule.invalidPosition = QStringLiteral("Desktop returned an invalid draft position. Saved drafts are retained.");
    // Without this flag `readChunk` would not call the two callbacks set below, and no draft would
    // be stored.
    rule.notes = true;
    rule.newAttempt = restartDraft(job, position);
    rule.checkpoint = storeDraft(checkpoint, position);
    // The returned text is not needed, because the checkpoint has already received it, the last
    // time marked as complete.
    co_await readChunk(channel, key, reply, rule);
    co_await releaseChunk(channel, key);
  }
}

// --- Attachments for a paired desktop ---

namespace {

// Part positions are multiples of this size, so the largest attachment of 33554432 bytes takes
// 1024 parts.
constexpr std::int64_t kUploadPart = 32768;
constexpr std::int64_t kLargestAttachment = 33554432;
// In bytes, for the text of all pages together; at 4096 bytes a reply that is 512 full replies.
constexpr std::int64_t kLargestAttachmentResult = 2097152;
// 20 minutes, counted from the end of the upload.
constexpr std::int64_t kAttachmentReadMs = 1200000;
constexpr auto kAttachmentPause = std::chrono::milliseconds(100);
// The members of an extracted page that its import takes.
constexpr std::string_view kPageFields[] = {"page", "total_pages", "text", "method"};

// Failures that concern the one attachment or the desktop's ability to read it. Notes go on
// without it, whereas a code outside this list, such as a lost connection, ends the attempt.
constexpr std::string_view kSkippableAttachmentCodes[] = {
    "model_unavailable", "extraction_failed", "extraction_timeout", "engine_unavailable",
    "engine_failed",     "page_too_large",    "generation_failed",  "platform_unavailable"};

bool skippableAttachmentCode(const QString& code) {
  for (std::string_view skippable : kSkippableAttachmentCodes) {
    if (code == QLatin1String(skippable.data(), qsizetype(skippable.size()))) return true;
  }
  return false;
}

// The code "desktop_response" is neither skippable nor reconnectable, so a malformed reply ends
// the note generation.
StorageFailure attachmentResponse(const char* text) {
  return {QStringLiteral("desktop_response"), QString::fromUtf8(text)};
}

// The id must match exactly, so another version of the extraction is not used. The text repeats
// `kExtractionOfferId` and must change together with it.
bool offersExtraction(const Value& capabilities) {
  const Value* models = recordMember(capabilities, "models");
  if (models == nullptr || !models->is_array()) return false;
  for (const Value& offer : models->as_array()) {
    if (jobText(offer, "kind") == "extraction" && jobText(offer, "id") == "extraction/poppler-tesseract-v1") {
      return true;
    }
  }
  return false;
}

// A PDF is also known by its name, whatever its stated type: "Scan.PDF" passes with an unspecific
// media type. An image passes by its block's kind or by its type.
bool readableAttachment(const Value& attachment, const std::string& kind) {
  const std::string type = jobText(attachment, "media_type");
  const QString name = clientText(attachment, "file_name");
  return type == "application/pdf" || name.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive) || kind == "image" ||
         type.starts_with("image/");
}

// How many pages an extraction cache holds.
std::int64_t cachedPages(const Value& cache) {
  // The cache may hold the pages themselves or just their number; anything else counts as none.
  const Value* pages = recordMember(cache, "pages");
  if (pages != nullptr && pages->is_array()) return std::int64_t(pages->as_array().size());
  return syncInteger(pages).value_or(0);
}

// Turns the throwing check into the yes-or-no form that `storage` takes. The failure itself is
// lost here, so callers run `check` again where they want it thrown.
std::function<bool()> allowedBy(std::function<void()> check) {
  return [check]() {
    try {
      check();
      return true;
    } catch (...) {
      return false;
    }
  };
}

// The member that names the action differs by engine call: "op" for documents, "action" for
// extraction and desktop jobs.
Value assetCommand(std::string_view key, std::string_view action, const std::string& assetId) {
  Value command = Value::object();
  command.set(key, Value(action));
  command.set("asset_id", assetId);
  return command;
}

}  // namespace

QCoro::Task<> DesktopJobsService::prepareAttachments(QString documentId, std::int64_t channel, Value capabilities,
                                                     std::function<void()> check) {
  const std::function<bool()> allowed = allowedBy(check);
  Value get = Value::object();
  get.set("op", "get");
  get.set("id", documentId.toStdString());
  const Value document = co_await storage(std::move(get), allowed, "documents");
  const Value* blocksValue = recordMember(document, "blocks");
  if (blocksValue == nullptr || !blocksValue->is_array()) co_return;
  const std::vector<Value> blocks = blocksValue->as_array();
  const bool extraction = offersExtraction(capabilities);
  for (const Value& block : blocks) {
    check();
    const std::string kind = jobText(block, "kind");
    // Blocks the user removed are not sent, nor are those without an attachment of their own.
    if (syncIsTrue(recordMember(block, "removed")) || (kind != "file" && kind != "image")) continue;
    const Value* data = recordMember(block, "data");
    const std::string assetId = syncIsMap(data) ? jobText(*data, "asset_id") : std::string();
    if (assetId.empty()) continue;
    const Value attachment = co_await storage(assetCommand("op", "get_attachment", assetId), allowed, "documents");
    if (!readableAttachment(attachment, kind)) continue;
    const Value status = co_await storage(assetCommand("action", "status", assetId), allowed, "extraction");
    const std::string state = jobText(status, "state");
    // Both states mean that reading has ended, so the attachment is not sent again.
    if (state == "complete" || state == "limited") continue;
    // Tested after the state, so the message appears only for an attachment that still needs
    // reading.
    if (!extraction) {
      progress(QStringLiteral("Desktop cannot read one attachment; available note content will still be processed."));
      continue;
    }
    // An attachment that is not fully stored here, or is larger than 32 MiB, is passed over
    // without a message.
    if (!syncIsTrue(recordMember(attachment, "complete")) ||
        jobInteger(attachment, "byte_length") > kLargestAttachment) {
      continue;
    }
    bool skipped = false;
    try {
      co_await sendAttachment(channel, assetId, status, check);
    } catch (const StorageFailure& failure) {
      // Only failures of this one attachment are absorbed. Others must reach `generateRun`, which
      // may reconnect.
      if (!skippableAttachmentCode(failure.code())) throw;
      skipped = true;
    }
    if (skipped) progress(QStringLiteral("One attachment could not be read; saved content will still be processed."));
  }
}

QCoro::Task<> DesktopJobsService::sendAttachment(std::int64_t channel, std::string assetId, Value status,
                                                 std::function<void()> check) {
  const std::function<bool()> allowed = allowedBy(check);
  progress(QStringLiteral("Preparing attachment for selected desktop"));
  const Value* cacheValue = recordMember(status, "cache");
  const Value cache = syncIsMap(cacheValue) ? *cacheValue : Value::object();
  const std::string cachedLanguage = jobText(cache, "language");
  // Keeps the language of pages already cached, so a continued extraction does not mix languages;
  // "eng" applies when there is none.
  const std::string language = cachedLanguage.empty() ? std::string("eng") : cachedLanguage;
  Value ask = assetCommand("action", "attachment_input", assetId);
  ask.set("language", language);
  const Value input = co_await storage(std::move(ask), allowed);
  check();
  Value submit = syncAction("submit_attachment");
  submit.set("input", input);
  Value reply = co_await devices_.processingRequest(channel, std::move(submit));
  const std::int64_t bytes = jobInteger(input, "bytes");
  Value key = Value::object();
  key.set("job_id", syncCopy(input, "job_id"));
  // An attachment has a single result, so its index is fixed at 0 and the replies are held to
  // that.
  key.set("index", 0);
  // The desktop names the part it wants, which may lie past the start if it kept some from before.
  // If it needs none, it answers with a snapshot at once and the loop is skipped.
  while (jobText(reply, "result") == "upload") {
    check();
    const std::optional<std::int64_t> next = syncInteger(recordMember(reply, "next"));
    // The position must be the start of a part inside the attachment. Since 0 <= next < bytes,
    // `bytes` is above zero for the division below.
    if (!syncSame(recordMember(reply, "job_id"), recordMember(key, "job_id")) ||
        syncInteger(recordMember(reply, "index")) != std::optional<std::int64_t>(0) || !next || *next < 0 ||
        *next >= bytes || *next % kUploadPart != 0) {
      throw attachmentResponse("Desktop returned an invalid attachment position.");
    }
    // Shows what the desktop already has before this part is sent: 0% for the first part, and 33%
    // at 32768 of 100000 bytes.
    const qint64 percent = qRound64(double(*next) * 100.0 / double(bytes));
    progress(QStringLiteral("Sending attachment to selected desktop: ") + QString::number(percent) + "%");
    Value askPart = assetCommand("action", "attachment_part", assetId);
    askPart.set("job_id", syncCopy(input, "job_id"));
    askPart.set("offset", *next);
    // The engine's answer is already the complete request for the desktop and is sent on
    // unchanged.
    Value part = co_await storage(std::move(askPart), allowed);
    check();
    reply = co_await devices_.processingRequest(channel, std::move(part));
    // Each part must move the position by exactly one part, or to the end. For 100000 bytes the
    // parts start at 0, 32768, 65536 and 98304. After the last one the desktop must stop answering
    // "upload", because a position of 100000 would fail the range test above.
    if (jobText(reply, "result") == "upload" &&
        syncInteger(recordMember(reply, "next")) != std::optional<std::int64_t>(std::min(*next + kUploadPart, bytes))) {
      throw attachmentResponse("Desktop attachment acknowledgement changed. Retry to resume.");
    }
  }
  co_await readAttachmentResult(channel, assetId, key, input, cache, reply, check);
}

// Reads like `readChunk`, but the text is one JSON object per text line, each a page that is
// imported as soon as its line is whole. Pages stored before a failure therefore remain.
QCoro::Task<> DesktopJobsService::readAttachmentResult(std::int64_t channel, std::string assetId, Value key,
                                                       Value input, Value cache, Value reply,
                                                       std::function<void()> check) {
  const std::function<bool()> allowed = allowedBy(check);
  channel::Clock& clock = devices_.clock();
  const std::int64_t deadlineNs = clock.monotonicNs() + kAttachmentReadMs * 1000000;
  std::optional<std::string> attempt;
  std::int64_t reached = 0;
  std::string pending;
  bool imported = false;
  // Cached pages count only if they came from the same content, which the hash decides.
  const bool sameFile = syncSame(recordMember(cache, "sha256"), recordMember(input, "sha256"));
  const std::int64_t held = cachedPages(cache);
  while (true) {
    check();
    if (jobText(reply, "result") == "rejected") {
      throw StorageFailure(clientText(reply, "code"),
                           QStringLiteral("Desktop attachment processing paused. Saved pages are retained."));
    }
    if (jobText(reply, "result") != "snapshot" ||
        !syncSame(recordMember(reply, "job_id"), recordMember(key, "job_id")) ||
        syncInteger(recordMember(reply, "index")) != std::optional<std::int64_t>(0)) {
      throw attachmentResponse("Desktop returned a different attachment result.");
    }
    const Value* attemptValue = recordMember(reply, "attempt");
    std::optional<std::string> replyAttempt;
    if (attemptValue != nullptr && attemptValue->is_string()) replyAttempt = attemptValue->as_string();
    // A new attempt starts again from its first page. Pages imported meanwhile stay stored and are
    // sent to the engine again, because `held` keeps its value from the start.
    if (replyAttempt != attempt) {
      attempt = replyAttempt;
      reached = 0;
      pending.clear();
    }
    const Value* rawValue = recordMember(reply, "raw");
    const std::string raw = rawValue != nullptr && rawValue->is_string() ? rawValue->as_string() : std::string();
    const std::optional<std::int64_t> offset = syncInteger(recordMember(reply, "offset"));
    const std::optional<std::int64_t> next = syncInteger(recordMember(reply, "next"));
    // The same position rules as for chunks, with the larger limit. Text without an attempt is
    // refused.
    if (rawValue == nullptr || !rawValue->is_string() || offset != std::optional<std::int64_t>(reached) || !next ||
        *next != reached + std::int64_t(raw.size()) || std::int64_t(raw.size()) > kLargestPiece ||
        *next > kLargestAttachmentResult || (!raw.empty() && !attempt)) {
      throw attachmentResponse("Desktop attachment result position changed. Saved pages are retained.");
    }
    pending += raw;
    // A piece can end in the middle of a page. The remainder stays in `pending` until a later
    // piece brings its line break.
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      auto parsed = core::json::parse(line);
      if (!parsed || !parsed->is_object() || jobText(*parsed, "state") != "ready") {
        throw attachmentResponse("Desktop returned an invalid extracted page.");
      }
      const Value page = *parsed;
      // Takes the cache as pages 1 up to `held`: with 3 pages held, pages 1 to 3 are passed over
      // and page 4 is the first one imported.
      if (sameFile && held >= jobInteger(page, "page")) continue;
      // Hash and language come from the input that was sent, which ties the page to exactly that
      // content.
      Value import = assetCommand("action", "import_page", assetId);
      import.set("sha256", syncCopy(input, "sha256"));
      import.set("language", syncCopy(input, "language"));
      for (std::string_view field : kPageFields) import.set(field, syncCopy(page, field));
      const Value stored = co_await storage(std::move(import), allowed, "extraction");
      const std::string state = jobText(stored, "state");
      // Follows the latest import only: it becomes true when the engine reports that this page
      // finished the extraction.
      imported = state == "complete" || state == "limited";
    }
    const bool more = syncIsTrue(recordMember(reply, "more"));
    const std::string state = jobText(reply, "state");
    if (state == "complete" && !more) {
      // A leftover without a line break is a page cut short, and without a finishing import pages
      // are still missing. Either way the result is not accepted, although the desktop calls it
      // complete.
      if (!pending.empty() || !imported) {
        throw attachmentResponse("Desktop attachment result is incomplete. Saved pages are retained.");
      }
      // Released only now that the pages are stored, since the desktop's copy is needed until
      // then.
      co_await releaseChunk(channel, key);
      co_return;
    }
    if (state == "paused" && !more) {
      // The desktop's reason becomes the code, so "page_too_large" skips just this attachment,
      // while "desktop_paused" ends the attempt.
      const std::string reason = jobText(reply, "reason");
      throw StorageFailure(reason.empty() ? QStringLiteral("desktop_paused") : QString::fromStdString(reason),
                           QStringLiteral("Desktop extraction paused. Retry to continue saved pages."));
    }
    // Tested after the import, so pages that arrive late are still kept. This code is skippable,
    // and notes go on without the rest.
    if (clock.monotonicNs() > deadlineNs) {
      throw StorageFailure(QStringLiteral("extraction_timeout"),
                           QStringLiteral("Desktop extraction is taking longer than expected. Saved pages are retained."));
    }
    if (!more) co_await afterDelay(clock, kAttachmentPause);
    // The import and the pause were both waits, so the channel is checked again before the next
    // request.
    check();
    Value read = keyedAction("read", key);
    read.set("offset", *next);
    read.set("attempt", attempt ? Value(*attempt) : Value());
    reply = co_await devices_.processingRequest(channel, std::move(read));
    reached = *next;
  }
}

}  // namespace zelvan::ui
