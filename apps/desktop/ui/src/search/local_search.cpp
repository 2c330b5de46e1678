/*
 * Answers search queries and keeps the search index up to date through one engine backend. A timer
 * starts pump(), which runs one step() at a time; each step sends an engine command, lets the
 * indexer work if no query is active, and sets the timer again. Commands, queries and steps go
 * through command(), which adds a device resource reading and throws search_paused once its epoch
 * or generation is out of date. Waiting coroutines hold a pointer to the service, so shutdown()
 * must finish before the object is destroyed.
 */
#include "search/local_search.h"

#include <algorithm>

#include "engine/waits.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

const char* const kUpdateFailure = "Search is waiting to update. Your saved notes are unchanged.";
const char* const kPreferenceFailure = "Search preference could not be saved. Try again.";

// A null or non-object parent, a missing member and a value that isn't a boolean all read as
// false.
bool flag(const Value* object, std::string_view key) {
  const Value* value = object != nullptr && object->is_object() ? object->find(key) : nullptr;
  return value != nullptr && value->is_bool() && value->as_bool();
}

std::int64_t count(const Value* object, std::string_view key) {
  const Value* value = object != nullptr && object->is_object() ? object->find(key) : nullptr;
  return value != nullptr ? value->to_i64().value_or(0) : 0;
}

// How a new status differs from the stored one for its listeners: a flag
// that turned, a member that came or went or a value of another kind shows
// at once; numbers and texts that moved alone (the counts left, the index
// revision) are progress, told now and then while the index builds.
enum class StatusChange { none, progress, shown };

// Compares member by member and keeps the strongest change. With {"building":true,"left":5}
// stored, "left" going to 4 is progress, while "building" going to false is shown.
StatusChange statusChange(const Value& stored, const Value& next) {
  if (stored.kind() != next.kind()) return StatusChange::shown;
  if (next.is_object()) {
    if (stored.as_object().size() != next.as_object().size()) return StatusChange::shown;
    StatusChange change = StatusChange::none;
    for (const core::json::Member& member : next.as_object()) {
      const Value* old = stored.find(member.name);
      if (old == nullptr) return StatusChange::shown;
      // std::max relies on the order of the enumerators, from none up to shown.
      change = std::max(change, statusChange(*old, member.value));
      if (change == StatusChange::shown) break;
    }
    return change;
  }
  if (stored == next) return StatusChange::none;
  return next.is_number() || next.is_string() ? StatusChange::progress : StatusChange::shown;
}

// An empty page with "reset" set and the next offset at 0. query() returns it when a page of a
// snapshot was asked for but no meaning page came, since exact-word hits can't continue that list.
Value resetPage(const Value& status) {
  Value page = Value::object();
  page.append("hits", Value::array());
  page.append("next_offset", 0);
  page.append("reset", true);
  page.append("status", status);
  return page;
}

// A reading, or none when it fails or takes longer than `limit`.
QCoro::Task<> readInto(ResourceReader reader, OneShot<std::optional<Value>> slot) {
  std::optional<Value> reading;
  try {
    reading = co_await reader();
  } catch (...) {
    logCaught();
  }
  slot.complete(std::move(reading));
}

channel::Clock::TimerId giveUpAfter(channel::Clock& clock, std::chrono::nanoseconds limit,
                                    OneShot<std::optional<Value>> slot) {
  return clock.oneShot(limit, [slot]() mutable { slot.complete(std::nullopt); });
}

}  // namespace

StorageFailure searchPaused() {
  return {"search_paused", "Search is paused while the app handles recording or device resources."};
}

// Held by shared pointer, so a waiter keeps the latch alive after its owner has let go, and
// comparing pointers tells whether a slot still belongs to the same run.
struct LocalSearch::Operation {
  Latch done;
};

// One engine command of the service, from its start to its end.
struct LocalSearch::InFlight {
  explicit InFlight(LocalSearch& search) : search(search), operation(std::make_shared<Operation>()) {
    search.inFlight_.insert(operation);
  }
  // Runs on the throwing paths too. The entry leaves the set before the latch opens, so shutdown()
  // doesn't find a finished command when it looks again.
  ~InFlight() {
    search.inFlight_.erase(operation);
    operation->done.open();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  LocalSearch& search;
  std::shared_ptr<Operation> operation;
};

LocalSearch::LocalSearch(NotebookApi& backend, NativeTextEmbeddingEngine& engine, PreferenceSaver savePreference,
                         PriorityTest hasPriority, SettingsSource settings, Services services)
    : backend_(backend),
      savePreference_(std::move(savePreference)),
      hasPriority_(std::move(hasPriority)),
      settings_(std::move(settings)),
      services_(std::move(services)) {
  SemanticSearch::Services indexing{services_.readResources, services_.hashFile, services_.clock, services_.spec};
  // Created in the body because the callbacks read members declared after indexer_, such as
  // pauses_ and status_, which are initialized by now.
  indexer_ = std::make_unique<SemanticSearch>(
      [this] { return meaningPermitted(); }, backend_,
      [this](Value map, SemanticSearch::CurrencyTest current) { return command(std::move(map), std::move(current)); },
      engine, [this](std::optional<QString> message) { meaningMessage(std::move(message)); }, settings_,
      [this](const Value& status) { statusUpdate(status); }, std::move(indexing));
}

LocalSearch::~LocalSearch() {
  closed_ = true;
  stopTimers();
}

void LocalSearch::notify() {
  // The listeners read the whole status now: progress held back is told.
  if (progressTimer_) services_.clock.stop(*std::exchange(progressTimer_, std::nullopt));
  notifyListeners();
}

void LocalSearch::stopTimers() {
  if (stepTimer_) services_.clock.stop(*std::exchange(stepTimer_, std::nullopt));
  if (memoryTimer_) services_.clock.stop(*std::exchange(memoryTimer_, std::nullopt));
  if (progressTimer_) services_.clock.stop(*std::exchange(progressTimer_, std::nullopt));
}

bool LocalSearch::meaningPermitted() const {
  return allowed() && searchMatchMeaning() && meaningPauses_.empty() && hasPriority_();
}

void LocalSearch::meaningMessage(std::optional<QString> message) {
  if (closed_ || message == meaningMessage_) return;
  meaningMessage_ = std::move(message);
  notify();
}

// The choice made in this session comes first, then the stored setting. A missing, mistyped or
// unreadable setting counts as on.
bool LocalSearch::searchMatchMeaning() const {
  if (matchMeaning_) return *matchMeaning_;
  try {
    const Value settings = settings_();
    const Value* stored = settings.is_object() ? settings.find("search_match_meaning") : nullptr;
    if (stored != nullptr && stored->is_bool()) return stored->as_bool();
  } catch (...) {
    logCaught();
  }
  return true;
}

bool LocalSearch::semanticReady() const { return indexer_ && indexer_->ready(); }

void LocalSearch::start() {
  if (closed_) return;
  started_ = true;
  wake();
}

// Reasons form a set: pausing twice for one reason needs one resume, while two different reasons
// must both be resumed before work goes on.
void LocalSearch::pause(const QString& reason) {
  if (closed_ || pauses_.contains(reason)) return;
  pauses_.insert(reason);
  // resume() doesn't take this back, so a command begun before the pause stays out of date even if
  // the pause ends before its answer arrives.
  ++pauseEpoch_;
  if (stepTimer_) services_.clock.stop(*std::exchange(stepTimer_, std::nullopt));
  indexer_->cancel();
  notify();
}

void LocalSearch::resume(const QString& reason) {
  if (closed_ || !pauses_.contains(reason)) return;
  pauses_.erase(reason);
  // Forgets the cached resource reading, so the next command takes a new one instead of one from
  // before the pause.
  readAtNs_.reset();
  reading_.reset();
  indexer_->retry();
  wake();
  notify();
}

// Leaves the epoch and the step timer alone: exact-word queries and engine steps carry on while
// meaning search is held.
void LocalSearch::pauseSemantic(const QString& reason) {
  if (closed_ || meaningPauses_.contains(reason)) return;
  meaningPauses_.insert(reason);
  indexer_->cancel();
  notify();
}

void LocalSearch::resumeSemantic(const QString& reason) {
  if (closed_ || !meaningPauses_.contains(reason)) return;
  meaningPauses_.erase(reason);
  indexer_->retry();
  wake();
  notify();
}

void LocalSearch::memoryPressure() {
  if (closed_) return;
  pauseSemantic("memory");
  // pauseSemantic() does nothing on a repeated call, but the timer starts over: calls at 0 and 6
  // seconds resume meaning search at 16 seconds.
  if (memoryTimer_) services_.clock.stop(*memoryTimer_);
  memoryTimer_ = services_.clock.oneShot(kMemoryPause, [this] {
    memoryTimer_.reset();
    resumeSemantic("memory");
  });
}

// The epoch is captured as a number, to be compared with the live one at each check. An empty
// `permitted` adds no condition.
LocalSearch::Currency LocalSearch::commandCurrency(std::uint64_t epoch, Currency permitted) {
  return [this, epoch, permitted = std::move(permitted)] {
    return allowed() && pauseEpoch_ == epoch && (!permitted || permitted());
  };
}

LocalSearch::Currency LocalSearch::queryCurrency(std::uint64_t generation, std::uint64_t epoch) {
  return [this, generation, epoch] { return allowed() && pauseEpoch_ == epoch && queryGeneration_ == generation; };
}

QCoro::Task<Value> LocalSearch::snapshot() {
  const std::int64_t now = services_.clock.monotonicNs();
  // A failed or timed-out reading is remembered too, so for two seconds later commands get an
  // empty value at once instead of waiting again.
  if (readAtNs_ && now - *readAtNs_ < std::chrono::nanoseconds(kReadingLife).count()) {
    co_return reading_.value_or(Value());
  }
  OneShot<std::optional<Value>> slot;
  const channel::Clock::TimerId timer = giveUpAfter(services_.clock, kReadingLife, slot);
  runDetached(readInto(services_.readResources, slot));
  std::optional<Value> reading = co_await slot;
  services_.clock.stop(timer);
  reading_ = reading;
  readAtNs_ = services_.clock.monotonicNs();
  co_return reading.value_or(Value());
}

QCoro::Task<Value> LocalSearch::command(Value map, Currency permitted) {
  // The test is repeated after each wait below, because a pause, a close or a newer query can come
  // in while the coroutine is suspended.
  const Currency current = commandCurrency(pauseEpoch_, std::move(permitted));
  if (!current()) throw searchPaused();
  // Lives until the coroutine ends, which lets shutdown() wait for it; a command refused above is
  // never registered.
  const InFlight marked(*this);
  Value reading = co_await snapshot();
  if (!current()) throw searchPaused();
  Value inner = map.is_object() ? std::move(map) : Value::object();
  inner.set("resources", std::move(reading));
  Value wrapped = Value::object();
  wrapped.append("op", "search");
  wrapped.append("command", std::move(inner));
  Value answer = co_await backend_.callWhile(std::move(wrapped), current);
  if (!current()) throw searchPaused();
  co_return answer.is_object() ? std::move(answer) : Value::object();
}

void LocalSearch::statusUpdate(const Value& status) {
  if (closed_ || !status.is_object()) return;
  Value next = status;
  const Value* storedSemantic = status_.find("semantic");
  // A reply without "semantic" keeps the stored one. Otherwise the meaning state would be lost,
  // and the missing member would count as a shown change.
  if (next.find("semantic") == nullptr && storedSemantic != nullptr) next.set("semantic", *storedSemantic);
  // A standing failure message is cleared below, so the listeners must hear of it even if the
  // status itself is the same.
  const StatusChange change = updateFailure_ ? StatusChange::shown : statusChange(status_, next);
  status_ = std::move(next);
  updateFailure_.reset();
  if (change == StatusChange::shown) {
    notify();
  } else if (change == StatusChange::progress && !progressTimer_) {
    // A timer already running isn't restarted; a steady flow of progress would otherwise keep
    // pushing the notification back.
    progressTimer_ = services_.clock.oneShot(kProgressInterval, [this] {
      progressTimer_.reset();
      notify();
    });
  }
}

void LocalSearch::schedule(channel::Clock::Duration delay) {
  if (stepTimer_) services_.clock.stop(*stepTimer_);
  stepTimer_ = services_.clock.oneShot(delay, [this] {
    stepTimer_.reset();
    runDetached(pump());
  });
}

// Does nothing during a step, which sets the next timer itself when it ends.
void LocalSearch::wake() {
  if (started_ && allowed() && !runningStep_) schedule(channel::Clock::Duration::zero());
}

QCoro::Task<> LocalSearch::pump() {
  if (!allowed()) co_return;
  if (runningStep_) {
    // A second caller waits for the running step instead of starting another. The local copy is
    // needed because step() clears runningStep_ before it opens the latch.
    const std::shared_ptr<Operation> running = runningStep_;
    co_await running->done;
    co_return;
  }
  const auto running = std::make_shared<Operation>();
  runningStep_ = running;
  co_await step(running);
}

QCoro::Task<> LocalSearch::step(std::shared_ptr<Operation> running) {
  channel::Clock::Duration delay = kIdleStep;
  try {
    Value request = Value::object();
    request.append("action", "step");
    const Value answer = co_await command(std::move(request), {});
    const Value* given = answer.find("status");
    // An answer without a "status" object is taken as the status itself.
    const Value status = given != nullptr && given->is_object() ? *given : answer;
    statusUpdate(status);
    const bool building = flag(&status, "building");
    // An index being built goes on after 10 ms; a finished or paused one is looked at again after
    // 2 seconds.
    delay = building && !flag(&status, "paused") ? channel::Clock::Duration(kBusyStep)
                                                 : channel::Clock::Duration(kIdleStep);
    // Meaning indexing gives way to an active query; endQuery() wakes the service afterwards.
    if (!activeQuery_) co_await indexer_->indexOne();
    // Read from status_ and not from the answer, since indexing may have brought a newer status
    // through the callback. Unfinished meaning work shortens the idle delay from 2 seconds to 100
    // ms but leaves the 10 ms one alone.
    const Value* semantic = status_.find("semantic");
    if (flag(semantic, "building") && !flag(semantic, "paused") && indexer_->canWork() &&
        delay == channel::Clock::Duration(kIdleStep)) {
      delay = kMeaningStep;
    }
  } catch (...) {
    // A pause or a close also ends the command with an exception; that is expected and isn't told
    // as a failed update.
    if (!closed_ && pauses_.empty()) {
      updateFailure_ = QString(kUpdateFailure);
      notify();
    }
  }
  // Cleared before the latch opens, so that a waiter that continues can start a new step.
  if (runningStep_ == running) runningStep_.reset();
  running->done.open();
  if (started_ && allowed()) schedule(delay);
}

void LocalSearch::endQuery(std::uint64_t generation) {
  // An older query may end after a newer one has begun; the generation keeps it from clearing the
  // newer one's mark.
  if (activeQuery_ == generation) activeQuery_.reset();
  wake();
}

void LocalSearch::cancelQuery() {
  ++queryGeneration_;
  activeQuery_.reset();
  indexer_->cancel();
}

QCoro::Task<Value> LocalSearch::query(QString text, Value filter, std::int64_t offset, std::optional<QString> snapshot,
                                      std::int64_t limit, LexicalSink onLexical) {
  // Raises the generation, so a query still waiting fails with search_paused at its next check.
  cancelQuery();
  const std::uint64_t generation = queryGeneration_;
  activeQuery_ = generation;
  const Currency current = queryCurrency(generation, pauseEpoch_);
  Value page;
  try {
    Value exact = Value::object();
    exact.append("action", "query");
    exact.append("text", text.toStdString());
    exact.append("filter", filter);
    exact.append("limit", limit);
    exact.append("offset", offset);
    const Value lexical = co_await command(std::move(exact), current);
    if (const Value* status = lexical.find("status")) statusUpdate(*status);
    if (!snapshot && onLexical) onLexical(lexical);
    std::optional<Value> meaning;
    // A later page without a snapshot continues an exact-word list, so meaning isn't asked for.
    // Offset 0 without a snapshot asks, offset 40 without one doesn't, and offset 40 with one
    // does.
    if (searchMatchMeaning() && !(offset != 0 && !snapshot)) {
      meaning = co_await indexer_->query(text, filter, limit, offset, snapshot);
    }
    if (!current()) throw searchPaused();
    // The meaning page comes first, then exact words if no snapshot was given, else a reset page.
    page = meaning ? std::move(*meaning) : !snapshot ? lexical : resetPage(status_);
  } catch (...) {
    // Needed on failure as well: a query left marked active would keep step() from indexing.
    endQuery(generation);
    throw;
  }
  endQuery(generation);
  co_return page;
}

QCoro::Task<Value> LocalSearch::sourceDevices(Value filter, std::int64_t offset) {
  Value devices = Value::object();
  devices.append("action", "devices");
  devices.append("filter", std::move(filter));
  devices.append("offset", offset);
  // Passes no test of its own, so a newer query doesn't overtake it; a pause or a close still
  // does.
  return command(std::move(devices), {});
}

QCoro::Task<> LocalSearch::setMatchMeaning(bool value) {
  if (closed_) co_return;
  // Takes effect before it is saved, and stays in effect for the session if saving fails.
  matchMeaning_ = value;
  preferenceFailure_.reset();
  indexer_->cancel();
  notify();
  if (value) {
    indexer_->retry();
    wake();
  }
  // Saves form a chain in which each waits for the one before. Switching on and then quickly off
  // stores the two values in that order.
  const std::shared_ptr<Operation> previous = pendingSave_;
  const auto mine = std::make_shared<Operation>();
  pendingSave_ = mine;
  if (previous) co_await previous->done;
  bool saved = true;
  try {
    co_await savePreference_(value);
  } catch (...) {
    saved = false;
  }
  // A save whose value is no longer the current choice reports neither success nor failure.
  if (!closed_ && matchMeaning_ == value) {
    preferenceFailure_ = saved ? std::nullopt : std::optional<QString>(kPreferenceFailure);
    notify();
  }
  if (pendingSave_ == mine) pendingSave_.reset();
  mine->done.open();
}

QCoro::Task<> LocalSearch::yieldToForeground() { co_await indexer_->yieldToForeground(); }

// A repeated call skips the closing but still waits for the work to end. Closing comes first, so
// waiting commands fail at their next check and no new ones get through.
QCoro::Task<> LocalSearch::shutdown() {
  if (!closed_) {
    closed_ = true;
    ++pauseEpoch_;
    stopTimers();
    indexer_->cancel();
  }
  co_await indexer_->shutdown();
  while (!inFlight_.empty()) {
    // The set changes during the wait, so the first entry is looked up anew each time, and the
    // copy keeps its latch alive.
    const std::shared_ptr<Operation> pending = *inFlight_.begin();
    co_await pending->done;
  }
  // A step outlasts its engine command, because it goes on to the indexer, so it needs a wait of
  // its own.
  if (const std::shared_ptr<Operation> running = runningStep_) co_await running->done;
  if (const std::shared_ptr<Operation> save = pendingSave_) co_await save->done;
}

// Closes like shutdown() but returns without waiting for commands, steps or saves under way.
void LocalSearch::dispose() {
  closed_ = true;
  ++pauseEpoch_;
  stopTimers();
  runDetached(indexer_->shutdown());
  removeListeners();
}

// The first condition that holds decides, so a failed preference save hides everything else, and a
// missing model is told before a pause.
QString LocalSearch::meaningStatus() const {
  if (preferenceFailure_) return *preferenceFailure_;
  if (!searchMatchMeaning()) return "Searched on this device · exact words";
  if (!semanticReady()) return "Exact words available · meaning search is not ready on this device";
  if (!allowed() || !meaningPauses_.empty() || !hasPriority_()) return "Meaning search paused · exact words available";
  if (meaningMessage_) return *meaningMessage_;
  const Value* semantic = status_.find("semantic");
  if (semantic != nullptr && semantic->is_object()) {
    if (flag(semantic, "paused")) return "Meaning search is waiting for device resources · exact words available";
    if (flag(semantic, "building")) return "Updating meaning matches · English-focused · exact words available";
  } else {
    return "Searched on this device · meaning matches are English-focused";
  }
  if (count(semantic, "failed_entries") >= 1 || count(semantic, "oversized_entries") >= 1) {
    return "Meaning matches are English-focused · some notes use exact words only";
  }
  return "Searched on this device · meaning matches are English-focused";
}

}  // namespace zelvan::ui
