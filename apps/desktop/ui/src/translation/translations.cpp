/*
 * Drains a queue of translation scopes one at a time: the backend supplies preferences and scopes,
 * and translate_ does the work. wake() arms a single timer, fired() checks the idle test and
 * starts _run(), and the end of a run wakes the service again, so the next scope follows one delay
 * later. interrupt() raises generation_, which tells a run that then fails to go back into the
 * queue. Each co_await lets other calls in, so closed_ and the revision counters are compared
 * again before fetched preferences are stored. Requests and wakes do nothing until loaded_ is set.
 */
#include "translation/translations.h"

#include <QHash>

#include <exception>

#include "engine/storage_failure.h"
#include "engine/waits.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// The failure codes of a scope that may simply run again later.
bool temporaryTranslationFailure(const QString& code) {
  return code == "cancelled" || code == "capture_priority" || code == "busy" || code == "provider_paused";
}

Value translationAction(const char* action) {
  Value command = Value::object();
  command.set("action", action);
  return command;
}

// A missing field, a field of another type and a map that is no object all give nullopt.
std::optional<QString> textField(const Value& map, const char* name) {
  const Value* field = map.is_object() ? map.find(name) : nullptr;
  if (field == nullptr || !field->is_string()) return std::nullopt;
  return QString::fromStdString(field->as_string());
}

// Anything but a boolean true counts as false, so a preferences answer without "automatic" reads
// as automatic translation off.
bool trueField(const Value& map, const char* name) {
  const Value* field = map.is_object() ? map.find(name) : nullptr;
  return field != nullptr && field->is_bool() && field->as_bool();
}

Value scopeCommand(const char* action, const QString& scope, const QString& scopeId, const QString& target) {
  Value command = translationAction(action);
  command.set("scope", scope.toStdString());
  command.set("scope_id", scopeId.toStdString());
  command.set("target_language", target.toStdString());
  return command;
}

// Opens `done` once the run has ended.
QCoro::Task<> runThenOpen(QCoro::Task<> run, Latch done) {
  // Whatever the run throws is caught here because done.open() must be reached: an interrupt()
  // waiting on this latch would otherwise never resume.
  try {
    co_await run;
  } catch (...) {
    logCaught();
  }
  done.open();
}

}  // namespace

TranslationsService::TranslationsService(IdleTest idle, NotebookApi& backend, CancelOperation cancel,
                                         TranslateOperation translate, channel::Clock& clock)
    : idle_(std::move(idle)),
      backend_(backend),
      cancel_(std::move(cancel)),
      translate_(std::move(translate)),
      clock_(clock) {}

// The timer's callback holds a bare `this`, so it must not outlive the service.
TranslationsService::~TranslationsService() { stopWake(); }

// "document" and "a" give "document/a", the key used in both queue_ and failures_.
QString TranslationsService::key(const QString& scope, const QString& scopeId) { return scope + "/" + scopeId; }

QCoro::Task<Value> TranslationsService::call(Value command) {
  Value envelope = Value::object();
  envelope.set("op", "translation");
  envelope.set("command", std::move(command));
  co_return co_await backend_.call(std::move(envelope));
}

QCoro::Task<> TranslationsService::initialize(QString deviceLanguage) {
  Value answer = co_await call(translationAction("preferences"));
  if (closed_) co_return;
  const Value* target = answer.is_object() ? answer.find("target_language") : nullptr;
  // Only an absent or null target is seeded from the device language. A target of another type
  // falls through to the throw below, which leaves loaded_ false.
  if (target == nullptr || target->is_null()) {
    Value seeded = translationAction("preferences");
    seeded.set("device_language", deviceLanguage.toStdString());
    answer = co_await call(std::move(seeded));
    if (closed_) co_return;
  }
  const std::optional<QString> language = textField(answer, "target_language");
  if (!language) throw StorageFailure("invalid_response", "The notebook chose no translation language.");
  targetLanguage_ = *language;
  automatic_ = trueField(answer, "automatic");
  // Must be set before changed(), which returns at once while it is false.
  loaded_ = true;
  notify();
  co_await changed();
}

bool TranslationsService::refreshStale(std::uint64_t preferenceRevision) const {
  // The revision differs as soon as a preferences() call has begun since, even if that call has
  // already finished or failed.
  return closed_ || preferenceRevision != preferenceRevision_ || writingPreferences_;
}

QCoro::Task<> TranslationsService::refresh() {
  const std::uint64_t p = preferenceRevision_;
  const Value answer = co_await call(translationAction("preferences"));
  if (refreshStale(p)) co_return;
  const std::optional<QString> language = textField(answer, "target_language");
  if ((language && *language != targetLanguage_) || trueField(answer, "automatic") != automatic_) {
    // The run must end before the preferences are applied: a stopped scope puts itself back in the
    // queue, and _applyPreferences() then clears it together with the rest.
    co_await interrupt();
    if (refreshStale(p)) co_return;
    _applyPreferences(answer);
  }
  if (!automatic_) co_return;
  const Value scopes = co_await call(translationAction("scopes"));
  if (closed_) co_return;
  if (scopes.is_array()) enqueueAll(scopes.as_array());
  ++revision_;
  notify();
  wake();
}

QCoro::Task<> TranslationsService::changed() {
  // A call made during a preferences write can be dropped, since preferences() calls changed()
  // itself once its write has succeeded.
  if (closed_ || !loaded_ || refreshing_ || writingPreferences_) co_return;
  refreshing_ = true;
  try {
    co_await refresh();
  } catch (...) {
    // A later change tries again.
    logCaught();
  }
  refreshing_ = false;
}

// Failures and queued scopes belong to the old preferences, so both go. The caller refills the
// queue from the engine's scopes afterwards, and must have interrupted a running scope first.
void TranslationsService::_applyPreferences(const Value& answer) {
  if (const std::optional<QString> language = textField(answer, "target_language")) targetLanguage_ = *language;
  automatic_ = trueField(answer, "automatic");
  loaded_ = true;
  failures_.clear();
  queue_.clear();
  ++revision_;
  notify();
}

// With a and b queued, an answer of b and c gives a, b, c, where b keeps its place but takes the
// new entry. New keys are added to the index as well, so a scope listed twice in one answer is
// queued once.
void TranslationsService::enqueueAll(const core::json::Array& scopes) {
  // Found by key once, not by a walk of the queue for each scope.
  QHash<QString, std::size_t> queued;
  queued.reserve(static_cast<qsizetype>(queue_.size() + scopes.size()));
  for (std::size_t at = 0; at < queue_.size(); ++at) queued.insert(queue_[at].first, at);
  for (const Value& entry : scopes) {
    const std::optional<QString> scope = textField(entry, "scope");
    const std::optional<QString> scopeId = textField(entry, "scope_id");
    if (!scope || !scopeId) continue;
    const QString scopeKey = key(*scope, *scopeId);
    const auto found = queued.constFind(scopeKey);
    if (found != queued.cend()) {
      queue_[*found].second = entry;
    } else {
      queued.insert(scopeKey, queue_.size());
      queue_.emplace_back(scopeKey, entry);
    }
  }
}

// A request or refresh during the run may have queued the scope already. That entry then keeps its
// place and its newer value.
void TranslationsService::requeue(const QString& key, Value item) {
  for (const auto& entry : queue_) {
    if (entry.first == key) return;
  }
  queue_.emplace_back(key, std::move(item));
}

std::vector<QString> TranslationsService::queuedKeys() const {
  std::vector<QString> keys;
  for (const auto& entry : queue_) keys.push_back(entry.first);
  return keys;
}

void TranslationsService::request(const QString& scope, const QString& scopeId) {
  if (closed_ || !automatic_ || !loaded_) return;
  const QString requested = key(scope, scopeId);
  Value item = Value::object();
  item.set("scope", scope.toStdString());
  item.set("scope_id", scopeId.toStdString());
  Queue reordered;
  // A scope already queued keeps the entry the engine sent for it. With a, b, c queued, a request
  // for c gives c, a, b; the second loop skips the moved-from entry.
  for (auto& entry : queue_) {
    if (entry.first == requested) item = std::move(entry.second);
  }
  reordered.emplace_back(requested, std::move(item));
  for (auto& entry : queue_) {
    if (entry.first != requested) reordered.push_back(std::move(entry));
  }
  queue_ = std::move(reordered);
  wake();
}

void TranslationsService::wake() {
  // The controller wakes on every change it announces: one announced during
  // a run has shown it running.
  if (running_) runShown_ = true;
  // An armed timer is left alone rather than restarted, so the delay counts from the first wake
  // and a stream of changes cannot keep pushing the run back.
  if (closed_ || !loaded_ || !automatic_ || running_ || wakeTimer_) return;
  wakeTimer_ = clock_.oneShot(kWakeDelay, [this]() { fired(); });
}

void TranslationsService::fired() {
  // Cleared first, because wake() takes a set wakeTimer_ to mean that a timer is still pending.
  // When the idle test fails nothing is armed again, so another wake() is needed.
  wakeTimer_.reset();
  if (closed_ || !automatic_ || running_ || !idle_()) return;
  Latch done;
  // Stored before the run starts so that interrupt() can find it. Copies of a latch share their
  // state: opening `done` releases whoever waits on run_.
  run_ = done;
  runDetached(runThenOpen(_run(), done));
}

QCoro::Task<> TranslationsService::_run() {
  // A failed scope that a refresh queued again stays in the queue but is passed over until its
  // failure is erased. With a failed and a, b queued, b runs and a remains.
  auto next = queue_.begin();
  while (next != queue_.end() && failures_.contains(next->first)) ++next;
  if (next == queue_.end() || running_) co_return;
  // Copies, because the erase below invalidates `next` and the queue may change while the
  // translation is awaited.
  const QString runKey = next->first;
  const Value item = next->second;
  queue_.erase(next);
  const std::uint64_t g = generation_;
  runGeneration_ = g;
  running_ = true;
  currentKey_ = runKey;
  // Reset before translate_ is called, since the operation may call workStarted() or wake() before
  // it first suspends.
  runShown_ = false;

  std::optional<StorageFailure> storage;
  bool otherFailure = false;
  bool failed = false;
  try {
    const QString target = targetLanguage_;
    co_await translate_(item, target);
  } catch (const StorageFailure& failure) {
    storage = failure;
  } catch (...) {
    otherFailure = true;
  }
  if (!closed_ && (storage || otherFailure)) {
    if (g != generation_) {
      // Interrupted: the scope runs again later, whatever stopped it.
      requeue(runKey, item);
    } else if (storage && temporaryTranslationFailure(storage->code())) {
      requeue(runKey, item);
    } else {
      failures_[runKey] = storage ? storage->message() : kPausedFailure;
      failed = true;
    }
  }
  // Cleared before notify() and wake(): listeners then see the service at rest, and wake() arms no
  // timer while a run is marked as running.
  running_ = false;
  currentKey_.reset();
  // A scope found complete and put away unseen changes nothing shown.
  const bool shown = runShown_ || failed;
  if (shown) ++revision_;
  if (!closed_) {
    if (shown) notify();
    wake();
  }
}

QCoro::Task<> TranslationsService::interrupt() {
  // Raised even with no run in progress, so interruptedSinceRun() is true until the next run
  // starts.
  ++generation_;
  stopWake();
  if (!running_) co_return;
  try {
    co_await cancel_();
  } catch (...) {
    // The run's own end is what is awaited.
    logCaught();
  }
  // The latch opens only after translate_ has returned, so awaiting interrupt() from inside that
  // operation would never end. The copy below keeps this run's latch if run_ is replaced
  // meanwhile.
  if (run_) {
    const Latch finished = *run_;
    co_await finished;
  }
}

QCoro::Task<> TranslationsService::preferences(std::optional<QString> language, std::optional<bool> enabled) {
  // Of two overlapping calls the later one wins. If the first holds 1 and the second 2, the first
  // drops its answer and leaves writingPreferences_ set for the second to clear.
  const std::uint64_t p = ++preferenceRevision_;
  writingPreferences_ = true;
  std::exception_ptr failure;
  try {
    co_await interrupt();
    Value command = translationAction("preferences");
    if (language) command.set("target_language", language->toStdString());
    if (enabled) command.set("automatic", *enabled);
    const Value answer = co_await call(std::move(command));
    if (!closed_ && p == preferenceRevision_) _applyPreferences(answer);
  } catch (...) {
    // Kept rather than thrown on directly, so that the writing flag is cleared first; left set, it
    // would block later refreshes.
    failure = std::current_exception();
  }
  if (p == preferenceRevision_) writingPreferences_ = false;
  if (failure) std::rethrow_exception(failure);
  if (!closed_ && p == preferenceRevision_) co_await changed();
}

QCoro::Task<Value> TranslationsService::view(QString scope, QString scopeId) {
  co_return co_await call(scopeCommand("view", scope, scopeId, targetLanguage_));
}

void TranslationsService::workStarted() {
  // Announces the start once per run; further calls find runShown_ set.
  if (closed_ || !running_ || runShown_) return;
  runShown_ = true;
  notify();
}

void TranslationsService::checkpointSaved() {
  if (closed_) return;
  ++revision_;
  notify();
}

QCoro::Task<> TranslationsService::correct(QString scope, Value segment, QString text) {
  Value command = translationAction("correct");
  command.set("scope", scope.toStdString());
  const Value* id = segment.is_object() ? segment.find("id") : nullptr;
  command.set("id", id != nullptr ? *id : Value());
  // The text the caller was shown, sent beside the new one; a segment without text sends an empty
  // string.
  command.set("before", textField(segment, "text").value_or(QString()).toStdString());
  command.set("text", text.toStdString());
  command.set("now_ms", clock_.wallMs());
  co_await call(std::move(command));
  ++revision_;
  notify();
}

QCoro::Task<> TranslationsService::retry(QString scope, QString scopeId) {
  co_await call(scopeCommand("retry", scope, scopeId, targetLanguage_));
  // Reached only if the engine accepted the retry, so a refused one keeps its failure. It must be
  // erased before the scope can run, as _run() skips keys in failures_.
  failures_.erase(key(scope, scopeId));
  request(scope, scopeId);
  notify();
}

QCoro::Task<> TranslationsService::shutdown() {
  // Set before the interrupt so that the ending run neither requeues its scope nor wakes the
  // service. Listeners are removed only once that run is over.
  closed_ = true;
  stopWake();
  co_await interrupt();
  removeListeners();
}

void TranslationsService::stopWake() {
  if (wakeTimer_) clock_.stop(*std::exchange(wakeTimer_, std::nullopt));
}

void TranslationsService::notify() {
  if (!closed_) notifyListeners();
}

}  // namespace zelvan::ui
