/*
 * Builds a home's recording widgets (the capture area, the banner, the quick menu and the player
 * strip) and hands the home factories that create them. State flows down: on NotebookHome::rebuilt
 * each of these four runs refresh, which reads the controller again and, save for the banner,
 * passes a new inputs struct to the child that draws it. Actions flow up through callbacks in
 * those structs, which call the controller or the home; its next rebuilt signal brings the result
 * back. A refresh does nothing once the home is disposed. Longer work runs as coroutines, which
 * guard against the home going away meanwhile.
 */
#include "home/recording_area.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "app/controller.h"
#include "attachments/file_dialogs.h"
#include "capture/capture_source_selector.h"
#include "capture/capture_source_statuses.h"
#include "engine/lifetime.h"
#include "engine/waits.h"
#include "notes/workspace_chrome.h"
#include "translation/live_translation.h"
#include "translation/translation_widgets.h"
#include "widgets/accessible_roles.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/reading_order.h"
#include "widgets/theme.h"

namespace zelvan::ui {

namespace recording_area_parts {

const QString kImportTitle = QStringLiteral("Import WAV recording");
const QString kWavFilter = QStringLiteral("WAV recordings (*.wav)");
const QString kOpen = QStringLiteral("Open");
const QString kStop = QStringLiteral("Stop");

// The home the documents workspace's player belongs to: the one whose
// places were made last.
struct HomeHolder {
  // Becomes null by itself when the home is destroyed, so the holder does not keep a home alive or
  // point at a dead one.
  QPointer<NotebookHome> home;
};

// Both arguments are taken by value, so the coroutine's frame owns them while it waits and the
// caller's note may change or go. A home that is gone or disposed turns the call into nothing.
QCoro::Task<> openNoteOf(QPointer<NotebookHome> home, Note note) {
  if (home && !home->disposed()) co_await home->openRecordingNote(std::move(note));
}

// Returns a copy, so the id can be compared with a later selection after the controller has moved
// on.
std::optional<QString> selectedId(const NotebookController& controller) {
  if (!controller.selected()) return std::nullopt;
  return controller.selected()->id();
}

// Where the live preview listens, and how.
std::optional<QString> liveStatus(const NotebookController& controller) {
  // Gives nothing while the preview is off. Computer audio is named only when the desktop capture
  // is in use and its source is the computer; any other combination reads as the microphone.
  const LiveTranscription& live = controller.liveTranscript();
  if (!live.enabled()) return std::nullopt;
  const CaptureCoordinator& capture = controller.capture();
  const bool computer = capture.usingDesktop() && capture.source() == CaptureSource::computer;
  return (computer ? QStringLiteral("Computer audio") : QStringLiteral("Microphone")) + QStringLiteral(" · ") +
         live.description();
}

// The live preview switch's subtitle.
QString previewSubtitle(const NotebookController& controller) {
  QString text = CaptureArea::kPreviewText;
  const Translations& translations = controller.translations();
  if (translations.initialized() && translations.automatic()) {
    // The added sentence starts with a space because it is joined straight onto kPreviewText.
    text += QStringLiteral(" Live translation to ") + contentLanguageName(translations.targetLanguage()) +
            QStringLiteral(" runs on this device.");
  }
  return text;
}

// The quick recording menu's window: a popup under the title bar's button
// that closes on Escape or on a press outside it; Tab and the up and down
// arrows walk its controls.
class QuickMenuPopup final : public QFrame {
 public:
  explicit QuickMenuPopup(QWidget* button) : QFrame(button, Qt::Popup), button_(button) {
    // Lets the popup, a window of its own, inherit the font and palette of the button it hangs
    // from.
    setAttribute(Qt::WA_WindowPropagation);
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    // The layout starts empty; QuickRecordingMenu puts its popover in through layout().
    column->setContentsMargins(0, 0, 0, 0);
  }

 protected:
  // Down moves the focus as Tab does and Up as Shift+Tab does. Other keys must reach the base
  // class, whose handler is what closes a popup on Escape.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) {
      focusNextPrevChild(event->key() == Qt::Key_Down);
      return;
    }
    QFrame::keyPressEvent(event);
  }
  void mousePressEvent(QMouseEvent* event) override {
    // A press on the menu's own button closes the menu, and does not reach
    // the button to open it again.
    const QPoint at = button_->mapFromGlobal(event->globalPosition().toPoint());
    // Set to true or false at each press, so a press on the button does not leave replay switched
    // off for a later press elsewhere. It has to come before the base handler, since that closes
    // the popup and the attribute is read at closing.
    setAttribute(Qt::WA_NoMouseReplay, button_->rect().contains(at));
    QFrame::mousePressEvent(event);
  }

 private:
  QWidget* button_;
};

}  // namespace recording_area_parts

using namespace recording_area_parts;

// Looks the id up in the controller's current notes, so an id whose note is no longer listed gives
// nothing. The result is a copy that stays valid when the list changes.
std::optional<Note> lastCapture(const NotebookHome& home) {
  const std::optional<QString>& id = home.lastCaptureId();
  if (!id) return std::nullopt;
  for (const Note& note : home.controller().notes()) {
    if (note.id() == *id) return note;
  }
  return std::nullopt;
}

// Asks for a file, imports it and opens the resulting note. The import's outcome is read from the
// selection: if no note is selected afterwards, or the same one as before, nothing is opened. The
// navigation count is taken before the dialog opens, so it also covers moves made while the dialog
// is up.
QCoro::Task<> importRecording(QPointer<NotebookHome> home) {
  // Ties the waits below to the home: the guarded pointer and the disposed test together say
  // whether the coroutine may still use it.
  const Lifetime life(home, [home] { return !home->disposed(); });
  life.check();
  // A destination chosen while the file imports is the newer choice.
  const int navigations = home->navigations();
  FileDialogs& dialogs = home->fileDialogs();
  QWidget* over = home->window();
  const std::optional<QString> chosen = co_await life(dialogs.openFile(over, kImportTitle, kWavFilter));
  if (!chosen || chosen->isEmpty()) co_return;
  NotebookController& controller = home->controller();
  // Must be read before the import, as it is the value the new selection is compared with. With
  // nothing selected before, any selected note counts as new.
  const std::optional<QString> before = selectedId(controller);
  const QString path = *chosen;
  const QString name = QFileInfo(path).fileName();
  co_await life(controller.importAudio(path, name));
  if (!controller.selected()) co_return;
  if (controller.selected()->id() == before) co_return;
  Note imported = *controller.selected();
  co_await home->openRecordingNote(std::move(imported), navigations);
}

// --- The recording panel ---

CaptureArea::CaptureArea(NotebookHome& home, bool desktop, std::shared_ptr<const RecordingAreaViews> views,
                         QWidget* parent)
    : QWidget(parent), home_(home), desktop_(desktop), views_(std::move(views)) {
  setObjectName(desktop ? QStringLiteral("recording-overlay") : QStringLiteral("recording-page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  // inputs() runs here while panel_ and pill_ are not yet made, so it must not use either of them.
  panel_ = new HeroCapturePanel(inputs(), this);
  column->addWidget(panel_);
  if (desktop_) {
    // Made for the desktop overlay alone. On the page there is no pill, which is why the other
    // methods test pill_ first. Its empty inputs are replaced by the refresh that ends this
    // constructor.
    HeroCapturePillInputs pill;
    pill_ = new HeroCapturePill(pill, this);
    column->addWidget(pill_, 0, Qt::AlignRight | Qt::AlignTop);
    pill_->hide();
  }
  column->addStretch(1);
  connect(&home_, &NotebookHome::rebuilt, this, &CaptureArea::refresh);
  refresh();
}

QSize CaptureArea::sizeHint() const {
  // isVisibleTo asks whether the pill would show if this area did. isVisible would be false while
  // the area itself is still hidden, and the hint would then be the panel's size.
  if (pill_ && pill_->isVisibleTo(this)) return pill_->sizeHint();
  return {HeroCapturePanel::cardWidth(desktop_), panel_->sizeHint().height()};
}

void CaptureArea::refresh() {
  if (home_.disposed()) return;
  NotebookController& controller = home_.controller();
  // Collapsing counts only while a recording is active: with the home's collapsed flag still set,
  // the full panel returns as soon as the capture is no longer active.
  const bool collapsed = desktop_ && home_.capturePanelCollapsed() && controller.capture().active();
  // The focus goes between the panel and the pill that stands in for it.
  QWidget* focused = QApplication::focusWidget();
  // Read before the visibility changes below, because hiding a widget that holds the focus takes
  // the focus away from it.
  const bool inPanel = panel_->isAncestorOf(focused);
  const bool inPill = pill_ && pill_->isAncestorOf(focused);
  if (pill_) {
    HeroCapturePillInputs pill;
    pill.paused = controller.capture().paused();
    pill.stopping = controller.capture().stopping();
    pill.elapsedMs = controller.capture().elapsedMs();
    NotebookHome* home = &home_;
    pill.onExpand = [home] { home->setCapturePanelCollapsed(false); };
    pill.onStop = [home] { runDetached(home->controller().stopRecording()); };
    pill_->setInputs(std::move(pill));
    pill_->setVisible(collapsed);
  }
  panel_->setVisible(!collapsed);
  panel_->setInputs(inputs());
  // sizeHint switches between the pill's and the panel's size, so the parent layout must be told
  // to ask again.
  updateGeometry();
  // The focus moves only if it was in the part now hidden; a refresh does not pull it from
  // elsewhere in the window.
  if (inPanel && collapsed) {
    focusFirstInReadingOrder(pill_);
  } else if (inPill && !collapsed) {
    panel_->focusFirstAction();
  }
}

// Gathers what the panel shows and does. It is more than a read: it creates the child widgets it
// needs, keeps them in members, and hands the same ones over on later calls so that they keep
// their state.
HeroCaptureInputs CaptureArea::inputs() {
  NotebookController& controller = home_.controller();
  const CaptureCoordinator& capture = controller.capture();
  HeroCaptureInputs in;
  // Fills just the CaptureSnapshot base of the inputs; the panel's own fields follow one by one.
  static_cast<CaptureSnapshot&>(in) = captureSnapshot(controller);
  in.desktop = desktop_;
  in.markers = capture.markers();
  LiveTranscription& live = controller.liveTranscript();
  if (live.enabled()) in.liveSegments = live.segments();
  in.liveTranslation = &controller.liveTranslation();
  // One row of controls while a recording runs; the panel places it under
  // the live transcript.
  if (in.active && !translationControls_)
    translationControls_ = new LiveTranslationControls(controller.liveTranslation(), this);
  // Null until the first recording runs. Once made, the same row is handed over between recordings
  // too.
  in.liveTranslationControls = translationControls_;
  const std::optional<Note> last = lastCapture(home_);
  if (!in.active) in.lastCapture = last;
  // The title is taken only when the selected note is the one being recorded; with another note
  // selected it stays unset rather than showing the wrong name.
  const std::optional<QString> recordingId = capture.recordingId();
  if (recordingId && controller.selected() && controller.selected()->id() == *recordingId)
    in.recordingTitle = controller.selected()->title();
  in.failureCode = capture.failureCode();
  in.liveStatus = liveStatus(controller);
  in.afterRecording = afterRecording();
  in.sourceSelector = sourceSelector();
  const std::vector<CaptureSourceStatus> sources = capture.sources();
  if (capture.usingDesktop() && !sources.empty()) {
    // With no density known, the statuses take the roomier form.
    const std::optional<WorkspaceDensity> density = workspaceDensity(this);
    const bool compact = density && density->compact;
    // One view, its rows updated in place; a change of density builds it again.
    if (statuses_ && statusesCompact_ == compact) {
      statuses_->setStatuses(sources, capture.paused());
    } else {
      statuses_ = new CaptureSourceStatuses(sources, capture.paused(), compact);
      statusesCompact_ = compact;
    }
    in.sourceStatuses = statuses_;
  }
  // The editor for the last capture gives way while a new recording is active.
  in.savedEditor = !in.active && last ? savedEditor(last) : nullptr;
  in.sourceLabel = capture.sourceLabel();

  NotebookController* owner = &controller;
  NotebookHome* home = &home_;
  const bool page = !desktop_;
  in.onStart = [owner] { runDetached(owner->startRecording()); };
  in.onPause = [owner] { runDetached(owner->pauseRecording()); };
  in.onResume = [owner] { runDetached(owner->resumeRecording()); };
  in.onStop = [owner] { runDetached(owner->stopRecording()); };
  in.onMarker = [owner] { runDetached(owner->addRecordingMarker()); };
  // Left unset while the controller is busy, so the panel has no import action then. The pointer
  // is guarded when the action runs, before the coroutine begins.
  if (!controller.busy()) in.onImport = [home] { runDetached(importRecording(QPointer<NotebookHome>(home))); };
  if (last) {
    // A copy, because last is local to this call and the action runs after it has returned.
    const Note opened = *last;
    in.onOpenLast = [home, opened] { home->openRecordingView(opened); };
  }
  in.onCollapse = [home] { home->setCapturePanelCollapsed(true); };
  // The flag tells the home which place is closing: true from the page, false from the overlay.
  in.onClose = [home, page] { home->closeCapturePanel(page); };
  if (live.enabled()) {
    LiveTranscription* preview = &live;
    in.onTurnOffPreview = [preview] { preview->setEnabled(false); };
  }
  return in;
}

// The processing selector above the live preview switch; the same column
// every time, its content redrawn.
QWidget* CaptureArea::afterRecording() {
  NotebookController& controller = home_.controller();
  // Built on the first call only; later calls go straight to updating the selector, switch and
  // text.
  if (!after_) {
    after_ = new QWidget;
    auto* column = new QVBoxLayout(after_);
    column->setContentsMargins(0, 0, 0, 0);
    selectorSlot_ = new QWidget(after_);
    auto* slot = new QVBoxLayout(selectorSlot_);
    slot->setContentsMargins(0, 0, 0, 0);
    column->addWidget(selectorSlot_);
    auto* row = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->addWidget(styledLabel(kPreviewTitle, "title", after_));
    previewText_ = wrappedLabel(QString(), "small", after_);
    texts->addWidget(previewText_);
    row->addLayout(texts, 1);
    previewSwitch_ = new Switch(kPreviewTitle, after_);
    LiveTranscription* live = &controller.liveTranscript();
    // A toggle by the user goes straight to the live transcript. The switch holds no state of its
    // own beyond this.
    connect(previewSwitch_.data(), &QAbstractButton::toggled, this, [live](bool on) { live->setEnabled(on); });
    row->addWidget(previewSwitch_, 0, Qt::AlignVCenter);
    column->addLayout(row);
  }
  // The same selector given the new inputs: a new one at every change of
  // the home would be announced anew and drop an open list.
  QWidget* selector = home_.actions().processingSelector(false, selectorSlot_, processingSelector_);
  // The home may hand back the same selector, another one or none. For another or none the old one
  // is deleted first, which does nothing if there was none, and a new one then takes the slot.
  if (selector != processingSelector_) {
    delete processingSelector_.data();
    processingSelector_ = selector;
    if (selector) selectorSlot_->layout()->addWidget(selector);
  }
  const CaptureCoordinator& capture = controller.capture();
  // Brought in line with the transcript through the quiet setter, since the toggled connection
  // above would write the value back.
  setCheckedQuietly(previewSwitch_, controller.liveTranscript().enabled());
  // The switch is fixed from the moment a capture starts until it is over. During that time the
  // preview can still be turned off through onTurnOffPreview, which inputs() sets while the
  // preview is enabled.
  previewSwitch_->setEnabled(!capture.starting() && !capture.active());
  previewText_->setText(previewSubtitle(controller));
  previewSwitch_->setAccessibleDescription(previewText_->text());
  return after_;
}

QWidget* CaptureArea::sourceSelector() {
  NotebookController& controller = home_.controller();
  const CaptureCoordinator& capture = controller.capture();
  CaptureSourceSelectorInputs in;
  in.source = capture.source();
  in.canRecord = controller.canRecord();
  in.computerAvailable = capture.computerAvailable();
  in.checking = capture.checking();
  in.permissions = capture.permissions();
  in.issue = capture.error();
  NotebookController* owner = &controller;
  in.onChanged = [owner](CaptureSource source) { runDetached(owner->chooseCaptureSource(source)); };
  in.onCheckAgain = [owner] { runDetached(owner->capture().initialize()); };
  // One selector is kept and given new inputs, as with the processing selector.
  if (selector_) {
    selector_->setInputs(std::move(in));
  } else {
    selector_ = new CaptureSourceSelector(std::move(in));
  }
  return selector_;
}

// The editor is cached by recording id, so refreshes for the same recording return the same widget
// and do not discard what is being edited. A different id makes a new one. If the view made no
// widget, the next call tries again.
QWidget* CaptureArea::savedEditor(const std::optional<Note>& last) {
  if (!views_->savedEditor || !last) return nullptr;
  if (editor_ && editorRecordingId_ == last->id()) return editor_;
  SavedEditorInputs in;
  in.backend = &home_.controller().backend();
  in.recordingId = last->id();
  NotebookHome* home = &home_;
  const bool page = !desktop_;
  in.onOpenDocument = [home](QString documentId) { home->savedEditorOpened(documentId); };
  // The id is captured by value, as last refers to a variable that ends with the caller.
  in.onRenamed = [home, id = last->id()](QString title) { home->setTitleOverride(id, std::move(title)); };
  in.onFiled = [home] { home->notebookDataChanged(); };
  in.onDone = [home, page] { home->savedEditorDone(page); };
  editor_ = views_->savedEditor(std::move(in), nullptr);
  if (editor_) editor_->setObjectName(QStringLiteral("saved-recording-") + last->id());
  editorRecordingId_ = last->id();
  return editor_;
}

// --- The banner ---

QString RecordingBanner::line(bool paused, std::int64_t savedMs) {
  return (paused ? QStringLiteral("Paused") : QStringLiteral("Recording")) + QStringLiteral(" · Saved audio ") +
         formatTime(savedMs);
}

RecordingBanner::RecordingBanner(NotebookHome& home, QWidget* parent) : QFrame(parent), home_(home) {
  setObjectName(QStringLiteral("recording-banner"));
  auto* row = new QHBoxLayout(this);
  auto* icon = new QLabel(this);
  icon->setPixmap(makeIcon(Icon::microphone, kRecordingRed, 20).pixmap(20, 20));
  row->addWidget(icon);
  text_ = new QLabel(this);
  row->addWidget(text_, 1);
  open_ = themedButton(recording_area_parts::kOpen, "text", this);
  NotebookHome* owner = &home_;
  connect(open_, &QPushButton::clicked, this, [owner] { owner->navigate(kRecordSection); });
  row->addWidget(open_);
  stop_ = themedButton(recording_area_parts::kStop, "outlined", this);
  connect(stop_, &QPushButton::clicked, this, [owner] { runDetached(owner->controller().stopRecording()); });
  row->addWidget(stop_);
  connect(&home_, &NotebookHome::rebuilt, this, &RecordingBanner::refresh);
  refresh();
}

void RecordingBanner::refresh() {
  if (home_.disposed()) return;
  const CaptureCoordinator& capture = home_.controller().capture();
  // Shown for a capture that runs while the user is elsewhere. It stays hidden on the desktop, and
  // in the record section, where the capture page stands.
  const bool shown = !home_.desktop() && capture.active() && home_.selectedDestination() != kRecordSection;
  setVisible(shown);
  // A hidden banner keeps its old text and button state; both are set anew before it is of use
  // again.
  if (!shown) return;
  // Shows the length of the audio already saved, not the elapsed time that the pill shows.
  text_->setText(line(capture.paused(), capture.savedDurationMs()));
  stop_->setEnabled(!capture.stopping());
}

// --- The quick recording menu ---

QuickRecordingMenu::QuickRecordingMenu(NotebookHome& home, QWidget* parent) : QToolButton(parent), home_(home) {
  setObjectName(QStringLiteral("quick-recording-menu"));
  setToolTip(kName);
  setAccessibleName(kName);
  setAutoRaise(true);
  setThemedIcon(this, Icon::soundWave);
  menu_ = new QuickMenuPopup(this);
  announceAsPopup(menu_, kName);
  // Made with full inputs, so the constructor needs no refresh of its own.
  popover_ = new HeroCapturePopover(inputs(), menu_);
  menu_->layout()->addWidget(popover_);
  connect(this, &QToolButton::clicked, this, [this] { setMenuOpen(!menuOpen()); });
  connect(&home_, &NotebookHome::rebuilt, this, &QuickRecordingMenu::refresh);
}

bool QuickRecordingMenu::menuOpen() const { return menu_->isVisible(); }

void QuickRecordingMenu::setMenuOpen(bool open) {
  // Asking for the state the menu is already in does nothing, so an open menu is not refreshed,
  // moved or stripped of its focus.
  if (open == menuOpen()) return;
  if (!open) {
    menu_->hide();
    return;
  }
  refresh();
  // Each opening starts with nothing of it focused, so that the first Tab
  // or arrow key goes to its first control.
  if (QWidget* kept = menu_->focusWidget()) kept->clearFocus();
  menu_->show();
  // As large as what it shows now, once shown, under its button's right
  // end, on the screen.
  popover_->updateGeometry();
  menu_->layout()->activate();
  const QRect room = screen()->availableGeometry();
  // Cut to the screen's free area first: std::clamp below needs its lower bound not to exceed its
  // upper one, and a menu larger than the room would break that.
  menu_->resize(menu_->sizeHint().boundedTo(room.size()));
  // Lines up the right ends: with a button 30 wide and a menu 300 wide, x starts at 30 - 300 =
  // -270 from the button's left edge.
  const QPoint below = mapToGlobal(QPoint(width() - menu_->width(), height()));
  // QRect::right() is the last pixel inside, hence the + 1. For a room from 0 with width 1000,
  // right() is 999, and a menu 300 wide may start at 700 at most.
  menu_->move(std::clamp(below.x(), room.left(), room.right() + 1 - menu_->width()),
              std::clamp(below.y(), room.top(), room.bottom() + 1 - menu_->height()));
}

// The menu is hidden before the action runs, so a change of page does not happen beneath an open
// popup. The action is called before this returns, so a temporary may be passed by reference.
void QuickRecordingMenu::closeThen(const std::function<void()>& action) {
  setMenuOpen(false);
  action();
}

void QuickRecordingMenu::refresh() {
  if (home_.disposed()) return;
  popover_->setInputs(inputs());
}

HeroCapturePopoverInputs QuickRecordingMenu::inputs() {
  NotebookController& controller = home_.controller();
  HeroCapturePopoverInputs in;
  static_cast<CaptureSnapshot&>(in) = captureSnapshot(controller);
  // Its title alone: the menu is told of each position report of the
  // playing audio, and the note holds its whole transcript.
  const std::optional<Note>& latest = home_.latestRecording();
  if (latest) in.lastTitle = latest->title();
  if (!controller.progress().isEmpty()) in.jobStatus = controller.progress();
  NotebookHome* home = &home_;
  in.onNewRecording = [this, home] { closeThen([home] { home->navigate(kRecordSection); }); };
  in.onStop = [this, home] { closeThen([home] { runDetached(home->controller().stopRecording()); }); };
  in.onOpenApp = [this, home] {
    // Whether a capture is active is asked at the click, not when the inputs were made.
    closeThen([home] { home->navigate(home->controller().capture().active() ? kRecordSection : kLibrarySection); });
  };
  in.onSettings = [this, home] { closeThen([home] { home->navigate(kSettingsSection); }); };
  // Made again on each change the controller announces, a position report
  // of the playing audio too: the action finds the recording when it runs.
  if (latest) {
    // Set only if there is a latest recording, and it looks again at the click, when there may be
    // another or none.
    in.onOpenLast = [this, home] {
      closeThen([home] {
        if (const std::optional<Note>& last = home->latestRecording())
          runDetached(openNoteOf(QPointer<NotebookHome>(home), *last));
      });
    };
  }
  return in;
}

// --- The player strip ---

PlayerStrip::PlayerStrip(NotebookHome& home, std::optional<std::vector<Note>> recordings, QWidget* parent)
    : QWidget(parent), home_(home), recordings_(std::move(recordings)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  player_ = new HeroPlayer(inputs(), this);
  column->addWidget(player_);
  connect(&home_, &NotebookHome::rebuilt, this, &PlayerStrip::refresh);
  refresh();
}

const std::vector<Note>& PlayerStrip::recordings() const {
  // Without a list of its own the strip follows the controller's notes. The reference is to the
  // live list, so it must not be kept across a change of it.
  return recordings_ ? *recordings_ : home_.controller().notes();
}

// The controller's copy comes first, so a given recording that has since changed is shown in its
// current form; the given one serves when the controller does not list it. The pointer leads into
// one of those lists and is for immediate use only.
const Note* PlayerStrip::listed(const QString& id) const {
  for (const Note& fresh : home_.controller().notes()) {
    if (fresh.id() == id) return &fresh;
  }
  for (const Note& given : recordings()) {
    if (given.id() == id) return &given;
  }
  return nullptr;
}

const Note* PlayerStrip::recording() const {
  const std::vector<Note>& list = recordings();
  if (list.empty()) return nullptr;
  const std::optional<QString>& loaded = home_.controller().loadedRecordingId();
  // Falls back to the first recording. With a, b and c listed, a loaded b is chosen; if nothing or
  // an unlisted recording is loaded, a is.
  const Note* chosen = &list.front();
  for (const Note& note : list) {
    if (loaded && note.id() == *loaded) {
      chosen = &note;
      break;
    }
  }
  return listed(chosen->id());
}

HeroPlayerInputs PlayerStrip::inputs() {
  HeroPlayerInputs in;
  const Note* played = recording();
  // Default inputs, with no actions, stand for having nothing to play.
  if (!played) return in;
  NotebookController& controller = home_.controller();
  const QString id = played->id();
  // False when nothing is loaded; the position then shows as 0 and the strip as not playing, even
  // if another recording plays.
  const bool loaded = controller.loadedRecordingId() == id;
  in.durationMs = played->durationMs();
  in.positionMs = loaded ? controller.positionMs() : 0;
  in.playing = loaded && controller.playing();
  // The inputs are made again on each position report while the audio
  // plays: the actions look their recording up when they run rather than
  // carry a copy of it, transcript and all.
  NotebookController* owner = &controller;
  // Without these two actions the strip can neither play nor seek: so it is while the controller
  // is busy or when the recording has no length.
  if (!controller.busy() && in.durationMs != 0) {
    in.onToggle = [this, owner, id] {
      const Note* note = listed(id);
      if (!note) return;
      const bool isLoaded = owner->loadedRecordingId() == id;
      if (isLoaded && owner->playing()) {
        runDetached(owner->pause());
        return;
      }
      // Play at the end starts over; a place at the end chosen on the
      // slider only shows the end.
      const std::int64_t from = isLoaded && owner->positionMs() < note->durationMs() ? owner->positionMs() : 0;
      owner->select(*note);
      runDetached(owner->play(from));
    };
    in.onSeek = [this, owner, id](std::int64_t ms) {
      const Note* note = listed(id);
      if (!note) return;
      owner->select(*note);
      // Choosing a place also starts playback there, whether or not this recording was the loaded
      // one.
      runDetached(owner->play(ms));
    };
  }
  NotebookHome* home = &home_;
  // Offered even while the controller is busy or the recording has no length, as opening the note
  // plays nothing.
  in.onTools = [this, home, id] {
    if (const Note* note = listed(id)) runDetached(openNoteOf(QPointer<NotebookHome>(home), *note));
  };
  return in;
}

void PlayerStrip::refresh() {
  if (home_.disposed()) return;
  const bool any = !recordings().empty();
  player_->setVisible(any);
  // An empty list leaves the hidden player with its former inputs.
  if (any) player_->setInputs(inputs());
}

// --- The home's places ---

void addRecordingArea(HomePages& pages, RecordingAreaViews views) {
  // Shared by the page and overlay factories and the areas they make, so the views live as long as
  // any of these does.
  const auto shared = std::make_shared<const RecordingAreaViews>(std::move(views));
  const auto holder = std::make_shared<HomeHolder>();
  // Run by each factory that is given a home, so that pages.player, which is given none, can find
  // the latest one.
  const auto remember = [holder](NotebookHome& home) { holder->home = &home; };
  pages.capturePage = [shared, remember](NotebookHome& home, QWidget* parent) -> QWidget* {
    remember(home);
    return new CaptureArea(home, false, shared, parent);
  };
  pages.overlay = [shared, remember](NotebookHome& home, QWidget* parent) -> QWidget* {
    remember(home);
    return new CaptureArea(home, true, shared, parent);
  };
  pages.banner = [remember](NotebookHome& home, QWidget* parent) -> QWidget* {
    remember(home);
    return new RecordingBanner(home, parent);
  };
  pages.playerStrip = [remember](NotebookHome& home, QWidget* parent) -> QWidget* {
    remember(home);
    // No list of its own: this strip follows the controller's notes.
    return new PlayerStrip(home, std::nullopt, parent);
  };
  pages.quickMenu = [remember](NotebookHome& home, QWidget* parent) -> QWidget* {
    remember(home);
    return new QuickRecordingMenu(home, parent);
  };
  pages.player = [holder](const std::vector<Note>& recordings, QWidget* parent) -> QWidget* {
    // Gives no player before any place has been made, or after the remembered home has been
    // destroyed.
    if (!holder->home) return nullptr;
    // The strip keeps its own copy of the given recordings, so the caller's list need not outlive
    // it.
    return new PlayerStrip(*holder->home, recordings, parent);
  };
}

}  // namespace zelvan::ui
