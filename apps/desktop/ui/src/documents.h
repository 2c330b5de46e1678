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

#include <optional>

#include "backend.h"
#include "channel/src/clock.h"
#include "json/value.h"
#include "note.h"

namespace zelvan::ui {

class Documents {
 public:
  Documents(NotebookApi& api, channel::Clock& clock) : api_(api), clock_(clock) {}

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

 private:
  NotebookApi& api_;
  channel::Clock& clock_;
};

}  // namespace zelvan::ui
