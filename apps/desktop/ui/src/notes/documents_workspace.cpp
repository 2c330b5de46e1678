#include "notes/documents_workspace.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "engine/lifetime.h"
#include "engine/waits.h"
#include "mind_maps/mind_map_view.h"
#include "notes/document_transcript.h"
#include "notes/documents_workspace_parts.h"
#include "notes/library_pane.h"
#include "notes/note_attachments.h"
#include "notes/note_output_view.h"
#include "notes/note_sheet.h"
#include "notes/notebook_overview_screen.h"
#include "notes/related_passages_dialog.h"
#include "tasks/tasks_board.h"
#include "translation/translation_widgets.h"
#include "widgets/controls.h"
#include "widgets/flow_layout.h"
#include "widgets/icons.h"
#include "widgets/input_policy.h"
#include "widgets/reading_order.h"
#include "widgets/theme.h"
#include "widgets/theme_switch.h"

namespace zelvan::ui {

namespace {

// A recording may start for the open note now.
bool voiceEnabled(const DocumentsWorkspaceState& state) {
  return state.inputs().canRecord && !state.inputs().recordingActive && !state.recordStarting();
}

bool generateEnabled(const DocumentsWorkspaceState& state) {
  return !state.inputs().recordingActive && !state.inputs().processingBusy;
}

QString generateLabel(bool busy, bool drafted) {
  return busy ? QStringLiteral("Processing…") : drafted ? QStringLiteral("Generate new draft")
                                                       : QStringLiteral("Generate notes");
}

QString optionsLabel(bool busy) { return busy ? QStringLiteral("Processing…") : QStringLiteral("Generate notes…"); }

using core::json::Value;
using workspace_parts::exportCheck;
using workspace_parts::field;
using workspace_parts::kDockWidth;
using workspace_parts::organizationFlag;
using workspace_parts::saveLine;
using workspace_parts::savedCorrection;
using workspace_parts::textButton;
using workspace_parts::textOf;

constexpr int kLibraryWidth = 300;
constexpr int kCardRadius = 16;
constexpr qreal kOutlineWidth = 1.5;
constexpr int kCardPadding = 18;
constexpr int kCardSpacing = 8;
constexpr int kBlockTextSize = 17;
constexpr qreal kScrollingTabsWidth = 340;
constexpr qreal kPanelShare = 0.43;
constexpr int kPanelMin = 300;
constexpr int kPanelMax = 430;
constexpr int kTabHeight = 44;
constexpr int kDetailMargin = 16;
constexpr int kEmptyGap = 28;
constexpr int kNarrowBarHeight = 56;
constexpr int kBackButtonSize = 48;
// How far inside the edge of its list a block just added is brought.
constexpr int kAddedMargin = 8;

// The recording of an audio block: the record's "recordings" entry under
// the block's recording id, else its "recording" when that is the one.
std::optional<Note> blockRecording(const Value& block, const Value& record) {
  const Value& id = field(field(block, "data"), "recording_id");
  if (!id.is_string()) return std::nullopt;
  const Value& listed = field(field(record, "recordings"), id.as_string());
  if (listed.is_object()) return Note(listed);
  const Value& single = field(record, "recording");
  if (single.is_object() && field(field(single, "capture"), "recording_id") == id) return Note(single);
  return std::nullopt;
}

QLabel* contentText(const QString& text, const QFont& font, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label->setFont(font);
  return label;
}

// The card of a block: rounded, a text block's outlined and unfilled, the
// others filled with the card colour and no outline.
class BlockCard final : public QFrame {
 public:
  BlockCard(bool outlined, QWidget* parent) : QFrame(parent), outlined_(outlined) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (outlined_) {
      painter.setPen(QPen(palette().color(QPalette::Mid), kOutlineWidth));
      painter.setBrush(Qt::NoBrush);
    } else {
      painter.setPen(Qt::NoPen);
      painter.setBrush(palette().color(QPalette::AlternateBase));
    }
    const qreal inset = kOutlineWidth / 2;
    painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), kCardRadius, kCardRadius);
  }

 private:
  bool outlined_;
};

// A text block's text: the reading face at 17, lines 1.6 apart.
QLabel* blockText(const QString& text, const QFont& font, QWidget* parent) {
  QLabel* label = contentText(QString(), font, parent);
  label->setTextFormat(Qt::RichText);
  label->setText(QStringLiteral("<div style=\"line-height: 160%; white-space: pre-wrap;\">%1</div>")
                     .arg(text.toHtmlEscaped()));
  label->setAccessibleName(text);
  return label;
}

// The generate action, then the note again once it has finished.
QCoro::Task<> generateNotes(QPointer<DocumentsWorkspaceState> state, QString id) {
  const Lifetime life(state);
  if (!life || !state->inputs().generateAction) co_return;
  // Held here: the home may hand in new inputs while it runs.
  const std::function<QCoro::Task<>(QString)> generate = state->inputs().generateAction;
  try {
    co_await generate(id);
  } catch (...) {
    // The home shows the failure of its generate action.
    logCaught();
    co_return;
  }
  life.check();
  co_await state->refreshCurrent();
}

// The saved versions; the note again after a selection.
QCoro::Task<> showVersions(QPointer<QWidget> view, QPointer<DocumentsWorkspaceState> state, QString id,
                           std::optional<QString> selected) {
  if (!view || !state) co_return;
  const Lifetime life(state);
  const std::optional<bool> answer = co_await life(showOutputHistory(view, state->documents(), id, selected));
  if (answer == true) co_await state->refreshCurrent();
}

// A row of tabs too wide for its place shows a run of whole tabs that holds
// the current one, beside the menu that names every tab: no tab shows cut
// under scroll buttons, whichever is chosen.
class WholeTabs final : public QObject {
 public:
  WholeTabs(QTabBar* tabs, QWidget* row, QWidget* menu) : QObject(tabs), tabs_(tabs), row_(row), menu_(menu) {
    // Their widths while all show, side by side.
    for (int index = 0; index < tabs->count(); ++index) widths_.push_back(tabs->tabRect(index).width());
    tabs->setUsesScrollButtons(false);
    row->installEventFilter(this);
    connect(tabs, &QTabBar::currentChanged, this, [this] { fit(); });
    fit();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == row_ && event->type() == QEvent::Resize) fit();
    return QObject::eventFilter(watched, event);
  }

 private:
  // One past the last tab that fits whole from `from` on.
  int endFrom(int from, int room) const {
    int used = 0;
    int end = from;
    while (end < int(widths_.size()) && used + widths_[std::size_t(end)] <= room) used += widths_[std::size_t(end++)];
    return end;
  }
  void fit() {
    const int room = row_->width() - menu_->sizeHint().width();
    const int current = std::max(0, tabs_->currentIndex());
    // The run moves only as far as the current tab needs.
    first_ = std::min(first_, current);
    while (first_ < current && endFrom(first_, room) <= current) ++first_;
    while (first_ > 0 && endFrom(first_ - 1, room) >= endFrom(first_, room)) --first_;
    const int end = std::max(endFrom(first_, room), first_ + 1);
    for (int index = 0; index < int(widths_.size()); ++index) {
      const bool shown = index >= first_ && index < end;
      if (tabs_->isTabVisible(index) != shown) tabs_->setTabVisible(index, shown);
    }
  }

  QTabBar* tabs_;
  QWidget* row_;
  QWidget* menu_;
  std::vector<int> widths_;
  int first_ = 0;
};

// Home and End on a row of tabs choose its first and its last tab, as the
// arrows choose the next one.
class TabEnds final : public QObject {
 public:
  explicit TabEnds(QTabBar* tabs) : QObject(tabs), tabs_(tabs) { tabs->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != tabs_ || event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Home && key->key() != Qt::Key_End) ||
        (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || tabs_->count() == 0) {
      return QObject::eventFilter(watched, event);
    }
    const bool home = key->key() == Qt::Key_Home;
    for (int step = 0; step < tabs_->count(); ++step) {
      const int index = home ? step : tabs_->count() - 1 - step;
      if (tabs_->isTabEnabled(index)) {
        tabs_->setCurrentIndex(index);
        break;
      }
    }
    return true;
  }

 private:
  QTabBar* tabs_;
};

// A redrawn scrolling list or page comes back to `kept`, its place before
// the redraw, once its range reaches it, through the moves of its layout
// on the way (a notice above it coming with the same redraw); `store` is
// told every place a person or the keyboard moves it to while it shows.
void keepPlace(QScrollBar* bar, int kept, std::function<void(int)> store) {
  auto pending = std::make_shared<int>(kept);
  QObject::connect(bar, &QScrollBar::rangeChanged, bar, [bar, pending](int, int maximum) {
    if (*pending <= 0) return;
    bar->setValue(std::min(*pending, maximum));
    if (maximum >= *pending) *pending = 0;
  });
  QObject::connect(bar, &QScrollBar::valueChanged, bar, [bar, pending, store = std::move(store)](int value) {
    // Not shown, it is laid out on its own (the list a redraw replaced,
    // emptied as it goes): nobody moved it.
    if (!bar->isVisible()) return;
    if (*pending > 0 && value == std::min(*pending, bar->maximum())) return;
    *pending = 0;
    store(value);
  });
  if (kept > 0 && bar->maximum() > 0) bar->setValue(std::min(kept, bar->maximum()));
}

// The note's detail in a column that scrolls upright: where the header
// and the tab bar would take over a third of the height, the pages
// take the whole height below the tab bar, so that the header scrolls away
// above them; choosing a tab brings the tab bar to the top. Where there is
// room, the column fits its place and does not scroll.
class FoldingDetail final : public QScrollArea {
 public:
  FoldingDetail(QWidget* column, std::vector<QWidget*> above, QWidget* tabRow, QWidget* pages, int kept,
                std::function<void(int)> keep, QWidget* parent)
      : QScrollArea(parent), above_(std::move(above)), tabRow_(tabRow), pages_(pages) {
    setObjectName(QStringLiteral("noteDetailColumn"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    setWidget(column);
    // The place kept across redraws comes back once the range holds it.
    keepPlace(verticalScrollBar(), kept, std::move(keep));
    // What heads the pages may grow after the column is made (the
    // translation bar comes once its service answers).
    column->installEventFilter(this);
  }

  // Brings the tab bar to the top when the pages fill the height below it.
  void showPages() {
    if (folded_) verticalScrollBar()->setValue(tabRow_->y());
  }

  QSize sizeHint() const override { return widget()->sizeHint(); }
  QSize minimumSizeHint() const override { return {widget()->minimumSizeHint().width(), 0}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QScrollArea::resizeEvent(event);
    fit();
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == widget() && event->type() == QEvent::LayoutRequest) fit();
    return QScrollArea::eventFilter(watched, event);
  }

 private:
  static int heightOf(const QWidget* widget, int width) {
    return widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
  }
  void fit() {
    const int room = viewport()->height();
    const int width = viewport()->width();
    int header = 0;
    for (const QWidget* widget : above_) header += heightOf(widget, width);
    const int tabs = heightOf(tabRow_, width);
    folded_ = 3 * (header + tabs) > room;
    pages_->setMinimumHeight(folded_ ? std::max(0, room - tabs) : 0);
  }

  std::vector<QWidget*> above_;
  QWidget* tabRow_;
  QWidget* pages_;
  bool folded_ = false;
};

}  // namespace

// The view.

DocumentsWorkspace::DocumentsWorkspace(DocumentsWorkspaceInputs inputs, const WorkspaceShell& shell, QWidget* parent)
    : QWidget(parent),
      shell_(shell),
      state_(std::make_unique<DocumentsWorkspaceState>(withRelatedPassages(std::move(inputs)))) {
  setAccessibleName(QStringLiteral("Library"));
  state_->setDialogParent(this);
  parked_ = new QWidget(this);
  parked_->hide();
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  connect(state_.get(), &DocumentsWorkspaceState::changed, this, &DocumentsWorkspace::build);
  connect(state_.get(), &DocumentsWorkspaceState::rowsChanged, this, &DocumentsWorkspace::showRows);
  connect(state_.get(), &DocumentsWorkspaceState::listed, this, &DocumentsWorkspace::followListLoads);
  connect(state_.get(), &DocumentsWorkspaceState::notebookChosen, this, &DocumentsWorkspace::showNotebook);
  connect(state_.get(), &DocumentsWorkspaceState::revisionChanged, this, &DocumentsWorkspace::followRevision);
  connect(state_.get(), &DocumentsWorkspaceState::controlsChanged, this, &DocumentsWorkspace::followControls);
  connect(state_.get(), &DocumentsWorkspaceState::sourceOpenRequested, this,
          [this](const Value& source, const QString& id) { runDetached(state_->openSource(source, id)); });
  connect(state_.get(), &DocumentsWorkspaceState::sourceBlockRequested, this, &DocumentsWorkspace::showSourceBlock);
  // A note just made takes the focus from where it was asked for (the
  // sidebar's "New note", the library's): on its "Rename note", which
  // names it. The shown one: a drawing of the note made before this one
  // lies hidden among the content until it is deleted.
  connect(state_.get(), &DocumentsWorkspaceState::madeNoteShown, this,
          [this] { focusShown(QStringLiteral("renameNote")); });
  // A note opened from a page that went as it opened (a task's link to its
  // note, a recording's "Open note") takes the keyboard, as a search hit's
  // note does: the focus that went with that page, or that the library
  // page kept from before, is in no control of this note.
  connect(state_.get(), &DocumentsWorkspaceState::askedNoteShown, this, &DocumentsWorkspace::focusOpenedNote);
  connect(state_.get(), &DocumentsWorkspaceState::blocksAdded, this, &DocumentsWorkspace::revealBlocks);
  connect(state_.get(), &DocumentsWorkspaceState::nothingAdded, this, &DocumentsWorkspace::revealAddControls);
  // The tab moves once the redraw that shows the passage has been laid out.
  connect(state_.get(), &DocumentsWorkspaceState::transcriptTabRequested, this, [this](const QString& id) {
    const QPointer<DocumentsWorkspace> self(this);
    QTimer::singleShot(0, this, [self, id] {
      if (!self || self->state_->openNoteId() != id || self->wideDetail_) return;
      self->tabIndex_[QStringLiteral("note-tabs-%1-false").arg(id)] = 1;
      self->build();
    });
  });
  // After the tab above has moved: the passage a hit opened takes the
  // keyboard, else the tabs of the note it opened.
  connect(state_.get(), &DocumentsWorkspaceState::hitShown, this, [this](const QString& id) {
    const QPointer<DocumentsWorkspace> self(this);
    QTimer::singleShot(0, this, [self, id] {
      if (self && self->state_->openNoteId() == id) self->focusOpenedNote(id);
    });
  });
  build();
}

DocumentsWorkspace::~DocumentsWorkspace() = default;

bool DocumentsWorkspace::focusShown(const QString& objectName) {
  if (!content_) return false;
  for (QWidget* control : content_->findChildren<QWidget*>(objectName)) {
    if (!control->isVisibleTo(content_)) continue;
    control->setFocus(Qt::OtherFocusReason);
    return true;
  }
  return false;
}

void DocumentsWorkspace::focusOpenedNote(const QString& id) {
  auto* transcript = qobject_cast<DocumentTranscript*>(keyedWidget(QStringLiteral("transcript-") + id));
  if (transcript && transcript->focusPassage()) return;
  for (QTabBar* tabs : findChildren<QTabBar*>(QStringLiteral("noteTabs"))) {
    if (tabs->isVisible()) {
      tabs->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
}

void DocumentsWorkspace::revealBlocks(const QStringList& ids) {
  // Once laid out, after the lists have taken back their places.
  QTimer::singleShot(0, this, [this, ids] {
    if (!content_) return;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QWidget* page = nullptr;
    QRect shown;
    for (const QString& id : ids) {
      for (QWidget* card : content_->findChildren<QWidget*>(QStringLiteral("block-") + id)) {
        if (!card->isVisible() || (page && card->parentWidget() != page)) continue;
        page = card->parentWidget();
        shown |= card->geometry();
      }
    }
    if (!page) return;
    // With the controls that add more, below them, where all fit.
    auto* area = qobject_cast<QScrollArea*>(page->parentWidget() ? page->parentWidget()->parentWidget() : nullptr);
    auto* controls = page->findChild<QWidget*>(QStringLiteral("addControls"), Qt::FindDirectChildrenOnly);
    if (area && controls && controls->isVisible()) {
      const QRect withControls = shown | controls->geometry();
      if (withControls.height() + 2 * kAddedMargin <= area->viewport()->height()) shown = withControls;
    }
    revealInScrollAreas(page, shown, kAddedMargin);
  });
}

void DocumentsWorkspace::revealAddControls() {
  // The controls pressed stay in view, with the notice the redraw put
  // above the note.
  QTimer::singleShot(0, this, [this] {
    if (!content_) return;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    for (QWidget* controls : content_->findChildren<QWidget*>(QStringLiteral("addControls"))) {
      if (controls->isVisible()) revealInScrollAreas(controls, controls->rect(), kAddedMargin);
    }
  });
}

void DocumentsWorkspace::setInputs(DocumentsWorkspaceInputs inputs) {
  state_->setInputs(withRelatedPassages(std::move(inputs)));
}

DocumentsWorkspaceInputs DocumentsWorkspace::withRelatedPassages(DocumentsWorkspaceInputs inputs) {
  if (!inputs.relatedPassages && inputs.search) {
    LocalSearchService* search = inputs.search;
    inputs.relatedPassages = [this, search](QString text, QString noteId) {
      return askRelatedPassages(this, *search, std::move(noteId), std::move(text));
    };
  }
  return inputs;
}

bool DocumentsWorkspace::inFront() const {
  const WorkspacePanels* panels = shell_.panels(*this);
  return !panels || panels->section() == 0;
}

void DocumentsWorkspace::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (shell_.desktop(*this) != wide_) {
    build();
    return;
  }
  if (!state_->openRecord_) return;
  const int width = availableDetailWidth();
  if (detailLayout(width) != detailLayout(detailWidth_)) {
    build();
    return;
  }
  detailWidth_ = width;
  if (panel_) panel_->set(panel_->open(), panelWidth(width));
}

void DocumentsWorkspace::keyPressEvent(QKeyEvent* event) {
  const bool back = event->key() == Qt::Key_Escape ||
                    (event->key() == Qt::Key_Left && event->modifiers() == Qt::AltModifier);
  if (back && narrowDetail_) {
    state_->backToLibrary();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void DocumentsWorkspace::showRows() {
  if (!pane_ || !pane_->showRows()) build();
}

void DocumentsWorkspace::followListLoads() {
  // Each load of the library reads the overview shown again, and its
  // translations: notes filed or added elsewhere show in its count, lists
  // and translation bar.
  if (!showsOverview()) return;
  const QString id = state_->notebookSelection_.notebookId;
  const int revision = state_->listRevision_;
  if (auto* surface = qobject_cast<TranslationSurface*>(keyedWidget(QStringLiteral("translation-notebook-") + id))) {
    if (surface->inputs().revision != Value(revision)) {
      TranslationSurface::Inputs in = surface->inputs();
      in.revision = Value(revision);
      surface->setInputs(std::move(in));
    }
  }
  auto* overview = qobject_cast<NotebookOverviewScreen*>(keyedWidget(QStringLiteral("notebook-overview-") + id));
  if (!overview || overview->inputs().refreshTick == revision) return;
  NotebookOverviewScreenInputs in = overview->inputs();
  in.refreshTick = revision;
  overview->setInputs(std::move(in));
}

void DocumentsWorkspace::showNotebook() {
  DocumentsWorkspaceState& state = *state_;
  QWidget* focused = window()->focusWidget();
  // What else the content shows (a notice, the recovered photos' banner
  // with its note's button) is built with it.
  if (!wide_ || !shell_.desktop(*this) || !pane_ || !detail_ || state.notice_ || state.recoveredPhotos() ||
      (focused && detail_->isAncestorOf(focused)) || !pane_->showNotebook()) {
    build();
    return;
  }
  followSection();
  state.updateActionsSheet();
  libraryOpenNote_.reset();
  const bool overview = showsOverview();
  QWidget* body = detail_->parentWidget();
  usedKeys_ = paneKeys_;
  QWidget* next = overview ? notebookDetail(body) : detail(true, body);
  if (next != detail_) {
    delete body->layout()->replaceWidget(detail_, next);
    keepSelector(detail_);
    detail_->hide();
    // A kept view goes with its key, or stays parked; any other goes now.
    if (std::none_of(keyed_.begin(), keyed_.end(), [this](const auto& kept) { return kept.second == detail_; })) {
      detail_->deleteLater();
    }
    detail_ = next;
    next->show();
  }
  dropUnusedViews();
}

void DocumentsWorkspace::followPanels() {
  // Only the narrow detail and the note sheet follow the section; the
  // folded sidebar shows in the detail's header.
  const WorkspacePanels* panels = shell_.panels(*this);
  if (content_ && panels && panels->collapsed() == builtCollapsed_) {
    followSection();
    return;
  }
  build();
}

bool DocumentsWorkspace::showsOverview() const {
  return state_->notebookOverview_ && state_->notebookSelection_.kind == NotebookSelection::Kind::notebook;
}

void DocumentsWorkspace::followSection() {
  DocumentsWorkspaceState& state = *state_;
  const bool overview = showsOverview();
  const bool shown = state.openRecord_.has_value() || overview;
  narrowDetail_ = !wide_ && inFront() && shown;
  if (!inFront()) state.dismissNoteSheet();
  if (state.detailReport_) state.detailReport_->reportMobileDetail(&state, narrowDetail_);
}

void DocumentsWorkspace::build() {
  ++builds_;
  DocumentsWorkspaceState& state = *state_;
  wide_ = shell_.desktop(*this);
  const bool overview = showsOverview();
  const bool shown = state.openRecord_.has_value() || overview;

  WorkspacePanels* panels = shell_.panels(*this);
  if (panels != state.detailReport_) {
    if (state.detailReport_) {
      state.detailReport_->reportMobileDetail(&state, false);
      disconnect(state.detailReport_, nullptr, this, nullptr);
    }
    state.detailReport_ = panels;
    if (panels) connect(panels, &WorkspacePanels::changed, this, &DocumentsWorkspace::followPanels);
  }
  builtCollapsed_ = panels && panels->collapsed();
  followSection();

  state.updateActionsSheet();

  // The focus stays in its place across the redraw (a menu's action, a
  // chip, a keystroke in the title filter): the control or note row that
  // had it before has it again. Taken before the kept views move into the
  // new content, which drops their focus.
  const FocusPlace focusPlace = heldFocus_.holding() ? heldFocus_.place() : FocusPlace(content_);
  QWidget* focused = focusPlace.focused();
  auto* oldPane = focused ? content_->findChild<LibraryPane*>() : nullptr;
  const std::optional<QString> focusedNote = oldPane ? oldPane->noteOf(focused) : std::nullopt;
  const std::optional<int> focusedRow = focusedNote ? oldPane->rowOf(*focusedNote) : std::nullopt;
  const bool onNoteMenu = focusedNote && focused != oldPane->list();
  auto* typing = qobject_cast<QLineEdit*>(focused);
  const bool filtering = typing && typing->objectName() == QLatin1String("titleFilter");
  const int cursor = filtering ? typing->cursorPosition() : 0;
  focusPlace.release();

  usedKeys_.clear();
  pane_.clear();
  auto* next = new QWidget(this);
  auto* column = new QVBoxLayout(next);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (state.notice_) {
    column->addWidget(shell_.message(*state.notice_, [&state] { state.dismissNotice(); }, next));
  }
  if (const std::size_t recovered = state.recoveredPhotos()) {
    auto* banner = new QWidget(next);
    banner->setObjectName(QStringLiteral("recoveredPhotos"));
    auto* line = new QHBoxLayout(banner);
    auto* text = new QLabel(QStringLiteral("%1 recovered photo(s) from an interrupted selection. Choose a note to add them.")
                                .arg(recovered),
                            banner);
    text->setWordWrap(true);
    line->addWidget(text, 1);
    auto* add = new QPushButton(QStringLiteral("Add recovered photos"), banner);
    add->setEnabled(state.openNoteId().has_value() && !state.attaching());
    connect(add, &QPushButton::clicked, this, [this] { runDetached(state_->acquire(AttachmentAction::recovered)); });
    line->addWidget(add);
    column->addWidget(banner);
  }
  auto* body = new QWidget(next);
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  detail_.clear();
  if (wide_) {
    if (!(state.noteListHidden_ && state.openRecord_)) {
      QWidget* pane = library(body);
      pane->setFixedWidth(kLibraryWidth);
      row->addWidget(pane);
      auto* divider = new QFrame(body);
      divider->setFrameShape(QFrame::VLine);
      divider->setFixedWidth(1);
      row->addWidget(divider);
    }
    detail_ = overview ? notebookDetail(body) : translated(detail(true, body), body);
    row->addWidget(detail_, 1);
  } else {
    QWidget* content = overview ? notebookDetail(body)
                       : shown  ? translated(detail(false, body), body)
                                : library(body);
    row->addWidget(content, 1);
  }
  column->addWidget(body, 1);

  if (content_) {
    keepSelector(content_);
    layout_->removeWidget(content_);
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  content_ = next;
  layout_->addWidget(content_);
  content_->show();
  if (!focusPlace.empty()) {
    auto* pane = content_->findChild<LibraryPane*>();
    // A note row that left the list (a note moved to the trash) leaves the
    // focus on the row that takes its place.
    const bool placed = focusedNote ? pane && (pane->focusNote(*focusedNote, onNoteMenu) ||
                                               (focusedRow && pane->focusRow(*focusedRow)))
                                    : focusPlace.restore(content_);
    // A control drawn off while its work runs ("Paste attachment", "File")
    // has the focus back once it is drawn on again, never the control
    // beside it meanwhile.
    if (placed) {
      heldFocus_.clear();
    } else if (!focusedNote && focusPlace.find(content_)) {
      heldFocus_.hold(this, focusPlace);
    } else {
      heldFocus_.clear();
      focusFirstInReadingOrder(content_);
    }
  }
  // Typing in the title filter redraws the pane: the new field takes the
  // cursor of the old one.
  if (auto* field = qobject_cast<QLineEdit*>(window()->focusWidget()); filtering && field) {
    field->setCursorPosition(cursor);
  }
  dropUnusedViews();
}

void DocumentsWorkspace::keepSelector(QWidget* leaving) {
  // The home's processing selector outlives what showed it.
  if (QWidget* selector = state_->inputs_.processingSelector; selector && leaving->isAncestorOf(selector)) {
    selector->hide();
    selector->setParent(this);
  }
}

void DocumentsWorkspace::dropUnusedViews() {
  for (auto it = keyed_.begin(); it != keyed_.end();) {
    if (usedKeys_.count(it->first)) {
      // Parked hidden, to come back with the next redraw that places it.
      if (it->second && !content_->isAncestorOf(it->second)) it->second->setParent(parked_);
      ++it;
      continue;
    }
    if (it->second) it->second->deleteLater();
    it = keyed_.erase(it);
  }
  std::erase_if(tabIndex_, [this](const auto& entry) { return !usedKeys_.count(entry.first); });
  std::erase_if(scrollOf_, [this](const auto& entry) { return !usedKeys_.count(QStringLiteral("scroll-") + entry.first); });
}

void DocumentsWorkspace::followControls() {
  DocumentsWorkspaceState& state = *state_;
  state.updateActionsSheet();
  if (!content_) return;
  const bool busy = state.inputs_.processingBusy;
  for (QPushButton* button : content_->findChildren<QPushButton*>()) {
    const QString name = button->objectName();
    if (name == QLatin1String("noteVoice")) {
      button->setEnabled(voiceEnabled(state));
    } else if (name == QLatin1String("generate")) {
      button->setText(generateLabel(busy, state.output().has_value()));
      button->setEnabled(generateEnabled(state));
    } else if (name == QLatin1String("mobile-processing-options")) {
      button->setText(optionsLabel(busy));
    } else if (name == QLatin1String("noteExport")) {
      button->setEnabled(state.exportPossible());
    }
  }
  for (QAction* action : content_->findChildren<QAction*>()) {
    if (action->data().toString() == QLatin1String("export")) action->setEnabled(state.exportPossible());
  }
  // The note's map and tasks pause while a capture runs.
  const bool capturing = state.inputs_.recordingActive;
  for (const auto& [key, view] : keyed_) {
    if (auto* map = qobject_cast<MindMapView*>(view.data())) {
      map->setCaptureActive(capturing);
    } else if (auto* board = qobject_cast<TasksBoard*>(view.data()); board && board->state().inputs().paused != capturing) {
      TasksBoardInputs next = board->state().inputs();
      next.paused = capturing;
      board->setInputs(std::move(next));
    }
  }
}

void DocumentsWorkspace::followRevision() {
  const int revision = state_->inputs_.changeCounter;
  for (const auto& [key, view] : keyed_) {
    if (auto* surface = qobject_cast<TranslationSurface*>(view.data());
        surface && surface->inputs().scope == QLatin1String("document")) {
      // A notebook's surface follows the library's loads.
      TranslationSurface::Inputs next = surface->inputs();
      next.revision = Value(revision);
      surface->setInputs(std::move(next));
    } else if (auto* transcript = qobject_cast<DocumentTranscript*>(view.data())) {
      DocumentTranscriptInputs next = transcript->inputs();
      next.changeCounter = revision;
      transcript->setInputs(std::move(next));
    } else if (auto* board = qobject_cast<TasksBoard*>(view.data());
               board && board->state().inputs().revision != revision) {
      TasksBoardInputs next = board->state().inputs();
      next.revision = revision;
      board->setInputs(std::move(next));
    }
  }
}

QWidget* DocumentsWorkspace::library(QWidget* parent) {
  DocumentsWorkspaceState& state = *state_;
  QWidget* themeSwitch = nullptr;
  if (!wide_ && state.inputs_.clock) themeSwitch = new ThemeSwitch(*state.inputs_.clock);
  paneKeys_.clear();
  const auto kept = [this](const QString& key) {
    paneKeys_.insert(QStringLiteral("scroll-") + key);
    usedKeys_.insert(QStringLiteral("scroll-") + key);
    return LibraryPane::KeptScroll{scrollOf_[key], [this, key](int value) { scrollOf_[key] = value; }};
  };
  // A note opened beside the list since the list last showed one (from a
  // task, a search, the home) has its row brought into view. Where the
  // note fills the window the list shows none open beside it, and keeps
  // its place.
  const std::optional<QString> open = state.openNoteId();
  const bool reveal = wide_ && open && open != libraryOpenNote_;
  libraryOpenNote_ = open;
  pane_ = new LibraryPane(state, wide_, themeSwitch, kept(QStringLiteral("note-library")),
                          kept(QStringLiteral("note-library-top")), reveal, parent);
  return pane_;
}


// The detail of the open note.

QWidget* DocumentsWorkspace::translated(QWidget* detail, QWidget* parent) {
  DocumentsWorkspaceState& state = *state_;
  const std::optional<QString> id = state.openNoteId();
  if (!id || !state.inputs_.clock) return detail;
  const TranslationSurface::Inputs inputs{QStringLiteral("document"), *id, Value(state.inputs_.changeCounter),
                                          std::nullopt};
  channel::Clock& clock = *state.inputs_.clock;
  auto* surface = static_cast<TranslationSurface*>(keyed(QStringLiteral("translation-") + *id, [&inputs, &clock] {
    return new TranslationSurface(inputs, nullptr, clock);
  }));
  surface->setParent(parent);
  surface->setContent(detail);
  surface->setBarHolder(detail->findChild<QWidget*>(QStringLiteral("translationBarSlot")));
  surface->setInputs(inputs);
  return surface;
}

QWidget* DocumentsWorkspace::keyedWidget(const QString& key) const {
  const auto found = keyed_.find(key);
  return found == keyed_.end() ? nullptr : found->second.data();
}

QWidget* DocumentsWorkspace::keyed(const QString& key, const std::function<QWidget*()>& make) {
  usedKeys_.insert(key);
  QPointer<QWidget>& slot = keyed_[key];
  if (!slot) slot = make();
  return slot;
}

int DocumentsWorkspace::availableDetailWidth() const {
  const bool listShown = wide_ && !(state_->noteListHidden_ && state_->openRecord_);
  return std::max(0, width() - (listShown ? kLibraryWidth + 1 : 0));
}

std::tuple<bool, bool, bool> DocumentsWorkspace::detailLayout(int width) const {
  const bool docked = wide_ && state_->dockedTranscript_ && width >= kDockWidth;
  const bool scroll = wide_ || width / shell_.textScale(*this) < kScrollingTabsWidth;
  return {docked, scroll, width >= kDockWidth};
}

QWidget* DocumentsWorkspace::detail(bool wide, QWidget* parent) {
  DocumentsWorkspaceState& state = *state_;
  wideDetail_ = wide;
  if (!state.openRecord_) {
    auto* empty = new QLabel(QStringLiteral("Choose a note or start with a new thought."), parent);
    empty->setAlignment(Qt::AlignCenter);
    return empty;
  }
  const Value record = *state.openRecord_;
  const Value& document = field(record, "document");
  const QString id = textOf(field(document, "id"));

  auto* area = new QWidget(parent);
  area->setObjectName(wide ? QStringLiteral("wideDetail") : QStringLiteral("narrowDetail"));
  auto* column = new QVBoxLayout(area);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // The views of the note, kept by keys that hold its id.
  const auto mindMap = [this, &id, &state] {
    NotebookApi* api = state.inputs_.backend.get();
    channel::Clock* clock = state.inputs_.clock;
    const qreal scale = shell_.textScale(*this);
    // Topics are imported from the current output, else from the recordings
    // that have generated notes.
    std::vector<QString> recordingIds;
    for (const Note& recording : state.recordings()) {
      if (!recording.generations().empty()) recordingIds.push_back(recording.id());
    }
    const std::optional<Value> output = state.output();
    const std::optional<QString> outputId =
        output && field(*output, "id").is_string() ? std::optional<QString>(textOf(field(*output, "id"))) : std::nullopt;
    QWidget* page = keyed(QStringLiteral("mind-map-") + id, [api, clock, &id, scale, &state]() -> QWidget* {
      if (!api || !clock) {
        return placeholderPage(QStringLiteral("Mind map"), QStringLiteral("The mind map of this note shows here."));
      }
      const QPointer<DocumentsWorkspaceState> host(&state);
      MindMapViewInputs inputs;
      inputs.documentId = id;
      inputs.textScale = scale;
      inputs.onOpenSource = [host, id](const Value& source) {
        if (host) runDetached(host->openSource(source, id, false));
      };
      inputs.onPlaySource = [host, id](const Value& source) {
        if (host) runDetached(host->openSource(source, id, true, true));
      };
      inputs.onFindRelated = [host, id](const QString& text) {
        if (host) runDetached(host->findRelatedPassages(text, id));
      };
      if (LocalSearchService* search = state.inputs_.search) {
        // A passage chosen in the panel closes the topic dialog that holds
        // it, then opens in the note.
        inputs.relatedPanel = [host, search, id](QWidget* parent, const QString& text) -> QWidget* {
          auto panel = std::make_shared<QPointer<QWidget>>();
          const auto open = [host, id, text, panel](const Value& hit) {
            if (QDialog* topic = *panel ? qobject_cast<QDialog*>((*panel)->window()) : nullptr) topic->reject();
            if (host) runDetached(host->findRelatedPassages(text, id, hit));
          };
          *panel = new RelatedPassagesPanel({search, id, text, open}, parent);
          return *panel;
        };
      }
      auto* view = new MindMapView(*api, *clock, std::move(inputs));
      view->setAccessibleName(QStringLiteral("Mind map"));
      return view;
    });
    if (auto* view = qobject_cast<MindMapView*>(page)) {
      view->setTextScale(scale);
      view->setCaptureActive(state.inputs_.recordingActive);
      view->setImportSources(outputId, std::move(recordingIds));
    }
    return page;
  };

  const int width = availableDetailWidth();
  detailWidth_ = width;
  const auto [docked, scroll, panelRoom] = detailLayout(width);
  docked_ = docked;
  tabsScroll_ = scroll;
  state.detailWide_ = wide;
  state.detailWidth_ = width;
  // A sliding transcript flag without a docked transcript puts the
  // transcript in place of the pages; the tab bar stays.
  const bool inPlace = wide && state.slidingTranscript_ && !docked;
  QWidget* transcript = transcriptView(id, wide && panelRoom && !inPlace);

  // The header, the sharing line, the tab bar and the pages, in a column
  // that scrolls where the header leaves the pages too little height.
  auto* stack = new QWidget;
  auto* stacked = new QVBoxLayout(stack);
  stacked->setContentsMargins(0, 0, 0, 0);
  stacked->setSpacing(0);
  // The translation bar heads the column and folds away with the header,
  // leaving the pages the height.
  auto* translationSlot = new QWidget(stack);
  translationSlot->setObjectName(QStringLiteral("translationBarSlot"));
  (new QVBoxLayout(translationSlot))->setContentsMargins(0, 0, 0, 0);
  stacked->addWidget(translationSlot);
  std::vector<QWidget*> above{translationSlot, noteHeader(wide, stack)};
  stacked->addWidget(above.back());
  if (state.inputs_.sharingStatusMaker) {
    const Value& notebook = field(field(document, "organization"), "notebook_id");
    const std::optional<QString> notebookId =
        notebook.is_string() ? std::optional<QString>(textOf(notebook)) : std::nullopt;
    if (QWidget* sharing = state.inputs_.sharingStatusMaker(QStringLiteral("note"), id, notebookId, stack)) {
      stacked->addWidget(sharing, 0, Qt::AlignLeft);
      above.push_back(sharing);
    }
  }

  // The tab bar: one tab per label of the layout's set.
  const QStringList names = wide ? QStringList{"Summary", "Action items", "Decisions", "Open questions",
                                               "Mind map", "My notes", "Attachments"}
                                 : QStringList{"Notes", "Transcript", "Mind map", "Files"};
  const QString tabKey = QStringLiteral("note-tabs-%1-%2").arg(id, wide ? "true" : "false");
  usedKeys_.insert(tabKey);
  auto* tabs = new QTabBar(area);
  tabs->setObjectName(QStringLiteral("noteTabs"));
  tabs->setAccessibleName(QStringLiteral("Note sections"));
  tabs->setDrawBase(true);
  tabs->setUsesScrollButtons(scroll);
  tabs->setExpanding(!scroll);
  tabs->setElideMode(Qt::ElideNone);
  QFont tabFont(QStringLiteral("IBMPlexSans"));
  tabFont.setPixelSize(wide ? 13 : 12);
  tabFont.setWeight(QFont::Medium);
  tabs->setFont(tabFont);
  // Its scroll buttons are as wide as the bar places them, each whole.
  // Each tab holds the focus ring's room in a clear border, taken out of
  // its height and padding, so a tab is as large ringed as not.
  tabs->setStyleSheet(QStringLiteral("QTabBar::tab { height: %1px; padding: 0 %2px; border: %3px solid transparent; }"
                                     " QTabBar::tab:focus { border-color: palette(highlight); }"
                                     " QToolButton { min-width: 0; min-height: 0; }")
                          .arg(kTabHeight - 2 * kTabRing)
                          .arg(scroll ? 14 - kTabRing : 0)
                          .arg(kTabRing));
  for (const QString& name : names) tabs->addTab(name);
  new TabEnds(tabs);
  // Where the tabs do not all fit, the row ends in a menu that names every
  // one: a tab out of view is a choice away, not only behind the arrows.
  auto* tabRow = new QWidget(area);
  auto* tabLine = new QHBoxLayout(tabRow);
  tabLine->setContentsMargins(0, 0, 0, 0);
  tabLine->setSpacing(0);
  tabLine->addWidget(tabs, 1);
  tabs->ensurePolished();
  if (scroll && tabs->sizeHint().width() > width) {
    auto* all = new QToolButton(tabRow);
    all->setObjectName(QStringLiteral("allNoteSections"));
    all->setText(QStringLiteral("All sections"));
    all->setAccessibleName(QStringLiteral("All sections"));
    all->setToolTip(QStringLiteral("All sections"));
    all->setToolButtonStyle(Qt::ToolButtonTextOnly);
    all->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(all);
    menu->setAccessibleName(QStringLiteral("All sections"));
    for (int index = 0; index < names.size(); ++index) {
      QAction* entry = menu->addAction(names[index]);
      connect(entry, &QAction::triggered, tabs, [tabs, index] { tabs->setCurrentIndex(index); });
    }
    all->setMenu(menu);
    tabLine->addWidget(all);
    new WholeTabs(tabs, tabRow, all);
  }
  stacked->addWidget(tabRow);

  // The pages. The note's own lists are built when their tab is first
  // shown; the views kept by key are placed at once.
  auto* pages = new QStackedWidget(area);
  pages->setObjectName(QStringLiteral("notePages"));
  using PageMaker = std::function<QWidget*(QWidget*)>;
  const auto blocksPage = [this](bool files, bool mobile, bool summary) -> PageMaker {
    return [this, files, mobile, summary](QWidget* in) { return blocksDetail(files, mobile, summary, in); };
  };
  const auto sectionOf = [this](const char* key) -> PageMaker {
    return [this, key](QWidget* in) { return sectionPage(QString::fromLatin1(key), in); };
  };
  auto makers = std::make_shared<std::vector<PageMaker>>();
  const auto lazy = [&](PageMaker make) {
    pages->addWidget(new QWidget(pages));
    makers->push_back(std::move(make));
  };
  const auto placed = [&](QWidget* page) {
    pages->addWidget(page);
    makers->push_back(nullptr);
  };
  if (wide) {
    lazy(blocksPage(false, false, true));
    lazy([this, id](QWidget*) { return actionItems(id); });
    lazy(sectionOf("decisions"));
    lazy(sectionOf("questions"));
    placed(mindMap());
    lazy(blocksPage(false, false, false));
    lazy(blocksPage(true, false, false));
  } else {
    lazy(blocksPage(false, true, true));
    placed(transcript);
    placed(mindMap());
    lazy(blocksPage(true, false, false));
  }
  // Builds a page the first time its tab is shown.
  const auto show = [pages, makers](int index) {
    PageMaker& make = (*makers)[static_cast<std::size_t>(index)];
    if (make) {
      QWidget* slot = pages->widget(index);
      QWidget* page = std::exchange(make, nullptr)(pages);
      pages->insertWidget(index, page);
      pages->removeWidget(slot);
      slot->deleteLater();
    }
    pages->setCurrentIndex(index);
  };
  const int current = std::clamp(tabIndex_[tabKey], 0, static_cast<int>(names.size()) - 1);
  tabs->setCurrentIndex(current);
  if (inPlace) {
    pages->addWidget(transcript);
    pages->setCurrentWidget(transcript);
  } else {
    show(current);
  }
  connect(tabs, &QTabBar::currentChanged, pages, [this, show, tabKey, inPlace, tabs, pages](int index) {
    tabIndex_[tabKey] = index;
    if (inPlace) return;
    // The keyboard in the page that goes (a click in its text) stays on
    // the tabs: hidden with its page, the focused control would hand it to
    // the next control of the window, inside the page that comes, which
    // would be scrolled to it. The keys take it into the page from there.
    // (The window's focus: the menu of every tab has the keyboard while
    // one is chosen in it.)
    if (QWidget* focused = pages->window()->focusWidget(); focused && pages->isAncestorOf(focused)) {
      tabs->setFocus(Qt::OtherFocusReason);
    }
    show(index);
  });

  auto* body = new QWidget(area);
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(pages, 1);
  if (wide && panelRoom && !inPlace) {
    // The panel goes on from where the last one of this note stood.
    const bool same = panel_ && panelNote_ == id;
    auto* panel = new SlidingTranscriptPanel(transcript, shell_, same ? panel_->fraction() : (docked ? 1 : 0), body);
    panel->set(docked, panelWidth(width));
    row->addWidget(panel);
    panel_ = panel;
    panelNote_ = id;
  }
  stacked->addWidget(body, 1);
  const QString foldKey = QStringLiteral("header-") + tabKey;
  usedKeys_.insert(QStringLiteral("scroll-") + foldKey);
  auto* folding = new FoldingDetail(stack, std::move(above), tabRow, body, scrollOf_[foldKey],
                                    [this, foldKey](int value) { scrollOf_[foldKey] = value; }, area);
  connect(tabs, &QTabBar::tabBarClicked, folding, [folding] { folding->showPages(); });
  connect(tabs, &QTabBar::currentChanged, folding, [folding] { folding->showPages(); });
  column->addWidget(folding, 1);

  // The player panel of the note's recordings, while no capture runs.
  const std::vector<Note> recordings = state.recordings();
  if (!recordings.empty() && !state.inputs_.recordingActive && state.inputs_.playerMaker) {
    if (QWidget* player = state.inputs_.playerMaker(recordings, area)) column->addWidget(player);
  }
  return new AttachmentDropTarget(*state_, area, parent);
}

QWidget* DocumentsWorkspace::transcriptView(const QString& id, bool inPanel) {
  DocumentsWorkspaceState& state = *state_;
  const QPointer<DocumentsWorkspaceState> guard(&state);
  DocumentTranscriptInputs in;
  in.recordings = state.recordings();
  in.toolsAction = [guard](const Note& recording) {
    if (guard && guard->inputs_.toolsAction) guard->inputs_.toolsAction(recording);
  };
  in.playAction = [guard](const Note& recording, std::int64_t startMs) {
    if (guard && guard->inputs_.playAction) guard->inputs_.playAction(recording, startMs);
  };
  in.source = state.selectedSource_;
  if (inPanel) {
    const QPointer<DocumentsWorkspace> self(this);
    in.hideAction = [guard, self] {
      if (!guard) return;
      // The redraw gives the transcript new inputs, this action among them.
      const QPointer<DocumentsWorkspace> view = self;
      guard->setTranscriptFlags(false, false);
      // The panel goes with its "Hide transcript": the note's own toggle,
      // which shows it again, has the focus in its place.
      if (view) view->focusShown(QStringLiteral("transcriptToggle"));
    };
  }
  in.search = state.inputs_.search;
  in.documentId = id;
  in.backend = state.inputs_.backend;
  in.clock = state.inputs_.clock;
  in.changeCounter = state.inputs_.changeCounter;
  bool made = false;
  QWidget* view = keyed(QStringLiteral("transcript-") + id, [&] {
    made = true;
    return new DocumentTranscript(in, shell_);
  });
  if (!made) static_cast<DocumentTranscript*>(view)->setInputs(std::move(in));
  return view;
}

void DocumentsWorkspace::showSourceBlock(const Value& block, const Value& record) {
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("Source"));
  dialog->setAccessibleName(QStringLiteral("Source"));
  auto* column = new QVBoxLayout(dialog);
  auto* scroll = new QScrollArea(dialog);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFixedWidth(600);
  scroll->setWidget(this->block(block, record, scroll));
  column->addWidget(scroll, 1);
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* close = buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
  close->setAutoDefault(false);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  column->addWidget(buttons);
  dialog->open();
}

// The note's own tasks: built when their tab is first shown and kept while
// it stays the shown one, so that a hidden tab loads nothing.
QWidget* DocumentsWorkspace::actionItems(const QString& id) {
  DocumentsWorkspaceState& state = *state_;
  const bool paused = state.inputs_.recordingActive;
  const int revision = state.inputs_.changeCounter;
  QWidget* page = keyed(QStringLiteral("actions-") + id, [&state, &id, paused, revision]() -> QWidget* {
    if (!state.inputs_.backend || !state.inputs_.clock) {
      return placeholderPage(QStringLiteral("Action items"), QStringLiteral("The tasks of this note show here."));
    }
    const QPointer<DocumentsWorkspaceState> host(&state);
    TasksBoardInputs inputs;
    inputs.backend = state.inputs_.backend;
    inputs.clock = state.inputs_.clock;
    inputs.documentId = id;
    inputs.onOpenSource = [host, id](const Value& source) {
      if (host) runDetached(host->openSource(source, id, false));
    };
    inputs.onPlaySource = [host, id](const Value& source) {
      if (host) runDetached(host->openSource(source, id, true, true));
    };
    inputs.paused = paused;
    inputs.revision = revision;
    return new TasksBoard(std::move(inputs));
  });
  if (auto* board = qobject_cast<TasksBoard*>(page)) {
    const TasksBoardInputs& now = board->state().inputs();
    if (now.paused != paused || now.revision != revision) {
      TasksBoardInputs next = now;
      next.paused = paused;
      next.revision = revision;
      board->setInputs(std::move(next));
    }
  }
  return page;
}

QWidget* DocumentsWorkspace::placeholderPage(const QString& name, const QString& text) {
  auto* page = new QLabel(text);
  page->setAccessibleName(name);
  page->setAlignment(Qt::AlignCenter);
  page->setWordWrap(true);
  return page;
}

qreal DocumentsWorkspace::panelWidth(int width) {
  return std::clamp(kPanelShare * width, qreal(kPanelMin), qreal(kPanelMax));
}

QWidget* DocumentsWorkspace::outputSection(const QString& key, QWidget* parent) {
  DocumentsWorkspaceState& state = *state_;
  const QString id = state.openNoteId().value_or(QString());
  const QPointer<DocumentsWorkspaceState> guard(&state);
  NoteOutputView::Inputs in;
  in.documents = &state.documents();
  in.documentId = id;
  in.output = state.output();
  in.section = key;
  in.onChanged = [guard] {
    if (guard) runDetached(guard->refreshCurrent());
  };
  in.onOpenSource = [guard, id](const Value& source) {
    if (guard) emit guard->sourceOpenRequested(source, id);
  };
  return new NoteOutputView(std::move(in), shell_, parent);
}

QWidget* DocumentsWorkspace::sectionPage(const QString& key, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget(scroll);
  auto* column = new QVBoxLayout(page);
  const int margin = static_cast<int>(shell_.gap(*this, 24));
  column->setContentsMargins(margin, margin, margin, margin);
  column->addWidget(outputSection(key, page));
  column->addStretch(1);
  scroll->setWidget(page);
  return scroll;
}

QWidget* DocumentsWorkspace::blocksDetail(bool files, bool mobile, bool summary, QWidget* parent) {
  DocumentsWorkspaceState& state = *state_;
  const Value record = *state.openRecord_;
  const QString id = state.openNoteId().value_or(QString());
  const QString storageKey = QStringLiteral("%1-%2-%3").arg(id, summary ? "true" : "false", files ? "true" : "false");
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(QStringLiteral("blocks-") + storageKey);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget(scroll);
  auto* column = new QVBoxLayout(page);
  const int margin = static_cast<int>(shell_.gap(*this, 20));
  column->setContentsMargins(margin, margin, margin, margin);
  column->setSpacing(0);

  if (summary) column->addWidget(summaryArea(mobile, page));

  auto* heading = new QLabel(files ? QStringLiteral("Files") : QStringLiteral("My notes"), page);
  heading->setObjectName(QStringLiteral("blocksHeading"));
  QFont headingFont = heading->font();
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.25);
  headingFont.setBold(true);
  heading->setFont(headingFont);
  column->addWidget(heading);

  int shown = 0;
  const Value& blocks = field(record, "blocks");
  if (blocks.is_array()) {
    for (const Value& entry : blocks.as_array()) {
      if (!entry.is_object() || field(entry, "removed") == Value(true)) continue;
      const QString kind = textOf(field(entry, "kind"));
      if (files && kind != QLatin1String("image") && kind != QLatin1String("file")) continue;
      column->addSpacing(kCardSpacing);
      column->addWidget(block(entry, record, page));
      ++shown;
    }
  }
  if (shown == 0) {
    column->addSpacing(kEmptyGap);
    auto* empty = new QLabel(files ? QStringLiteral("Add an image or file to keep it with this note.")
                                   : QStringLiteral("Start with a thought. Add text, a photo or a file."),
                             page);
    empty->setObjectName(QStringLiteral("emptyBlocks"));
    empty->setWordWrap(true);
    column->addWidget(empty);
    column->addSpacing(kEmptyGap);
  }
  column->addSpacing(static_cast<int>(shell_.gap(*this, 16)));
  column->addWidget(addControls(files, page));
  if (state.attaching_) {
    column->addSpacing(16);
    auto* progress = new QProgressBar(page);
    progress->setRange(0, 0);
    progress->setAccessibleName(QStringLiteral("Attaching"));
    column->addWidget(progress);
    auto* cancel = textButton(QStringLiteral("Cancel attachment"), page);
    connect(cancel, &QPushButton::clicked, this, [this] { state_->cancelAttachment(); });
    column->addWidget(cancel, 0, Qt::AlignLeft);
  }
  column->addSpacing(static_cast<int>(shell_.gap(*this, 32)));
  column->addStretch(1);
  // Sized as the layout will place it, so that the cards are laid out at
  // their width once rather than first at a default one.
  scroll->resize(std::max(0, availableDetailWidth() - (docked_ ? static_cast<int>(panelWidth(detailWidth_)) + 1 : 0)), height());
  scroll->setWidget(page);
  // The list's scroll position is kept per note and per list.
  usedKeys_.insert(QStringLiteral("scroll-") + storageKey);
  QPointer<DocumentsWorkspace> self(this);
  keepPlace(scroll->verticalScrollBar(), scrollOf_[storageKey], [self, storageKey](int value) {
    if (self) self->scrollOf_[storageKey] = value;
  });
  return scroll;
}

QWidget* DocumentsWorkspace::summaryArea(bool mobile, QWidget* page) {
  DocumentsWorkspaceState& state = *state_;
  const QString id = state.openNoteId().value_or(QString());
  const std::optional<Value> output = state.output();
  const bool busy = state.inputs_.processingBusy;
  auto* area = new QWidget(page);
  area->setObjectName(QStringLiteral("summaryArea"));
  auto* column = new QVBoxLayout(area);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (mobile) {
    auto* options = new QPushButton(optionsLabel(busy), area);
    options->setObjectName(QStringLiteral("mobile-processing-options"));
    options->setIconSize(QSize(18, 18));
    setThemedIcon(options, Icon::sparkle);
    connect(options, &QPushButton::clicked, this, [this, id] {
      if (state_->inputs_.processingOptionsAction) {
        state_->inputs_.processingOptionsAction(id);
      } else {
        showNoteSheet(true);
      }
    });
    column->addWidget(options, 0, Qt::AlignLeft);
  } else {
    if (QWidget* selector = state.inputs_.processingSelector) {
      selector->setParent(area);
      column->addWidget(selector);
      selector->show();
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* generate = new QPushButton(generateLabel(busy, output.has_value()), area);
    generate->setObjectName(QStringLiteral("generate"));
    generate->setIconSize(QSize(18, 18));
    setThemedIcon(generate, Icon::sparkle);
    generate->setEnabled(generateEnabled(state));
    connect(generate, &QPushButton::clicked, this, [this, id] { runDetached(generateNotes(state_.get(), id)); });
    row->addWidget(generate);
    if (output) {
      auto* versions = textButton(QStringLiteral("Saved versions"), area);
      const Value& outputId = field(*output, "id");
      const std::optional<QString> selected =
          outputId.is_string() ? std::optional<QString>(textOf(outputId)) : std::nullopt;
      connect(versions, &QPushButton::clicked, this,
              [this, id, selected] { runDetached(showVersions(this, state_.get(), id, selected)); });
      row->addWidget(versions);
    }
    row->addStretch(1);
    column->addLayout(row);
  }
  if (state.outputMessage_) {
    column->addSpacing(8);
    auto* message = new QLabel(*state.outputMessage_, area);
    message->setObjectName(QStringLiteral("outputMessage"));
    message->setWordWrap(true);
    column->addWidget(message);
    column->addSpacing(8);
  }
  if (output) {
    column->addSpacing(static_cast<int>(shell_.gap(*this, 12)));
    column->addWidget(outputSection(QStringLiteral("summary"), area));
    if (mobile) {
      for (const char* key : {"actions", "decisions", "questions"}) {
        column->addWidget(outputSection(QString::fromLatin1(key), area));
      }
    }
    auto* divider = new QFrame(area);
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(32);
    column->addWidget(divider);
  }
  return area;
}

QWidget* DocumentsWorkspace::addControls(bool files, QWidget* page) {
  DocumentsWorkspaceState& state = *state_;
  auto* controls = new QWidget(page);
  controls->setObjectName(QStringLiteral("addControls"));
  auto* row = new FlowLayout(controls, 8);
  const auto control = [controls, row](Icon icon, const QString& label, bool enabled) {
    auto* button = new QPushButton(label, controls);
    setThemedIcon(button, icon);
    button->setAutoDefault(false);
    button->setEnabled(enabled);
    row->addWidget(button);
    return button;
  };
  if (!files) {
    connect(control(Icon::plus, QStringLiteral("Text"), true), &QPushButton::clicked, this,
            [this] { runDetached(state_->edit(this)); });
    QPushButton* voice = control(Icon::microphone, QStringLiteral("Voice"), voiceEnabled(state));
    voice->setObjectName(QStringLiteral("noteVoice"));
    connect(voice, &QPushButton::clicked, this, [this] { runDetached(state_->record()); });
  }
  const bool free = !state.attaching_;
  const std::pair<const char*, std::pair<Icon, AttachmentAction>> acquisitions[] = {
      {"Image", {Icon::image, AttachmentAction::image}},
      {"Paste attachment", {Icon::paste, AttachmentAction::clipboard}},
      {"File", {Icon::attach, AttachmentAction::file}}};
  for (const auto& [label, what] : acquisitions) {
    const AttachmentAction action = what.second;
    connect(control(what.first, QString::fromLatin1(label), free), &QPushButton::clicked, this,
            [this, action] { runDetached(state_->acquire(action)); });
  }
  return controls;
}


QWidget* DocumentsWorkspace::block(const Value& block, const Value& record, QWidget* parent) {
  const QString kind = textOf(field(block, "kind"));
  const Value& data = field(block, "data");
  auto* card = new BlockCard(kind == QLatin1String("text"), parent);
  card->setObjectName(QStringLiteral("block-") + textOf(field(block, "id")));
  const int horizontal = static_cast<int>(shell_.gap(*this, kCardPadding));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(horizontal, kCardSpacing, horizontal, kCardSpacing);
  const QFont reading = shell_.readingFont(*this);

  if (kind == QLatin1String("text")) {
    QFont font = reading;
    font.setPixelSize(kBlockTextSize);
    column->addWidget(blockText(textOf(field(data, "text")), font, card));
    auto* edit = textButton(QStringLiteral("Edit text"), card);
    const Value shown = block;
    connect(edit, &QPushButton::clicked, this, [this, shown] { runDetached(state_->edit(this, shown)); });
    column->addWidget(edit, 0, Qt::AlignRight);
    return card;
  }
  if (kind == QLatin1String("audio")) {
    const std::optional<Note> recording = blockRecording(block, record);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(card);
    setThemedIcon(icon, Icon::soundWave, 24);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    QString title = QStringLiteral("Voice recording");
    QString subtitle = QStringLiteral("Recording unavailable on this device");
    if (recording) {
      if (recording->captureGroupId()) {
        title = recording->captureSourceLabel();
      } else if (!recording->title().isEmpty()) {
        title = recording->title();
      }
      subtitle = recording->recording()
                     ? QStringLiteral("Recording in progress")
                     : formatTime(recording->durationMs()) + QStringLiteral(" · Audio, transcript and notes");
    }
    // Both wrap where the card is narrower than their line beside the icon.
    auto* titleLabel = new QLabel(title, card);
    titleLabel->setObjectName(QStringLiteral("audioTitle"));
    titleLabel->setWordWrap(true);
    auto* subtitleLabel = new QLabel(subtitle, card);
    subtitleLabel->setObjectName(QStringLiteral("audioSubtitle"));
    subtitleLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleLabel);
    row->addLayout(texts, 1);
    auto* open = new QToolButton(card);
    setThemedIcon(open, Icon::openInNew);
    open->setToolTip(QStringLiteral("Open recording"));
    open->setAccessibleName(QStringLiteral("Open recording"));
    open->setEnabled(recording.has_value());
    if (recording) {
      const Note note = *recording;
      connect(open, &QToolButton::clicked, this, [this, note] {
        if (state_->inputs().toolsAction) state_->inputs().toolsAction(note);
      });
    }
    row->addWidget(open, 0, Qt::AlignTop);
    column->addLayout(row);
    if (recording && !recording->body().isEmpty()) column->addWidget(contentText(recording->body(), reading, card));
    return card;
  }
  if (kind == QLatin1String("image") || kind == QLatin1String("file")) {
    DocumentsWorkspaceState& state = *state_;
    auto* attachment = static_cast<AttachmentCard*>(keyed(QStringLiteral("attachment-") + textOf(field(block, "id")),
                                                          [&state] { return new AttachmentCard(state); }));
    attachment->setParent(card);
    attachment->setInputs(data, kind == QLatin1String("image"));
    column->addWidget(attachment);
    return card;
  }
  column->addWidget(new QLabel(QStringLiteral("This block uses a newer feature. Its contents are retained."), card));
  return card;
}

// The open note's header, its actions and the note sheet.

void DocumentsWorkspace::showNoteSheet(bool processing) {
  DocumentsWorkspaceState& state = *state_;
  const std::optional<QString> id = state.openNoteId();
  if (!id || state.sheet_) return;
  auto* sheet = new NoteSheet(*this, state, *id, processing);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  state.sheet_ = sheet;
  const QPointer<DocumentsWorkspaceState> owner(&state);
  connect(sheet, &QDialog::finished, &state, [owner, sheet] {
    if (owner && owner->sheet_ == sheet) owner->sheet_.clear();
  });
  sheet->open();
  sheet->place();
}

QMenu* DocumentsWorkspace::noteMenu(bool wide, QWidget* parent) {
  DocumentsWorkspaceState& state = *state_;
  const Value record = *state.openRecord_;
  const Value document = field(record, "document");
  const QString id = textOf(field(document, "id"));
  auto* menu = new QMenu(parent);
  menu->setObjectName(QStringLiteral("noteOptions"));
  const QPointer<DocumentsWorkspace> self(this);
  // The button the menu opens from is the control pressed, also when the
  // mouse opened it (a click gives a tool button no focus): the keyboard
  // is on it after the entry's action, as after a dialog the entry opens.
  const auto entry = [menu, parent](const char* value, const QString& label, std::function<void()> action) {
    QAction* added = menu->addAction(label);
    added->setData(QString::fromLatin1(value));
    QObject::connect(added, &QAction::triggered, menu, [owner = QPointer<QWidget>(parent), action = std::move(action)] {
      if (owner && owner->isVisible()) owner->setFocus(Qt::OtherFocusReason);
      action();
    });
    return added;
  };
  const auto organizing = [self](const char* key, bool value) {
    return [self, key, value] {
      if (self) runDetached(self->state_->organize(QString::fromLatin1(key), value));
    };
  };
  const bool pinned = organizationFlag(record, "pinned");
  const bool archived = organizationFlag(record, "archived");
  const bool trashed = organizationFlag(record, "trashed");
  if (!wide) {
    entry("sharing", QStringLiteral("Sharing"), [self, id] {
      if (self && self->state_->inputs_.sharingAction) {
        runDetached(runDetached(self->state_->inputs_.sharingAction(QStringLiteral("note"), id)));
      }
    });
    entry("details", QStringLiteral("Note details"), [self] {
      if (self) self->showNoteSheet(false);
    });
    entry("processing", QStringLiteral("Generate notes…"), [self] {
      if (self) self->showNoteSheet(true);
    });
    if (state.output()) {
      entry("versions", QStringLiteral("Saved versions"), [self] {
        if (self) runDetached(self->state_->showVersions(self));
      });
    }
    entry("export", QStringLiteral("Export"), [self] {
      if (self) runDetached(self->state_->exportNote(self));
    })->setEnabled(state.exportPossible());
  }
  entry("move", QStringLiteral("Move to notebook"), [self, document] {
    if (self) runDetached(self->state_->moveToNotebook(self, document));
  });
  entry("rename", QStringLiteral("Rename note"), [self] {
    if (self) runDetached(self->state_->edit(self, std::nullopt, std::nullopt, true));
  });
  entry("star", pinned ? QStringLiteral("Remove star") : QStringLiteral("Star note"), organizing("pinned", !pinned));
  entry("archive", archived ? QStringLiteral("Restore to library") : QStringLiteral("Archive note"),
        organizing("archived", !archived));
  entry("trash", trashed ? QStringLiteral("Restore from trash") : QStringLiteral("Move to trash"),
        organizing("trashed", !trashed));
  return menu;
}

QWidget* DocumentsWorkspace::noteHeader(bool wide, QWidget* parent) {
  DocumentsWorkspaceState& state = *state_;
  const Value record = *state.openRecord_;
  const Value document = field(record, "document");
  auto* header = new QWidget(parent);
  header->setObjectName(wide ? QStringLiteral("noteHeader") : QStringLiteral("noteBar"));
  auto* options = new QToolButton(header);
  options->setText(QStringLiteral("⋮"));
  options->setToolTip(QStringLiteral("Note options"));
  options->setAccessibleName(QStringLiteral("Note options"));
  options->setPopupMode(QToolButton::InstantPopup);
  options->setMenu(noteMenu(wide, options));
  auto* rename = iconButton(Icon::pencil, QStringLiteral("Rename note"), header);
  rename->setObjectName(QStringLiteral("renameNote"));
  connect(rename, &QToolButton::clicked, this,
          [this] { runDetached(state_->edit(this, std::nullopt, std::nullopt, true)); });
  const QString title = textOf(field(document, "title"));

  if (!wide) {
    header->setFixedHeight(kNarrowBarHeight);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(4, 4, 4, 4);
    auto* back = iconButton(Icon::back, QStringLiteral("Back to library"), header);
    back->setMinimumSize(kBackButtonSize, kBackButtonSize);
    connect(back, &QToolButton::clicked, this, [this] { state_->backToLibrary(); });
    row->addWidget(back);
    auto* name = new QToolButton(header);
    name->setObjectName(QStringLiteral("noteTitle"));
    name->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    name->setToolTip(QStringLiteral("Note details"));
    name->setAccessibleName(title);
    name->setAccessibleDescription(QStringLiteral("Note details"));
    name->setAutoRaise(true);
    name->setText(name->fontMetrics().elidedText(title, Qt::ElideRight, std::max(80, width() - 180)));
    connect(name, &QToolButton::clicked, this, [this] { showNoteSheet(false); });
    row->addWidget(name, 1);
    row->addWidget(rename);
    row->addWidget(options);
    return header;
  }

  // The rows are a toolbar's: small buttons, little room between them, so
  // that the pages keep the height of a small window.
  const auto small = [](auto* button) {
    button->setProperty("compact", true);
    return button;
  };
  small(rename);
  small(options);
  auto* column = new QVBoxLayout(header);
  column->setContentsMargins(kDetailMargin, kDetailMargin / 2, kDetailMargin, 0);
  column->setSpacing(2);
  auto* panelsRow = new QHBoxLayout;
  if (WorkspacePanels* panels = shell_.panels(*this)) {
    const QPointer<WorkspacePanels> chrome(panels);
    auto* sidebar =
        small(textButton(panels->collapsed() ? QStringLiteral("Show sidebar") : QStringLiteral("Sidebar"), header));
    connect(sidebar, &QPushButton::clicked, this, [chrome] {
      if (chrome) chrome->toggleSidebar();
    });
    panelsRow->addWidget(sidebar);
  }
  auto* noteList = small(
      textButton(state.noteListHidden_ ? QStringLiteral("Show note list") : QStringLiteral("Hide note list"), header));
  noteList->setObjectName(QStringLiteral("noteListToggle"));
  connect(noteList, &QPushButton::clicked, this, [this] { state_->setNoteListHidden(!state_->noteListHidden_); });
  panelsRow->addWidget(noteList);
  panelsRow->addStretch(1);
  column->addLayout(panelsRow);

  auto* titleRow = new QHBoxLayout;
  auto* name = new ContentText(title, false, header);
  name->setObjectName(QStringLiteral("noteTitle"));
  QFont titleFont = name->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
  titleFont.setBold(true);
  name->setFont(titleFont);
  titleRow->addWidget(name, 1);
  titleRow->addWidget(rename, 0, Qt::AlignTop);
  titleRow->addWidget(options, 0, Qt::AlignTop);
  column->addLayout(titleRow);

  // The line wraps where the header is too narrow for it.
  auto* lineRow = new QWidget(header);
  auto* line = new FlowLayout(lineRow, 4, Qt::AlignVCenter);
  line->setContentsMargins(0, 0, 0, 0);
  line->addWidget(new QLabel(saveLine(state.recordings().size()), lineRow));
  const std::optional<NotebookFolder> folder = state.folderFor(record);
  auto* move = small(new QToolButton(lineRow));
  move->setObjectName(QStringLiteral("noteFolder"));
  move->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setThemedIcon(move, Icon::folder);
  const QString folderName = folder ? folder->name() : QStringLiteral("Unfiled");
  move->setText(buttonText(folderName));
  move->setAccessibleName(folderName);
  connect(move, &QToolButton::clicked, this, [this, document] { runDetached(state_->moveToNotebook(this, document)); });
  line->addWidget(move);
  if (savedCorrection(state.currentOutput_)) {
    line->addWidget(new QLabel(QStringLiteral("Your saved correction"), lineRow));
  }
  auto* transcript = small(textButton(
      state.governingTranscript() ? QStringLiteral("Hide transcript") : QStringLiteral("Show transcript"), lineRow));
  transcript->setObjectName(QStringLiteral("transcriptToggle"));
  connect(transcript, &QPushButton::clicked, this, [this] { state_->flipGoverningTranscript(); });
  line->addWidget(transcript);
  auto* exportButton = small(textButton(QStringLiteral("Export"), lineRow));
  exportButton->setObjectName(QStringLiteral("noteExport"));
  exportButton->setEnabled(state.exportPossible());
  connect(exportButton, &QPushButton::clicked, this, [this] { runDetached(state_->exportNote(this)); });
  line->addWidget(exportButton);
  column->addWidget(lineRow);
  return header;
}

QWidget* DocumentsWorkspace::notebookDetail(QWidget* parent) {
  DocumentsWorkspaceState& state = *state_;
  const QString id = state.notebookSelection_.notebookId;
  const QPointer<DocumentsWorkspaceState> self(&state);
  // The overview's texts follow the notebook's content language. The
  // surface comes first: a new overview is made in its place, where it is
  // styled once (moved into a styled window, its whole tree would be
  // styled again) and knows its width from the start.
  TranslationSurface* surface = nullptr;
  const TranslationSurface::Inputs inputs{QStringLiteral("notebook"), id, Value(state.listRevision_), std::nullopt};
  if (channel::Clock* clock = state.inputs_.clock) {
    surface = static_cast<TranslationSurface*>(
        keyed(QStringLiteral("translation-notebook-") + id, [&inputs, clock, parent] {
          return new TranslationSurface(inputs, nullptr, *clock, parent);
        }));
    surface->setParent(parent);
  }
  QWidget* overview = keyed(QStringLiteral("notebook-overview-") + id, [this, &state, id, self, surface, parent] {
    NotebookOverviewScreenInputs in;
    in.backend = state.inputs_.backend;
    in.clock = state.inputs_.clock;
    in.notebookId = id;
    in.onGenerate = state.inputs_.generateNotebookAction;
    in.onOpen = [self](QString noteId, std::optional<Value> passage) {
      if (self) runDetached(self->openFromNotebook(std::move(noteId), std::move(passage)));
    };
    in.processingChoice = state.inputs_.localProcessingSelector;
    in.processingDescription = [self]() -> std::optional<QString> {
      if (!self || self->inputs().processingDescription.isEmpty()) return std::nullopt;
      return self->inputs().processingDescription;
    };
    in.busy = [self] { return self && self->inputs().processingBusy; };
    in.recording = [self] { return self && self->inputs().recordingActive; };
    in.exportAllowed = exportCheck(self);
    in.changes = state.inputs_.changes;
    in.search = state.inputs_.search;
    in.fileDialogs = state.inputs_.fileDialogs;
    in.shell = &shell_;
    in.onBack = [self] {
      if (self) self->backToLibrary();
    };
    in.refreshTick = state.listRevision_;
    return new NotebookOverviewScreen(std::move(in), surface ? surface->contentParent() : parent);
  });
  followListLoads();
  if (!surface) {
    overview->setParent(parent);
    return overview;
  }
  surface->setContent(overview);
  surface->setInputs(inputs);
  return surface;
}

}  // namespace zelvan::ui
