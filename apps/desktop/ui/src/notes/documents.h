// The user interface's client for the engine's notes: it builds the command
// maps, sends them and answers the replies as they come; it keeps no state.
// Note commands go as {"op": "documents", "command": map tagged "op"}, the
// output family's as {"op": "output", "command": map tagged "action"}.
// Every failure arrives as the StorageFailure of the engine or of a check
// here. Changes carry "now_ms", the clock's wall time in whole milliseconds.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/byte_stream.h"
#include "generation/device_resources.h"
#include "json/value.h"
#include "records/note.h"

namespace zelvan::ui {

struct DocumentsOptions {
  // Asked before and during every export of attachment bytes; none means
  // always allowed.
  std::function<bool()> exportPermission;
  // The device's resources for thumbnail work; without a reader, or when it
  // fails, the thumbnail request carries none.
  ResourceReader resources;
};

class Documents {
 public:
  // The size of every attachment append but the last.
  static constexpr qsizetype kAppendBytes = 262'144;
  // The longest thumbnail text that is decoded.
  static constexpr std::size_t kLongestPreviewText = 4'194'304;

  Documents(NotebookApi& api, channel::Clock& clock, DocumentsOptions options = {});

  // A documents command as it is; the reply's data.
  QCoro::Task<core::json::Value> call(core::json::Value command);
  // The note record: "document", "blocks", "recordings", "recording".
  QCoro::Task<core::json::Value> get(QString id);
  // The note summaries in the engine's order; "filter" is left out without one.
  QCoro::Task<Records> list(std::optional<core::json::Value> filter);
  // A new "Untitled note", filed in the notebook when one is given; its id.
  QCoro::Task<QString> create(std::optional<QString> notebookId);
  // The title is trimmed; an empty one fails "invalid_request" unsent.
  QCoro::Task<core::json::Value> rename(core::json::Value document, QString title);
  // "before" is the block's text as it was shown.
  QCoro::Task<core::json::Value> editText(core::json::Value block, QString text);
  QCoro::Task<core::json::Value> addText(QString id, QString text);
  // {"output": the current output or absent, "automatic": flag}.
  QCoro::Task<core::json::Value> currentOutput(QString documentId);
  // Corrects one section of the current output: "before" is the section's
  // items as they were shown, "value" the new texts.
  QCoro::Task<core::json::Value> editOutput(QString documentId, QString section, core::json::Value before,
                                            QStringList value);
  // The saved versions of the note's output, newest first.
  QCoro::Task<core::json::Value> outputs(QString documentId);
  // Selects a saved version; none follows the newest model draft.
  QCoro::Task<core::json::Value> selectOutput(QString documentId, std::optional<QString> revisionId);
  // The note of a recording.
  QCoro::Task<core::json::Value> forRecording(QString recordingId);
  // Changes the note's organisation ("patch" as the engine takes it).
  QCoro::Task<core::json::Value> organize(QString id, core::json::Value patch);

  // Whether the attachment's bytes are on this device; a deleted one is not.
  QCoro::Task<bool> attachmentAvailable(QString assetId);
  // The PNG thumbnail of an attachment once it is ready; none while it is
  // being made, for other formats and for thumbnails too large to show.
  QCoro::Task<std::optional<QByteArray>> imagePreview(QString assetId);
  // The export authorisation with the export permission.
  QCoro::Task<> authorizeSharing();
  // Writes the attachment's bytes to `file` through the export copy writer
  // once the export is allowed; the chunks are read as the writer asks for
  // them. An attachment not yet whole on this device fails "incomplete".
  QCoro::Task<> saveCopy(QString assetId, QString file);
  // Imports one attachment into a note from a stream: appends of
  // kAppendBytes numbered from 0, then the finish. `byteLength` (declared)
  // and `maxBytes` (a limit) may each be none; `image` chooses the kind
  // "image" over "file". A cancelled or failed import drops the stream and
  // leaves no part of the attachment behind, unless the engine had already
  // completed it.
  QCoro::Task<> importStream(QString documentId, std::unique_ptr<ByteStream> bytes,
                             std::optional<std::int64_t> byteLength, std::function<bool()> cancelled, bool image,
                             std::optional<std::int64_t> maxBytes, QString mediaType, QString fileName);

 private:
  class AttachmentChunks;

  QCoro::Task<> sendImport(core::json::Value asset, std::unique_ptr<ByteStream> bytes,
                           std::optional<std::int64_t> byteLength, std::function<bool()> cancelled,
                           std::optional<std::int64_t> maxBytes);
  QCoro::Task<> appendImport(core::json::Value asset, std::int64_t sequence, const QByteArray& bytes,
                             const std::function<bool()>& cancelled);
  QCoro::Task<bool> discardImport(core::json::Value asset);
  std::function<bool()> exportTest() const;

  NotebookApi& api_;
  channel::Clock& clock_;
  DocumentsOptions options_;
};

}  // namespace zelvan::ui
