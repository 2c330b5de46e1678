/*
 * Drives one generation job through backend commands. A session is built from the job record a
 * command answers with; run() hands the incomplete parts to a stage, stores the text the stage
 * reports through checkpoint(), sends "finish", and repeats while the answer carries a
 * continuation record. Stages see only the open parts, so they pass view positions, which
 * originalIndex() maps to indexes in the record. That mapping stays fixed during a round, even as
 * parts complete, and is rebuilt in adopt(). The checkpoint function and the running tasks use the
 * session itself, so it must outlive them.
 */
#include "generation/generation_session.h"

#include <stdexcept>
#include <utility>

#include "engine/backend.h"
#include "engine/format_error.h"
#include "engine/waits.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

Value generationCommand(const char* action) {
  Value fields = Value::object();
  fields.set("action", action);
  Value command = Value::object();
  command.set("op", "generation_job");
  command.set("command", std::move(fields));
  return command;
}

// The reference points into the given command, which must come from generationCommand() and must
// not be moved while the reference is in use.
Value& jobFields(Value& command) { return *command.find("command"); }

// Null for a value that is not an object, so a lookup in an answer of unexpected shape reads as a
// missing member.
const Value* jobMember(const Value& map, std::string_view key) {
  return map.is_object() ? map.find(key) : nullptr;
}

// Only a boolean true counts. A part whose "complete" is missing, null or the number 1 is still
// open.
bool jobFlag(const Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

// The result refers into the record, or to a static empty array when a level is missing, so it is
// valid only while the record lives unchanged.
const core::json::Array& jobChunks(const Value& record) {
  static const core::json::Array none;
  const Value* prepared = jobMember(record, "prepared");
  const Value* chunks = prepared != nullptr ? jobMember(*prepared, "chunks") : nullptr;
  return chunks != nullptr && chunks->is_array() ? chunks->as_array() : none;
}

// The images of a part; none when missing.
const core::json::Array& partImages(const Value& part) {
  static const core::json::Array none;
  const Value* images = jobMember(part, "images");
  return images != nullptr && images->is_array() ? images->as_array() : none;
}

QString jobAnswerText(const Value& answer, std::string_view key, const char* fault) {
  const Value* value = jobMember(answer, key);
  if (value == nullptr || !value->is_string()) throw FormatError(fault);
  return QString::fromStdString(value->as_string());
}

// A job record as the session reads it: an id and the prepared parts.
Value checkedRecord(Value record) {
  // Checked before a record is kept, because jobId(), command(), prepared() and finishCurrent()
  // dereference these members without a test.
  const Value* id = jobMember(record, "id");
  const Value* prepared = jobMember(record, "prepared");
  const Value* chunks = prepared != nullptr ? jobMember(*prepared, "chunks") : nullptr;
  if (id == nullptr || !id->is_string() || chunks == nullptr || !chunks->is_array()) {
    throw FormatError("Invalid generation job");
  }
  return record;
}

// Pending task imports are applied before a notebook is read.
QCoro::Task<> applyPendingImports(NotebookApi& backend) {
  // Each call handles one import, and the loop ends at the first answer without "processed": true.
  // With two imports waiting, three calls are made.
  for (bool first = true;; first = false) {
    if (!first) co_await afterOneTurn();
    Value fields = Value::object();
    fields.set("action", "process_next");
    Value command = Value::object();
    command.set("op", "tasks");
    command.set("command", std::move(fields));
    const Value answer = co_await backend.call(std::move(command));
    if (!jobFlag(jobMember(answer, "processed"))) co_return;
  }
}

// The manifests to send: the given ones, and those of the document's
// extracted PDF attachments.
QCoro::Task<Value> documentManifests(AttachmentPreparation& attachments, QString documentId, bool vision,
                                     Value manifests) {
  const std::vector<Value> extracted = co_await attachments.prepareDocument(std::move(documentId), vision);
  for (const Value& record : extracted) {
    const Value* asset = jobMember(record, "asset_id");
    const Value* manifest = jobMember(record, "vision_manifest");
    if (asset != nullptr && asset->is_string() && manifest != nullptr && manifest->is_object()) {
      // A manifest extracted here replaces a given one for the same asset.
      manifests.set(asset->as_string(), *manifest);
    }
  }
  co_return manifests;
}

}  // namespace

GenerationSession::GenerationSession(NotebookApi& backend, channel::Clock& clock, Value record)
    : backend_(backend), clock_(clock), job_(std::make_shared<Value>(checkedRecord(std::move(record)))) {}

QCoro::Task<std::unique_ptr<GenerationSession>> GenerationSession::begin(NotebookApi& backend, channel::Clock& clock,
                                                                         std::int64_t chunkBytes,
                                                                         std::int64_t contextTokens,
                                                                         std::optional<QString> documentId,
                                                                         QString modelId, GenerationTarget target) {
  // Exactly one of document and notebook must be named. Both or neither make the two flags equal,
  // and the call fails before anything is sent.
  if (documentId.has_value() == target.notebookId.has_value()) throw targetFailure();
  Value manifests = target.pdfManifests.is_object() ? target.pdfManifests : Value::object();
  if (documentId && target.prepareAttachments) {
    if (target.attachments == nullptr) throw std::invalid_argument("attachments are prepared without a preparation");
    manifests = co_await documentManifests(*target.attachments, *documentId, target.vision, std::move(manifests));
  }
  // Awaited before "begin_notebook" is sent, so the job is prepared from a notebook that already
  // holds the imports.
  if (target.notebookId) co_await applyPendingImports(backend);

  const char* action = target.notebookId ? "begin_notebook" : target.vision ? "begin_document_vision" : "begin_document";
  Value command = generationCommand(action);
  Value& fields = jobFields(command);
  if (target.notebookId) {
    fields.set("notebook_id", target.notebookId->toStdString());
  } else {
    fields.set("document_id", documentId->toStdString());
  }
  fields.set("model_id", modelId.toStdString());
  fields.set("context_tokens", contextTokens);
  fields.set("chunk_bytes", chunkBytes);
  // Without a notes model the field is sent as a null value, whereas rebudget() leaves its absent
  // options out of the command.
  fields.set("notes_model", target.notesModel ? Value(target.notesModel->toStdString()) : Value());
  fields.set("now_ms", clock.wallMs());
  // Manifests are sent only with "begin_document_vision"; the other two actions carry neither of
  // these fields.
  if (!target.notebookId && target.vision) {
    fields.set("pdf_vision", false);
    fields.set("pdf_manifests", std::move(manifests));
  }
  co_return co_await over(backend, clock, std::move(command));
}

QCoro::Task<std::unique_ptr<GenerationSession>> GenerationSession::over(NotebookApi& backend, channel::Clock& clock,
                                                                        Value command) {
  // The answer to the command is itself the job record. One that fails the check throws from the
  // constructor, so no session is returned.
  Value record = co_await backend.call(std::move(command));
  co_return std::unique_ptr<GenerationSession>(new GenerationSession(backend, clock, std::move(record)));
}

QCoro::Task<std::unique_ptr<GenerationSession>> GenerationSession::rebudget(
    std::int64_t contextTokens, std::int64_t chunkBytes, std::optional<QString> executionModelId,
    std::optional<std::int64_t> maxInputTokens) {
  // This session keeps its own record and checkpoint state. The new budget is seen only through
  // the returned session, which starts with no attempts and its own list of open parts.
  Value request = command("rebudget");
  Value& fields = jobFields(request);
  fields.set("context_tokens", contextTokens);
  fields.set("chunk_bytes", chunkBytes);
  if (executionModelId) fields.set("execution_model_id", executionModelId->toStdString());
  if (maxInputTokens) fields.set("max_input_tokens", *maxInputTokens);
  co_return co_await over(backend_, clock_, std::move(request));
}

QCoro::Task<std::unique_ptr<GenerationSession>> GenerationSession::reload() {
  co_return co_await over(backend_, clock_, command("get"));
}

QString GenerationSession::jobId() const { return QString::fromStdString(job_->find("id")->as_string()); }

// Addresses the job of the current record, so after adopt() commands go to the continuation.
// Commands addressed by an attempt id or a ticket are built with generationCommand() instead.
Value GenerationSession::command(const char* action) const {
  Value request = generationCommand(action);
  jobFields(request).set("job_id", job_->find("id")->as_string());
  return request;
}

QCoro::Task<Value> GenerationSession::send(Value command) { return backend_.call(std::move(command)); }

const std::vector<std::size_t>& GenerationSession::pending() {
  // Computed once per record. Parts with complete flags true, false, false give {1, 2}, so view
  // position 0 means index 1 in the record.
  if (!pending_) {
    std::vector<std::size_t> open;
    const core::json::Array& chunks = jobChunks(*job_);
    for (std::size_t index = 0; index < chunks.size(); ++index) {
      if (!jobFlag(jobMember(chunks[index], "complete"))) open.push_back(index);
    }
    pending_ = std::move(open);
  }
  return *pending_;
}

std::size_t GenerationSession::pendingCount() { return pending().size(); }

std::size_t GenerationSession::originalIndex(std::size_t position) {
  const std::vector<std::size_t>& open = pending();
  // Also rejects every position when no part is open.
  if (position >= open.size()) throw std::out_of_range("no part at this view position");
  return open[position];
}

Value GenerationSession::prepared() {
  const Value* current = job_->find("prepared");
  // The filtering is done on a separate view, since job_ must keep the full chunk list that the
  // original indexes count in.
  Value view = *current;
  const core::json::Array& chunks = jobChunks(*job_);
  Value open = Value::array();
  for (std::size_t index : pending()) open.push(chunks[index]);
  view.set("chunks", std::move(open));
  return view;
}

void GenerationSession::adopt(const Value& continuation) {
  *job_ = checkedRecord(continuation);
  // Positions are counted anew in the new record, so attempts, stored texts and completed marks of
  // the old one would be applied to the wrong parts. A record that fails the check above throws
  // before any of this is cleared.
  attempts_.clear();
  lastStored_.clear();
  completed_.clear();
  pending_.reset();
  pending();
}

QCoro::Task<> GenerationSession::finishCurrent(bool strict) {
  // Set before the send, so a finish that fails still counts as sent for this round.
  finished_ = true;
  Value request = command("finish");
  const Value* preparedRequest = job_->find("prepared");
  if (jobFlag(jobMember(*preparedRequest, "events_text"))) jobFields(request).set("synthesize_summary", true);
  jobFields(request).set("now_ms", clock_.wallMs());
  finishAnswer_ = co_await send(std::move(request));
  // A partial result is an error only when the stage ended normally. After a failed stage strict
  // is false, so the stage's own failure is the one that reaches the caller.
  if (strict && jobFlag(jobMember(finishAnswer_, "partial"))) throw incompleteFailure();
}

QCoro::Task<> GenerationSession::run(Stage stage) {
  for (;;) {
    finished_ = false;
    finishAnswer_ = Value::object();
    // A job whose parts are all complete, such as a reloaded one, skips the stage and goes
    // straight to "finish".
    if (!pending().empty()) {
      // The exception is carried out of the handler because co_await is not allowed inside a catch
      // block, and the finish below has to be awaited.
      std::exception_ptr failure;
      try {
        co_await stage(prepared(), checkpointFunction());
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        // The job is finished even after a failure, then the failure is thrown on and no
        // continuation is followed.
        if (!finished_) co_await finishCurrent(false);
        std::rethrow_exception(failure);
      }
    }
    if (!finished_) co_await finishCurrent(true);
    const Value* next = jobMember(finishAnswer_, "continue");
    if (next == nullptr || !next->is_object()) co_return;
    // The next round works on the continuation record with a fresh set of open parts.
    adopt(*next);
  }
}

GenerationSession::CheckpointFunction GenerationSession::checkpointFunction() {
  return [this](std::size_t position, QString raw, bool complete) {
    return checkpoint(position, std::move(raw), complete);
  };
}

QCoro::Task<> GenerationSession::checkpoint(std::size_t position, QString raw, bool complete) {
  // Empty text is skipped only while the part is growing; an empty complete checkpoint is still
  // sent.
  if (completed_.contains(position) || (raw.isEmpty() && !complete)) co_return;
  const auto stored = lastStored_.find(position);
  // Repeated text is sent once: "ab" twice gives one command. A complete "ab" after that is sent
  // all the same, because the flag is news to the backend.
  if (!complete && stored != lastStored_.end() && stored->second == raw) co_return;
  // The attempt is opened by the first checkpoint that has something to store, and later
  // checkpoints of the position reuse it until newAttempt().
  if (!attempts_.contains(position)) {
    Value request = command("attempt");
    jobFields(request).set("index", originalIndex(position));
    const Value answer = co_await send(std::move(request));
    // The right side is evaluated first, so an answer without an id throws before an entry is
    // made, and the next checkpoint asks again.
    attempts_[position] = jobAnswerText(answer, "id", "Invalid generation attempt");
  }
  Value request = generationCommand("checkpoint");
  Value& fields = jobFields(request);
  fields.set("attempt_id", attempts_.at(position).toStdString());
  fields.set("raw", raw.toStdString());
  fields.set("complete", complete);
  co_await send(std::move(request));
  // A complete but blank text, such as two spaces, does not close the position, so later text for
  // it is still accepted.
  if (complete && !raw.trimmed().isEmpty()) completed_.insert(position);
  // Noted only after the send succeeded; otherwise a retry with the same text would be skipped as
  // already stored.
  lastStored_[position] = std::move(raw);
}

// The next checkpoint opens a new attempt, and forgetting the stored text lets the same text be
// sent again under it. A position already marked completed stays closed.
void GenerationSession::newAttempt(std::size_t position) {
  attempts_.erase(position);
  lastStored_.erase(position);
}

QCoro::Task<Value> GenerationSession::hydratePart(std::size_t position, Value part, Stop stop) {
  const Value* purpose = jobMember(part, "purpose");
  if (purpose != nullptr && purpose->is_string() && purpose->as_string() == "events" &&
      jobFlag(jobMember(part, "ledger_placeholder"))) {
    // stop() gives no result to test, so it can end the work only by throwing. It is called ahead
    // of the request so that no command goes out after a stop.
    stop();
    Value request = command("events_ledger_state");
    jobFields(request).set("index", originalIndex(position));
    const Value answer = co_await send(std::move(request));
    const Value* state = jobMember(answer, "state_text");
    if (state == nullptr || !state->is_string()) {
      throw StorageFailure("events_ledger_unavailable",
                           "Could not read the notes gathered so far. Saved work is retained.");
    }
    // The notes are added beside the placeholder flag, which stays in the part.
    part.set("ledger_state", *state);
  }
  co_return co_await hydrateImages(position, std::move(part), std::move(stop));
}

QCoro::Task<Value> GenerationSession::hydrateImages(std::size_t position, Value part, Stop stop) {
  const core::json::Array& images = partImages(part);
  if (images.empty()) co_return part;
  if (images.size() > 1) throw FormatError("Invalid image chunk");
  // Taken out of the part because images refers into it, and the part's image list is replaced at
  // the end.
  Value image = images[0];
  // One ticket at a time: one left held is released first.
  co_await releaseImages();
  stop();
  Value start = command("image_start");
  jobFields(start).set("index", originalIndex(position));
  const Value* source = jobMember(image, "source_id");
  jobFields(start).set("source_id", source != nullptr ? *source : Value());
  const Value started = co_await send(std::move(start));
  // Kept in the session and not in a local, so releaseImages() can still give the ticket back when
  // a later step, stop() or a check throws. It also stays held after success, while the file at
  // "path" is in use.
  imageTicket_ = jobAnswerText(started, "ticket", "Invalid image ticket");
  Value step;
  // Steps are repeated until one answers "done", with a turn awaited between them and stop() asked
  // before each.
  for (bool first = true;; first = false) {
    if (!first) co_await afterOneTurn();
    stop();
    Value request = generationCommand("image_step");
    jobFields(request).set("ticket", imageTicket_->toStdString());
    step = co_await send(std::move(request));
    if (jobFlag(jobMember(step, "done"))) break;
  }
  const Value* page = jobMember(step, "page");
  // A last step that names a page carries an image still to be rendered, so it is refused before
  // "path" is read.
  if (page != nullptr && !page->is_null()) {
    throw StorageFailure("pdf_vision_unavailable", "This device cannot render PDF pages for local vision yet.");
  }
  image.set("path", jobAnswerText(step, "path", "Invalid image file").toStdString());
  const Value* mimeType = jobMember(step, "mime_type");
  image.set("mime_type", mimeType != nullptr ? *mimeType : Value());
  Value hydrated = Value::array();
  hydrated.push(std::move(image));
  part.set("images", std::move(hydrated));
  co_return part;
}

QCoro::Task<> GenerationSession::releaseImages() {
  // The ticket is cleared before the send, so a second call, even one made while the first is
  // waiting, finds none and sends nothing.
  const std::optional<QString> ticket = std::exchange(imageTicket_, std::nullopt);
  if (!ticket) co_return;
  Value request = generationCommand("image_release");
  jobFields(request).set("ticket", ticket->toStdString());
  co_await send(std::move(request));
}

}  // namespace zelvan::ui
