// What the home screen does on a recording or a document at the user's
// request: rename it, edit the user's own notes, correct a transcript
// segment, delete it, export its audio or notes as plain files, open the
// sharing pages, start note generation, and the processing selector with
// its provider setup page. Each asks first where content leaves the
// encrypted notebook or is destroyed, and runs its notebook work as one of
// the controller's operations, so that it is refused while the controller
// is busy and its failure becomes the controller's message.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "generation/processing_selector_inputs.h"
#include "json/value.h"
#include "records/note.h"

class QDialog;
class QPushButton;
class QWidget;

namespace channel {
class Clock;
}

namespace zelvan::ui {

class DeviceSyncService;
class Documents;
class FileDialogs;
class LifecycleSource;
class MemoryWarnings;
class NativePlayback;
class NotebookBackend;
class NotebookController;
class WorkspaceChrome;

// What the sharing screen is given for one resource.
struct SharingPageInputs {
  DeviceSyncService* devices = nullptr;
  QString kind;
  QString id;
  std::optional<QString> notebookId;
  std::optional<QString> shareId;
  bool invitationsAllowed = false;
};

// What the shared library screen is given.
struct SharedLibraryInputs {
  NotebookBackend* backend = nullptr;
  QString scratchFolder;
  NativePlayback* playback = nullptr;
  std::function<void(QString shareId, QString noteId)> openShare;
  std::function<void(QString kind, QString id)> openSharing;
  FileDialogs* fileDialogs = nullptr;
  channel::Clock* clock = nullptr;
  // What the home hears of the application's lifecycle and of memory.
  LifecycleSource* lifecycle = nullptr;
  MemoryWarnings* memoryWarnings = nullptr;
};

// The views of other screens that the actions show; an empty maker leaves
// its place empty.
struct RecordingActionViews {
  // Answers `current` with the new inputs where it can, else a new panel.
  std::function<QWidget*(ProcessingSelectorInputs inputs, QWidget* parent, QWidget* current)> processingSelector;
  // The provider settings for the controller.
  std::function<QWidget*(NotebookController& controller, QWidget* parent)> providerSettings;
  std::function<QWidget*(SharingPageInputs inputs, QWidget* parent)> sharingScreen;
  std::function<QWidget*(SharedLibraryInputs inputs, QWidget* parent)> sharedLibrary;
  // The sharing memberships: the label of a resource, and the reload after
  // the sharing screen has closed.
  std::function<QString(QString kind, QString id, std::optional<QString> notebookId)> sharingLabel;
  std::function<QCoro::Task<>()> refreshSharing;
};

// What the actions read and change of the home that holds them (the
// `NotebookHome`); `homeWidget()` is the home's own widget, over whose
// window the actions open their dialogs.
class RecordingHome {
 public:
  virtual QWidget* homeWidget() = 0;
  virtual NotebookController& controller() const = 0;
  virtual const std::shared_ptr<Documents>& documents() const = 0;
  virtual FileDialogs& fileDialogs() const = 0;
  virtual bool disposed() const = 0;
  virtual LifecycleSource* lifecycleSource() const = 0;
  virtual MemoryWarnings* memoryWarnings() const = 0;
  virtual WorkspaceChrome* chrome() const = 0;
  virtual void setTitleOverride(const QString& recordingId, QString title) = 0;

 protected:
  ~RecordingHome() = default;
};

class RecordingActions {
 public:
  // The notes file of an export, in the notebook's working folder.
  static inline const QString kScratch = QStringLiteral("scratch");
  static inline const QString kRenameFailed = QStringLiteral("Could not open the title editor.");
  static inline const QString kSharingLabel = QStringLiteral("Sharing status · review access");

  // The home must outlive every action it starts; an action that finds the
  // home gone stops.
  RecordingActions(RecordingHome& home, RecordingActionViews views);

  // The document title of a recording, in the text editor dialog.
  QCoro::Task<> renameRecording(Note recording);
  // The user's own title and notes of the selected recording.
  QCoro::Task<> editNotes();
  // One segment of the selected recording's latest transcript.
  QCoro::Task<> correct(qsizetype index);
  // The selected recording, after asking.
  QCoro::Task<> deleteRecording();
  // The selected recording's audio (true) or notes (false) as a plain
  // file, after asking.
  QCoro::Task<> exportRecording(bool audio);
  QCoro::Task<> openSharing(QString kind, QString id, std::optional<QString> notebookId = std::nullopt);
  QPushButton* sharingStatus(QString kind, QString id, std::optional<QString> notebookId, QWidget* parent);
  QCoro::Task<> openSharedLibrary();
  // Starts note generation for a document, or for the selected recording.
  QCoro::Task<> process(std::optional<QString> documentId = std::nullopt);
  ProcessingSelectorInputs processingSelectorInputs(bool localOnly = false) const;
  QWidget* processingSelector(bool localOnly, QWidget* parent, QWidget* current = nullptr) const;
  QCoro::Task<> openProviderSetup();

  // The processing selector's current local model for these settings.
  static QString currentLocalModel(const core::json::Value& settings);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zelvan::ui
