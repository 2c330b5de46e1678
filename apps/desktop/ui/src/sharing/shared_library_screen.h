// What other accounts share with the signed-in account, read-only: the
// "Shared with me" list, a shared note's page (its text, its recordings'
// notes, drafts and timed transcripts, and, when the owner included them,
// its audio and files) and a shared notebook's overview. Everything shown
// comes from another account and is drawn as plain text. Shared media is
// touched only while the note's access rule holds; whenever it fails, the
// media is released at once and its temporary files are deleted.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/change_signal.h"
#include "engine/lifecycle_policy.h"
#include "engine/lifetime.h"
#include "json/value.h"
#include "sharing/shared_media.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace zelvan::ui {

class FileDialogs;
class LifecycleSource;
class MemoryWarnings;
class NativePlayback;
class SharedMediaCard;
class SharingDevices;
class SharingMemberships;

// Whether `value` is one shared item of the engine's sharing list or get
// answer: a map whose "document" is a map with text "id" and "title", and
// whose "share_id" and "owner_account" are texts.
bool isSharedItem(const core::json::Value& value);

// Tells of every change of the device connection or of the memberships.
class SharedChangeSignal final : public ChangeSignal {
  Q_OBJECT

 public:
  SharedChangeSignal(SharingDevices& devices, SharingMemberships& memberships, QObject* parent = nullptr);
  ~SharedChangeSignal() override;

 private:
  SharingDevices& devices_;
  SharingMemberships& memberships_;
  Lifetime devicesLife_{nullptr};
  Lifetime membershipsLife_{nullptr};
  std::uint64_t devicesListener_ = 0;
  std::uint64_t membershipsListener_ = 0;
};

// What opens a shared note: fixed for the life of its screen.
struct SharedNoteInputs {
  NotebookApi* backend = nullptr;
  // The notebook root's "scratch" folder.
  QString scratchFolder;
  NativePlayback* playback = nullptr;
  // The engine's get answer for the note.
  core::json::Value item;
  // {"recording_id", "start_ms"}: a moment to play once media is ready.
  std::optional<core::json::Value> initialSource;
  SharingDevices* devices = nullptr;
  SharingMemberships* memberships = nullptr;
  // Opens the sharing page of this note's share (share id, note id).
  std::function<void(QString shareId, QString documentId)> reviewAccess;
  // Passed on by the opener; the screen does not use it.
  std::function<void(QString kind, QString id)> openSharing;
  // The account for which the note was opened.
  QString accountId;
  FileDialogs* fileDialogs = nullptr;
  channel::Clock* clock = nullptr;
  // The application's lifecycle and memory warnings; none: never heard.
  LifecycleSource* lifecycle = nullptr;
  MemoryWarnings* memoryWarnings = nullptr;
  // Whether the screen's page is the current, topmost one; none: true.
  std::function<bool()> pageCurrent;
};

class SharedNoteScreen final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kTitle = QStringLiteral("Shared note");
  static inline const QString kEnded = QStringLiteral("Sharing access ended.");
  static inline const QString kAccountChanged = QStringLiteral("Account changed. Reopen this note from Shared with me.");
  static inline const QString kReadOnly = QStringLiteral(" \u00b7 Read-only copy");
  static inline const QString kMediaIncluded =
      QStringLiteral("Audio and files included. Originals stay read-only; exported copies cannot be revoked.");
  static inline const QString kMediaPaused =
      QStringLiteral("Media access paused by your account, privacy or recording state.");
  static inline const QString kMemoryLow =
      QStringLiteral("Media previews paused because memory is low. Your shared content is retained.");
  static inline const QString kRefresh = QStringLiteral("Refresh audio and files");
  static inline const QString kNoMedia = QStringLiteral("No audio or files attached to this note.");
  static inline const QString kNotShared = QStringLiteral("Audio and files not shared \u00b7 source playback unavailable");
  static inline const QString kSharedWith = QStringLiteral("Shared with");
  static inline const QString kTranscript = QStringLiteral("Transcript");

  explicit SharedNoteScreen(SharedNoteInputs inputs, QWidget* parent = nullptr);
  ~SharedNoteScreen() override;

  // The access rule: shown on the current page, notebook work available,
  // no memory pressure, the same signed-in account and device binding, in
  // the foreground without a capture, the share not ended.
  bool contextAllowed() const;
  // The device connection's account id, device id and endpoint id.
  QString currentBinding() const;

  // The page may have become current or stopped being current.
  void pageChanged();
  // A change of the device connection or of the memberships.
  void authorizationChanged();
  void lifecycleChanged(LifecycleState state);
  void memoryPressure();

  QCoro::Task<> startMedia();
  void releaseMedia();
  // "Refresh audio and files": the note again from the engine, then media.
  QCoro::Task<> refreshMedia();
  QCoro::Task<> playSource(SharedMediaSource source, std::optional<std::int64_t> seekMs = std::nullopt);
  // The reader's recorded audio of a recording ("recording_id"), if any.
  std::optional<SharedMediaSource> sourceFor(const core::json::Value& recording) const;
  // Plays that audio from `ms`; empty unless the moment lies inside timed,
  // available audio.
  std::function<void()> timestampPlayback(const core::json::Value& recording, std::int64_t ms);

  // The state.
  const QString& binding() const { return binding_; }
  SharedMediaReader* reader() const { return reader_.get(); }
  const std::optional<QString>& mediaMessage() const { return mediaMessage_; }
  bool starting() const { return starting_; }
  bool initialPositionUsed() const { return initialUsed_; }
  const std::vector<SharedMediaCard*>& cards() const { return cards_; }

 private:
  struct TimeButton {
    QPushButton* button;
    std::shared_ptr<const core::json::Value> recording;
    std::int64_t ms;
  };

  const core::json::Value& document() const;
  // The end in milliseconds of the recording's timed, available audio.
  std::optional<std::uint64_t> playableEnd(const core::json::Value& recording) const;
  std::function<bool()> mediaPermission(std::uint64_t generation) const;
  QString shareId() const;
  bool shown() const { return !disposed_; }
  // Follows a change of whether the page is current; at the start, also
  // without one.
  void followPage(bool starting);
  void redraw();
  void redrawMedia();
  void buildContent();
  void addRecording(const core::json::Value& recording);
  void addContent(QWidget* widget, Qt::Alignment alignment = {});
  static QCoro::Task<> closeReader(std::shared_ptr<SharedMediaReader> reader, std::vector<QPointer<SharedMediaCard>> cards);
  QCoro::Task<> runStartMedia(std::shared_ptr<SharedMediaReader>* made, std::uint64_t generation);
  // Ties the media's work to this generation of it, while the screen is not
  // disposed of.
  Lifetime mediaLife(std::uint64_t generation) const;

  SharedNoteInputs inputs_;
  core::json::Value currentItem_;
  QString binding_;
  std::shared_ptr<SharedMediaReader> reader_;
  std::optional<QString> mediaMessage_;
  bool starting_ = false;
  bool pageCurrent_ = true;
  bool workAvailable_ = true;
  bool memoryPressure_ = false;
  bool initialUsed_ = false;
  bool disposed_ = false;
  std::uint64_t mediaGeneration_ = 0;
  Lifetime devicesLife_{nullptr};
  Lifetime membershipsLife_{nullptr};
  std::uint64_t devicesListener_ = 0;
  std::uint64_t membershipsListener_ = 0;

  // The page.
  QLabel* title_ = nullptr;
  QPushButton* sharedWith_ = nullptr;
  QLabel* notice_ = nullptr;
  QWidget* body_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  std::vector<QPointer<QWidget>> content_;
  QLabel* owner_ = nullptr;
  QWidget* media_ = nullptr;
  QLabel* paused_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* message_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QLabel* empty_ = nullptr;
  QLabel* notShared_ = nullptr;
  QVBoxLayout* cardColumn_ = nullptr;
  std::vector<SharedMediaCard*> cards_;
  std::vector<QString> cardKeys_;
  std::vector<TimeButton> timeButtons_;
};

// What the "Shared with me" screen is given by its opener.
struct SharedLibraryScreenInputs {
  std::shared_ptr<NotebookApi> backend;
  QString scratchFolder;
  NativePlayback* playback = nullptr;
  SharingDevices* devices = nullptr;
  SharingMemberships* memberships = nullptr;
  // The sharing page of a note's share (share id, note id), and of any
  // resource (kind, id): passed on to the shared note screen.
  std::function<void(QString shareId, QString noteId)> openShare;
  std::function<void(QString kind, QString id)> openSharing;
  FileDialogs* fileDialogs = nullptr;
  channel::Clock* clock = nullptr;
  LifecycleSource* lifecycle = nullptr;
  MemoryWarnings* memoryWarnings = nullptr;
};

class SharedLibraryScreen final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kTitle = QStringLiteral("Shared with me");
  static inline const QString kIntroduction = QStringLiteral(
      "Notes received from other accounts. Shared notes are read-only. Audio and files are available only when "
      "the owner included them and transfer is complete.");
  static inline const QString kListFailed = QStringLiteral("Shared notes are unavailable. Try again.");
  static inline const QString kEmpty =
      QStringLiteral("Accepted invitations wait for a reachable owner device before notes appear here.");
  static inline const QString kOpenFailed =
      QStringLiteral("This shared note is no longer available. Refresh the list.");
  static inline const QString kAccountChanged = QStringLiteral("Account changed. Reopen from Shared with me.");
  static inline const QString kNotebookTitle = QStringLiteral("Shared notebook");
  static inline const QString kRefresh = QStringLiteral("Refresh");

  // Remembers the account, listens to the connection and the memberships
  // and loads the list.
  explicit SharedLibraryScreen(SharedLibraryScreenInputs inputs, QWidget* parent = nullptr);
  ~SharedLibraryScreen() override;

  QCoro::Task<> load();
  // Opens one item in a page above the list; `initialSource` goes on to a
  // shared note unchanged.
  QCoro::Task<> open(core::json::Value item, std::optional<core::json::Value> initialSource = std::nullopt);
  // The listener of the device connection: an account change.
  void changed();
  void membershipsChanged();
  // Takes the topmost page away.
  void back();
  // The open-note action of a shared notebook's overview: the listed item
  // of that note, opened on top; nothing when it is not listed.
  void openNote(const QString& documentId, std::optional<core::json::Value> source);

  // The state.
  const std::vector<core::json::Value>& items() const { return items_; }
  const std::optional<QString>& error() const { return error_; }
  bool loading() const { return loading_; }
  // The pages above the list, bottom first.
  std::vector<QWidget*> pages() const;
  QWidget* topPage() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Page;

  bool current(std::uint64_t generation) const { return !disposed_ && generation == loadGeneration_; }
  void redraw();
  void redrawRows();
  void push(Page* page);
  void pagesChanged();
  bool pageCurrent(const QWidget* page) const;

  SharedLibraryScreenInputs inputs_;
  std::vector<core::json::Value> items_;
  std::optional<QString> error_;
  bool loading_ = true;
  std::optional<QString> accountId_;
  std::uint64_t loadGeneration_ = 0;
  std::uint64_t accountEpoch_ = 0;
  bool disposed_ = false;
  bool pageCheckScheduled_ = false;
  Lifetime devicesLife_{nullptr};
  Lifetime membershipsLife_{nullptr};
  std::uint64_t devicesListener_ = 0;
  std::uint64_t membershipsListener_ = 0;

  QStackedWidget* stack_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QLabel* emptyLabel_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
};

}  // namespace zelvan::ui
