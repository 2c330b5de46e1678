/*
 * Builds the recording screen: a searchable list of recordings and the scrolling detail of the
 * selected one, side by side in a wide window and one at a time in a narrow one. The controller is
 * the shared state: a choice in the list selects a note there, and its changed signal then brings
 * list, detail and view up to date. The detail makes its content anew only when the note or its
 * signature differs, and otherwise updates just the player row. Scroll position and keyboard focus
 * are therefore carried across a rebuild by hand. The detail's actions arrive as optional
 * callbacks, tied to the home screen at the end.
 */
#include "home/recording_view.h"

#include <QApplication>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <utility>

#include "app/controller.h"
#include "capture/recording_markers.h"
#include "engine/waits.h"
#include "home/home_screen.h"
#include "home/recording_actions.h"
#include "home/screen_inputs.h"
#include "json/write.h"
#include "notes/generation_drafts.h"
#include "notes/recording_translation_surface.h"
#include "playback/hero_player.h"
#include "speech/audio_tools.h"
#include "speech/speaker_tools.h"
#include "widgets/accessible_roles.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/input_policy.h"
#include "widgets/reading_order.h"
#include "widgets/row_keys.h"
#include "widgets/theme.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// A value that cannot be written gives empty text, so in a signature it counts the same as nothing
// at all.
QString jsonText(const Value& value) { return QString::fromStdString(core::json::write(value).value_or("")); }

// Empty for an item that is no object, for a missing key and for a value that is no string, so
// callers test one case: a due date that is null reads like one that was never given.
QString textOf(const Value& item, const char* key) {
  const Value* value = item.is_object() ? item.find(key) : nullptr;
  return value && value->is_string() ? QString::fromStdString(value->as_string()) : QString();
}

// Nothing for a missing key or a value that does not convert; each caller picks its own default,
// such as 0 for a segment's start.
std::optional<std::int64_t> integerOf(const Value& item, const char* key) {
  const Value* value = item.is_object() ? item.find(key) : nullptr;
  return value ? value->to_i64() : std::nullopt;
}

// Both the list's "Transcript ready" and the button that generates notes go by this: a transcript
// without a single segment counts as none.
bool latestHasSegments(const Note& note) { return !note.segments().empty(); }

// A button of the detail; an unset action leaves it disabled.
QPushButton* detailButton(const QString& text, const char* kind, Icon icon, bool enabled, std::function<void()> act) {
  QPushButton* button = themedButton(text, kind);
  setThemedIcon(button, icon);
  // Whether there is an action must be read here, before the next line moves it into the
  // connection and leaves it unspecified.
  button->setEnabled(enabled && bool(act));
  if (act) QObject::connect(button, &QPushButton::clicked, button, std::move(act));
  return button;
}

// The icon shows no text, so the tooltip is also the name a screen reader speaks. An unset action
// disables the button, as in detailButton().
QToolButton* iconButton(const QString& tooltip, Icon icon, bool enabled, std::function<void()> act) {
  auto* button = new QToolButton;
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
  setThemedIcon(button, icon);
  button->setEnabled(enabled && bool(act));
  if (act) QObject::connect(button, &QToolButton::clicked, button, std::move(act));
  return button;
}

// The detail's scrolling page. A part redrawn on a change (the speaker
// tools on every change of the controller) hides its focused control, and
// one made busy disables it: Qt then passes the focus on to the next
// control and scrolls the page to it. The page is told instead, and
// nothing moves.
class DetailPage final : public QScrollArea {
 public:
  explicit DetailPage(std::function<void()> lost) : lost_(std::move(lost)) {
    setObjectName(QStringLiteral("recordingPage"));
  }

 protected:
  // Qt comes through here both for a pressed Tab and when it moves the focus off a control that
  // hides or is disabled. The state of the focused control tells the two apart: after a Tab it is
  // still visible and enabled. Returning true reports the move as done, so Qt looks for no other
  // control and the page does not scroll.
  bool focusNextPrevChild(bool next) override {
    QWidget* focused = QApplication::focusWidget();
    if (focused && widget() && widget()->isAncestorOf(focused) && (!focused->isVisible() || !focused->isEnabled())) {
      lost_();
      return true;
    }
    return QScrollArea::focusNextPrevChild(next);
  }

 private:
  // Called while the lost control still counts as the focused one.
  std::function<void()> lost_;
};

}  // namespace

// --- State ---

RecordingViewState::RecordingViewState(NotebookController& controller, QObject* parent)
    : QObject(parent), controller_(controller) {}

// The waiting search captures this object, so it must not fire once the object is gone.
RecordingViewState::~RecordingViewState() {
  if (searchTimer_) controller_.clock().stop(*searchTimer_);
}

// Waits for a pause in the typing: each new text stops the waiting timer and starts another, so
// "a", "ab" and "abc" typed within the delay lead to one search, for "abc".
void RecordingViewState::setSearchText(QString text) {
  searchText_ = std::move(text);
  if (searchTimer_) controller_.clock().stop(*std::exchange(searchTimer_, std::nullopt));
  searchTimer_ = controller_.clock().oneShot(kSearchDelay, [this] {
    // The id is forgotten as soon as the timer fires, so that a later text or the destructor does
    // not stop a timer that has already run.
    searchTimer_.reset();
    runDetached(controller_.search(searchText_));
  });
}

// --- Library rows ---

QString RecordingListModel::title(const Note& note) {
  const QString title = note.title();
  return title.isEmpty() ? QStringLiteral("Untitled recording") : title;
}

// With segments and a generation the line is the duration, "Transcript ready" and "Notes ready"; a
// recording with neither has the duration and "Audio saved".
QString RecordingListModel::subtitle(const Note& note) {
  QString line = formatTime(note.durationMs()) + QStringLiteral(" · ") +
                 (latestHasSegments(note) ? QStringLiteral("Transcript ready") : QStringLiteral("Audio saved"));
  if (!note.generations().empty()) line += QStringLiteral(" · Notes ready");
  return line;
}

// Resets the model only if some row really differs, since a reset makes the view drop its
// selection and current row. New rows start with the note's own title, so retitle() has to run
// after this to put the renamed ones back.
void RecordingListModel::setRecordings(const std::vector<Note>& notes, const std::optional<QString>& selectedId) {
  std::vector<Row> rows;
  rows.reserve(notes.size());
  for (const Note& note : notes) {
    const QString own = title(note);
    rows.push_back({note.id(), own, own, subtitle(note), note.error().has_value()});
  }
  // The shown title is left out of the comparison: it may hold an override that the notes know
  // nothing of, and equal rows keep it as it is.
  const bool same = rows.size() == rows_.size() &&
                    std::equal(rows.begin(), rows.end(), rows_.begin(), [](const Row& a, const Row& b) {
                      return a.id == b.id && a.ownTitle == b.ownTitle && a.subtitle == b.subtitle &&
                             a.warning == b.warning;
                    });
  if (same) {
    setSelected(selectedId);
    return;
  }
  beginResetModel();
  rows_ = std::move(rows);
  // Set inside the reset, which has the view read each role again, so no dataChanged is needed for
  // the selection.
  selectedId_ = selectedId;
  endResetModel();
}

// Redraws only the rows the selection leaves and enters. Going from row 2 to row 5 reports 2 and
// 5; going from no selection to row 0 gives -1 and 0, and only 0 is reported.
void RecordingListModel::setSelected(const std::optional<QString>& selectedId) {
  if (selectedId == selectedId_) return;
  const int before = selectedId_ ? rowOf(*selectedId_) : -1;
  selectedId_ = selectedId;
  const int after = selectedId_ ? rowOf(*selectedId_) : -1;
  for (int row : {before, after}) {
    if (row >= 0) emit dataChanged(index(row), index(row), {selectedRole});
  }
}

void RecordingListModel::retitle(const TitleOverride& override) {
  for (std::size_t at = 0; at < rows_.size(); ++at) {
    Row& row = rows_[at];
    // Without an override the row falls back to its own title, so a withdrawn rename undoes itself
    // here.
    QString shown = (override ? override(row.id) : std::nullopt).value_or(row.ownTitle);
    if (shown == row.title) continue;
    row.title = std::move(shown);
    const QModelIndex changed = index(static_cast<int>(at));
    emit dataChanged(changed, changed, {Qt::DisplayRole, Qt::AccessibleTextRole, Qt::ToolTipRole});
  }
}

// A flat list: an item has no children, and Qt asks for them by passing the item as parent.
int RecordingListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// Gives -1 for a recording that is not in the list; callers must test for it before making an
// index.
int RecordingListModel::rowOf(const QString& id) const {
  for (std::size_t row = 0; row < rows_.size(); ++row) {
    if (rows_[row].id == id) return static_cast<int>(row);
  }
  return -1;
}

QVariant RecordingListModel::data(const QModelIndex& index, int role) const {
  // An index kept from before the list became shorter may point past its end, which would read
  // outside the rows.
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Row& row = rows_[std::size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole: return row.title;
    case Qt::AccessibleTextRole: return row.title + QStringLiteral(", ") + row.subtitle;
    case Qt::ToolTipRole: return row.title;
    case subtitleRole: return row.subtitle;
    case warningRole: return row.warning;
    // Answers from the controller's choice as last handed in, not from the view's own selection,
    // and the delegate paints by this.
    case selectedRole: return selectedId_ && *selectedId_ == row.id;
    default: return {};
  }
}

namespace {
// Painting and measuring both use these two, so a row's height and its text stay in step.
constexpr int kRowPadding = 8;
constexpr int kRowIcon = 24;

// The subtitle's face: the row's, a little smaller.
QFont subtitleFont(const QFont& row) {
  QFont small = row;
  // A font sized in pixels reports a point size of -1, so each kind is scaled in its own unit: 10
  // points become 8.5, and 10 pixels become 8, never less than 1.
  if (row.pointSizeF() > 0) {
    small.setPointSizeF(row.pointSizeF() * 0.85);
  } else if (row.pixelSize() > 0) {
    small.setPixelSize(std::max(1, int(row.pixelSize() * 0.85)));
  }
  return small;
}
}  // namespace

// Draws background, icon, title and subtitle from the model's roles. The highlight follows
// selectedRole, so the chosen row stays marked even when the view has not caught up yet.
void RecordingRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  const QPalette& palette = option.palette;
  const bool selected = index.data(RecordingListModel::selectedRole).toBool();
  painter->save();
  const QRect box = option.rect.adjusted(4, 2, -4, -2);
  if (selected) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(palette.color(QPalette::Highlight));
    painter->drawRoundedRect(box, 12, 12);
  } else if (option.state & QStyle::State_MouseOver) {
    painter->fillRect(box, palette.color(QPalette::AlternateBase));
  }
  const QColor ink = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
  const bool warning = index.data(RecordingListModel::warningRole).toBool();
  // One pixmap for each pair of ink colour and warning, made the first time a row needs it. A
  // theme with other colours simply adds entries, so nothing has to be emptied on a change of
  // theme.
  static thread_local std::map<std::pair<QRgb, bool>, QPixmap> icons;
  QPixmap& icon = icons[{ink.rgba(), warning}];
  if (icon.isNull())
    icon = makeIcon(warning ? Icon::warning : Icon::soundWave, ink, kRowIcon).pixmap(kRowIcon, kRowIcon);
  const int left = box.left() + kRowPadding;
  painter->drawPixmap(left, box.top() + (box.height() - kRowIcon) / 2, icon);
  // In a row 300 wide the box is 292; padding and icon take 40 on the left and padding 8 on the
  // right, which leaves 244 for the text.
  const QRect text = box.adjusted(kRowPadding * 2 + kRowIcon, kRowPadding, -kRowPadding, -kRowPadding);
  const QFontMetrics title(option.font);
  const QFont small = subtitleFont(option.font);
  const QFontMetrics subtitleMetrics(small);
  const QString subtitle = index.data(RecordingListModel::subtitleRole).toString();
  // The title on at most two lines, the last one cut with an ellipsis.
  const QString whole = index.data(Qt::DisplayRole).toString();
  QString first = whole;
  QString second;
  if (title.horizontalAdvance(whole) > text.width()) {
    // Shortens the title letter by letter until it fits, keeping at least one, then goes back to
    // the last space. If 12 letters of "Weekly planning meeting" fit, the cut moves from 12 to the
    // space at 6: "Weekly" above, "planning meeting" below. A title without a space is cut inside
    // the word.
    int cut = whole.size();
    while (cut > 1 && title.horizontalAdvance(whole.left(cut)) > text.width()) --cut;
    const int space = whole.lastIndexOf(QLatin1Char(' '), cut);
    if (space > 0) cut = space;
    first = whole.left(cut);
    second = title.elidedText(whole.mid(cut).trimmed(), Qt::ElideRight, text.width());
  }
  painter->setPen(ink);
  painter->setFont(option.font);
  // Text is drawn from its baseline, not its top, hence the ascent here and the descent and ascent
  // in the step down to the subtitle.
  int y = text.top() + title.ascent();
  painter->drawText(text.left(), y, first);
  if (!second.isEmpty()) {
    y += title.lineSpacing();
    painter->drawText(text.left(), y, second);
  }
  painter->setFont(small);
  QColor faded = ink;
  faded.setAlphaF(0.72);
  painter->setPen(faded);
  y += title.descent() + subtitleMetrics.ascent() + 2;
  painter->drawText(text.left(), y, subtitleMetrics.elidedText(subtitle, Qt::ElideRight, text.width()));
  painter->restore();
}

// Has to allow for what paint() draws: a change to the paddings, the gap or the number of title
// lines there needs the same change here.
QSize RecordingRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QFontMetrics title(option.font);
  const QString whole = index.data(Qt::DisplayRole).toString();
  // For a row 300 wide this is 236, a little under the 244 that paint() has, so a title near the
  // limit is given the room of two lines. A row with no width yet gives 1 instead of a negative
  // number.
  const int width = std::max(1, option.rect.width() - kRowPadding * 4 - kRowIcon - 8);
  const int lines = title.horizontalAdvance(whole) > width ? 2 : 1;
  const QFont small = subtitleFont(option.font);
  // The 4 is the box's inset above and below, the last 2 the gap before the subtitle. With line
  // spacings of 16 and 14, one title line gives 16 + 4 + 16 + 14 + 2 = 52, two give 68; the icon
  // with its padding sets a floor of 40.
  const int height = kRowPadding * 2 + 4 + title.lineSpacing() * lines + QFontMetrics(small).lineSpacing() + 2;
  return {width, std::max(height, kRowIcon + kRowPadding * 2)};
}

// --- Library ---

RecordingLibrary::RecordingLibrary(RecordingViewState& state, TitleOverride titleOverride,
                                   std::function<std::uint64_t()> titleRevision, QWidget* parent)
    : QWidget(parent),
      state_(state),
      controller_(state.controller()),
      titleOverride_(std::move(titleOverride)),
      titleRevision_(std::move(titleRevision)) {
  setObjectName(QStringLiteral("recordingLibrary"));
  auto* column = new QVBoxLayout(this);
  const QMargins sides = pageSides(this);
  column->setContentsMargins(sides.left(), 8, sides.right(), 8);
  search_ = new QLineEdit(state_.searchText());
  search_->setPlaceholderText(kSearchHint);
  search_->setAccessibleName(kSearchHint);
  addSearchIcon(search_, 20);
  search_->setClearButtonEnabled(false);
  // textEdited comes only from a person's typing, so text set from code starts no search.
  connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) { state_.setSearchText(text); });
  column->addWidget(search_);

  body_ = new QStackedWidget;
  empty_ = wrappedLabel(kEmpty);
  empty_->setAlignment(Qt::AlignCenter);
  body_->addWidget(empty_);
  list_ = new QListView;
  list_->setAccessibleName(QStringLiteral("Recordings"));
  list_->setFrameShape(QFrame::NoFrame);
  // Rows have one or two title lines, so the view must ask for each row's own height.
  list_->setUniformItemSizes(false);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setMouseTracking(true);
  list_->setWordWrap(true);
  model_ = new RecordingListModel(list_);
  list_->setModel(model_);
  list_->setItemDelegate(new RecordingRowDelegate(list_));
  list_->installEventFilter(this);
  connect(list_, &QListView::clicked, this, &RecordingLibrary::choose);
  // The Enter key arrives as activated without a click. The signal that leads the keyboard on to
  // the detail goes out only if a recording was really selected.
  connect(list_, &QListView::activated, this, [this](const QModelIndex& index) {
    if (choose(index)) emit chosenByKeys();
  });
  body_->addWidget(list_);
  column->addWidget(body_, 1);

  connect(&controller_, &NotebookController::changed, this, &RecordingLibrary::refresh);
  // The signal tells of later changes only; the state the controller already has is read here.
  refresh();
}

// Runs on each change of the controller, position reports during playback included, so every step
// below first checks whether it has anything to do.
void RecordingLibrary::refresh() {
  const bool busy = controller_.busy();
  search_->setEnabled(!busy);
  const std::optional<Note>& selected = controller_.selected();
  const std::optional<QString> selectedId = selected ? std::optional<QString>(selected->id()) : std::nullopt;
  // The rows are read again only when the controller has a new list: most
  // changes (the player's position, progress) leave it as it was.
  const std::vector<Note>& notes = controller_.notes();
  // Compares where the list lies and how long it is, not the notes themselves, which costs the
  // same for any length. The kept pointer is only compared, never read through, as the list it
  // came from may be gone.
  const bool relisted = notes.data() != listed_ || notes.size() != listedCount_;
  if (relisted) {
    model_->setRecordings(notes, selectedId);
    listed_ = notes.data();
    listedCount_ = notes.size();
  } else {
    model_->setSelected(selectedId);
  }
  // Nor are the renamed titles asked for row by row again unless a rename
  // may have come.
  const std::optional<std::uint64_t> titles = titleRevision_ ? std::optional(titleRevision_()) : std::nullopt;
  // Titles are asked for again in three cases: the rows are new and carry their own titles, no
  // revision is offered to go by, or the revision has moved.
  if (relisted || !titles || titles != retitledAt_) {
    model_->retitle(titleOverride_);
    retitledAt_ = titles;
  }
  body_->setCurrentWidget(controller_.notes().empty() ? static_cast<QWidget*>(empty_) : list_);
  // The view's selection follows the controller's, so that a screen
  // reader reads the selected row as selected.
  const int row = selectedId ? model_->rowOf(*selectedId) : -1;
  const QModelIndex current = row >= 0 ? model_->index(row) : QModelIndex();
  QItemSelectionModel* selection = list_->selectionModel();
  const QModelIndex focusedRow = list_->hasFocus() ? current : QModelIndex();
  // True when the view's selection differs from the controller's, as after a model reset, which
  // empties it; with no row to select it is true as long as something is still selected.
  const bool reselect = current.isValid() ? !selection->isSelected(current) : selection->hasSelection();
  if (selection->currentIndex() != focusedRow || reselect) {
    if (current.isValid()) {
      selection->select(current, QItemSelectionModel::ClearAndSelect);
      // Only a new selection scrolls the list. Scrolling on each change would pull it back from
      // where the person has moved it while audio plays.
      if (reselect) list_->scrollTo(current);
    } else {
      selection->clear();
    }
    // Moves the keyboard's row alone: without NoUpdate the selection set above would change with
    // it. An empty index here means the list does not have the keyboard.
    selection->setCurrentIndex(focusedRow, QItemSelectionModel::NoUpdate);
  }
}

// Qt tells a list's current row as focused wherever the keyboard is: the
// selected row is the current one only while the list has the keyboard,
// so that a screen reader meets it there alone, and the keys go on from it.
bool RecordingLibrary::eventFilter(QObject* watched, QEvent* event) {
  // The filter runs before the list's own handling of the focus, which would pick a current row by
  // itself if there were none.
  if (watched == list_ && event->type() == QEvent::FocusIn) {
    const QModelIndexList chosen = list_->selectionModel()->selectedIndexes();
    if (!chosen.isEmpty() && list_->currentIndex() != chosen.front())
      list_->selectionModel()->setCurrentIndex(chosen.front(), QItemSelectionModel::NoUpdate);
  } else if (watched == list_ && event->type() == QEvent::FocusOut &&
             static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
    // A popup takes the keyboard only for a while, so its coming leaves the current row in place;
    // any other loss clears it and keeps the selection.
    list_->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
  }
  return QWidget::eventFilter(watched, event);
}

// An empty list shows a message that takes no keys, so the search field has the focus then.
void RecordingLibrary::takeFocus() {
  QWidget* target = body_->currentWidget() == list_ ? static_cast<QWidget*>(list_) : search_;
  target->setFocus(Qt::OtherFocusReason);
}

// Tells whether a recording was selected: not for an invalid row, nor while the controller works,
// nor when the row's recording is no longer in its list.
bool RecordingLibrary::choose(const QModelIndex& index) {
  if (!index.isValid() || controller_.busy()) return false;
  const QString id = model_->idAt(index.row());
  // Looked up by id rather than by row number, since the model holds a copy of the list that may
  // be behind the controller's.
  for (const Note& note : controller_.notes()) {
    if (note.id() == id) {
      controller_.select(note);
      // Sent after the selection, because its receiver scrolls to the top and moves the focus on
      // the page that is there at that moment.
      emit chosen();
      return true;
    }
  }
  return false;
}

// --- Detail ---

RecordingDetail::RecordingDetail(NotebookController& controller, RecordingDetailActions actions, QWidget* parent)
    : QWidget(parent), controller_(controller), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("recordingDetail"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  connect(&controller_, &NotebookController::changed, this, &RecordingDetail::changed);
  // Listens to the whole application, as the focus moves between the detail's many controls and no
  // single one of them tells of it.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { focusMoved(now); });
  // With no content yet this builds the first one.
  changed();
}

RecordingDetail::~RecordingDetail() {
  // Its children go after it, and the focus moves as they do.
  disconnect(qApp, &QApplication::focusChanged, this, nullptr);
  // The periodic timer captures this object and would go on calling it.
  if (settleTimer_) controller_.clock().stop(*settleTimer_);
}

// With 3 of 5 chunks done the title is "Partial notes · 3/5 sections". A generation without a
// total counts as whole, and a missing number of completed ones counts as 0.
QString RecordingDetail::generatedTitle(const Value& generation) {
  const std::optional<std::int64_t> total = integerOf(generation, "total_chunks");
  const std::int64_t completed = integerOf(generation, "completed_chunks").value_or(0);
  if (!total || completed == *total) return QStringLiteral("Generated notes");
  return QStringLiteral("Partial notes · %1/%2 sections").arg(completed).arg(*total);
}

// Tells a missing owner from an empty one: without the key there is no line at all, while null or
// empty text reads "unassigned". A null owner due "Friday" gives "Owner: unassigned · Due:
// Friday".
std::optional<QString> RecordingDetail::ownerLine(const Value& item) {
  const Value* owner = item.is_object() ? item.find("owner") : nullptr;
  if (!owner) return std::nullopt;
  const QString who = owner->is_string() && !owner->as_string().empty()
                          ? QString::fromStdString(owner->as_string())
                          : QStringLiteral("unassigned");
  QString due = textOf(item, "due_date");
  if (due.isEmpty()) due = QStringLiteral("unspecified");
  return QStringLiteral("Owner: ") + who + QStringLiteral(" · Due: ") + due;
}

// Gathers what the page shows besides the note's own record, for changed() to compare. Whatever
// fill() newly reads from outside the note must be added here, or the page keeps showing the old
// value. The playing position stays out on purpose: refreshPlayback() shows it without a rebuild.
QString RecordingDetail::signature() const {
  const std::optional<Note>& selected = controller_.selected();
  if (!selected) return {};
  QString key;
  if (actions_.titleOverride) {
    if (const std::optional<QString> title = actions_.titleOverride(selected->id()))
      key += QStringLiteral("\x1f") + *title;
  }
  // Busy at revision 42 with 3 markers and the desktop in use reads "1 42 3 0 1". The start and
  // the end of the controller's work thus each lead to a rebuild, which is how the buttons are
  // disabled and enabled.
  key += QStringLiteral("\x1f%1 %2 %3 %4 %5")
             .arg(controller_.busy())
             .arg(controller_.revision())
             .arg(controller_.capture().markers().size())
             .arg(controller_.usesProvider())
             .arg(controller_.usesDesktop());
  key += jsonText(controller_.transcriptSpeakers());
  if (actions_.sharingLabel) key += actions_.sharingLabel(QStringLiteral("note"), selected->id());
  return key;
}

// Goes through the same comparison as the controller's signal, so a call that changes nothing
// rebuilds nothing.
void RecordingDetail::refresh() { changed(); }

void RecordingDetail::hideEvent(QHideEvent* event) {
  // Notes whether the keyboard was in here before it moves on, for openedAtTop() to give it back
  // when the view returns.
  QWidget* focused = QApplication::focusWidget();
  focusLeftInside_ = content_ && focused && content_->isAncestorOf(focused);
  QWidget::hideEvent(event);
}

void RecordingDetail::openedAtTop() {
  // Taken out first, since startAtTop() clears the same flag.
  const bool left = std::exchange(focusLeftInside_, false);
  startAtTop();
  if (left && page_ && page_->widget()) focusFirstInReadingOrder(page_->widget());
}

// Drops whatever the page was about to restore, its held focus, the remembered place and the kept
// scroll position, so that none of it acts on the newly chosen recording afterwards.
void RecordingDetail::startAtTop() {
  focusLeftInside_ = false;
  // Ended before the bar is moved: a bar already at 0 reports no change, and the next growth of
  // the page would then scroll it to the old place.
  if (keepingScroll_) *keepingScroll_ = false;
  pageFocus_.clear();
  focusPlace_ = FocusPlace(nullptr);
  if (page_) page_->verticalScrollBar()->setValue(0);
  QWidget* focused = QApplication::focusWidget();
  // The page's first control: the bar above it is made anew with each
  // redraw, and its controls come later.
  if (content_ && page_ && page_->widget() && focused && content_->isAncestorOf(focused))
    focusFirstInReadingOrder(page_->widget());
}

// Prefers the play button and falls back to the first control in reading order, as when the button
// is disabled during work. False means nothing took the focus; a hidden detail always answers so.
bool RecordingDetail::takeFocus() {
  if (!content_ || !isVisible()) return false;
  // The content made for a new choice shows a turn after it is laid out.
  content_->show();
  if (play_ && play_->isVisible() && play_->isEnabled()) {
    play_->setFocus(Qt::OtherFocusReason);
    return true;
  }
  return focusFirstInReadingOrder(content_);
}

void RecordingDetail::changed() {
  const QString key = signature();
  // The note is compared as it stands: written out as text on each change
  // (each position report while the audio plays is one), a note with a
  // long transcript cost more than the rest of the change.
  const std::optional<Note>& selected = controller_.selected();
  // With nothing selected the page is the same only if it was also built for nothing.
  const bool sameNote = selected ? builtNote_ && *builtNote_ == selected->record() : !builtNote_;
  if (!content_ || key != built_ || !sameNote) {
    built_ = key;
    builtNote_ = selected ? std::optional<Value>(selected->record()) : std::nullopt;
    build();
  }
  // Needed after a build too: the new play button has no icon, tooltip or name until this gives it
  // them.
  refreshPlayback();
}

void RecordingDetail::focusMoved(QWidget* now) {
  // The page holds the focus only while it has it: a control elsewhere
  // that takes it for a moment (as the translation bar comes and moves
  // the page, which gives the focus back) leaves the place waiting.
  if (!now || now == page_ || !content_ || !content_->isAncestorOf(now)) return;
  // A control inside has the focus now: its place is remembered in case it is hidden or disabled
  // later, and an earlier wait is over.
  focusPlace_ = FocusPlace(content_);
  pageFocus_.clear();
}

// The page takes the focus in place of a control that was hidden or disabled, and gives it back
// once a control in that place can take it. Both DetailPage and build() come here.
void RecordingDetail::holdFocus() {
  if (!page_) return;
  pageFocus_.hold(page_, focusPlace_);
  // A redrawn part's controls show a turn after they were made: the place
  // is looked at then, and once more after that. The parts also redraw in
  // their own time (a panel reads the notebook again after the
  // controller's work): it is looked at every while until it has its
  // control again or the page loses the focus.
  QMetaObject::invokeMethod(this, [this] {
    if (settleFocus()) QMetaObject::invokeMethod(this, &RecordingDetail::settleFocus, Qt::QueuedConnection);
  }, Qt::QueuedConnection);
  // One timer serves however many holds follow each other; it ends itself as soon as settleFocus()
  // has nothing left to wait for.
  if (!settleTimer_) {
    settleTimer_ = controller_.clock().periodic(kSettleInterval, [this] {
      if (!settleFocus() && settleTimer_) controller_.clock().stop(*std::exchange(settleTimer_, std::nullopt));
    });
  }
}

// True means still waiting. It is false both when the control has its focus back and when the page
// no longer holds it, and the hold is cleared in either case.
bool RecordingDetail::settleFocus() {
  if (pageFocus_.holding() && !restoreHeld()) return true;
  pageFocus_.clear();
  return false;
}

bool RecordingDetail::restoreHeld() {
  if (pageFocus_.giveBack(content_)) return true;
  // While the work lasts, the control itself may still be enabled again, so no other one takes its
  // place yet.
  if (controller_.busy()) return false;
  // The control in that place stays disabled once the work is done (a
  // track's "Use" that now reads "In use"): the control before it in its
  // row has the focus, once it is enabled.
  QWidget* place = pageFocus_.place().find(content_);
  // Walks backwards through the focus chain, which is a ring: it ends on reaching the starting
  // control again or on leaving the content.
  for (QWidget* before = place ? place->previousInFocusChain() : nullptr; before && before != place;
       before = before->previousInFocusChain()) {
    if (!content_->isAncestorOf(before)) return false;
    if (!(before->focusPolicy() & Qt::TabFocus)) continue;
    // Stops at the nearest control that Tab reaches even if it cannot take the focus now. Going
    // further back would throw the person to a distant part of the page; the next look tries
    // again.
    if (!before->isVisible() || !before->isEnabled()) return false;
    before->setFocus(Qt::OtherFocusReason);
    return true;
  }
  return false;
}

// Brings a new page back to where the old one was scrolled. Its range grows only as it is laid
// out, so the value is set again with each range: for 800 and maximums of 0, 300 and 1200 the bar
// stands at 0, 300 and 800.
void RecordingDetail::keepScroll(int value) {
  if (!page_ || value <= 0) return;
  QScrollBar* bar = page_->verticalScrollBar();
  // Each call has a flag of its own, shared by both handlers and by startAtTop(), so ending it for
  // this page leaves no other page's handlers running on it.
  auto keeping = std::make_shared<bool>(true);
  keepingScroll_ = keeping;
  connect(bar, &QScrollBar::rangeChanged, bar, [bar, value, keeping](int, int maximum) {
    if (*keeping) bar->setValue(std::min(value, maximum));
  });
  // Anything else that moves it (a person, the keyboard's Tab bringing a
  // control into view) ends the keeping.
  connect(bar, &QScrollBar::valueChanged, bar, [bar, value, keeping](int now) {
    // Moves made by the keeping itself land exactly on this value, so any other value came from
    // elsewhere.
    if (now != std::min(value, bar->maximum())) *keeping = false;
  });
  bar->setValue(std::min(value, bar->maximum()));
}

// A control outside the scrolled page counts as in view, and so does none at all, since scrolling
// cannot have hidden it.
bool RecordingDetail::inView(const QWidget* control) const {
  if (!control || !page_ || !page_->widget() || !page_->widget()->isAncestorOf(control)) return true;
  // Measured in the viewport, where a control scrolled off the top has a negative place: 30 high
  // at -40 it ends above 0 and is out of view. One that shows in part still counts as in view.
  const QRect shown(control->mapTo(page_->viewport(), QPoint(0, 0)), control->size());
  return page_->viewport()->rect().intersects(shown);
}

// Replaces the whole content. The order matters: focus and scroll position are read from the old
// content before it is hidden, and given to the new one after it is filled.
void RecordingDetail::build() {
  const std::optional<Note>& selected = controller_.selected();
  const bool same = content_ && selected && selected->id() == builtFor_;
  // The control in the place of the focused one (after a menu's action, a
  // rename) has the focus again; the page holding it for a control keeps
  // that control's place.
  const bool held = pageFocus_.holding();
  const FocusPlace focus = held ? pageFocus_.place() : FocusPlace(content_);
  // A control the person has scrolled away from since it took the focus
  // does not take the page back to it after a change elsewhere (a
  // rename): the page takes the focus and keeps the place the person sees.
  // One that the controller's work disables has it back once it is done.
  const bool outOfView = same && !held && !controller_.busy() && !focus.empty() && !inView(focus.focused());
  focus.release();
  // If the old page itself has the focus, it gives it up before it is hidden, or Qt would pass it
  // on to some other control.
  if (held) page_->clearFocus();
  pageFocus_.clear();
  // The same recording's page stays where it was scrolled to; another
  // recording's opens at its top.
  const int scrolled = same && page_ ? page_->verticalScrollBar()->value() : 0;
  if (content_) {
    // Hidden at once but deleted later, as the change may come from a click on a button inside
    // this very content. The delay also lets fill() take the kept panels out of it alive.
    content_->hide();
    content_->deleteLater();
  }
  content_ = new QWidget;
  layout_->addWidget(content_);
  builtFor_ = selected ? selected->id() : QString();
  fill();
  keepScroll(scrolled);
  // The keyboard was elsewhere in the window, and a rebuild must not fetch it.
  if (focus.empty()) return;
  // Content that is not shown yet cannot take the focus.
  content_->show();
  if (outOfView) {
    page_->setFocus(Qt::OtherFocusReason);
    return;
  }
  if (focus.restore(content_)) return;
  // The same recording's control in that place is disabled while the
  // controller works: the page holds the focus until it is enabled again.
  if (same) {
    focusPlace_ = focus;
    holdFocus();
    return;
  }
  // With nothing to take it in the new content (no recording selected),
  // the detail keeps it until the view hands it to the library.
  if (!focusFirstInReadingOrder(content_)) setFocus(Qt::OtherFocusReason);
}

// The panel is kept while the detail shows the same recording: a rebuild
// for the controller's busy state (a preview it starts among them) leaves
// its running preview, whose test asks for the panel, in place, and the
// speaker tools their controls and message, read once.
QWidget* RecordingDetail::kept(KeptPanel& kept, const std::function<QWidget*(const Note&, bool)>& make,
                              const Note& note, bool hasAudio) {
  if (!make) return nullptr;
  // The panel still sits in the old content, which is deleted only later; adding it to the new
  // column moves it over in time. It is also made anew when the same recording gains or loses its
  // audio.
  if (kept.panel && kept.madeFor == std::pair(note.id(), hasAudio)) return kept.panel;
  kept.panel = make(note, hasAudio);
  kept.madeFor = {note.id(), hasAudio};
  return kept.panel;
}

// Builds the page from top to bottom out of the selected note. Buttons get their busy state here
// once, which holds because the signature includes it.
void RecordingDetail::fill() {
  const std::optional<Note>& selected = controller_.selected();
  if (!selected) {
    auto* column = new QVBoxLayout(content_);
    QLabel* text = wrappedLabel(kNothingSelected);
    text->setAlignment(Qt::AlignCenter);
    column->addWidget(text);
    return;
  }
  // A copy, because the callbacks below keep the note they were shown for after the controller's
  // selection has moved on.
  const Note note = *selected;
  const QString id = note.id();
  const bool busy = controller_.busy();
  const std::int64_t duration = note.durationMs();
  NotebookController* controller = &controller_;
  auto* outer = new QVBoxLayout(content_);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* page = new QWidget;
  std::optional<QString> override;
  if (actions_.titleOverride) override = actions_.titleOverride(id);
  const QString title = override.value_or(note.title());
  auto* scroll = new DetailPage([this] { holdFocus(); });
  // Named as the recording, for the turns it holds the focus.
  scroll->setAccessibleName(title);
  page_ = scroll;
  QVBoxLayout* column = scrollingColumn(page, scroll);
  column->setContentsMargins(24, 16, 24, 24);
  column->setSpacing(12);
  outer->addWidget(new RecordingTranslationSurface(controller_.backend(), id, int(note.version()), page,
                                                   controller_.clock()));

  // Heading.
  auto* headingRow = new QHBoxLayout;
  auto* heading = new ContentText(title, true);
  heading->setProperty("textStyle", QStringLiteral("headline"));
  heading->setWordWrap(true);
  heading->setObjectName(QStringLiteral("recordingHeading"));
  heading_ = heading;
  headingRow->addWidget(heading, 1);
  // Wrapped only if set: a lambda around an unset action would count as an action, and the button
  // would be enabled and call nothing.
  std::function<void()> rename;
  if (actions_.rename) rename = [act = actions_.rename, note] { act(note); };
  headingRow->addWidget(iconButton(QStringLiteral("Rename note"), Icon::pencil, true, rename));
  column->addLayout(headingRow);

  // The note.
  std::function<void()> openNote;
  if (actions_.openNote) openNote = [act = actions_.openNote, note] { act(note); };
  column->addWidget(detailButton(QStringLiteral("Open note and notebook"), "text", Icon::folder, true, openNote), 0,
                    Qt::AlignLeft);

  // The line.
  column->addWidget(styledLabel(formatTime(duration) + QStringLiteral(" · Encrypted on this device · ") +
                                    QString::number(note.transcripts().size()) +
                                    QStringLiteral(" transcript revisions"),
                                "small"));

  // The last error.
  if (const std::optional<QString> error = note.error()) {
    QLabel* line = wrappedLabel(QStringLiteral("Last operation: ") + *error +
                                QStringLiteral(". The committed recording is retained."));
    line->setProperty("tone", QStringLiteral("error"));
    column->addWidget(line);
  }

  // Playback.
  auto* playRow = new QHBoxLayout;
  auto* play = themedButton(QString(), "filled");
  play->setObjectName(QStringLiteral("recordingPlay"));
  connect(play, &QPushButton::clicked, this, [controller, id] {
    // Pauses only if the sound is this recording's own. While another recording plays, the button
    // reads "Play recording", and a click starts this one.
    if (controller->playing() && controller->loadedRecordingId() == id) {
      runDetached(controller->pause());
    } else {
      runDetached(controller->play());
    }
  });
  play_ = play;
  playRow->addWidget(play);
  auto* slider = new PlayerSlider;
  // The slider counts milliseconds in an int: a duration of 0 still gives the range 0 to 1, and
  // one beyond about 24 days is cut to the largest int.
  slider->setRange(0, int(std::clamp<std::int64_t>(duration < 1 ? 1 : duration, 1, INT32_MAX)));
  // Seeking is playing from the thumb's place, so letting go of the slider also starts the sound.
  auto seek = [controller, slider, duration] {
    if (controller->busy() || duration == 0) return;
    runDetached(controller->play(std::int64_t(slider->value())));
  };
  connect(slider, &QSlider::sliderReleased, this, seek);
  // The position shown and read out follows the thumb while it is held.
  connect(slider, &QSlider::sliderMoved, this, &RecordingDetail::refreshPlayback);
  // Keys and clicks on the groove come as actions before the slider's value has changed, so the
  // seek waits a turn to read the new one. A drag is left to the release, or it would start
  // playback at each step.
  connect(slider, &QSlider::actionTriggered, this, [slider, seek](int action) {
    if (action != QAbstractSlider::SliderMove && !slider->isSliderDown()) nextTurn(slider, seek);
  });
  slider_ = slider;
  playRow->addWidget(slider, 1);
  auto* position = styledLabel(formatTime(0), "tabular");
  position_ = position;
  playRow->addWidget(position);
  column->addLayout(playRow);

  // Markers.
  if (actions_.markers) {
    // A marker set during capture changes this number even while the revision stands still:
    // revision 7 with 2 markers gives 9, with a third 10.
    const std::int64_t revision = controller_.revision() + std::int64_t(controller_.capture().markers().size());
    if (QWidget* markers = actions_.markers(note, revision, !busy)) {
      markers->setObjectName(QStringLiteral("markers-") + id);
      column->addWidget(markers);
    }
  }
  // Audio tools and the processing choice.
  if (QWidget* tools = kept(audioTools_, actions_.audioTools, note, duration > 0)) column->addWidget(tools);
  if (actions_.processingSelector) {
    if (QWidget* selector = actions_.processingSelector()) column->addWidget(selector);
  }

  // Actions.
  auto* actionsRow = new QWidget;
  auto* flow = new FlowLayout(actionsRow);
  const bool transcribed = !note.transcripts().empty();
  flow->addWidget(detailButton(transcribed ? QStringLiteral("Re-transcribe") : QStringLiteral("Transcribe locally"),
                               "tonal", Icon::subtitles, !busy && duration != 0,
                               [controller] { runDetached(controller->transcribe()); }));
  // The desktop goes before the provider if both are in use; without either, notes are generated
  // locally.
  const QString generate = controller_.usesDesktop()    ? QStringLiteral("Generate notes on desktop")
                           : controller_.usesProvider() ? QStringLiteral("Generate with provider")
                                                        : QStringLiteral("Generate notes locally");
  flow->addWidget(detailButton(generate, "tonal", Icon::sparkle, !busy && latestHasSegments(note), actions_.process));
  flow->addWidget(detailButton(QStringLiteral("Your notes"), "outlined", Icon::noteEdit, !busy, actions_.edit));
  std::function<void()> exportNotes, exportAudio, sharing;
  if (actions_.exportRecording) {
    // The argument says whether audio is exported: false for the notes, true for the sound.
    exportNotes = [act = actions_.exportRecording] { act(false); };
    exportAudio = [act = actions_.exportRecording] { act(true); };
  }
  if (actions_.openSharing) sharing = [act = actions_.openSharing, id] { act(QStringLiteral("note"), id); };
  flow->addWidget(detailButton(QStringLiteral("Export notes"), "outlined", Icon::download, !busy, exportNotes));
  const QString sharingLabel = actions_.sharingLabel ? actions_.sharingLabel(QStringLiteral("note"), id)
                                                     : RecordingActions::kSharingLabel;
  flow->addWidget(detailButton(sharingLabel, "outlined", Icon::people, !busy, sharing));
  flow->addWidget(detailButton(QStringLiteral("Export audio"), "outlined", Icon::audioFile, !busy, exportAudio));
  flow->addWidget(iconButton(QStringLiteral("Delete recording"), Icon::bin, !busy, actions_.remove));
  column->addWidget(actionsRow);

  // The user's notes.
  if (!note.body().isEmpty()) {
    column->addWidget(divider(Qt::Horizontal));
    column->addWidget(styledLabel(QStringLiteral("Your notes"), "title"));
    auto* body = new ContentText(note.body(), true);
    body->setWordWrap(true);
    column->addWidget(body);
  }

  // Generated notes.
  const std::optional<Value> generation = note.latestGeneration();
  // Points into the generation held just above, which therefore has to stay until the last list is
  // added.
  const Value* draft = generation && generation->is_object() ? generation->find("draft") : nullptr;
  if (draft && draft->is_object()) {
    column->addWidget(divider(Qt::Horizontal));
    column->addWidget(styledLabel(generatedTitle(*generation), "title"));
    column->addWidget(wrappedLabel(kReviewNote, "small"));
    for (const Value& entry : _maps(draft->find("unstructured"))) {
      column->addWidget(styledLabel(QStringLiteral("Unstructured model draft"), "label"));
      auto* text = new ContentText(textOf(entry, "text"), true);
      text->setWordWrap(true);
      column->addWidget(text);
    }
    // The items name segments of the transcript the notes were made from, so their times are
    // looked up in that revision and not simply in the newest.
    const QString revisionId = textOf(*generation, "transcript_revision_id");
    for (const Value& item : _maps(draft->find("summary"))) addEvidence(column, note, item, revisionId);
    const std::pair<const char*, const char*> lists[] = {
        {"decisions", "Decisions"}, {"actions", "Action items"}, {"questions", "Open questions"}};
    for (const auto& [key, heading] : lists) {
      // A list without items loses its heading as well.
      const Records items = _maps(draft->find(key));
      if (items.empty()) continue;
      column->addWidget(styledLabel(QString::fromLatin1(heading), "title"));
      for (const Value& item : items) addEvidence(column, note, item, revisionId);
    }
  }

  // Drafts and speakers.
  column->addWidget(divider(Qt::Horizontal));
  if (actions_.generationDrafts) {
    if (QWidget* drafts = actions_.generationDrafts(note)) column->addWidget(drafts);
  }
  if (QWidget* tools = kept(speakerTools_, actions_.speakerTools, note, duration > 0)) column->addWidget(tools);

  // The transcript.
  column->addWidget(styledLabel(QStringLiteral("Transcript"), "title"));
  const Records segments = note.segments();
  if (segments.empty()) column->addWidget(wrappedLabel(kNoTranscript));
  const Value& speakers = controller_.transcriptSpeakers();
  // A list of the turns, one row each.
  QWidget* turns = segments.empty() ? nullptr : new QWidget;
  QVBoxLayout* turnColumn = nullptr;
  if (turns) {
    turns->setAccessibleName(QStringLiteral("Transcript"));
    turnColumn = new QVBoxLayout(turns);
    turnColumn->setContentsMargins(0, 0, 0, 0);
    turnColumn->setSpacing(column->spacing());
    announceAsItemList(turns, turns);
  }
  for (std::size_t index = 0; index < segments.size(); ++index) {
    const Value& segment = segments[index];
    auto* turn = new QWidget(turns);
    auto* row = new QHBoxLayout(turn);
    row->setContentsMargins(0, 0, 0, 0);
    const std::int64_t start = integerOf(segment, "start_ms").value_or(0);
    const QString time = formatTime(start);
    const QString said = textOf(segment, "text");
    turn->setAccessibleName(said);
    announceAsListItem(turn);
    // The row's controls tell their segment: its time, and its text whole.
    QPushButton* play = detailButton(time, "text", Icon::play, !busy,
                                     [controller, start] { runDetached(controller->play(start)); });
    play->setToolTip(QStringLiteral("Play from ") + time);
    describeRow(play, play->toolTip(), said);
    setRowColumn(play, "segmentTime");
    row->addWidget(play, 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    // Speaker names are kept apart from the segments, by segment id. Labels "S1" and "S2" read "S1
    // / S2"; an entry that is no string is passed over, and with none left there is no line.
    const Value* labels = speakers.is_object() ? speakers.find(textOf(segment, "id").toStdString()) : nullptr;
    if (labels && labels->is_array() && !labels->as_array().empty()) {
      QStringList names;
      for (const Value& label : labels->as_array()) {
        if (label.is_string()) names << QString::fromStdString(label.as_string());
      }
      if (!names.isEmpty()) lines->addWidget(styledLabel(names.join(QStringLiteral(" / ")), "label"));
    }
    auto* text = new ContentText(said, true);
    text->setWordWrap(true);
    lines->addWidget(text);
    row->addLayout(lines, 1);
    std::function<void()> correct;
    // The action is given the segment's position, not its id, so the rows must follow the order of
    // the note's segments.
    if (actions_.correct) correct = [act = actions_.correct, index] { act(qsizetype(index)); };
    QToolButton* correcting = iconButton(QStringLiteral("Correct segment at ") + time, Icon::pencil, !busy, correct);
    describeRow(correcting, QString(), said);
    setRowColumn(correcting, "segmentCorrection");
    row->addWidget(correcting, 0, Qt::AlignTop);
    turnColumn->addWidget(turn);
  }
  if (turns) {
    column->addWidget(turns);
    // Tab enters the turns once, at the current one; Up and Down move
    // between them.
    (new RowKeys(turns, [turns = QPointer<QWidget>(turns)] { return listItemsIn(turns); }))->update();
  }
  column->addStretch(1);
}

// Adds one generated item with its owner line and a button that plays the sound it rests on.
void RecordingDetail::addEvidence(QVBoxLayout* column, const Note& note, const Value& item,
                                  const QString& revisionId) {
  std::vector<std::int64_t> times;
  const Value* evidence = item.is_object() ? item.find("evidence") : nullptr;
  if (evidence && evidence->is_array()) {
    for (const Value& segmentId : evidence->as_array()) {
      if (!segmentId.is_string()) continue;
      if (const std::optional<std::int64_t> time =
              note.evidenceTime(QString::fromStdString(segmentId.as_string()), revisionId))
        times.push_back(*time);
    }
  }
  // Playback starts at the earliest source: evidence at 42000 and 9000 plays from 9000. Ids
  // without a time in that revision were left out above.
  std::sort(times.begin(), times.end());
  // Kept apart from the time itself, since 0 is a valid start: an item resting on the first words
  // can be played, one without a source cannot.
  const bool hasStart = !times.empty();
  const std::int64_t start = hasStart ? times.front() : 0;
  // An item without a text of its own is shown by its task instead.
  QString text = textOf(item, "text");
  if (text.isEmpty()) text = textOf(item, "task");
  auto* label = new ContentText(text, true);
  label->setWordWrap(true);
  column->addWidget(label);
  if (const std::optional<QString> owner = ownerLine(item)) column->addWidget(styledLabel(*owner, "small"));
  NotebookController* controller = &controller_;
  std::function<void()> play;
  if (hasStart) play = [controller, start] { runDetached(controller->play(start)); };
  QPushButton* chip = detailButton(hasStart ? QStringLiteral("Play input audio") : QStringLiteral("Source unavailable"),
                                   "text", Icon::play, hasStart && !controller_.busy(), play);
  chip->setProperty("chip", true);
  column->addWidget(chip, 0, Qt::AlignLeft);
}

// Runs on each change of the controller and on each move of a held thumb, so it only alters the
// controls that fill() made.
void RecordingDetail::refreshPlayback() {
  const std::optional<Note>& selected = controller_.selected();
  if (!selected || !play_ || !slider_ || !position_) return;
  const QString id = selected->id();
  // The controller has one player for all recordings: its position belongs on this page only if
  // this recording is the loaded one.
  const bool loaded = controller_.loadedRecordingId() == id;
  const bool pausing = controller_.playing() && loaded;
  const QString tip = pausing ? QStringLiteral("Pause") : QStringLiteral("Play recording");
  play_->setToolTip(tip);
  play_->setAccessibleName(tip);
  setThemedIcon(play_, pausing ? Icon::pause : Icon::play);
  const bool busy = controller_.busy();
  play_->setEnabled(!busy);
  const std::int64_t duration = selected->durationMs();
  slider_->setEnabled(!busy && duration != 0);
  const bool held = slider_->isSliderDown();
  // A held thumb wins over the player, and a recording that is not loaded stands at 0. The
  // player's report is kept within the duration: 60250 of 60000 shows 60000.
  const std::int64_t shown =
      held ? slider_->value() : loaded ? std::clamp<std::int64_t>(controller_.positionMs(), 0, duration) : 0;
  if (!held) {
    // Keeps the slider from reporting a move made by the player as if a person had made it.
    const QSignalBlocker quiet(slider_);
    slider_->setValue(int(shown));
  }
  position_->setText(formatTime(shown));
  slider_->setSpokenValue(formatTime(shown) + QStringLiteral(" of ") + formatTime(duration));
}

// --- The view ---

RecordingView::RecordingView(NotebookController& controller, RecordingDetailActions actions, QWidget* parent)
    : QWidget(parent), state_(new RecordingViewState(controller, this)) {
  setObjectName(QStringLiteral("focusedRecordingView"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // Made before the detail, which takes the actions by move: the library's two callbacks have to
  // be copied out first.
  library_ = new RecordingLibrary(*state_, actions.titleOverride, actions.titleRevision);
  divider_ = divider(Qt::Vertical);
  detail_ = new RecordingDetail(controller, std::move(actions));
  row->addWidget(library_);
  row->addWidget(divider_);
  row->addWidget(detail_, 1);
  // Connected after both halves have made their own connections. Qt calls them in that order, so
  // the library and the detail are up to date when the layout is decided.
  connect(&controller, &NotebookController::changed, this, &RecordingView::place);
  // A recording chosen opens at its top; chosen from the keyboard, it is
  // heard and played from its detail.
  connect(library_, &RecordingLibrary::chosen, detail_, &RecordingDetail::startAtTop);
  // Follows the chosen signal, so the page is already at its top when the play button takes the
  // focus.
  connect(library_, &RecordingLibrary::chosenByKeys, detail_, &RecordingDetail::takeFocus);
  place();
}

// The width decides between one half and two, so each resize has to look again.
void RecordingView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

// Wide shows both halves. Narrow shows the detail if a recording is selected and the library if
// not.
void RecordingView::place() {
  const bool desktop = workspaceDesktop(this);
  const bool selected = state_->controller().selected().has_value();
  library_->setFixedWidth(desktop ? kLibraryWidth : QWIDGETSIZE_MAX);
  // The fixed width set above is a minimum as well as a maximum. Without this a narrow window
  // could not make the library smaller than the largest size Qt knows.
  if (!desktop) library_->setMinimumWidth(0);
  const bool showLibrary = desktop || !selected;
  const bool showDetail = desktop || selected;
  // A half that hides while it holds the keyboard hands it to the one shown
  // in its place first: a hidden widget would pass it on to whatever
  // follows it in the window, or keep it.
  QWidget* focused = QApplication::focusWidget();
  const auto holdsFocus = [focused](QWidget* half) { return focused && half->isAncestorOf(focused); };
  if (!showLibrary && holdsFocus(library_)) {
    // Shown first, because takeFocus() refuses while the detail is hidden.
    detail_->show();
    detail_->takeFocus();
  }
  // The detail left with nothing to focus gives it to the library too.
  if ((!showDetail && holdsFocus(detail_)) || focused == detail_) {
    // A widget is not its own ancestor, hence the separate test for the detail itself, which
    // build() gives the focus when nothing in it can take it.
    library_->show();
    library_->takeFocus();
  }
  // Visibility is set last, once the focus has left the half that is about to hide.
  library_->setVisible(showLibrary);
  divider_->setVisible(desktop);
  detail_->setVisible(showDetail);
}

// Callbacks that go to the home check that it still exists and otherwise do nothing or give an
// empty answer. The panels' makers hold the controller by plain pointer, so it has to outlive the
// view.
RecordingDetailActions homeDetailActions(NotebookHome& home) {
  RecordingDetailActions detail;
  QPointer<NotebookHome> guarded(&home);
  NotebookController* controller = &home.controller();
  // The home's actions on a recording, while the home is there.
  auto act = [guarded](auto step) {
    // Turns a step on the home's actions into a callback that fits its field, whatever arguments
    // that has, and runs the task it returns. The actions are asked for at the call, not now.
    return [guarded, step](auto... arguments) {
      if (guarded) runDetached(step(guarded->actions(), arguments...));
    };
  };
  detail.titleOverride = [guarded](const QString& id) -> std::optional<QString> {
    return guarded ? guarded->titleOverride(id) : std::nullopt;
  };
  detail.titleRevision = [guarded]() -> std::uint64_t { return guarded ? guarded->titleRevision() : 0; };
  detail.rename = act([](RecordingActions& actions, const Note& note) { return actions.renameRecording(note); });
  detail.openNote = [guarded](const Note& note) {
    if (guarded) runDetached(guarded->openRecordingNote(note));
  };
  detail.process = act([](RecordingActions& actions) { return actions.process(); });
  detail.edit = act([](RecordingActions& actions) { return actions.editNotes(); });
  detail.exportRecording = act([](RecordingActions& actions, bool audio) { return actions.exportRecording(audio); });
  detail.openSharing = act([](RecordingActions& actions, const QString& kind, const QString& id) {
    return actions.openSharing(kind, id);
  });
  detail.remove = act([](RecordingActions& actions) { return actions.deleteRecording(); });
  detail.correct = act([](RecordingActions& actions, qsizetype index) { return actions.correct(index); });
  detail.processingSelector = [guarded]() -> QWidget* {
    return guarded ? guarded->actions().processingSelector(false, nullptr) : nullptr;
  };
  detail.speakerTools = [controller](const Note& note, bool hasAudio) {
    return speakerToolsPanel(*controller, note, hasAudio);
  };
  detail.audioTools = [controller](const Note& note, bool hasAudio) { return audioToolsPanel(*controller, note, hasAudio); };
  detail.generationDrafts = [controller](const Note& note) -> QWidget* {
    // The backend must already be owned by a shared pointer, or this call throws.
    return new GenerationDrafts(controller->backend().shared_from_this(), note.id(), note.version());
  };
  detail.markers = [controller](const Note& note, std::int64_t revision, bool enabled) -> QWidget* {
    RecordingMarkersInputs inputs =
        recordingMarkersInputs(*controller, note.id(), [controller, note](std::int64_t ms) {
          // Selected first, as play() is told only a time and not which recording it is for.
          controller->select(note);
          runDetached(controller->play(ms));
        });
    inputs.revision = revision;
    inputs.enabled = enabled;
    return new RecordingMarkers(std::move(inputs));
  };
  return detail;
}

// Besides the controller, a view in the home follows the home's own signals: a rename may alter
// only the home's title and not the note, which the controller would not report.
QWidget* homeRecordingView(NotebookHome& home, QWidget* parent) {
  auto* view = new RecordingView(home.controller(), homeDetailActions(home), parent);
  // A rename's title shows in the heading and the list as soon as the home
  // has it.
  QObject::connect(&home, &NotebookHome::rebuilt, view->detail(), &RecordingDetail::refresh);
  // Coming back to the view scrolls to the top and gives the keyboard back if it was in the detail
  // when the view was hidden.
  QObject::connect(&home, &NotebookHome::recordingViewOpened, view->detail(), &RecordingDetail::openedAtTop);
  QObject::connect(&home, &NotebookHome::rebuilt, view->library(), &RecordingLibrary::refresh);
  return view;
}

}  // namespace zelvan::ui
