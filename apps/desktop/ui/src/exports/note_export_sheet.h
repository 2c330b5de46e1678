// The export sheet: a dialog in which the user makes a readable copy of a
// note, or of the notebook overview, outside the encrypted notebook. Its
// Export tab is a form of choices, loaded page by page from what the engine
// can export, turned into a checked selection; "Save file" has the engine
// render it, asks where to save it and copies it there. Its History tab
// lists past exports, whose choices can be reused.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "attachments/file_dialogs.h"
#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/lifetime.h"
#include "exports/note_export_presentation.h"
#include "exports/note_exports.h"
#include "json/value.h"
#include "widgets/reading_order.h"

class QScrollArea;
class QVBoxLayout;
class QPushButton;
class QToolButton;

namespace zelvan::ui {

class NoteExportHistory;

// What the sheet works with, all fixed when it is built.
struct NoteExportInputs {
  NotebookApi* backend = nullptr;
  channel::Clock* clock = nullptr;
  FileDialogs* dialogs = &FileDialogs::standard();
  // The note's id, or the notebook's in overview mode.
  QString documentId;
  bool overview = false;
  // Whether exporting is allowed now; always when none is given.
  std::function<bool()> allowed;
};

// The sheet's values and its export run; the views draw them.
class NoteExportSheetState final : public QObject {
  Q_OBJECT

 public:
  using Value = core::json::Value;

  explicit NoteExportSheetState(NoteExportInputs inputs, QObject* parent = nullptr);
  ~NoteExportSheetState() override;

  // Keys and labels, in the order they are offered.
  using Choice = ExportChoice;
  static const std::vector<Choice>& formats();
  static const std::vector<Choice>& sections();
  // The label of a section key, "Content" for any other.
  static QString sectionLabel(const QString& key);
  // "m:ss" of a duration in milliseconds; none counts as 0.
  static QString duration(std::optional<double> ms);
  static QString audioKey(const QString& recordingId, const std::optional<QString>& trackId);
  static bool hasTimedTranscript(const Value& item);

  const NoteExportInputs& inputs() const { return in_; }
  bool overview() const { return in_.overview; }
  bool allowed() const { return !in_.allowed || in_.allowed(); }
  // Shown, no cancel requested, and allowed.
  bool permitted() const;
  // A service whose permission is `permitted` when guarded, else `allowed`.
  NoteExports api(bool guarded = false) const;

  // The values of the form.
  QString format() const { return format_; }
  QStringList chosenSections() const { return sections_; }
  QStringList attachmentChoices() const { return attachments_; }
  const std::vector<std::pair<QString, Value>>& audioChoices() const { return audio_; }
  const std::vector<Value>& items() const { return items_; }
  QString mapStyle() const { return mapStyle_; }
  std::optional<QString> subtitleRecording() const { return subtitleRecording_; }
  std::optional<QString> recordingScope() const { return recordingScope_; }
  bool timestamps() const { return timestamps_; }
  bool speakers() const { return speakers_; }
  bool sourceLinks() const { return sourceLinks_; }
  bool noteAppendices() const { return noteAppendices_; }
  std::optional<std::int64_t> next() const { return next_; }
  bool complete() const { return complete_; }
  bool loading() const { return loading_; }
  std::optional<QString> loadError() const { return loadError_; }
  std::int64_t unreadable() const { return unreadable_; }
  int tab() const { return tab_; }
  int historyKey() const { return historyKey_; }
  bool busy() const { return busy_; }
  bool cancelRequested() const { return cancelRequested_; }
  bool finishing() const { return finishing_; }
  std::int64_t skippedSegments() const { return skipped_; }
  const std::optional<ExportDelivery>& lastDelivery() const { return lastDelivery_; }
  std::optional<QString> notice() const { return notice_; }
  std::optional<QString> error() const { return error_; }

  // Derived values.
  std::vector<Value> recordings() const;
  std::vector<Value> attachments() const;
  bool subtitle() const;
  std::vector<std::pair<QString, Value>> offeredAudio() const;
  QStringList unresolvedAudio() const;
  QStringList unresolvedAttachments() const;
  // The selection the engine renders, keys in their fixed order.
  Value selection() const;
  // Why the current choices cannot be exported; none when they can.
  std::optional<QString> selectionProblem() const;

  // Changes the user makes.
  void setFormat(const QString& format);
  void setSection(const QString& key, bool chosen);
  void setAttachment(const QString& id, bool chosen);
  void setAudio(const QString& recordingId, const std::optional<QString>& trackId, bool chosen);
  void setMapStyle(const QString& style);
  void setSubtitleRecording(const QString& id);
  void clearRecordingScope();
  void setTimestamps(bool on);
  void setSpeakers(bool on);
  void setSourceLinks(bool on);
  void setNoteAppendices(bool on);
  void removeUnresolvedChoices();
  void setTab(int tab);
  void requestCancel();
  // Takes over the choices of an earlier export.
  void useChoices(const Value& selection);

  // Loads the first page of what the note can export, or the next one.
  QCoro::Task<> loadOptions(bool more = false);
  // Renders the selection, asks where to save it and saves it there.
  QCoro::Task<> exportNote(QWidget* dialogParent);
  // The sheet is gone: a running export stops at its next check.
  void close();
  // The caller's allowed() may have changed: the views draw again.
  void allowedChanged() { update(); }

 signals:
  void changed();
  // The form should show its top (after reused choices).
  void scrollToTop();

 private:
  // Holds while the sheet lives and is not closed.
  Lifetime shown() const;
  void update();
  const Value* recording(const QString& id) const;

  NoteExportInputs in_;
  bool closed_ = false;

  QString format_ = "markdown";
  QStringList sections_{"text", "summary", "actions", "decisions", "questions"};
  QStringList attachments_;
  std::vector<std::pair<QString, Value>> audio_;
  std::vector<Value> items_;
  QString mapStyle_ = "diagram";
  std::optional<QString> subtitleRecording_;
  std::optional<QString> recordingScope_;
  bool timestamps_ = false;
  bool speakers_ = false;
  bool sourceLinks_ = false;
  bool noteAppendices_ = false;
  std::optional<std::int64_t> next_;
  bool complete_ = false;
  bool loading_ = true;
  std::optional<QString> loadError_;
  std::int64_t unreadable_ = 0;
  int tab_ = 0;
  int historyKey_ = 0;
  bool busy_ = false;
  bool cancelRequested_ = false;
  bool finishing_ = false;
  std::int64_t skipped_ = 0;
  std::optional<ExportDelivery> lastDelivery_;
  std::optional<QString> notice_;
  std::optional<QString> error_;
};

// The sheet's content: title, tabs, the paused notice, the tab's content
// and, on the Export tab, the buttons.
class NoteExportSheet final : public QWidget {
  Q_OBJECT

 public:
  explicit NoteExportSheet(NoteExportInputs inputs, QWidget* parent = nullptr);
  ~NoteExportSheet() override;

  NoteExportSheetState& state() { return *state_; }
  NoteExportHistory* history() const { return history_; }
  // The export run started by "Save file", while it runs.
  bool running() const { return state_->busy(); }

 signals:
  // The close button was pressed.
  void closeRequested();

 protected:
  bool focusNextPrevChild(bool next) override;

 private:
  void refresh();
  void buildForm(QVBoxLayout* form);
  void buildResources(QVBoxLayout* form);
  void buildFooter(QVBoxLayout* form);

  std::unique_ptr<NoteExportSheetState> state_;
  QToolButton* close_;
  QPushButton* exportTab_;
  QPushButton* historyTab_;
  QWidget* paused_;
  QScrollArea* scroll_;
  QWidget* historyHost_;
  NoteExportHistory* history_ = nullptr;
  int historyBuiltFor_ = -1;
  QWidget* buttons_;
  QPushButton* cancel_;
  QPushButton* deliver_;
  // The place in the form whose control waits, disabled, while an export
  // runs: the form's area holds the focus until it is enabled again.
  FocusHold formFocus_;
};

// The dialog that holds a sheet: 700 wide on a window of at least 600, its
// height the window's clamped to 320..820 less 64; the whole window on a
// narrower one. While an export runs it cannot be closed.
class NoteExportDialog final : public QDialog {
  Q_OBJECT

 public:
  NoteExportDialog(NoteExportInputs inputs, QWidget* window);
  NoteExportSheet* sheet() const { return sheet_; }
  void reject() override;
  // The dialog's size on a window of this size.
  static QSize sizeFor(QSize window);

 private:
  NoteExportSheet* sheet_;
};

// Opens the export dialog of a note, modal; completes when it has closed.
QCoro::Task<> showNoteExport(QWidget* window, NoteExportInputs inputs);

}  // namespace zelvan::ui
