// The focused recording view of the library destination: the recording
// library (a searchable list of the notebook's recordings, its rows built
// only as they come into view) and the recording detail (everything about
// the selected recording on one scrolling page: heading, playback, markers,
// tools and actions, the user's notes, the generated notes with their links
// back to the audio, and the transcript with per-segment corrections).
#pragma once

#include <QAbstractListModel>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "channel/src/clock.h"
#include "home/recording_actions.h"
#include "playback/hero_player.h"
#include "records/note.h"
#include "widgets/reading_order.h"

class QLineEdit;
class QListView;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace zelvan::ui {

class NotebookController;
class NotebookHome;

// The state the library and the detail share: the search text with its
// pending search.
class RecordingViewState final : public QObject {
  Q_OBJECT

 public:
  static constexpr channel::Clock::Duration kSearchDelay = std::chrono::milliseconds(250);

  explicit RecordingViewState(NotebookController& controller, QObject* parent = nullptr);
  ~RecordingViewState() override;

  NotebookController& controller() const { return controller_; }
  const QString& searchText() const { return searchText_; }
  // A change of the search field: the search runs once the typing has
  // paused for kSearchDelay.
  void setSearchText(QString text);

 signals:
  void changed();

 private:
  NotebookController& controller_;
  QString searchText_;
  std::optional<channel::Clock::TimerId> searchTimer_;
};

// What the detail hands on to the actions and views of other features; an
// action left empty leaves its control disabled, a view left empty leaves
// its place empty.
struct RecordingDetailActions {
  // The title a rename gave a recording before the list caught up, if any;
  // the detail reads it again on refresh().
  TitleOverride titleOverride;
  // Moves whenever `titleOverride` may answer otherwise; without it the
  // library asks for every row's title each time it draws again.
  std::function<std::uint64_t()> titleRevision;
  std::function<void(const Note& recording)> rename;
  std::function<void(const Note& recording)> openNote;
  // _process, _edit, _export(audio), _openSharing, _delete, _correct(index).
  std::function<void()> process;
  std::function<void()> edit;
  std::function<void(bool audio)> exportRecording;
  std::function<void(const QString& kind, const QString& id)> openSharing;
  std::function<void()> remove;
  std::function<void(qsizetype index)> correct;
  // The sharing button's label for a resource.
  std::function<QString(const QString& kind, const QString& id)> sharingLabel;
  // The markers section of a recording (keyed "markers-" + id by the
  // detail), given the revision it shows and whether it is enabled.
  std::function<QWidget*(const Note& recording, std::int64_t revision, bool enabled)> markers;
  // The processing selector, the audio and speaker tools and the
  // generation drafts.
  std::function<QWidget*()> processingSelector;
  std::function<QWidget*(const Note& recording, bool hasAudio)> audioTools;
  std::function<QWidget*(const Note& recording, bool hasAudio)> speakerTools;
  std::function<QWidget*(const Note& recording)> generationDrafts;
};

// The rows of the library: the controller's recordings in its order.
class RecordingListModel final : public QAbstractListModel {
 public:
  enum Role { subtitleRole = Qt::UserRole + 1, warningRole, selectedRole };

  explicit RecordingListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
  void setRecordings(const std::vector<Note>& notes, const std::optional<QString>& selectedId);
  void setSelected(const std::optional<QString>& selectedId);
  // The rows' titles as `override` gives them, else their recordings' own.
  void retitle(const TitleOverride& override);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  const QString& idAt(int row) const { return rows_[std::size_t(row)].id; }
  int rowOf(const QString& id) const;

  // One row's lines.
  static QString title(const Note& note);
  static QString subtitle(const Note& note);

 private:
  struct Row {
    QString id;
    QString ownTitle;
    QString title;
    QString subtitle;
    bool warning = false;
  };
  std::vector<Row> rows_;
  std::optional<QString> selectedId_;
};

// Draws a row: the icon, the title on at most two lines and the subtitle.
class RecordingRowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class RecordingLibrary final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kSearchHint = QStringLiteral("Search this device");
  static inline const QString kEmpty =
      QStringLiteral("No recordings yet. Press Record or import a 16 kHz mono PCM WAV file.");

  // `titleOverride` gives renamed recordings their new titles, asked again
  // for a new list or when `titleRevision` moved.
  RecordingLibrary(RecordingViewState& state, TitleOverride titleOverride = {},
                   std::function<std::uint64_t()> titleRevision = {}, QWidget* parent = nullptr);

  QLineEdit* searchField() const { return search_; }
  QListView* list() const { return list_; }
  RecordingListModel& model() const { return *model_; }
  QLabel* emptyText() const { return empty_; }
  // Draws again from the controller and the renamed titles.
  void refresh();
  // Gives the keyboard to the list of recordings, or to the search field
  // while there are none.
  void takeFocus();

 signals:
  // A recording was chosen, and from the keyboard (Enter on its row).
  void chosen();
  void chosenByKeys();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool choose(const QModelIndex& index);

  RecordingViewState& state_;
  NotebookController& controller_;
  TitleOverride titleOverride_;
  std::function<std::uint64_t()> titleRevision_;
  // The title revision the rows were last retitled at.
  std::optional<std::uint64_t> retitledAt_;
  QLineEdit* search_ = nullptr;
  QStackedWidget* body_ = nullptr;
  QLabel* empty_ = nullptr;
  QListView* list_ = nullptr;
  RecordingListModel* model_ = nullptr;
  // The controller's list the rows were read from.
  const Note* listed_ = nullptr;
  std::size_t listedCount_ = 0;
};

class RecordingDetail final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kNothingSelected = QStringLiteral("Select a recording to review its audio and notes.");
  static inline const QString kNoTranscript = QStringLiteral(
      "The original audio is saved. Transcribe uses the installed Whisper model on this device.");
  // How often the page holding the focus looks for its control.
  static constexpr std::chrono::milliseconds kSettleInterval{100};
  static inline const QString kReviewNote = QStringLiteral(
      "Review generated notes against the audio. Playback links open the input used for generation.");

  RecordingDetail(NotebookController& controller, RecordingDetailActions actions, QWidget* parent = nullptr);
  ~RecordingDetail() override;

  // Draws again what changed (the controller's changes come by themselves).
  void refresh();
  // The detail is opened (from its note, from the list): the page starts
  // at its top, with the keyboard, when it was on the page, on its first
  // control. Only the redraws the detail makes by itself keep the place.
  void startAtTop();
  // The same, opened by the home (from its note, by a search hit): the
  // keyboard, when it was on the page as the detail was left, is on the
  // page's first control.
  void openedAtTop();
  // Gives the keyboard to the selected recording's play button (else to
  // the first control shown); false when it shows none.
  bool takeFocus();

  // The playback row.
  QPushButton* playButton() const { return play_; }
  QSlider* slider() const { return slider_; }
  QLabel* positionText() const { return position_; }
  QLabel* heading() const { return heading_; }

  // The title of the generated notes: whole, or how many sections of how
  // many a partial generation holds.
  static QString generatedTitle(const core::json::Value& generation);
  // An item's owner line, none when the item has no "owner".
  static std::optional<QString> ownerLine(const core::json::Value& item);

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void changed();
  // Makes the content anew, the focus kept in its place and, for the same
  // recording, the page where it was scrolled to.
  void build();
  // Whether the control shows in the page's view (true for one outside
  // the page).
  bool inView(const QWidget* control) const;
  void fill();
  // Where the focus moved to: a control of the page is the place a redraw
  // gives it back to.
  void focusMoved(QWidget* now);
  // A redraw hid or disabled the focused control: the page holds the focus
  // (and stays where it is) until that place has an enabled control again.
  void holdFocus();
  // Whether the page still holds the focus for the place after a look.
  bool settleFocus();
  // Gives the held place's control the focus, or, once the controller is
  // done while that control stays disabled, the control before it.
  bool restoreHeld();
  // Keeps the new page at `value` while its parts are laid out and read,
  // until a person scrolls it.
  void keepScroll(int value);
  void refreshPlayback();
  void addEvidence(QVBoxLayout* column, const Note& note, const core::json::Value& item, const QString& revisionId);
  QString signature() const;
  // A panel of the recording's audio (the audio or the speaker tools) as
  // `make` makes it, kept while the detail shows the same recording.
  struct KeptPanel {
    QPointer<QWidget> panel;
    // The recording and has-audio flag it was made for.
    std::pair<QString, bool> madeFor;
  };
  static QWidget* kept(KeptPanel& kept, const std::function<QWidget*(const Note&, bool)>& make, const Note& note,
                       bool hasAudio);

  NotebookController& controller_;
  RecordingDetailActions actions_;
  // What the content was built from: the selected note and the rest.
  std::optional<core::json::Value> builtNote_;
  QString built_;
  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
  QPointer<QPushButton> play_;
  QPointer<PlayerSlider> slider_;
  QPointer<QLabel> position_;
  QPointer<QLabel> heading_;
  KeptPanel audioTools_;
  KeptPanel speakerTools_;
  // The scrolling page and the recording it shows.
  QPointer<QScrollArea> page_;
  QString builtFor_;
  // The place of the control last focused on the page, and the page's
  // hold of the focus for it.
  FocusPlace focusPlace_{nullptr};
  FocusHold pageFocus_;
  // The keyboard was on the page when the detail was last hidden.
  bool focusLeftInside_ = false;
  // Looks at the held place while the page holds the focus.
  std::optional<channel::Clock::TimerId> settleTimer_;
  // Set while the new page is kept where the old one was scrolled to.
  std::shared_ptr<bool> keepingScroll_;
};

// The focused recording view: the library beside the detail in the desktop
// layout; in the narrow one, the library until a recording is selected and
// the detail then.
class RecordingView final : public QWidget {
 public:
  static constexpr int kLibraryWidth = 280;

  RecordingView(NotebookController& controller, RecordingDetailActions actions, QWidget* parent = nullptr);

  RecordingViewState& state() const { return *state_; }
  RecordingLibrary* library() const { return library_; }
  RecordingDetail* detail() const { return detail_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();

  RecordingViewState* state_;
  RecordingLibrary* library_;
  QWidget* divider_;
  RecordingDetail* detail_;
};

// The detail's actions over a home: its renamed titles, its actions on a
// recording and the markers section.
RecordingDetailActions homeDetailActions(NotebookHome& home);
// The focused recording view of a home's library page with those actions.
QWidget* homeRecordingView(NotebookHome& home, QWidget* parent);

}  // namespace zelvan::ui
