/*
 * Builds the library's notebook controls: a picker that filters by notebook, a manager that
 * creates, renames and deletes notebooks, and two dialogs that move notes into one. The dialogs
 * keep their state in fields (folders or candidates, loading and busy flags, an error text) and
 * redraw from them, so a change sets the fields first and calls build() or refreshControls()
 * afterwards. The picker and the two moving dialogs act through callbacks given at construction,
 * while the manager talks to the Notebooks client itself. Slow work runs in detached coroutines,
 * and those that load data check a Lifetime before touching the dialog again, as it may have
 * closed meanwhile.
 */
#include "library/notebook_library.h"

#include <QAbstractListModel>
#include <QCheckBox>
#include <QCloseEvent>
#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QKeyEvent>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "widgets/accessible_roles.h"
#include "widgets/controls.h"
#include "widgets/elided_text.h"
#include "widgets/icons.h"
#include "widgets/note_text_editor.h"
#include "widgets/theme.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// The picker's tooltip, and the name of its menu.
const QString kPickerName = QStringLiteral("Filter by notebook");
constexpr int kPickerMinHeight = 44;
constexpr int kPickerListHeight = 144;
constexpr int kPickerLabelLines = 2;
constexpr int kMenuEntryWidth = 220;
constexpr int kMenuEntryLines = 2;
constexpr int kEndMarkSize = 20;
constexpr int kEndMarkInset = 8;
constexpr int kManagerWidth = 480;
constexpr int kManagerHeight = 420;
constexpr int kAddWidth = 520;
constexpr int kAddHeight = 460;
constexpr qreal kAddShare = 0.55;
constexpr int kMoveWidth = 420;
constexpr int kMoveHeight = 380;

// Gives a shared default Value when the map is no object or lacks the key, so lookups can be
// nested without checks between them. The result is a reference into the map and must not outlive
// it.
const Value& libraryField(const Value& map, std::string_view key) {
  static const Value none;
  const Value* found = map.is_object() ? map.find(key) : nullptr;
  return found ? *found : none;
}

// A missing or non-string value reads as an empty string.
QString libraryText(const Value& value) {
  return value.is_string() ? QString::fromStdString(value.as_string()) : QString();
}

}  // namespace

// Points into the note itself, so no string is copied; the pointer holds only while the note lives
// unchanged. Null means the note is in no notebook, whether "organization" is missing or its id is
// not a string.
const std::string* notebookIdOf(const Value& note) {
  const Value& id = libraryField(libraryField(note, "organization"), "notebook_id");
  return id.is_string() ? &id.as_string() : nullptr;
}

// The same id as a value of its own, for callers that compare it as a QString or keep it past the
// note.
std::optional<QString> notebookOf(const Value& note) {
  const std::string* id = notebookIdOf(note);
  if (id == nullptr) return std::nullopt;
  return QString::fromStdString(*id);
}

// Null stands both for no id and for an id that none of the folders has, and callers show the two
// alike. The result points into the vector and is void once that changes.
const NotebookFolder* folderById(const std::vector<NotebookFolder>& folders, const std::optional<QString>& id) {
  if (!id) return nullptr;
  for (const NotebookFolder& folder : folders) {
    if (folder.id() == *id) return &folder;
  }
  return nullptr;
}

namespace {

QPushButton* dialogButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  // In a QDialog push buttons are auto-default unless told otherwise, and Enter in a text field
  // would then press one of them.
  button->setAutoDefault(false);
  return button;
}

// Comes hidden; the caller sets the text and shows it, so an empty line takes no room in the
// layout.
QLabel* errorLine(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  label->setObjectName(QStringLiteral("dialogError"));
  label->setProperty("tone", QStringLiteral("error"));
  label->hide();
  return label;
}

QProgressBar* thinProgress(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  // An empty range makes Qt draw a busy indicator, as the length of the work is not known.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedHeight(4);
  bar->setAccessibleName(QStringLiteral("Working"));
  return bar;
}

// The dialog's height: a share of its window's, at most `most`.
int dialogHeight(QWidget* parent, qreal share, int most) {
  const QWidget* window = parent ? parent->window() : nullptr;
  // Without a parent the height is taken as twice the limit, so any share from one half up yields
  // the limit itself. With the manager's share of 0.5 and limit of 420, a window 700 high gives
  // 350 and one 1000 high gives 420.
  const int height = window ? window->height() : most * 2;
  return std::min(most, static_cast<int>(height * share));
}

// Shows `icon` at the end of the button, over it (a click passes through).
void endMark(QAbstractButton* button, Icon icon, const QString& name) {
  auto* mark = new QLabel(button);
  mark->setObjectName(name);
  mark->setAttribute(Qt::WA_TransparentForMouseEvents);
  setThemedIcon(mark, icon, kEndMarkSize);
  // The layout sits on the button itself and keeps the mark at the end as the button is resized. A
  // widget holds one layout, so a button can take one such mark.
  auto* ends = new QHBoxLayout(button);
  ends->setContentsMargins(0, 0, kEndMarkInset, 0);
  ends->addStretch(1);
  ends->addWidget(mark);
}

QString countLabel(const NotebookFolder& folder) {
  return QStringLiteral("%1  %2").arg(folder.name()).arg(folder.count());
}

}  // namespace

// Just the count 1 takes the singular: "1 note", but "0 notes" and "2 notes".
QString countedNoun(std::int64_t count, const QString& one, const QString& many) {
  return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? one : many);
}

namespace {

// The picker's list of notebooks, one row each: its name on one line, cut
// with an ellipsis to the room the row has, then its count whole; a cut
// name shows whole as the tooltip. The chosen notebook's row is the
// selected one. One view draws every row, so that a notebook of many
// notebooks makes no control per notebook.
class NotebookRows final : public QAbstractListModel {
 public:
  // The role under which a row hands out its notebook's id; NotebookList::chooseAt reads it back
  // from the index.
  static constexpr int kIdRole = Qt::UserRole + 1;

  // Copies what the rows need, so the model does not follow later changes to the folders. Changed
  // folders need a new model, which is why NotebookPicker::showChosen refuses them.
  NotebookRows(const std::vector<NotebookFolder>& folders, QObject* parent) : QAbstractListModel(parent) {
    rows_.reserve(folders.size());
    for (const NotebookFolder& folder : folders) {
      rows_.push_back(Row{folder.id(), folder.name(), QStringLiteral("  %1").arg(folder.count()), {}});
    }
  }

  int rowCount(const QModelIndex& parent) const override {
    // A list has no children: a valid parent must report no rows, as Qt's models require.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount({})) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
      case Qt::DisplayRole:
        // Only the name is cut; the count is appended after the cut and so stays whole.
        return shownName(row) + row.count;
      case Qt::AccessibleTextRole:
        return row.name;
      case Qt::ToolTipRole:
        // Compares the cut name with the full one, so a row whose name fits has no tooltip.
        return shownName(row) == row.name ? QVariant() : QVariant(row.name);
      case Qt::DecorationRole:
        return index.row() == chosen_ ? chosenIcon_ : icon_;
      case kIdRole:
        return row.id;
      default:
        return {};
    }
  }
  // The row of notebook `id`; -1 for none.
  int rowOf(const QString& id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].id == id) return static_cast<int>(i);
    }
    return -1;
  }
  // The chosen row takes the chosen row's icon.
  void setChosen(int row) {
    // The chosen row is redrawn along with the one it replaces, the other rows not at all. The
    // value -1 stands for no row and is skipped in the loop.
    if (row == chosen_) return;
    const int before = std::exchange(chosen_, row);
    for (const int changed : {before, row}) {
      if (changed >= 0) emit dataChanged(index(changed), index(changed), {Qt::DecorationRole});
    }
  }
  // The room for a row's text, in `metrics`: names are cut anew to it.
  void setRoom(int room, const QFontMetrics& metrics) {
    // Resizes that leave the text's room and font alone keep the names already cut. Otherwise each
    // cut name is dropped and made again when its row is next asked for.
    if (room == room_ && metrics_ && *metrics_ == metrics) return;
    room_ = room;
    metrics_.emplace(metrics);
    for (Row& row : rows_) row.shown.reset();
    if (!rows_.empty()) emit dataChanged(index(0), index(rowCount({}) - 1), {Qt::DisplayRole, Qt::ToolTipRole});
  }
  void setIcons(QIcon icon, QIcon chosen) {
    icon_ = std::move(icon);
    chosenIcon_ = std::move(chosen);
    if (!rows_.empty()) emit dataChanged(index(0), index(rowCount({}) - 1), {Qt::DecorationRole});
  }

 private:
  struct Row {
    QString id;
    QString name;
    QString count;
    // The name as the row shows it at the room given, cut when it asks for
    // more; made when first asked for.
    mutable std::optional<QString> shown;
  };
  // Cuts the name by exactly what name and count together exceed the room. With a room of 100, a
  // name 90 wide and a count that brings both to 110, spare is -10 and the name is cut to 80.
  // Where the count alone fills the room, the width is held at 0. Before the first setRoom there
  // are no metrics, and the name is kept whole.
  const QString& shownName(const Row& row) const {
    if (!row.shown) {
      QString shown = row.name;
      if (metrics_) {
        const int spare = room_ - metrics_->horizontalAdvance(row.name + row.count);
        if (spare < 0) {
          const int fits = metrics_->horizontalAdvance(row.name) + spare;
          shown = metrics_->elidedText(row.name, Qt::ElideRight, std::max(0, fits));
        }
      }
      row.shown = std::move(shown);
    }
    return *row.shown;
  }

  std::vector<Row> rows_;
  // A row number, or -1 while no notebook is chosen.
  int chosen_ = -1;
  QIcon icon_;
  QIcon chosenIcon_;
  int room_ = 0;
  // Empty until the list has been laid out once, which setRoom uses to tell its first call from a
  // repeated one.
  std::optional<QFontMetrics> metrics_;
};

// Draws a row as the style does, and rings the row the keys are on in its
// text's ink, which stands out from the row's fill, chosen or not: the
// chosen row is only filled.
class NotebookRowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The style's own mark of the focused row is this ring.
    QStyleOptionViewItem plain = option;
    plain.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, plain, index);
    if (!(option.state & QStyle::State_HasFocus)) return;
    painter->save();
    const bool selected = option.state & QStyle::State_Selected;
    painter->setPen(QPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text), 2));
    painter->setBrush(Qt::NoBrush);
    // A pen 2 wide is centred on its line, so a ring set 2 pixels in covers the pixels from 1 to 3
    // and stays inside the row's own rectangle.
    painter->drawRect(QRectF(option.rect).adjusted(2, 2, -2, -2));
    painter->restore();
  }
};

// As high as its rows up to its limit, and only then scrolling: the top of
// the library scrolls as a whole before the list does. A row is chosen by
// a click, Space or Enter; the arrows move the keys between the rows and
// choose nothing, so the selected row stays the chosen notebook's.
class NotebookList final : public QListView {
 public:
  // The model and the delegate are children of the list and go with it. The folders are copied
  // into the model; the callback receives a notebook's id.
  NotebookList(const std::vector<NotebookFolder>& folders, std::function<void(const QString&)> choose,
               QWidget* parent)
      : QListView(parent), rows_(new NotebookRows(folders, this)), choose_(std::move(choose)) {
    setObjectName(QStringLiteral("notebookList"));
    setAccessibleName(QStringLiteral("Notebooks"));
    setModel(rows_);
    setItemDelegate(new NotebookRowDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The height of the first row then stands for every row, which sizeHint() relies on.
    setUniformItemSizes(true);
    // The model has already cut the names. Were the view to shorten the text as well, it would cut
    // from the end and lose the count.
    setTextElideMode(Qt::ElideNone);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setMaximumHeight(kPickerListHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QListView::clicked, this, [this](const QModelIndex& index) { chooseAt(index); });
    paintIcons();
  }

  // Shows notebook `id` chosen, or none.
  void markChosen(const QString& id) {
    const int row = rows_->rowOf(id);
    rows_->setChosen(row);
    if (row < 0) {
      selectionModel()->clearSelection();
      return;
    }
    const QModelIndex index = rows_->index(row);
    // With the keyboard in the list, the current row moves along with the selection. Without it no
    // row may become current, so the row is just selected and noted in left_, where focusInEvent
    // picks it up.
    if (hasFocus()) {
      selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    } else {
      selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
      left_ = row;
    }
    scrollTo(index);
  }

  // Rows 30 high give 90 plus the frame for three notebooks, but for ten the 300 is held to the
  // 144 of kPickerListHeight and the list scrolls. Without rows the height is taken as 0, since
  // sizeHintForRow gives -1 for a row that does not exist.
  QSize sizeHint() const override {
    const int rows = rows_->rowCount({});
    const int height = rows > 0 ? sizeHintForRow(0) * rows : 0;
    return {QListView::sizeHint().width(), std::min(kPickerListHeight, height + 2 * frameWidth())};
  }
  // The full height is also the minimum, so a tight layout cannot squeeze the list; its width may
  // shrink freely.
  QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

 protected:
  // Only a choice selects a row.
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex&, const QEvent*) const override {
    // Clicks and arrow keys ask here what to select and get nothing. markChosen goes to the
    // selection model directly and is not held back by this.
    return QItemSelectionModel::NoUpdate;
  }
  void keyPressEvent(QKeyEvent* event) override {
    const bool press = event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
                       event->key() == Qt::Key_Enter || event->key() == Qt::Key_Select;
    if (press && event->modifiers() == Qt::NoModifier && currentIndex().isValid()) {
      chooseAt(currentIndex());
      return;
    }
    QListView::keyPressEvent(event);
  }
  // A row is current only while the list has the keyboard: Qt tells the
  // current row focused to assistive technology wherever the focus is. The
  // row the keys left, else the chosen one, is current again as they come
  // back.
  void focusInEvent(QFocusEvent* event) override {
    // Runs before the base handler, which could otherwise settle on a current row of its own. The
    // row the keys left comes first, then the selected one, then the first; an empty list gets
    // none. NoUpdate keeps the selection as it is.
    if (!currentIndex().isValid()) {
      const QModelIndexList chosen = selectionModel()->selectedRows();
      const int row = left_ >= 0 && left_ < rows_->rowCount({}) ? left_ : chosen.isEmpty() ? 0 : chosen.front().row();
      if (row < rows_->rowCount({})) selectionModel()->setCurrentIndex(rows_->index(row), QItemSelectionModel::NoUpdate);
    }
    QListView::focusInEvent(event);
  }
  void focusOutEvent(QFocusEvent* event) override {
    QListView::focusOutEvent(event);
    // A popup gives the focus back when it closes, so the current row is left in place for it.
    if (event->reason() == Qt::PopupFocusReason) return;
    // An invalid index has the row -1, which focusInEvent reads as no row to return to.
    left_ = currentIndex().row();
    selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
  }
  void resizeEvent(QResizeEvent* event) override {
    // The base handler goes first, as fit() measures the viewport it has laid out.
    QListView::resizeEvent(event);
    fit();
  }
  void changeEvent(QEvent* event) override {
    QListView::changeEvent(event);
    // The icons are pixmaps drawn in palette colours and would keep the old inks if they were not
    // made again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) paintIcons();
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
      // A new font or style changes both the room for the text and the row height, so the names
      // are cut anew and the layout is told to ask for the size again.
      fit();
      updateGeometry();
    }
  }

 private:
  // The current row when the keyboard left the list; none before.
  int left_ = -1;

  void chooseAt(const QModelIndex& index) {
    if (index.isValid() && choose_) choose_(index.data(NotebookRows::kIdRole).toString());
  }
  // The room a row gives its text, as the style lays a row out.
  void fit() {
    // Describes a made-up row with an icon and some text, and asks the style where the text would
    // go. The letter itself does not matter, but without the decoration flag the icon's share
    // would be counted as room. In an empty list sizeHintForRow is negative, so the height is held
    // to at least 1.
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = QRect(0, 0, viewport()->width(), std::max(1, sizeHintForRow(0)));
    option.features |= QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration;
    option.text = QStringLiteral("x");
    const QRect text = style()->subElementRect(QStyle::SE_ItemViewItemText, &option, this);
    // Kept short of the edge by a pixel or two: the style rounds.
    rows_->setRoom(std::max(0, text.width() - 4), option.fontMetrics);
  }
  // The rows' icons in the list's inks, the chosen row's in the ink of a
  // selected row.
  void paintIcons() {
    const int size = iconSize().isValid() ? iconSize().width() : style()->pixelMetric(QStyle::PM_SmallIconSize);
    const auto both = [&](Icon which) {
      QIcon icon = makeIcon(which, palette().color(QPalette::Text), size);
      // The second pixmap is registered for the Selected mode, which the style uses for a selected
      // row, so one icon serves both states.
      icon.addPixmap(makeIcon(which, palette().color(QPalette::HighlightedText), size).pixmap(size), QIcon::Selected);
      return icon;
    };
    rows_->setIcons(both(Icon::folder), both(Icon::folderOpen));
  }

  NotebookRows* rows_;
  std::function<void(const QString&)> choose_;
};

// The arguments are taken by value so that they live in the coroutine while it waits; the client
// is a bare pointer and must outlive the call. The result is stored only after the client has
// succeeded, so a failure leaves it empty and travels on as an exception.
QCoro::Task<> saveNotebookName(Notebooks* client, std::optional<NotebookFolder> notebook,
                               std::shared_ptr<std::optional<NotebookFolder>> saved, QString name) {
  if (notebook) {
    *saved = co_await client->rename(*notebook, std::move(name));
  } else {
    *saved = co_await client->create(std::move(name));
  }
}

NoteTextEditor::Save notebookNameSaver(Notebooks* client, std::optional<NotebookFolder> notebook,
                                       std::shared_ptr<std::optional<NotebookFolder>> saved) {
  // The lambda is no coroutine itself: it passes copies of its captures to one. A coroutine lambda
  // would read its captures from the closure, which may be gone by the time the work resumes.
  return [client, notebook, saved](QString name) { return saveNotebookName(client, notebook, saved, std::move(name)); };
}

}  // namespace

QCoro::Task<std::optional<NotebookFolder>> editNotebookName(QWidget* parent, Notebooks& notebooks,
                                                            std::optional<NotebookFolder> notebook) {
  // The name editor answers with a yes or no, so the saved notebook comes back through this shared
  // slot, which the save function and this coroutine both hold.
  auto saved = std::make_shared<std::optional<NotebookFolder>>();
  const QString title = notebook ? QStringLiteral("Rename notebook") : QStringLiteral("New notebook");
  const QString start = notebook ? notebook->name() : QString();
  NoteTextEditor::Save save = notebookNameSaver(&notebooks, notebook, saved);
  const std::optional<bool> answer = co_await NoteTextEditor::ask(parent, title, start, false, std::move(save));
  // The answer is optional: this covers a refusal as well as no answer at all, and in both cases
  // no notebook is returned.
  if (answer != true) co_return std::nullopt;
  co_return std::optional<NotebookFolder>(*saved);
}

// A notebook's entry in the picker's menu.

namespace {

constexpr int kEntryStart = 12;
constexpr int kEntryEnd = 12;
constexpr int kEntryGap = 8;
constexpr int kEntryIconSize = 20;
constexpr int kEntryRowHeight = 48;
constexpr int kEntryRowPadding = 6;
// The pointer's motions after which a menu takes it as moved.
constexpr int kStillMotions = 6;
// Set on the menu once the pointer has moved in it since it showed.
constexpr const char* kPointerMoved = "notebookEntriesPointerMoved";

}  // namespace

// The entry is made while the menu is about to show, so the cursor's position taken here is where
// the pointer stood when the menu opened. mouseMoveEvent measures its travel from there.
NotebookMenuEntry::NotebookMenuEntry(QMenu* menu, QAction* action, const NotebookFolder& folder)
    : QWidget(menu),
      menu_(menu),
      action_(action),
      name_(folder.name()),
      count_(QString::number(folder.count())),
      shownAt_(QCursor::pos()) {
  setObjectName(QStringLiteral("notebook-menu-entry-") + folder.id());
  // The menu keeps the focus, and with it the keys.
  setFocusPolicy(Qt::NoFocus);
  // Without tracking, Qt sends move events only while a button is held, and pointing at the entry
  // would not highlight it.
  setMouseTracking(true);
  setToolTip(name_);
  // A change of the action, such as being checked, alters the ink, the weight and the tick, all of
  // which are drawn by hand.
  connect(action_, &QAction::changed, this, [this] { update(); });
}

QSize NotebookMenuEntry::sizeHint() const {
  const int lines = static_cast<int>(shownLines(entryWidth()).size());
  const int tall = lines * QFontMetrics(textFont()).lineSpacing() + 2 * kEntryRowPadding;
  return {entryWidth(), std::max(kEntryRowHeight, tall)};
}

// The name as it is drawn, in one string, cut with the same font, room and line limit as
// paintEvent uses.
QString NotebookMenuEntry::shownText() const {
  return elidedLinesText(name_, textFont(), nameRoom(width()), kMenuEntryLines);
}

void NotebookMenuEntry::paintEvent(QPaintEvent*) {
  const ThemeColors colors = themeColors(themeBrightness(menu_).value_or(Brightness::light));
  const StateInks inks = stateInks(colors);
  const bool active = menu_->activeAction() == action_;
  const bool chosen = action_->isChecked();
  // The menu's inks: its highlighted entry's, its chosen one's, its text.
  const QColor ink = active ? inks.selected.text : chosen ? colors.primary : colors.onSurface;
  QPainter painter(this);
  if (active) painter.fillRect(rect(), inks.selected.background);
  const int middle = height() / 2;
  const int iconTop = middle - kEntryIconSize / 2;
  painter.drawPixmap(kEntryStart, iconTop, makeIcon(Icon::folder, ink, kEntryIconSize).pixmap(kEntryIconSize));
  if (chosen) {
    painter.drawPixmap(width() - kEntryEnd - kEntryIconSize, iconTop,
                       makeIcon(Icon::tick, ink, kEntryIconSize).pixmap(kEntryIconSize));
  }
  const QFont font = textFont();
  const QFontMetrics metrics(font);
  painter.setPen(ink);
  painter.setFont(font);
  const int countWidth = metrics.horizontalAdvance(count_);
  // The tick's room is set aside even where no tick is drawn, so the counts of all entries end on
  // one line. In an entry 212 wide that is 212 - 12 - 20 - 8 = 172.
  const int countRight = width() - kEntryEnd - kEntryIconSize - kEntryGap;
  painter.drawText(QRect(countRight - countWidth, 0, countWidth, height()), Qt::AlignVCenter | Qt::AlignRight,
                   count_);
  const std::vector<QString> lines = shownLines(width());
  // Centres the block of lines: in an entry 48 high, two lines of 17 start at 24 - 17 = 7.
  int top = middle - static_cast<int>(lines.size()) * metrics.lineSpacing() / 2;
  for (const QString& line : lines) {
    painter.drawText(QRect(nameLeft(), top, nameRoom(width()), metrics.lineSpacing()), Qt::AlignVCenter, line);
    top += metrics.lineSpacing();
  }
}

void NotebookMenuEntry::mouseMoveEvent(QMouseEvent* event) {
  // As in the menu's own entries: a menu shown under a still pointer
  // highlights nothing until the pointer moves.
  if (!menu_->property(kPointerMoved).toBool()) {
    // The pointer counts as moved on the seventh motion, or earlier once it has gone farther than
    // the drag distance. The mark is set on the menu, so one entry noticing it releases the others
    // too, and fillMenu clears it for the next showing.
    ++motions_;
    const QPoint travel = event->globalPosition().toPoint() - shownAt_;
    if (motions_ <= kStillMotions && travel.manhattanLength() <= QApplication::startDragDistance()) return;
    menu_->setProperty(kPointerMoved, true);
  }
  if (menu_->activeAction() != action_) menu_->setActiveAction(action_);
}

void NotebookMenuEntry::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  // An accepted press stays here; an ignored one would go on to the parent menu, which would
  // handle it as well.
  event->accept();
}

void NotebookMenuEntry::mouseReleaseEvent(QMouseEvent* event) {
  // A release without a press here (the click that opened the menu, the
  // menu placed under it) takes nothing, as in the menu's own entries.
  const bool pressed = std::exchange(pressed_, false);
  if (!pressed || event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
  // Taken as the menu takes its own: Return on the highlighted entry.
  menu_->setActiveAction(action_);
  // The menu closes and triggers the action by its own rules, which ends in
  // NotebookPicker::choose. Closing leads to a refill of the menu that deletes this entry, but
  // that is queued and runs after this handler has returned.
  QKeyEvent take(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(menu_, &take);
}

QFont NotebookMenuEntry::textFont() const {
  // The chosen entry is set in a heavier weight, as the menu sets its own.
  QFont chosen = font();
  if (action_->isChecked()) chosen.setWeight(QFont::DemiBold);
  return chosen;
}

// The menu's fixed width less its frame and margin on both sides: 220 with 4 on each side leaves
// 212.
int NotebookMenuEntry::entryWidth() const {
  const int frame = menu_->style()->pixelMetric(QStyle::PM_MenuPanelWidth, nullptr, menu_) +
                    menu_->style()->pixelMetric(QStyle::PM_MenuHMargin, nullptr, menu_);
  return std::max(0, kMenuEntryWidth - 2 * frame);
}

int NotebookMenuEntry::nameLeft() { return kEntryStart + kEntryIconSize + kEntryGap; }

// What is left for the name after the icon, the count, the tick and the gaps between them. For a
// width of 212 and a count 14 wide that is 212 - 40 - 8 - 14 - 8 - 20 - 12 = 110. A narrower entry
// gives 0 and no negative room.
int NotebookMenuEntry::nameRoom(int width) const {
  const int countWidth = QFontMetrics(textFont()).horizontalAdvance(count_);
  return std::max(0, width - nameLeft() - kEntryGap - countWidth - kEntryGap - kEntryIconSize - kEntryEnd);
}

// Both the height in sizeHint() and the drawing go through here, so the entry is as tall as the
// lines it draws.
std::vector<QString> NotebookMenuEntry::shownLines(int width) const {
  return elidedLines(name_, textFont(), nameRoom(width), kMenuEntryLines);
}

// The picker.

NotebookPicker::NotebookPicker(Inputs inputs, QWidget* parent) : QWidget(parent), in_(std::move(inputs)) {
  setObjectName(QStringLiteral("notebookPicker"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);

  auto* heading = new QHBoxLayout;
  // The heading gives way to its buttons, whose labels show whole at any
  // text size.
  auto* title = new ElidedLabel(QStringLiteral("Notebooks"), this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  heading->addWidget(title, 1);
  auto* create = dialogButton(QStringLiteral("New notebook"), this);
  create->setObjectName(QStringLiteral("create-notebook"));
  connect(create, &QPushButton::clicked, this, [this] {
    if (in_.onCreate) in_.onCreate();
  });
  heading->addWidget(create);
  auto* manage = iconButton(Icon::folderSettings, QStringLiteral("Manage notebooks"), this);
  connect(manage, &QToolButton::clicked, this, [this] {
    if (in_.onManage) in_.onManage();
  });
  heading->addWidget(manage);
  column->addLayout(heading);

  const QString current = value(in_.selection);
  menu_ = new QMenu(this);
  announceAsPopup(menu_, kPickerName);
  // Filled once before it is ever shown, so that markChosen below finds entries to check.
  fillMenu(false);
  // Its notebooks are drawn on two lines while it shows; closed, it holds
  // plain entries, so that a picker of many notebooks keeps few widgets.
  connect(menu_, &QMenu::aboutToShow, this, [this] { fillMenu(true); });
  connect(menu_, &QMenu::aboutToHide, this, [this] {
    // After the entry chosen has acted.
    QMetaObject::invokeMethod(this, [this] {
      // The menu may have been opened again before this queued call runs; refilling it then would
      // delete the entries on show.
      if (!menu_->isVisible()) fillMenu(false);
    }, Qt::QueuedConnection);
  });
  // With equal limits the menu has exactly this width, which NotebookMenuEntry::entryWidth() takes
  // for granted.
  menu_->setMinimumWidth(kMenuEntryWidth);
  menu_->setMaximumWidth(kMenuEntryWidth);

  // Its label takes two lines at most, cut with an ellipsis.
  auto* button = new Eliding<QToolButton>(QString(), this);
  button->setMaxLines(kPickerLabelLines);
  button_ = button;
  button->setObjectName(QStringLiteral("notebook-picker"));
  button->setToolTip(kPickerName);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setPopupMode(QToolButton::InstantPopup);
  button->setMenu(menu_);
  button->setMinimumHeight(kPickerMinHeight);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setThemedIcon(button, Icon::folder);
  // A drop-down arrow at its end, beside the room its label leaves for it.
  button->setStyleSheet(QStringLiteral("padding-right: %1px;").arg(kEndMarkSize + 2 * kEndMarkInset));
  endMark(button, Icon::expandMore, QStringLiteral("notebook-picker-arrow"));
  button->setAccessibleDescription(kPickerName);
  column->addWidget(button);
  if (in_.folders.empty()) {
    auto* hint = new QLabel(QStringLiteral("Group notes and conversations by topic."), this);
    hint->setWordWrap(true);
    column->addWidget(hint);
  } else if (in_.showList) {
    // The rows pass a notebook's id to choose(), the same way the menu's entries do.
    list_ = new NotebookList(in_.folders, [this](const QString& id) { choose(id); }, this);
    column->addWidget(list_);
  }
  markChosen(current);
  placeStatus();
}

// Builds the entries from nothing each time, in plain or in drawn form. Clearing the menu deletes
// the actions it owns, so no pointer to an entry may be kept across a refill.
void NotebookPicker::fillMenu(bool drawn) {
  menu_->clear();
  const auto entry = [this](QAction* action, const QString& text, const QString& entryValue) {
    action->setText(text);
    // The value stored with the action is what checkEntry compares and what choose() receives: a
    // notebook's id, or one of the words that start with "@".
    action->setData(entryValue);
    action->setCheckable(true);
    connect(action, &QAction::triggered, this, [this, entryValue] { choose(entryValue); });
    menu_->addAction(action);
    return action;
  };
  entry(new QAction(menu_), QStringLiteral("All notebooks"), QStringLiteral("@all"));
  entry(new QAction(menu_), QStringLiteral("Unfiled"), QStringLiteral("@unfiled"));
  if (!in_.folders.empty()) menu_->addSeparator();
  // Each refill starts with the pointer taken as still, so a menu opening under it highlights
  // nothing at first.
  menu_->setProperty(kPointerMoved, false);
  for (const NotebookFolder& folder : in_.folders) {
    if (!drawn) {
      entry(new QAction(menu_), buttonText(countLabel(folder)), folder.id());
      continue;
    }
    // The name on two lines: an entry of its own drawing.
    auto* action = new QWidgetAction(menu_);
    // The widget action takes ownership of its widget, so clearing the menu later removes both.
    action->setDefaultWidget(new NotebookMenuEntry(menu_, action, folder));
    entry(action, buttonText(countLabel(folder)), folder.id());
  }
  menu_->addSeparator();
  // New and Manage are commands and not filters. Not being checkable, they are passed over by
  // checkEntry.
  entry(new QAction(menu_), QStringLiteral("New notebook"), QStringLiteral("@create"))->setCheckable(false);
  entry(new QAction(menu_), QStringLiteral("Manage notebooks"), QStringLiteral("@manage"))->setCheckable(false);
  // Fresh actions start unchecked, so the present choice has to be marked again after each fill.
  checkEntry(value(in_.selection));
}

bool NotebookPicker::showChosen(const NotebookSelection& selection, const std::vector<NotebookFolder>& folders) {
  // False tells the caller that the rows here no longer match the folders and that nothing was
  // changed; the choice can be shown in place only for the same folders.
  if (folders != in_.folders) return false;
  // Stored before markChosen, which takes the button's label from this field and not from its
  // argument.
  in_.selection = selection;
  markChosen(value(selection));
  placeStatus();
  return true;
}

void NotebookPicker::checkEntry(const QString& current) {
  for (QAction* action : menu_->actions()) {
    if (action->isCheckable()) action->setChecked(action->data().toString() == current);
  }
}

void NotebookPicker::markChosen(const QString& current) {
  checkEntry(current);
  const QString name = label(in_.folders, in_.selection);
  static_cast<Eliding<QToolButton>*>(button_)->setFullText(buttonText(name));
  button_->setAccessibleName(name);
  // The casts in this method hold because the constructor is what makes the button and the list,
  // with just these types. There is no list when there are no folders or it was not asked for.
  if (list_) static_cast<NotebookList*>(list_)->markChosen(current);
}

void NotebookPicker::placeStatus() {
  delete status_;
  // A status belongs to a single notebook, so "All notebooks" and "Unfiled" have none.
  if (in_.selection.kind != NotebookSelection::Kind::notebook || !in_.sharingStatus) return;
  status_ = in_.sharingStatus(in_.selection.notebookId, this);
  // Under the button, as its notebook's.
  if (!status_) return;
  static_cast<QBoxLayout*>(layout())->insertWidget(layout()->indexOf(button_) + 1, status_);
  // Qt leaves a child hidden when it is added to a parent already on screen. Before the first
  // showing, the picker shows its children itself.
  if (isVisible()) status_->show();
}

// A notebook id that none of the folders has falls through to "All notebooks".
QString NotebookPicker::label(const std::vector<NotebookFolder>& folders, const NotebookSelection& selection) {
  if (selection.kind == NotebookSelection::Kind::unfiled) return QStringLiteral("Unfiled");
  if (selection.kind == NotebookSelection::Kind::notebook) {
    if (const NotebookFolder* folder = folderById(folders, selection.notebookId)) return folder->name();
  }
  return QStringLiteral("All notebooks");
}

// The word by which menu entries know a selection; choose() turns it back into one.
QString NotebookPicker::value(const NotebookSelection& selection) {
  switch (selection.kind) {
    case NotebookSelection::Kind::notebook:
      return selection.notebookId;
    case NotebookSelection::Kind::unfiled:
      return QStringLiteral("@unfiled");
    case NotebookSelection::Kind::all:
      break;
  }
  return QStringLiteral("@all");
}

void NotebookPicker::choose(const QString& chosen) {
  // The two commands are handled before the test for onSelect, so they work in a picker that has
  // no selection callback. They leave the filter and the marked entry as they were.
  if (chosen == QLatin1String("@create")) {
    if (in_.onCreate) in_.onCreate();
    return;
  }
  if (chosen == QLatin1String("@manage")) {
    if (in_.onManage) in_.onManage();
    return;
  }
  if (!in_.onSelect) return;
  if (chosen == QLatin1String("@all")) {
    in_.onSelect(NotebookSelection{});
  } else if (chosen == QLatin1String("@unfiled")) {
    in_.onSelect(NotebookSelection{NotebookSelection::Kind::unfiled, {}});
  } else {
    in_.onSelect(NotebookSelection::of(chosen));
  }
}

// The manager.

NotebookManager::NotebookManager(Notebooks& notebooks, std::function<void(QString)> onSharing, QWidget* parent)
    : GuardedDialog(parent), notebooks_(notebooks), onSharing_(std::move(onSharing)) {
  setWindowTitle(QStringLiteral("Notebooks"));
  setModal(true);
  setFixedSize(kManagerWidth, dialogHeight(parent, 0.5, kManagerHeight));
  auto* layout = new QVBoxLayout(this);
  auto* intro = new QLabel(
      QStringLiteral("Group notes and conversations by topic. Counts include notes in your Library."), this);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  body_ = new QVBoxLayout;
  layout->addLayout(body_, 1);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  close_ = dialogButton(QStringLiteral("Close"), this);
  connect(close_, &QPushButton::clicked, this, &NotebookManager::reject);
  actions->addWidget(close_);
  create_ = dialogButton(QStringLiteral("New notebook"), this);
  create_->setIcon(makeIcon(Icon::plus, palette().color(QPalette::ButtonText), 18));
  connect(create_, &QPushButton::clicked, this, [this] { runDetached(edit(std::nullopt)); });
  actions->addWidget(create_);
  layout->addLayout(actions);
  build();
  // refresh() treats the dialog as alive only while it is visible, which it is not yet in its
  // constructor. The load therefore waits for the event loop, and until then the dialog shows what
  // build() drew from the initial fields.
  QTimer::singleShot(0, this, [this] { runDetached(refresh()); });
}

// Draws everything between the intro and the buttons anew from error_, loading_, busy_ and
// folders_. Whoever changes one of these calls it afterwards.
void NotebookManager::build() {
  if (content_) {
    body_->removeWidget(content_);
    // Deleted later and not at once, as a rebuild may be set off by a menu that sits inside this
    // very widget.
    content_->deleteLater();
  }
  menus_.clear();
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  if (error_) {
    QLabel* error = errorLine(content_);
    error->setText(*error_);
    error->show();
    column->addWidget(error);
  }
  if (loading_ || busy_) column->addWidget(thinProgress(content_));
  // The empty hint waits until loading is over, so it does not claim there are no notebooks while
  // the list is still on its way.
  if (!folders_.empty() || loading_) {
    auto* scroll = new QScrollArea(content_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* rows = new QWidget(scroll);
    auto* rowsLayout = new QVBoxLayout(rows);
    for (const NotebookFolder& folder : folders_) {
      auto* row = new QHBoxLayout;
      auto* icon = new QLabel(rows);
      icon->setPixmap(makeIcon(Icon::folder, palette().color(QPalette::WindowText), 20).pixmap(20, 20));
      row->addWidget(icon);
      auto* text = new QVBoxLayout;
      // A long name is cut, its menu button kept in view.
      text->addWidget(new ElidedLabel(folder.name(), rows));
      text->addWidget(new QLabel(countedNoun(folder.count(), QStringLiteral("library note"),
                                             QStringLiteral("library notes")),
                                 rows));
      row->addLayout(text, 1);
      auto* more = new QToolButton(rows);
      more->setText(QStringLiteral("⋮"));
      const QString name = QStringLiteral("Manage ") + folder.name();
      more->setToolTip(name);
      more->setAccessibleName(name);
      more->setPopupMode(QToolButton::InstantPopup);
      more->setEnabled(!busy_);
      auto* menu = new QMenu(more);
      // The menu's actions keep a copy of the notebook, since refresh() replaces folders_ and a
      // reference into it would be left hanging.
      const NotebookFolder chosen = folder;
      connect(menu->addAction(QStringLiteral("Sharing")), &QAction::triggered, this, [this, chosen] {
        if (onSharing_) onSharing_(chosen.id());
      });
      connect(menu->addAction(QStringLiteral("Rename")), &QAction::triggered, this,
              [this, chosen] { runDetached(edit(chosen)); });
      connect(menu->addAction(QStringLiteral("Delete notebook")), &QAction::triggered, this,
              [this, chosen] { runDetached(remove(chosen)); });
      more->setMenu(menu);
      menus_[folder.id()] = menu;
      row->addWidget(more);
      rowsLayout->addLayout(row);
    }
    rowsLayout->addStretch(1);
    scroll->setWidget(rows);
    column->addWidget(scroll, 1);
  } else {
    auto* empty = new QLabel(QStringLiteral("Create your first notebook."), content_);
    empty->setAlignment(Qt::AlignCenter);
    column->addWidget(empty, 1);
  }
  body_->addWidget(content_);
  // While a deletion runs, the buttons are off along with the rows' menus.
  close_->setEnabled(!busy_);
  create_->setEnabled(!busy_);
}

// Null for an unknown id, and also for a menu that has since been deleted. A menu found here lasts
// until the next build().
QMenu* NotebookManager::menuOf(const QString& notebookId) const {
  const auto found = menus_.find(notebookId);
  return found == menus_.end() ? nullptr : found->second.data();
}

QCoro::Task<> NotebookManager::refresh() {
  const Lifetime life(this, [this] { return isVisible(); });
  std::vector<NotebookFolder> found;
  std::exception_ptr failure;
  try {
    found = co_await life(notebooks_.list());
  } catch (...) {
    failure = std::current_exception();
  }
  // Checked before any field is touched: after the wait the dialog may be closed or gone.
  if (!life) co_return;
  loading_ = false;
  if (failure) {
    // A failed load keeps the notebooks shown before and puts the error above them; a successful
    // one clears an earlier error.
    error_ = notebookFailureText(failure);
  } else {
    folders_ = std::move(found);
    error_.reset();
  }
  build();
}

QCoro::Task<> NotebookManager::edit(std::optional<NotebookFolder> notebook) {
  if (busy_) co_return;
  const Lifetime life(this, [this] { return isVisible(); });
  co_await life(editNotebookName(this, notebooks_, std::move(notebook)));
  // The list is loaded again whatever the name dialog answered, so a cancelled edit costs a reload
  // too.
  co_await refresh();
}

namespace {

// "Delete <name>?": accepted only by "Delete notebook".
QDialog* deletionConfirmation(QWidget* parent, const QString& name) {
  auto* confirm = new QDialog(parent);
  confirm->setObjectName(QStringLiteral("confirmDeletion"));
  confirm->setWindowTitle(QStringLiteral("Delete %1?").arg(name));
  confirm->setModal(true);
  auto* layout = new QVBoxLayout(confirm);
  auto* title = new QLabel(QStringLiteral("Delete %1?").arg(name), confirm);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  auto* text = new QLabel(
      QStringLiteral("Notes in this notebook will become Unfiled. No notes, recordings or attachments are deleted."),
      confirm);
  text->setWordWrap(true);
  layout->addWidget(text);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = dialogButton(QStringLiteral("Cancel"), confirm);
  auto* remove = dialogButton(QStringLiteral("Delete notebook"), confirm);
  QObject::connect(cancel, &QPushButton::clicked, confirm, &QDialog::reject);
  QObject::connect(remove, &QPushButton::clicked, confirm, &QDialog::accept);
  buttons->addWidget(cancel);
  buttons->addWidget(remove);
  layout->addLayout(buttons);
  return confirm;
}

QCoro::Task<bool> confirmDeletion(QWidget* parent, QString name) {
  // The confirmation is a child of the parent and may be destroyed with it during the wait, which
  // the guarded pointer makes visible afterwards.
  const QPointer<QDialog> confirm = deletionConfirmation(parent, name);
  // Taken before the dialog opens, so that its closing cannot be missed.
  const Latch closed = whenFinished(confirm);
  confirm->open();
  co_await closed;
  // A dialog that has vanished counts as a refusal: nothing is deleted without a clear yes.
  const bool accepted = confirm && confirm->result() == QDialog::Accepted;
  if (confirm) confirm->deleteLater();
  co_return accepted;
}

}  // namespace

QCoro::Task<> NotebookManager::remove(NotebookFolder notebook) {
  if (busy_) co_return;
  const Lifetime life(this, [this] { return isVisible(); });
  const bool confirmed = co_await life(confirmDeletion(this, notebook.name()));
  if (!confirmed) co_return;
  // Raised once the user has agreed, then drawn: the progress bar shows and the rows' menus are
  // switched off for as long as the deletion runs.
  busy_ = true;
  error_.reset();
  build();
  std::exception_ptr failure;
  try {
    co_await life(notebooks_.remove(notebook));
    // refresh() catches its own failures and sets error_ itself, so a failed reload is not taken
    // for a failed deletion here.
    co_await refresh();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return;
  // Assigned only on failure, which leaves an error set by refresh() standing.
  if (failure) error_ = notebookFailureText(failure);
  // refresh() has drawn the list with busy_ still set, so it is drawn once more to switch the
  // controls back on.
  busy_ = false;
  build();
}

// Adding notes.

AddNotesToNotebook::AddNotesToNotebook(NotebookFolder notebook, std::vector<NotebookFolder> folders,
                                       std::function<QCoro::Task<Records>()> loadNotes,
                                       std::function<QCoro::Task<>(std::vector<Value>)> addNotes, QWidget* parent)
    : AnsweringDialog(parent),
      notebook_(std::move(notebook)),
      folders_(std::move(folders)),
      loadNotes_(std::move(loadNotes)),
      addNotes_(std::move(addNotes)) {
  setWindowTitle(QStringLiteral("Add notes to ") + notebook_.name());
  setModal(true);
  setFixedSize(kAddWidth, dialogHeight(parent, kAddShare, kAddHeight));
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("Add notes to ") + notebook_.name(), this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  auto* line = new QLabel(QStringLiteral("Choose library notes to move here. Notes can belong to one notebook."), this);
  line->setWordWrap(true);
  layout->addWidget(line);
  findField_ = new QLineEdit(this);
  findField_->setPlaceholderText(QStringLiteral("Find notes"));
  findField_->setAccessibleName(QStringLiteral("Find notes"));
  addSearchIcon(findField_, 18);
  connect(findField_, &QLineEdit::textChanged, this, &AddNotesToNotebook::setFindText);
  layout->addWidget(findField_);
  errorLabel_ = errorLine(this);
  layout->addWidget(errorLabel_);
  progress_ = thinProgress(this);
  layout->addWidget(progress_);
  limit_ = new QLabel(QStringLiteral("You can move up to 256 notes at a time."), this);
  layout->addWidget(limit_);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  rowsArea_ = new QWidget(scroll);
  rows_ = new QVBoxLayout(rowsArea_);
  scroll->setWidget(rowsArea_);
  layout->addWidget(scroll, 1);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  cancel_ = dialogButton(QStringLiteral("Cancel"), this);
  connect(cancel_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  actions->addWidget(cancel_);
  // Made without a text: refreshControls() writes the label with the number of chosen notes.
  main_ = dialogButton(QString(), this);
  connect(main_, &QPushButton::clicked, this, [this] { runDetached(add()); });
  actions->addWidget(main_);
  layout->addLayout(actions);
  // Comes last, because build() ends in refreshControls(), which touches the field, the labels,
  // the progress bar and both buttons made above.
  build();
}

void AddNotesToNotebook::opened() { runDetached(load()); }

QCoro::Task<> AddNotesToNotebook::load() {
  // The dialog counts as alive until it has given its answer, so notes arriving after a cancel are
  // dropped.
  const Lifetime life(this, [this] { return !answer_.done(); });
  Records notes;
  std::exception_ptr failure;
  try {
    notes = co_await life(loadNotes_());
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return;
  loading_ = false;
  if (failure) {
    error_ = notebookFailureText(failure);
  } else {
    candidates_.clear();
    for (Value& note : notes) {
      // Leaves out the notes already in this notebook. An unfiled note has no id to match and
      // stays in, as do the notes of other notebooks. The note is moved from only after its
      // notebook has been read.
      if (notebookOf(note) != std::optional<QString>(notebook_.id())) candidates_.push_back(std::move(note));
    }
  }
  build();
}

void AddNotesToNotebook::build() {
  clearLayout(rows_);
  // The search ignores case and matches anywhere in the title; an empty search matches every note.
  const QString find = find_.toLower();
  int shown = 0;
  for (const Value& note : candidates_) {
    const QString id = libraryText(libraryField(note, "id"));
    const QString title = libraryText(libraryField(note, "title"));
    if (!title.toLower().contains(find)) continue;
    ++shown;
    auto* row = new QWidget(rowsArea_);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* tick = new QCheckBox(title, row);
    tick->setObjectName(QStringLiteral("add-note-") + id);
    // The choice is kept by id in chosen_ and not in the boxes, so a note hidden by the search
    // stays chosen and is ticked when it comes back. The tick is set before the signal is
    // connected, or drawing the row would call setChosen.
    tick->setChecked(chosen_.count(id) > 0);
    const NotebookFolder* folder = folderById(folders_, notebookOf(note));
    // A note whose notebook is not in folders_ is labelled "Unfiled" too.
    const QString where = folder ? folder->name() : QStringLiteral("Unfiled");
    tick->setAccessibleDescription(where);
    connect(tick, &QCheckBox::toggled, this, [this, id](bool on) { setChosen(id, on); });
    column->addWidget(tick);
    auto* second = new QLabel(where, row);
    second->setIndent(24);
    column->addWidget(second);
    rows_->addWidget(row);
  }
  if (shown == 0 && !loading_) {
    auto* empty = new QLabel(QStringLiteral("No other library notes to add."), rowsArea_);
    empty->setAlignment(Qt::AlignCenter);
    rows_->addWidget(empty);
  }
  rows_->addStretch(1);
  refreshControls();
}

void AddNotesToNotebook::refreshControls() {
  const bool full = chosen_.size() >= kMostNotes;
  for (QCheckBox* tick : rowsArea_->findChildren<QCheckBox*>()) {
    // At the limit the boxes not ticked are switched off while the ticked ones stay usable, so a
    // note can be given up to make room for another.
    tick->setEnabled(!moving_ && (tick->isChecked() || !full));
  }
  findField_->setEnabled(!moving_);
  errorLabel_->setVisible(error_.has_value());
  errorLabel_->setText(error_.value_or(QString()));
  progress_->setVisible(loading_ || moving_);
  limit_->setVisible(full);
  cancel_->setEnabled(!moving_);
  const QString label = moving_ ? QStringLiteral("Moving…")
                                : QStringLiteral("Add ") + countedNoun(static_cast<std::int64_t>(chosen_.size()),
                                                                       QStringLiteral("note"), QStringLiteral("notes"));
  main_->setText(label);
  main_->setEnabled(!moving_ && !chosen_.empty());
}

void AddNotesToNotebook::setFindText(const QString& text) {
  // The comparison also ends a loop: setText below sends textChanged, which leads back here, where
  // the text already equals find_. For that to work find_ is stored first.
  if (moving_ || text == find_) return;
  find_ = text;
  if (findField_->text() != text) findField_->setText(text);
  build();
}

void AddNotesToNotebook::setChosen(const QString& id, bool chosen) {
  if (moving_) return;
  if (chosen) {
    // Repeats the limit the boxes show, for calls that do not come from a box.
    if (chosen_.size() >= kMostNotes) return;
    chosen_.insert(id);
  } else {
    chosen_.erase(id);
  }
  // The controls are refreshed without a rebuild, since the box whose signal may be running this
  // is one of the rows that build() clears.
  refreshControls();
}

// Raises moving_ before anything is waited for, so a second press returns at once and the choice
// cannot change underway.
QCoro::Task<> AddNotesToNotebook::add() {
  if (moving_ || chosen_.empty()) co_return;
  moving_ = true;
  error_.reset();
  refreshControls();
  std::vector<Value> notes;
  for (const Value& note : candidates_) {
    // Goes through all candidates and not just the rows on show, so chosen notes hidden by the
    // search are moved as well. They are copied, which leaves candidates_ whole if the change
    // fails.
    if (chosen_.count(libraryText(libraryField(note, "id")))) notes.push_back(note);
  }
  QCoro::Task<> change = addNotes_(std::move(notes));
  co_await finishChange(std::move(change));
}

// Moving one note.

MoveToNotebook::MoveToNotebook(std::vector<NotebookFolder> folders, std::optional<QString> notebookId,
                               std::function<QCoro::Task<>(std::optional<QString>)> onMove,
                               std::function<QCoro::Task<std::optional<NotebookFolder>>()> onCreate,
                               QWidget* parent)
    : AnsweringDialog(parent),
      folders_(std::move(folders)),
      current_(std::move(notebookId)),
      onMove_(std::move(onMove)),
      onCreate_(std::move(onCreate)) {
  setWindowTitle(QStringLiteral("Move to notebook"));
  setModal(true);
  setFixedSize(kMoveWidth, dialogHeight(parent, 0.5, kMoveHeight));
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("Move to notebook"), this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  body_ = new QVBoxLayout;
  layout->addLayout(body_, 1);
  auto* actions = new QHBoxLayout;
  create_ = dialogButton(QStringLiteral("New notebook"), this);
  create_->setIcon(makeIcon(Icon::newFolder, palette().color(QPalette::ButtonText), 18));
  connect(create_, &QPushButton::clicked, this, [this] { runDetached(createAndMove()); });
  actions->addWidget(create_);
  actions->addStretch(1);
  cancel_ = dialogButton(QStringLiteral("Cancel"), this);
  connect(cancel_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  actions->addWidget(cancel_);
  layout->addLayout(actions);
  build();
}

void MoveToNotebook::build() {
  if (content_) {
    body_->removeWidget(content_);
    // A row's own signal can lead here through move(), so the old rows must live until that signal
    // has been handled.
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  if (moving_) column->addWidget(thinProgress(content_));
  if (error_) {
    QLabel* error = errorLine(content_);
    error->setText(*error_);
    error->show();
    column->addWidget(error);
  }
  auto* scroll = new QScrollArea(content_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* rows = new QWidget(scroll);
  auto* rowsLayout = new QVBoxLayout(rows);
  // Adds one target; no id stands for "Unfiled". For an unfiled note current_ is empty too, so the
  // two compare equal and that row is marked as the current one.
  const auto row = [&](const QString& name, std::optional<QString> target) {
    auto* button = new QToolButton(rows);
    button->setObjectName(QStringLiteral("move-target-") + target.value_or(QStringLiteral("@unfiled")));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setAutoRaise(true);
    const bool current = target == current_;
    button->setCheckable(true);
    // Set before the signal is connected below: otherwise drawing the current row would already
    // start a move.
    button->setChecked(current);
    setThemedIcon(button, Icon::folder);
    button->setText(buttonText(name));
    // The current notebook's row ends in a check mark beside its name.
    if (current) endMark(button, Icon::tick, QStringLiteral("current-notebook-mark"));
    button->setAccessibleName(name);
    // The rows are one choice: a screen reader hears the current one checked.
    announceAsChoice(button);
    if (current) button->setAccessibleDescription(QStringLiteral("Current notebook"));
    button->setEnabled(!moving_);
    // Reacts to a change in either direction. Pressing the current row unchecks it and so calls
    // move() too, with the notebook the note is already in.
    connect(button, &QToolButton::toggled, this, [this, target] { runDetached(move(target)); });
    rowsLayout->addWidget(button);
    if (current) currentRow_ = button;
  };
  row(QStringLiteral("Unfiled"), std::nullopt);
  for (const NotebookFolder& folder : folders_) row(folder.name(), folder.id());
  rowsLayout->addStretch(1);
  scroll->setWidget(rows);
  column->addWidget(scroll, 1);
  body_->addWidget(content_);
  create_->setEnabled(!moving_);
  cancel_->setEnabled(!moving_);
  // The new rows have no positions until the event loop has laid them out, so scrolling waits for
  // that.
  QTimer::singleShot(0, this, [this] { showCurrentRow(); });
}

void MoveToNotebook::showEvent(QShowEvent* event) {
  AnsweringDialog::showEvent(event);
  // Laid out only now: the current row is brought into view again.
  QTimer::singleShot(0, this, [this] { showCurrentRow(); });
}

void MoveToNotebook::showCurrentRow() {
  // There may be no content or no marked row, as when the note's notebook is not among the
  // folders; the view then stays where it is.
  auto* scroll = content_ ? content_->findChild<QScrollArea*>() : nullptr;
  if (scroll && currentRow_) scroll->ensureWidgetVisible(currentRow_, 0, 0);
}

QCoro::Task<> MoveToNotebook::move(std::optional<QString> target) {
  if (moving_) co_return;
  // Set ahead of build(), which then shows the progress bar and switches off the rows and both
  // buttons. A further press before the change is done returns at the check above.
  moving_ = true;
  error_.reset();
  build();
  QCoro::Task<> change = onMove_(std::move(target));
  co_await finishChange(std::move(change));
}

QCoro::Task<> MoveToNotebook::createAndMove() {
  if (moving_ || !onCreate_) co_return;
  // The name dialog may outlast this one, so whether this dialog still waits for an answer is
  // checked before its rows are touched.
  const Lifetime life(this, [this] { return !answer_.done(); });
  std::optional<NotebookFolder> made;
  try {
    made = co_await life(onCreate_());
  } catch (...) {
    // The name dialog shows its own failures.
    logCaught();
  }
  // No notebook was made if the name dialog was cancelled or its work failed; the move dialog then
  // stays open as it was.
  if (!made || !life) co_return;
  // Added to the folders first, so the new notebook has its row among the targets while the move
  // runs and if it fails.
  folders_.push_back(*made);
  build();
  co_await move(made->id());
}

}  // namespace zelvan::ui
