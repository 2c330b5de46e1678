// Content leaving the notebook for a place the user chose. Every such write
// goes through saveExportCopy: the engine is asked whether content may leave
// the device before the copy starts, before every slice of at most 64 KiB
// and once more before the finished file is moved onto the target, and the
// caller's permission is asked around each of those requests. NoteExports
// drives the engine's "export" family: render a selection, copy the
// rendered file, record the outcome and release the rendered file.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/byte_stream.h"
#include "json/value.h"

namespace zelvan::ui {

// Whether content may still leave the device; asked afresh at every check.
using ExportAllowed = std::function<bool()>;

// What an export copies: content pulled one byte list at a time.
using ExportStream = ByteStream;

// Completes when the caller's permission and the engine both let content
// leave the device. Without a predicate, the caller always allows it.
QCoro::Task<> authorizeExport(NotebookApi& backend, ExportAllowed allowed = {});

// Streams the content into a temporary folder ".quadrel-export-XXXXXX"
// beside `target` and renames its "content" onto `target`, which it
// replaces; the folder is deleted whatever happens. A withdrawn permission
// leaves neither the target nor the folder. File-system failures arrive as
// std::system_error.
QCoro::Task<> saveExportCopy(NotebookApi& backend, std::unique_ptr<ExportStream> stream, QString target,
                             ExportAllowed allowed);

// The end of an export as the sheet shows it.
struct ExportDelivery {
  QString outcome;  // "saved" or "cancelled"
  // Why the history record or the clean-up did not happen; none when both did.
  std::optional<QString> warning;
};

class NoteExports {
 public:
  NoteExports(NotebookApi& backend, ExportAllowed allowed, channel::Clock& clock)
      : backend_(backend), allowed_(std::move(allowed)), clock_(clock) {}

  // One page of 50 of what the note can export: "items", "unreadable", "next".
  QCoro::Task<core::json::Value> options(QString documentId, std::optional<std::int64_t> after);
  // One page of past exports, newest first: "events", "unreadable", "next".
  QCoro::Task<core::json::Value> history(std::optional<std::int64_t> before, std::optional<QString> documentId);
  // The rendered export ("id", "path", "file_name", "bytes", ...), once allowed.
  QCoro::Task<core::json::Value> prepare(core::json::Value selection);
  // Copies the rendered file onto `target`, then records "saved" and releases
  // it. A failed copy is recorded "failed" and released as far as the engine
  // lets it, and its own failure goes on.
  QCoro::Task<ExportDelivery> save(core::json::Value prepared, QString target);
  // Records "cancelled" and releases the rendered file.
  QCoro::Task<ExportDelivery> cancel(core::json::Value prepared);
  // Deletes the rendered file; the event stays.
  QCoro::Task<> release(core::json::Value prepared);
  // One command of the family as it is ({"action": ...}); the reply's data.
  QCoro::Task<core::json::Value> call(core::json::Value command);

 private:
  QCoro::Task<> finish(core::json::Value prepared, QString outcome, QString destination);
  QCoro::Task<ExportDelivery> recordDelivery(core::json::Value prepared, QString outcome, QString destination);

  NotebookApi& backend_;
  ExportAllowed allowed_;
  channel::Clock& clock_;
};

}  // namespace zelvan::ui
