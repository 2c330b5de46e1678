/*
 * Turns note, output and attachment operations into JSON requests for the notebook API and checks
 * the replies before callers see them. Each request names a family ("documents", "output" or
 * "generation_job") and carries a command tagged with its operation. Simple operations return the
 * API's reply unchanged, while others pull out an id, a flag or decoded bytes and throw when a
 * reply they depend on is malformed. Export authorizes first, then streams stored chunks by
 * number. Import runs begin, numbered appends and finish in that order, testing for cancellation
 * between steps and discarding the partial attachment if a step fails.
 */
#include "notes/documents.h"

#include <algorithm>
#include <exception>
#include <span>
#include <stdexcept>

#include "engine/waits.h"
#include "exports/note_exports.h"
#include "text/base64.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// Builds the outer envelope {"op": family, "command": command}. The inner command has its own tag,
// which is "op" for documents and "action" for the output and generation_job families.
Value familyRequest(const char* family, Value command) {
  Value request = Value::object();
  request.set("op", family);
  request.set("command", std::move(command));
  return request;
}

Value tagged(const char* tag, const char* name) {
  Value command = Value::object();
  command.set(tag, name);
  return command;
}

std::string utf8(const QString& text) { return text.toStdString(); }

// Looks up a key without throwing: a non-object or an absent key gives the shared empty Value, so
// lookups can be nested. The result refers into the map, so the map must outlive it.
const Value& documentMember(const Value& map, std::string_view key) {
  static const Value none;
  const Value* found = map.is_object() ? map.find(key) : nullptr;
  return found ? *found : none;
}

// A missing flag or one of another type counts as false, so only an explicit boolean true passes.
bool isTrue(const Value& value) { return value.is_bool() && value.as_bool(); }

std::string base64Of(const QByteArray& bytes) {
  return core::text::encode_base64(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.constData()), bytes.size()));
}

// Gives nullopt both for a value that is not a string and for text that does not decode, leaving
// the caller to choose between an error and an absent result.
std::optional<QByteArray> bytesOfBase64(const Value& text) {
  if (!text.is_string()) return std::nullopt;
  auto bytes = core::text::decode_base64(text.as_string());
  if (!bytes) return std::nullopt;
  return QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
}

StorageFailure importCancelled() { return {"cancelled", "Attachment import cancelled."}; }

// Throws the "cancelled" failure when the test says so. An empty function means the import cannot
// be cancelled.
void checkImport(const std::function<bool()>& cancelled) {
  if (cancelled && cancelled()) throw importCancelled();
}

// The test under which an import's requests wait in the queue.
std::function<bool()> whileImporting(std::function<bool()> cancelled) {
  // Inverts the meaning: the import's test answers true to stop, while the queue's test answers
  // true to go on. Without a cancel test it stays true.
  return [cancelled = std::move(cancelled)] { return !cancelled || !cancelled(); };
}

Value assetCommand(const char* name, const Value& asset) {
  Value command = tagged("op", name);
  command.set("asset_id", asset);
  return command;
}

}  // namespace

// The chunks of a stored attachment, each read when the consumer asks.
class Documents::AttachmentChunks final : public ByteStream {
 public:
  AttachmentChunks(NotebookApi& api, QString assetId, std::int64_t chunks)
      : api_(api), assetId_(std::move(assetId)), chunks_(chunks) {}

  // Requests one chunk per call and ends with nullopt. With three chunks it asks for sequences 0,
  // 1 and 2, and the fourth read ends the stream without a request; a count of zero ends it at
  // once.
  QCoro::Task<std::optional<QByteArray>> read() override {
    if (sequence_ >= chunks_) co_return std::nullopt;
    Value command = tagged("op", "read_attachment_chunk");
    command.set("asset_id", utf8(assetId_));
    command.set("sequence", sequence_);
    sequence_ += 1;
    const Value reply = co_await api_.call(familyRequest("documents", std::move(command)));
    std::optional<QByteArray> bytes = bytesOfBase64(documentMember(reply, "data"));
    // Bad data must throw here, since returning the nullopt would look like a normal end of stream
    // and cut the copy short.
    if (!bytes) throw std::runtime_error("the notebook answered a malformed attachment chunk");
    co_return bytes;
  }

 private:
  NotebookApi& api_;
  QString assetId_;
  std::int64_t chunks_;
  std::int64_t sequence_ = 0;
};

Documents::Documents(NotebookApi& api, channel::Clock& clock, DocumentsOptions options)
    : api_(api), clock_(clock), options_(std::move(options)) {}

// Not a coroutine: it hands back the API's task directly, with the command already moved into the
// request.
QCoro::Task<Value> Documents::call(Value command) { return api_.call(familyRequest("documents", std::move(command))); }

QCoro::Task<Value> Documents::get(QString id) {
  Value command = tagged("op", "get");
  command.set("id", utf8(id));
  return call(std::move(command));
}

QCoro::Task<Records> Documents::list(std::optional<Value> filter) {
  Value command = tagged("op", "list");
  command.set("query", "");
  if (filter) command.set("filter", std::move(*filter));
  Value reply = co_await call(std::move(command));
  if (!reply.is_array()) throw std::runtime_error("the notebook answered a malformed note list");
  Records summaries;
  summaries.reserve(reply.as_array().size());
  for (Value& summary : reply.as_array()) {
    // Entries that are not objects are dropped, so the result can be shorter than the reply. The
    // others are moved out of the reply, which is not used again.
    if (summary.is_object()) summaries.push_back(std::move(summary));
  }
  co_return summaries;
}

QCoro::Task<QString> Documents::create(std::optional<QString> notebookId) {
  Value command = tagged("op", "create");
  command.set("title", "Untitled note");
  command.set("now_ms", clock_.wallMs());
  // Without a notebook the key is still sent, holding an empty Value.
  command.set("notebook_id", notebookId ? Value(utf8(*notebookId)) : Value());
  const Value reply = co_await call(std::move(command));
  const Value& id = documentMember(reply, "id");
  if (!id.is_string()) throw std::runtime_error("the notebook answered a new note without an id");
  co_return QString::fromStdString(id.as_string());
}

// The title is trimmed before the check, so one made only of spaces is refused and no request goes
// out. Because this is a coroutine, the failure reaches the caller through the awaited task.
QCoro::Task<Value> Documents::rename(Value document, QString title) {
  const QString trimmed = title.trimmed();
  if (trimmed.isEmpty()) throw StorageFailure("invalid_request", "Enter a note title.");
  Value command = tagged("op", "rename");
  command.set("id", documentMember(document, "id"));
  // The title the caller last saw travels with the new one, so the request states which title it
  // means to replace.
  command.set("expected_title", documentMember(document, "title"));
  command.set("title", utf8(trimmed));
  command.set("now_ms", clock_.wallMs());
  co_return co_await call(std::move(command));
}

QCoro::Task<Value> Documents::editText(Value block, QString text) {
  Value command = tagged("op", "edit_text");
  command.set("block_id", documentMember(block, "id"));
  // The old text comes from the block the caller holds, at data.text. If either level is missing,
  // an empty Value is sent.
  command.set("before", documentMember(documentMember(block, "data"), "text"));
  command.set("value", utf8(text));
  command.set("now_ms", clock_.wallMs());
  return call(std::move(command));
}

QCoro::Task<Value> Documents::addText(QString id, QString text) {
  Value command = tagged("op", "add_text");
  command.set("id", utf8(id));
  command.set("text", utf8(text));
  command.set("now_ms", clock_.wallMs());
  return call(std::move(command));
}

QCoro::Task<Value> Documents::currentOutput(QString documentId) {
  Value command = tagged("action", "get");
  command.set("document_id", utf8(documentId));
  return api_.call(familyRequest("output", std::move(command)));
}

// Changes one section by sending its old value and its full new list. For section "summary" and
// texts "a" and "b" the patch is {"summary": {"before": ..., "value": ["a", "b"]}}.
QCoro::Task<Value> Documents::editOutput(QString documentId, QString section, Value before, QStringList value) {
  Value texts = Value::array();
  for (const QString& text : value) texts.push(utf8(text));
  Value change = Value::object();
  change.set("before", std::move(before));
  change.set("value", std::move(texts));
  Value patch = Value::object();
  patch.set(utf8(section), std::move(change));
  Value command = tagged("action", "edit");
  command.set("document_id", utf8(documentId));
  command.set("patch", std::move(patch));
  command.set("now_ms", clock_.wallMs());
  return api_.call(familyRequest("output", std::move(command)));
}

QCoro::Task<Value> Documents::outputs(QString documentId) {
  Value command = tagged("action", "outputs");
  command.set("document_id", utf8(documentId));
  command.set("before", Value());
  return api_.call(familyRequest("generation_job", std::move(command)));
}

QCoro::Task<Value> Documents::selectOutput(QString documentId, std::optional<QString> revisionId) {
  Value command = tagged("action", "select");
  command.set("document_id", utf8(documentId));
  // No revision is sent as an explicit empty Value rather than by leaving the key out.
  command.set("revision_id", revisionId ? Value(utf8(*revisionId)) : Value());
  return api_.call(familyRequest("output", std::move(command)));
}

QCoro::Task<Value> Documents::forRecording(QString recordingId) {
  Value command = tagged("op", "for_recording");
  command.set("recording_id", utf8(recordingId));
  return call(std::move(command));
}

QCoro::Task<Value> Documents::organize(QString id, Value patch) {
  Value command = tagged("op", "organize");
  command.set("id", utf8(id));
  command.set("patch", std::move(patch));
  command.set("now_ms", clock_.wallMs());
  return call(std::move(command));
}

// --- Attachments ---

QCoro::Task<bool> Documents::attachmentAvailable(QString assetId) {
  Value command = tagged("op", "get_attachment");
  command.set("asset_id", utf8(assetId));
  try {
    const Value reply = co_await call(std::move(command));
    co_return isTrue(documentMember(reply, "local_available"));
  } catch (const StorageFailure& failure) {
    // An unknown attachment is an ordinary "no" and falls through to false. Other failures are
    // rethrown so that they are not mistaken for absence.
    if (failure.code() != QLatin1String("not_found")) throw;
  }
  co_return false;
}

QCoro::Task<std::optional<QByteArray>> Documents::imagePreview(QString assetId) {
  Value resources;
  if (options_.resources) {
    try {
      resources = co_await options_.resources();
    } catch (...) {
      // Failing to obtain the resources does not stop the preview; the request then goes out with
      // an empty Value in their place.
      resources = Value();
    }
  }
  Value command = tagged("op", "attachment_thumbnail");
  command.set("asset_id", utf8(assetId));
  command.set("resources", std::move(resources));
  const Value reply = co_await call(std::move(command));
  const Value& state = documentMember(reply, "state");
  const Value& mediaType = documentMember(reply, "media_type");
  const Value& data = documentMember(reply, "data");
  // Only a ready PNG is accepted, and the size limit applies to the base64 text before it is
  // decoded. Everything else, undecodable text included, yields no preview instead of an error.
  if (!state.is_string() || state.as_string() != "ready" || !mediaType.is_string() ||
      mediaType.as_string() != "image/png" || !data.is_string() || data.as_string().size() > kLongestPreviewText) {
    co_return std::nullopt;
  }
  co_return bytesOfBase64(data);
}

// Gives a callable test in every case: with no permission configured, it answers true.
std::function<bool()> Documents::exportTest() const {
  if (options_.exportPermission) return options_.exportPermission;
  return [] { return true; };
}

QCoro::Task<> Documents::authorizeSharing() { return authorizeExport(api_, options_.exportPermission); }

QCoro::Task<> Documents::saveCopy(QString assetId, QString file) {
  // Authorization comes first, so a refusal thrown here ends the copy before anything about the
  // attachment is requested.
  co_await authorizeSharing();
  Value command = tagged("op", "get_attachment");
  command.set("asset_id", utf8(assetId));
  const Value state = co_await call(std::move(command));
  const Value& localAvailable = documentMember(state, "local_available");
  // Completeness must be stated as true, but local availability blocks the copy only when it is
  // explicitly false. A reply without that flag passes, unlike in attachmentAvailable, where a
  // missing flag means no.
  if (!isTrue(documentMember(state, "complete")) || (localAvailable.is_bool() && !localAvailable.as_bool())) {
    throw StorageFailure("incomplete", "This attachment is still arriving on this device.");
  }
  const Value& count = documentMember(state, "chunks");
  const auto chunks = count.is_integer() ? count.to_i64() : std::nullopt;
  // The count bounds the chunk stream, so a missing, non-integer or negative one is rejected. Zero
  // is allowed and gives an empty stream.
  if (!chunks || *chunks < 0) throw std::runtime_error("the notebook answered a malformed attachment");
  co_await saveExportCopy(api_, std::make_unique<AttachmentChunks>(api_, assetId, *chunks), file, exportTest());
}

QCoro::Task<> Documents::importStream(QString documentId, std::unique_ptr<ByteStream> bytes,
                                      std::optional<std::int64_t> byteLength, std::function<bool()> cancelled,
                                      bool image, std::optional<std::int64_t> maxBytes, QString mediaType,
                                      QString fileName) {
  if ((byteLength && *byteLength < 0) || (maxBytes && *maxBytes < 0)) {
    throw StorageFailure("invalid_request", "Invalid attachment size.");
  }
  // A declared length over the limit is refused before an attachment is begun. When the length is
  // unknown, sendImport enforces the limit on the bytes as they arrive.
  if (byteLength && maxBytes && *maxBytes < *byteLength) {
    throw StorageFailure("object_too_large", "This attachment is too large to import.");
  }
  Value begin = tagged("op", "begin_attachment");
  begin.set("id", utf8(documentId));
  begin.set("file_name", utf8(fileName));
  begin.set("media_type", utf8(mediaType));
  begin.set("kind", image ? "image" : "file");
  begin.set("byte_length", byteLength ? Value(*byteLength) : Value());
  // This check and the begin request stand outside the try block: until an id is known there is
  // nothing that discardImport could clean up.
  checkImport(cancelled);
  const Value begun =
      co_await api_.callWhile(familyRequest("documents", std::move(begin)), whileImporting(cancelled));
  const Value asset = documentMember(begun, "id");
  if (!asset.is_string()) throw std::runtime_error("the notebook answered a new attachment without an id");
  // The exception is kept for later because co_await is not permitted inside a catch handler, and
  // the clean-up has to await.
  std::exception_ptr failure;
  try {
    co_await sendImport(asset, std::move(bytes), byteLength, cancelled, maxBytes);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A failure can arrive although the attachment was completed, for instance when only the finish
  // reply was lost. The import then counts as successful; otherwise the original failure is
  // rethrown after the clean-up.
  if (co_await discardImport(asset)) co_return;
  std::rethrow_exception(failure);
}

// Repacks chunks of any size into pieces of exactly kAppendBytes, with a shorter last one, and
// numbers them from 0. Only after all of them are sent does it ask to finish.
QCoro::Task<> Documents::sendImport(Value asset, std::unique_ptr<ByteStream> bytes,
                                    std::optional<std::int64_t> byteLength, std::function<bool()> cancelled,
                                    std::optional<std::int64_t> maxBytes) {
  QByteArray buffer;
  buffer.reserve(kAppendBytes);
  std::int64_t total = 0;
  std::int64_t sequence = 0;
  while (true) {
    std::optional<QByteArray> chunk = co_await bytes->read();
    if (!chunk) break;
    checkImport(cancelled);
    total += chunk->size();
    // Checked before the chunk is buffered, so none of an oversized chunk is sent. With a declared
    // length of 100 and chunks of 60 and 50, the total of 110 fails at the second.
    if ((byteLength && total > *byteLength) || (maxBytes && total > *maxBytes)) {
      throw StorageFailure("object_too_large", "The attachment exceeded its expected size.");
    }
    for (qsizetype offset = 0; offset < chunk->size();) {
      checkImport(cancelled);
      // Takes whichever is smaller, the room left in the buffer or the rest of the chunk. If
      // kAppendBytes were 10, a chunk of 25 would send pieces 0 and 1 and leave 5 bytes, and a
      // following chunk of 8 would complete piece 2 and leave 3.
      const qsizetype piece = std::min(kAppendBytes - buffer.size(), chunk->size() - offset);
      buffer.append(chunk->constData() + offset, piece);
      offset += piece;
      if (buffer.size() == kAppendBytes) {
        co_await appendImport(asset, sequence++, buffer, cancelled);
        buffer.clear();
      }
    }
  }
  // A stream that ends early must not be finished as if whole. Too many bytes were already refused
  // in the loop, so this catches a shortfall.
  if (byteLength && total != *byteLength) {
    throw StorageFailure("incomplete_attachment",
                         "The attachment could not be read completely. Try importing it again.");
  }
  // Sends the remainder. It is skipped when the total is an exact multiple of kAppendBytes or the
  // stream was empty, in which case finish follows directly.
  if (!buffer.isEmpty()) co_await appendImport(asset, sequence++, buffer, cancelled);
  Value finish = assetCommand("finish_attachment", asset);
  finish.set("now_ms", clock_.wallMs());
  checkImport(cancelled);
  co_await api_.callWhile(familyRequest("documents", std::move(finish)), whileImporting(cancelled));
}

// Takes the bytes and the test by reference, so the caller must keep both unchanged until the task
// completes. sendImport does so by awaiting each append before it clears the buffer.
QCoro::Task<> Documents::appendImport(Value asset, std::int64_t sequence, const QByteArray& bytes,
                                      const std::function<bool()>& cancelled) {
  Value append = assetCommand("append_attachment", asset);
  append.set("sequence", sequence);
  append.set("data", base64Of(bytes));
  // Cancellation is tested here just before sending, and again by the queue through whileImporting
  // while the request waits.
  checkImport(cancelled);
  co_await api_.callWhile(familyRequest("documents", std::move(append)), whileImporting(cancelled));
}

// After a failed import: true when the engine had completed the attachment,
// which then stays; any other is aborted until the engine answers that all
// of it is gone (each abort frees a part of its chunks). The clean-up goes
// around the queue's test (a lock or a left note must not stop it), and its
// first failure ends it quietly.
QCoro::Task<bool> Documents::discardImport(Value asset) {
  try {
    const Value state = co_await call(assetCommand("get_attachment", asset));
    if (isTrue(documentMember(state, "complete"))) co_return true;
  } catch (...) {
    // When the state cannot be read, completion is unconfirmed and control goes on to the abort.
    logCaught();
  }
  try {
    for (;;) {
      const Value reply = co_await call(assetCommand("abort_attachment", asset));
      if (isTrue(documentMember(reply, "done"))) break;
    }
  } catch (...) {
    // An error here is not passed on, so importStream rethrows the failure that stopped the import
    // and not one from the clean-up.
    logCaught();
  }
  co_return false;
}

}  // namespace zelvan::ui
