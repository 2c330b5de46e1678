/*
 * Embeds index entries and search texts on the device, one run at a time, and sends the vectors to
 * the engine as commands. Indexing and queries both hand their work to run, which waits for the
 * earlier run, gets an inference budget, verifies both model files and only then opens an engine
 * job. A currency test taken at the start goes along with the work, so a cancel, changed settings
 * or shutdown ends it at its next check. A failure while still current starts a rest that canWork
 * respects. Await shutdown before destroying the object, because its callbacks hold this.
 */
#include "search/semantic_search.h"

#include <sys/stat.h>

#include <algorithm>

#include "engine/waits.h"
#include "json/write.h"
#include "search_embedding_constants.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

const char* const kWaitingToUpdate = "Meaning search is waiting to update. Exact words are available.";
const char* const kTemporarilyUnavailable = "Meaning search is temporarily unavailable. Exact words are available.";
const char* const kWaitingForResources = "Meaning search is waiting for device resources. Exact words are available.";

// Thrown to leave a file check once currency is lost. The run's failure path then finds the test
// false, so it neither rests nor shows a message.
StorageFailure verificationCancelled() { return {"cancelled", "Meaning search paused."}; }

// A missing, null or non-string member reads as none, and so does any member of settings that are
// not an object.
std::optional<QString> textMember(const Value& settings, std::string_view key) {
  const Value* value = settings.is_object() ? settings.find(key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->as_string());
}

// Awaited between pieces of a file being hashed, so throwing here stops a long hash part way. The
// test is taken by value because it must outlive the suspension.
QCoro::Task<> stepWhileCurrent(SemanticSearch::CurrencyTest current) {
  if (!current()) throw verificationCancelled();
  co_await afterOneTurn();
}

std::function<QCoro::Task<>()> verificationStep(SemanticSearch::CurrencyTest current) {
  return [current] { return stepWhileCurrent(current); };
}

void passStatus(const SemanticSearch::StatusFunction& status, const Value& answer) {
  const Value* given = answer.is_object() ? answer.find("status") : nullptr;
  if (given != nullptr && given->is_object()) status(*given);
}

Value vectorOf(const TextEmbeddingChunk& chunk) {
  Value vector = Value::array();
  for (float value : chunk.vector) vector.push(Value::float32_widened(value));
  return vector;
}

// A later page of this answer is asked as exact words.
void dropSnapshot(Value& answer) {
  if (!answer.is_object()) return;
  std::erase_if(answer.as_object(), [](const core::json::Member& member) { return member.name == "snapshot"; });
}

}  // namespace

SearchEmbeddingSpec SearchEmbeddingSpec::builtIn() {
  return {search_embedding::kModelId, search_embedding::kModelSha256, search_embedding::kTokenizerSha256,
          search_embedding::kModelBytes, search_embedding::kTokenizerBytes};
}

// Identity and end signal of one run. Waiters share ownership, so the latch stays valid after
// running_ has been cleared.
struct SemanticSearch::Run {
  Latch done;
};

SemanticSearch::SemanticSearch(std::function<bool()> permitted, NotebookApi& backend, CommandFunction command,
                               NativeTextEmbeddingEngine& engine, MessageFunction message, SettingsSource settings,
                               StatusFunction status, Services services)
    : permitted_(std::move(permitted)),
      backend_(backend),
      command_(std::move(command)),
      engine_(engine),
      message_(std::move(message)),
      settings_(std::move(settings)),
      status_(std::move(status)),
      services_(std::move(services)),
      startedNs_(services_.clock.monotonicNs()) {}

// Whole milliseconds since construction, with the rest cut off: a failure at 1,500,900,000 ns
// counts as 1500, so its rest ends at 31500.
std::int64_t SemanticSearch::nowMs() const { return (services_.clock.monotonicNs() - startedNs_) / 1'000'000; }

// Writes the four model settings as one text, so that two states can be compared at once. When the
// settings can't be read, all four entries are null instead of the error reaching the caller.
QString SemanticSearch::configuration() const {
  Value list = Value::array();
  Value settings;
  try {
    settings = settings_();
  } catch (...) {
    logCaught();
  }
  for (const char* key :
       {"search_embedding_path", "search_embedding_sha256", "search_tokenizer_path", "search_tokenizer_sha256"}) {
    const Value* value = settings.is_object() ? settings.find(key) : nullptr;
    list.push(value != nullptr ? *value : Value());
  }
  return QString::fromStdString(core::json::write(list).value_or(""));
}

// Compares only the digests named in the settings with the pins and reads no file, which keeps it
// cheap enough for every currency test. The files' contents are checked later, in verify.
bool SemanticSearch::ready() const {
  if (shutDown_) return false;
  Value settings;
  try {
    settings = settings_();
  } catch (...) {
    return false;
  }
  if (!engine_.supported()) return false;
  if (!textMember(settings, "search_embedding_path") || !textMember(settings, "search_tokenizer_path")) return false;
  return textMember(settings, "search_embedding_sha256") == services_.spec.modelSha256 &&
         textMember(settings, "search_tokenizer_sha256") == services_.spec.tokenizerSha256;
}

// A rest belongs to the configuration that failed. Changing one of the four settings lifts it at
// once, and changing back before the time is up brings it back.
bool SemanticSearch::canWork() const {
  if (!ready() || !permitted_()) return false;
  const bool deferred = deferredConfiguration_ == configuration() && nowMs() < deferredUntilMs_;
  return !deferred;
}

void SemanticSearch::defer() {
  deferredConfiguration_ = configuration();
  deferredUntilMs_ = nowMs() + kDeferralMs;
}

void SemanticSearch::retry() {
  deferredUntilMs_ = 0;
  deferredConfiguration_.reset();
}

// Raising the generation fails every currency test handed out so far, including those of queries
// still waiting their turn. The engine is told only when a job is open. This returns without
// waiting for the run to end.
void SemanticSearch::cancel() {
  ++generation_;
  if (!openJob_) return;
  try {
    engine_.cancel(*openJob_);
  } catch (const StorageFailure&) {
    defer();
  }
}

// Freezes the generation and configuration of this moment. A test taken at generation 4 is false
// once a cancel makes it 5, and stays so, while withdrawn permission can come back. Take it before
// the first await, or a cancel during that wait goes unnoticed.
SemanticSearch::CurrencyTest SemanticSearch::currencyTest() {
  return [this, generation = generation_, configuration = configuration()] {
    return !shutDown_ && generation_ == generation && permitted_() && ready() && this->configuration() == configuration;
  };
}

// The cancel makes the run lose its currency, so its failure path can't replace the message about
// device resources with the general one.
InferenceGuard::PressureCallback SemanticSearch::pressureCallback() {
  return [this](const StorageFailure&) {
    defer();
    cancel();
    message_(QString(kWaitingForResources));
  };
}

// A failure to close the job starts a rest instead of throwing, so a page already obtained is
// still returned.
void SemanticSearch::finishJob(std::uint64_t job) {
  try {
    engine_.finish(job);
  } catch (const StorageFailure&) {
    defer();
  }
}

QCoro::Task<> SemanticSearch::waitForRunning() {
  // The loop is needed because another waiter may have started its own run before this one
  // resumes. The local pointer keeps the latch alive meanwhile.
  while (running_) {
    const std::shared_ptr<Run> run = running_;
    co_await run->done;
  }
}

// Answers none when the work is refused, cancelled or fails; errors inside the run don't reach the
// caller. The currency test comes before the wait, so a query cancelled while queued never starts.
QCoro::Task<std::optional<Value>> SemanticSearch::run(Work work) {
  const CurrencyTest current = currencyTest();
  co_await waitForRunning();
  // No await stands between this check and the claim of running_, so what was checked still holds
  // when the run begins.
  if (!current() || !canWork()) co_return std::nullopt;
  const auto self = std::make_shared<Run>();
  running_ = self;
  std::optional<Value> result;
  std::unique_ptr<InferenceGuard> guard;
  std::optional<std::uint64_t> job;
  bool failed = false;
  try {
    const Value settings = settings_();
    // The guard is asked for both files together: 23,026,053 + 466,247 = 23,492,300 bytes, the
    // value of kGuardedBytes. Changing the pinned sizes means changing that constant too.
    guard = std::make_unique<InferenceGuard>(backend_, "search_embedding", kGuardedBytes, pressureCallback(),
                                             services_.readResources, services_.clock);
    const Value budget = co_await guard->start();
    if (current()) {
      co_await verify(textMember(settings, "search_embedding_path").value_or(QString()), services_.spec.modelSha256,
                      services_.spec.modelBytes, current);
      co_await verify(textMember(settings, "search_tokenizer_path").value_or(QString()), services_.spec.tokenizerSha256,
                      services_.spec.tokenizerBytes, current);
    }
    if (current()) {
      job = engine_.begin();
      // From here until the run ends, cancel can reach the work inside the engine and not just the
      // checks around it.
      openJob_ = job;
      message_(std::nullopt);
      const Value* given = budget.find("threads");
      const std::int64_t threads = given != nullptr ? given->to_i64().value_or(1) : 1;
      // Keeps the threads between 1 and 2: a budget of 8 gives 2, a budget of 0 gives 1, and a
      // missing number gives 1.
      result = co_await work(*job, static_cast<int>(std::clamp<std::int64_t>(threads, 1, 2)), settings, current);
      guard->close();
      // The job is emptied before finishJob is entered, so an error thrown there can't make the
      // failure path finish it a second time.
      finishJob(*std::exchange(job, std::nullopt));
    } else {
      guard->close();
    }
  } catch (...) {
    failed = true;
  }
  if (failed) {
    // Losing currency is no failure of the model, so a cancelled run ends without a rest or a
    // message.
    if (current()) {
      defer();
      message_(QString(kTemporarilyUnavailable));
    }
    if (guard) guard->close();
    if (job) finishJob(*job);
    // Drops a page that the work had already returned when a later step threw.
    result.reset();
  }
  openJob_.reset();
  // running_ is cleared before the latch opens; otherwise a resumed waiter would still find this
  // run in place and go round its loop again.
  if (running_ == self) running_.reset();
  self->done.open();
  co_return result;
}

// Goes from cheap to costly: file type and size first, then the remembered result, and the hash
// only when that doesn't match.
QCoro::Task<> SemanticSearch::verify(QString path, QString digest, std::int64_t size, CurrencyTest current) {
  struct stat st {};
  const QByteArray native = path.toUtf8();
  const bool found = ::stat(native.constData(), &st) == 0;
  if (!current()) throw verificationCancelled();
  if (!found || !S_ISREG(st.st_mode) || st.st_size != size) {
    throw StorageFailure("model_missing", "Local search model unavailable.");
  }
  // Seconds and nanoseconds become microseconds: 5 s and 1,234,567 ns give 5,001,234. With path,
  // size and digest this makes the key, so a touched file is hashed again.
  const std::int64_t modifiedUs = std::int64_t{st.st_mtim.tv_sec} * 1'000'000 + st.st_mtim.tv_nsec / 1000;
  const QString key = QStringList{path, QString::number(size), QString::number(modifiedUs), digest}.join(':');
  if (const auto known = verified_.find(path); known != verified_.end() && known->second == key) co_return;
  const QString hashed = co_await services_.hashFile(path, verificationStep(current));
  if (!current()) throw verificationCancelled();
  // Only the computed hash is lowered, so the pinned digest must already be lowercase.
  if (hashed.toLower() != digest) throw StorageFailure("model_mismatch", "Local search model unavailable.");
  // Stored only after a match, under the time read before hashing. A file modified during the hash
  // thus has a different key on the next run.
  verified_[path] = key;
}

// Not a coroutine itself: settings are read before the engine's task is returned, so the reference
// isn't held across a suspension.
QCoro::Task<TextEmbeddingResult> SemanticSearch::embed(std::uint64_t job, int threads, const Value& settings,
                                                       QString text, bool query) {
  return engine_.process(job, textMember(settings, "search_embedding_path").value_or(QString()), query, std::move(text),
                         threads, textMember(settings, "search_tokenizer_path").value_or(QString()));
}

// The lambda passes its captured item on by value, so the coroutine it starts owns a copy and
// doesn't depend on the lambda's lifetime.
SemanticSearch::Work SemanticSearch::indexWork(Value item) {
  return [this, item = std::move(item)](std::uint64_t job, int threads, Value settings, CurrencyTest current) {
    return indexEntry(item, job, threads, std::move(settings), std::move(current));
  };
}

SemanticSearch::Work SemanticSearch::queryWork(QString text, Value filter, std::int64_t limit, std::int64_t offset,
                                               std::optional<QString> snapshot) {
  return [this, text = std::move(text), filter = std::move(filter), limit, offset, snapshot = std::move(snapshot)](
             std::uint64_t job, int threads, Value settings, CurrencyTest current) {
    return queryEntry(text, filter, limit, offset, snapshot, job, threads, std::move(settings), std::move(current));
  };
}

QCoro::Task<> SemanticSearch::indexOne() {
  // Indexing gives way when a run is going on, whereas a query waits for its turn.
  if (running_ || !canWork()) co_return;
  const CurrencyTest current = currencyTest();
  Value next = Value::object();
  next.append("action", "semantic_next");
  next.append("model_id", services_.spec.modelId.toStdString());
  Value answer;
  bool failed = false;
  try {
    answer = co_await command_(std::move(next), current);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    if (current()) {
      defer();
      message_(QString(kWaitingToUpdate));
    }
    co_return;
  }
  if (!current()) co_return;
  passStatus(status_, answer);
  const Value* item = answer.is_object() ? answer.find("item") : nullptr;
  if (item != nullptr && item->is_object()) co_await run(indexWork(*item));
}

QCoro::Task<std::optional<Value>> SemanticSearch::indexEntry(Value item, std::uint64_t job, int threads, Value settings,
                                                             CurrencyTest current) {
  const Value* ticket = item.find("ticket");
  const QString text = textMember(item, "text").value_or(QString());
  std::optional<TextEmbeddingResult> result;
  // The failure is kept for later because co_await isn't allowed inside a catch block, and
  // committing it needs one.
  std::optional<StorageFailure> failure;
  try {
    result = co_await embed(job, threads, settings, text, false);
  } catch (const StorageFailure& caught) {
    failure = caught;
  }
  Value commit = Value::object();
  commit.append("action", "semantic_commit");
  commit.append("model_id", services_.spec.modelId.toStdString());
  commit.append("ticket", ticket != nullptr ? *ticket : Value());
  if (failure) {
    // These two codes are committed with no chunks, so the engine learns that this entry failed;
    // other failures leave the ticket uncommitted. Both ways then throw, which makes the run rest.
    if ((failure->code() == "inference_failed" || failure->code() == "unsupported") && current()) {
      commit.append("chunks", Value::array());
      commit.append("failure", failure->code().toStdString());
      co_await command_(std::move(commit), current);
    }
    throw *failure;
  }
  if (!current()) co_return std::nullopt;
  Value chunks = Value::array();
  for (const TextEmbeddingChunk& chunk : result->chunks) {
    Value entry = Value::object();
    entry.append("start_byte", chunk.startByte);
    entry.append("end_byte", chunk.endByte);
    entry.append("vector", vectorOf(chunk));
    chunks.push(std::move(entry));
  }
  commit.append("chunks", std::move(chunks));
  const Value answer = co_await command_(std::move(commit), current);
  if (current()) passStatus(status_, answer);
  co_return std::nullopt;
}

QCoro::Task<std::optional<Value>> SemanticSearch::query(QString text, Value filter, std::int64_t limit,
                                                        std::int64_t offset, std::optional<QString> snapshot) {
  // The limit counts UTF-8 bytes, not characters: 512 ASCII letters pass, but 257 two-byte letters
  // make 514 bytes and get none.
  if (!canWork() || text.trimmed().isEmpty() || text.toUtf8().size() > 512) co_return std::nullopt;
  co_return co_await run(queryWork(std::move(text), std::move(filter), limit, offset, std::move(snapshot)));
}

QCoro::Task<std::optional<Value>> SemanticSearch::queryEntry(QString text, Value filter, std::int64_t limit,
                                                             std::int64_t offset, std::optional<QString> snapshot,
                                                             std::uint64_t job, int threads, Value settings,
                                                             CurrencyTest current) {
  const TextEmbeddingResult result = co_await embed(job, threads, settings, text, true);
  // The command carries a single vector, so a text that was split into several chunks can't be
  // asked and gets none.
  if (!current() || result.chunks.size() != 1) co_return std::nullopt;
  Value command = Value::object();
  command.append("action", "semantic_query");
  command.append("model_id", services_.spec.modelId.toStdString());
  command.append("text", text.toStdString());
  command.append("vector", vectorOf(result.chunks.front()));
  command.append("filter", std::move(filter));
  command.append("limit", limit);
  command.append("offset", offset);
  if (snapshot) command.append("snapshot", snapshot->toStdString());
  Value answer = co_await command_(std::move(command), current);
  if (!current()) co_return std::nullopt;
  passStatus(status_, answer);
  const Value* fallback = answer.find("semantic_fallback");
  if (fallback != nullptr && fallback->is_bool() && fallback->as_bool()) {
    // A later page can't continue with exact words at an offset counted in the meaning snapshot.
    // Its hits are dropped and the caller is told to start again at 0. A first page keeps its hits
    // and loses only the snapshot.
    if (snapshot) {
      Value reset = Value::object();
      reset.append("hits", Value::array());
      reset.append("next_offset", 0);
      reset.append("reset", true);
      const Value* status = answer.find("status");
      reset.append("status", status != nullptr ? *status : Value());
      co_return reset;
    }
    dropSnapshot(answer);
  }
  co_return answer;
}

QCoro::Task<> SemanticSearch::yieldToForeground() {
  // Cancelling first keeps the wait short, and it also turns away queries that were queued behind
  // the run.
  cancel();
  co_await waitForRunning();
}

QCoro::Task<> SemanticSearch::shutdown() {
  if (!shutDown_) {
    shutDown_ = true;
    cancel();
  }
  // The engine must not be disposed under an open job, so the run ends first. A second call made
  // meanwhile waits here too, and engineReleased_ keeps the disposal to one.
  co_await waitForRunning();
  if (!engineReleased_) {
    engineReleased_ = true;
    try {
      engine_.dispose();
    } catch (...) {
      logCaught();
    }
  }
  verified_.clear();
}

}  // namespace zelvan::ui
