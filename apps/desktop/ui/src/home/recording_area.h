// Everything the home screen shows about recording and playback outside a
// recording's detail: the recording panel (the "Record" page of the narrow
// layout, the overlay of the desktop one) with the pill it collapses to,
// the narrow layout's recording banner, the quick recording menu of the
// title bar, the import of a WAV file and the player strip. The views are
// those of the recording panel and the player; what is made here gives
// them the controller's and the home's state and acts on their actions,
// redrawing whenever the home does.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/capture_source_selector.h"
#include "capture/recording_menu.h"
#include "capture/recording_panel.h"
#include "capture/recording_pill.h"
#include "home/home_screen.h"
#include "home/recording_actions.h"
#include "playback/hero_player.h"
#include "records/note.h"
#include "widgets/controls.h"

class QLabel;
class QPushButton;

namespace zelvan::ui {

class CaptureSourceStatuses;
class LiveTranslationControls;
class NotebookBackend;

// What the saved-recording editor is given.
struct SavedEditorInputs {
  NotebookBackend* backend = nullptr;
  QString recordingId;
  std::function<void(QString documentId)> onOpenDocument;
  // Told the recording's note's new title after a rename.
  std::function<void(QString title)> onRenamed;
  // Told after the recording's note was filed in another notebook.
  std::function<void()> onFiled;
  std::function<void()> onDone;
};

// The views of other screens that the recording area shows; an empty maker
// leaves its place empty.
struct RecordingAreaViews {
  std::function<QWidget*(SavedEditorInputs inputs, QWidget* parent)> savedEditor;
};

// Fills the home's places of the recording area: the capture page, the
// overlay, the banner, the player strip, the quick recording menu and the
// documents workspace's player.
void addRecordingArea(HomePages& pages, RecordingAreaViews views = {});

// The recording in the controller's list that was captured last, or none.
std::optional<Note> lastCapture(const NotebookHome& home);

// Imports one WAV file the user chooses as a new recording and opens its
// note; nothing happens when no file with a path was chosen.
QCoro::Task<> importRecording(QPointer<NotebookHome> home);

// The recording panel, in page form or as the desktop overlay (which shows
// the pill instead while collapsed during a capture).
class CaptureArea final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kPreviewTitle = QStringLiteral("Live transcript preview");
  static inline const QString kPreviewText =
      QStringLiteral("Optional local preview. Final transcription runs after recording.");

  CaptureArea(NotebookHome& home, bool desktop, std::shared_ptr<const RecordingAreaViews> views,
              QWidget* parent = nullptr);

  // Redraws from the home and the controller.
  void refresh();
  HeroCaptureInputs inputs();

  HeroCapturePanel* panel() const { return panel_; }
  HeroCapturePill* pill() const { return pill_; }
  Switch* previewSwitch() const { return previewSwitch_; }
  QLabel* previewText() const { return previewText_; }

  QSize sizeHint() const override;

 private:
  QWidget* afterRecording();
  QWidget* sourceSelector();
  QWidget* savedEditor(const std::optional<Note>& last);

  NotebookHome& home_;
  bool desktop_;
  std::shared_ptr<const RecordingAreaViews> views_;
  HeroCapturePanel* panel_ = nullptr;
  HeroCapturePill* pill_ = nullptr;
  QPointer<QWidget> after_;
  QPointer<QWidget> selectorSlot_;
  QPointer<QWidget> processingSelector_;
  QPointer<Switch> previewSwitch_;
  QPointer<QLabel> previewText_;
  QPointer<CaptureSourceSelector> selector_;
  QPointer<CaptureSourceStatuses> statuses_;
  bool statusesCompact_ = false;
  QPointer<LiveTranslationControls> translationControls_;
  QPointer<QWidget> editor_;
  QString editorRecordingId_;
};

// The narrow layout's line about a running recording, away from its page.
class RecordingBanner final : public QFrame {
  Q_OBJECT

 public:
  explicit RecordingBanner(NotebookHome& home, QWidget* parent = nullptr);
  void refresh();
  // "Paused" or "Recording", " · Saved audio " and the saved time.
  static QString line(bool paused, std::int64_t savedMs);

  QLabel* text() const { return text_; }
  QPushButton* open() const { return open_; }
  QPushButton* stop() const { return stop_; }

 private:
  NotebookHome& home_;
  QLabel* text_ = nullptr;
  QPushButton* open_ = nullptr;
  QPushButton* stop_ = nullptr;
};

// The title bar's button that opens and closes the quick recording menu.
class QuickRecordingMenu final : public QToolButton {
  Q_OBJECT

 public:
  static inline const QString kName = QStringLiteral("Quick recording menu");

  explicit QuickRecordingMenu(NotebookHome& home, QWidget* parent = nullptr);
  void refresh();
  HeroCapturePopoverInputs inputs();

  bool menuOpen() const;
  void setMenuOpen(bool open);
  // The menu's window.
  QWidget* menu() const { return menu_; }
  HeroCapturePopover* popover() const { return popover_; }

 private:
  void closeThen(const std::function<void()>& action);

  NotebookHome& home_;
  QWidget* menu_ = nullptr;
  HeroCapturePopover* popover_ = nullptr;
};

// The player of a list of recordings (none: the controller's list): the
// one loaded for playback, else the first, in its freshest copy.
class PlayerStrip final : public QWidget {
  Q_OBJECT

 public:
  PlayerStrip(NotebookHome& home, std::optional<std::vector<Note>> recordings, QWidget* parent = nullptr);
  void refresh();
  // The recording played (the loaded one of the strip's recordings, else
  // the first, as the controller lists it now), and the player's inputs
  // for it.
  const Note* recording() const;
  HeroPlayerInputs inputs();

  HeroPlayer* player() const { return player_; }

 private:
  const std::vector<Note>& recordings() const;
  // The recording of that id as the controller lists it, else as the strip
  // was given it; null once neither holds it.
  const Note* listed(const QString& id) const;

  NotebookHome& home_;
  std::optional<std::vector<Note>> recordings_;
  HeroPlayer* player_ = nullptr;
};

}  // namespace zelvan::ui
