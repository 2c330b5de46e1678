#include "notes/library_pane.h"

#include <QAbstractListModel>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/waits.h"
#include "library/notebook_library.h"
#include "notes/documents_workspace_parts.h"
#include "notes/documents_workspace_state.h"
#include "widgets/accessible_roles.h"
#include "widgets/controls.h"
#include "widgets/fitted_scroll_area.h"
#include "widgets/flow_layout.h"
#include "widgets/icons.h"
#include "widgets/list_accessible.h"

namespace zelvan::ui {

namespace {

using core::json::Value;
using workspace_parts::field;
using workspace_parts::textButton;
using workspace_parts::textOf;

constexpr int kRowPadding = 10;
constexpr int kMenuGlyph = 28;
constexpr int kStarWidth = 22;
// The note a row's menu button is of.
constexpr const char* kRowNoteProperty = "rowNoteId";

enum RowRole {
  kIdRole = Qt::UserRole + 1,
  kStarRole,
  kDateRole,
  kFolderRole,
  kKindRole,
  kAudioRole,
};

// The row of the note `id` among `rows`, if it is there.
std::optional<int> rowIn(const NoteRows& rows, const QString& id) {
  for (std::size_t row = 0; row < rows.size(); ++row) {
    if (textOf(field(rows[row], "id")) == id) return static_cast<int>(row);
  }
  return std::nullopt;
}

// The rows of the note list, one per visible note summary. A note's folder
// line is found once per list of notes: the list asks for it at each
// measure of the row (each layout pass, each place of a row on the
// screen), and a filter shows other notes of the same list.
class NoteRowsModel final : public QAbstractListModel {
 public:
  NoteRowsModel(const NoteRows& rows, const DocumentsWorkspaceState& state, QObject* parent)
      : QAbstractListModel(parent), rows_(rows), state_(state) {}

  // Runs `change` of the rows as a reset of the model.
  void reset(const std::function<void()>& change) {
    beginResetModel();
    change();
    if (foldersOf_.lock() != rows_.all) folders_.clear();
    endResetModel();
  }

  bool hasFolder(int row) const { return !folderOf(static_cast<std::size_t>(row)).isEmpty(); }

  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const Value& note = rows_[static_cast<std::size_t>(index.row())];
    const Value& organization = field(note, "organization");
    switch (role) {
      case Qt::DisplayRole:
      case Qt::AccessibleTextRole:
        return textOf(field(note, "title"));
      case kIdRole:
        return textOf(field(note, "id"));
      case kStarRole:
        return field(organization, "pinned") == Value(true);
      case kDateRole: {
        const Value& updated = field(note, "updated_at_unix_ms");
        const std::optional<std::int64_t> ms = updated.is_integer() ? updated.to_i64() : std::nullopt;
        if (!ms) return QStringLiteral("Saved on this device");
        return QDateTime::fromMSecsSinceEpoch(*ms).toLocalTime().toString(QStringLiteral("yyyy-MM-dd")) +
               QStringLiteral(" · On this device");
      }
      case kFolderRole:
        return folderOf(static_cast<std::size_t>(index.row()));
      case kAudioRole:
        return field(note, "legacy_recording_id").is_string() ||
               (field(note, "legacy_recording_id").is_object());
      case kKindRole: {
        const Value& tags = field(organization, "tags");
        QStringList names;
        if (tags.is_array()) {
          for (const Value& tag : tags.as_array()) {
            if (tag.is_string()) names << textOf(tag);
          }
        }
        if (!names.isEmpty()) return names.join(QStringLiteral(" · "));
        const Value& legacy = field(note, "legacy_recording_id");
        return !legacy.is_null() ? QStringLiteral("Audio and notes") : QStringLiteral("Note");
      }
      case Qt::AccessibleDescriptionRole: {
        // The lines of the row as a screen reader reads them.
        QStringList lines;
        if (data(index, kStarRole).toBool()) lines << QStringLiteral("Starred");
        lines << data(index, kDateRole).toString();
        const QString folder = data(index, kFolderRole).toString();
        if (!folder.isEmpty()) lines << folder;
        lines << data(index, kKindRole).toString();
        return lines.join(QStringLiteral(", "));
      }
      default:
        return {};
    }
  }

 private:
  const QString& folderOf(std::size_t row) const {
    if (folders_.empty()) {
      folders_.assign(rows_.all->size(), std::nullopt);
      foldersOf_ = rows_.all;
    }
    std::optional<QString>& folder = folders_[rows_.shown[row]];
    if (!folder) {
      const std::optional<NotebookFolder> found = state_.folderFor(rows_[row]);
      folder = found ? found->name() : QString();
    }
    return *folder;
  }

  const NoteRows& rows_;
  const DocumentsWorkspaceState& state_;
  // The folder lines of the notes of `foldersOf_`, by their place in it.
  mutable std::vector<std::optional<QString>> folders_;
  mutable std::weak_ptr<const Records> foldersOf_;
};

// Draws a row: the title on up to two lines, the date line, the folder line
// and the kind line. The row's menu button and star are controls of their
// own over the end of the title line (`NoteList`).
class NoteRowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // The star at the very end of the title line; the menu before it.
  static QRect starRect(const QRect& row) {
    return {row.right() - kStarWidth - kRowPadding + 4, row.top() + kRowPadding - 4, kStarWidth, kMenuGlyph};
  }
  // The menu button, of its own size (the theme's for icon buttons).
  static QRect menuRect(const QRect& row, bool starred, QSize size) {
    const int end = starred ? starRect(row).left() : row.right() - kRowPadding + 4;
    return {end - size.width(), row.top() + kRowPadding - 4, size.width(), size.height()};
  }
  // The title leaves room for the menu buttons of this width.
  void setMenuWidth(int width) { menuWidth_ = std::max(kMenuGlyph, width); }

  // As wide as the list shows, whether its scroll bar shows or not.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QFontMetrics metrics(option.font);
    const bool folder = static_cast<const NoteRowsModel*>(index.model())->hasFolder(index.row());
    const int lines = 2 + (folder ? 1 : 0) + 1;
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    return {view ? view->viewport()->width() : option.rect.width(),
            kRowPadding * 2 + metrics.lineSpacing() * (lines + 1)};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem base = option;
    initStyleOption(&base, index);
    base.text.clear();
    option.widget->style()->drawControl(QStyle::CE_ItemViewItem, &base, painter, option.widget);
    painter->save();
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& palette = option.palette;
    if (option.state & QStyle::State_HasFocus) {
      // The row the keys are on is ringed in its text's ink, which stands
      // out from the row's fill, selected or not: the open note's row is
      // only filled.
      painter->setPen(QPen(palette.color(selected ? QPalette::HighlightedText : QPalette::Text), 2));
      painter->setBrush(Qt::NoBrush);
      painter->drawRect(QRectF(option.rect).adjusted(2, 2, -2, -2));
    }
    painter->setPen(palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    const QRect area = option.rect.adjusted(kRowPadding, kRowPadding, -kRowPadding, -kRowPadding);
    const QFontMetrics metrics(option.font);
    const int starWidth = index.data(kStarRole).toBool() ? kStarWidth : 0;
    QRect title = area.adjusted(0, 0, -(menuWidth_ - 4 + starWidth), 0);
    title.setHeight(metrics.lineSpacing() * 2);
    QFont bold = option.font;
    bold.setBold(true);
    painter->setFont(bold);
    const QString text = index.data(Qt::DisplayRole).toString();
    // Two lines at most, the second cut with an ellipsis.
    const QFontMetrics boldMetrics(bold);
    QString first = text;
    QString second;
    if (boldMetrics.horizontalAdvance(text) > title.width()) {
      int cut = text.size();
      while (cut > 0 && boldMetrics.horizontalAdvance(text.left(cut)) > title.width()) --cut;
      const int space = text.lastIndexOf(QLatin1Char(' '), cut);
      if (space > 0) cut = space;
      first = text.left(cut);
      second = boldMetrics.elidedText(text.mid(cut).trimmed(), Qt::ElideRight, title.width());
    }
    int y = title.top() + boldMetrics.ascent();
    painter->drawText(title.left(), y, first);
    if (!second.isEmpty()) {
      y += boldMetrics.lineSpacing();
      painter->drawText(title.left(), y, second);
    }
    painter->setFont(option.font);
    y += metrics.lineSpacing();
    const auto line = [&](const QString& value) {
      painter->drawText(area.left(), y, metrics.elidedText(value, Qt::ElideRight, area.width()));
      y += metrics.lineSpacing();
    };
    line(index.data(kDateRole).toString());
    const QString folder = index.data(kFolderRole).toString();
    if (!folder.isEmpty()) line(QStringLiteral("▤ ") + folder);
    // The kind line starts with the sound wave of a recording's note, else
    // the note with a pencil, at the height of the line's letters.
    const int side = metrics.height();
    const QIcon kind = makeIcon(index.data(kAudioRole).toBool() ? Icon::soundWave : Icon::noteEdit, painter->pen().color(),
                                side);
    painter->drawPixmap(area.left(), y - metrics.ascent(), kind.pixmap(side, side));
    const int indent = side + metrics.horizontalAdvance(u' ');
    painter->drawText(area.left() + indent, y,
                      metrics.elidedText(index.data(kKindRole).toString(), Qt::ElideRight, area.width() - indent));
    painter->restore();
  }

 private:
  int menuWidth_ = kMenuGlyph;
};

// The note list: each row's "Organize" menu button and its star are real
// controls placed over the row, so that the keyboard reaches the menu and a
// screen reader hears of both. They are made only for the rows that come
// into view, as the rows themselves are drawn.
class NoteList final : public QListView {
 public:
  struct RowControls {
    QToolButton* menu = nullptr;
    QLabel* star = nullptr;
  };
  // Makes the controls of a row, children of the viewport; `reused`, where
  // given, is the menu button of a former row to take for it.
  using Maker = std::function<RowControls(int row, QToolButton* reused)>;

  using QListView::QListView;

  void setRowControls(Maker maker) { maker_ = std::move(maker); }
  // The context-menu key or Shift+F10 on the list asks for the menu of
  // its current row (the selected one when none is current).
  std::function<void(int row)> onMenuKey;

  // The shown controls of a row in view: its menu, then its star.
  QList<QWidget*> controlsOf(int row) const {
    QList<QWidget*> shown;
    const auto made = made_.find(row);
    if (made == made_.end()) return shown;
    for (QWidget* control : {static_cast<QWidget*>(made->second.menu), static_cast<QWidget*>(made->second.star)}) {
      if (control && !control->isHidden()) shown << control;
    }
    return shown;
  }
  // The row a control over the rows belongs to.
  std::optional<int> rowOf(const QWidget* control) const {
    for (const auto& [row, controls] : made_) {
      if (control && (control == controls.menu || control == controls.star)) return row;
    }
    return std::nullopt;
  }

 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
      menuKey();
      return true;
    }
    return QListView::event(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_F10 && (event->modifiers() & ~Qt::KeypadModifier) == Qt::ShiftModifier) {
      menuKey();
      return;
    }
    QListView::keyPressEvent(event);
  }
  // A row is as high as its lines at the list's width: a list only higher
  // or lower (the part above it grew) lays no rows out again.
  void resizeEvent(QResizeEvent* event) override {
    if (event->size().width() == event->oldSize().width()) {
      QAbstractItemView::resizeEvent(event);
      return;
    }
    QListView::resizeEvent(event);
  }
  void updateGeometries() override {
    QListView::updateGeometries();
    place();
  }
  void scrollContentsBy(int dx, int dy) override {
    QListView::scrollContentsBy(dx, dy);
    place();
  }
  // A press on a row that the rows read again took from the view (it
  // keeps the pressed row by its place in the former rows) is the click of
  // the same note when it is still under the release.
  void mousePressEvent(QMouseEvent* event) override {
    const QModelIndex at = indexAt(event->position().toPoint());
    pressedNote_ = event->button() == Qt::LeftButton && at.isValid() ? std::optional(at.data(kIdRole).toString())
                                                                     : std::nullopt;
    readSincePress_ = false;
    QListView::mousePressEvent(event);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    const std::optional<QString> pressed = std::exchange(pressedNote_, std::nullopt);
    const bool read = std::exchange(readSincePress_, false);
    QListView::mouseReleaseEvent(event);
    const QModelIndex at = indexAt(event->position().toPoint());
    if (!read || !pressed || event->button() != Qt::LeftButton || !at.isValid() ||
        at.data(kIdRole).toString() != *pressed) {
      return;
    }
    emit clicked(at);
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    if ((model()->flags(at) & Qt::ItemIsEnabled) &&
        style()->styleHint(QStyle::SH_ItemView_ActivateItemOnSingleClick, &option, this)) {
      emit activated(at);
    }
  }
  // Other rows: the controls of the former ones go, but for the menu
  // buttons in view, which wait hidden for the rows that come into view (a
  // button made is polished under the style sheet: most of the cost of a
  // row that a keystroke in the title filter brings).
  void reset() override {
    readSincePress_ = true;
    for (auto& [row, controls] : made_) {
      const bool inView = !controls.menu->isHidden();
      controls.menu->hide();
      if (inView) {
        spare_.push_back(controls.menu);
      } else {
        controls.menu->deleteLater();
      }
      if (controls.star) {
        controls.star->hide();
        controls.star->deleteLater();
      }
    }
    made_.clear();
    QListView::reset();
  }

 private:
  void menuKey() {
    QModelIndex row = currentIndex();
    if (!row.isValid() && selectionModel() && !selectionModel()->selectedIndexes().isEmpty()) {
      row = selectionModel()->selectedIndexes().front();
    }
    if (row.isValid() && onMenuKey) onMenuKey(row.row());
  }
  // The rows in view, from the first to the one past the last: the rows
  // lie top to bottom, so the first is found by halving.
  std::pair<int, int> rowsInView() const {
    const QRect seen = viewport()->rect();
    const auto rect = [this](int row) { return visualRect(model()->index(row, 0)); };
    int first = 0;
    int past = model()->rowCount();
    while (first < past) {
      const int middle = first + (past - first) / 2;
      if (rect(middle).bottom() < seen.top()) {
        first = middle + 1;
      } else {
        past = middle;
      }
    }
    int last = first;
    while (last < model()->rowCount() && rect(last).intersects(seen)) ++last;
    return {first, last};
  }
  void place() {
    if (!maker_ || !model()) return;
    const auto [first, last] = rowsInView();
    for (auto& [row, controls] : made_) {
      if (row >= first && row < last) continue;
      controls.menu->hide();
      if (controls.star) controls.star->hide();
    }
    for (int row = first; row < last; ++row) {
      const QModelIndex index = model()->index(row, 0);
      const QRect rect = visualRect(index);
      auto made = made_.find(row);
      if (made == made_.end()) {
        QToolButton* reused = nullptr;
        if (!spare_.empty()) {
          reused = spare_.back();
          spare_.pop_back();
        }
        made = made_.emplace(row, maker_(row, reused)).first;
      }
      const RowControls& controls = made->second;
      const QSize size = controls.menu->minimumSize().expandedTo(QSize(kMenuGlyph, kMenuGlyph));
      controls.menu->setGeometry(NoteRowDelegate::menuRect(rect, controls.star != nullptr, size));
      controls.menu->show();
      if (!controls.star) continue;
      controls.star->setGeometry(NoteRowDelegate::starRect(rect));
      // In the row's own ink, selected or not.
      const bool selected = selectionModel() && selectionModel()->isSelected(index);
      QPalette ink = controls.star->palette();
      ink.setColor(QPalette::WindowText, palette().color(selected ? QPalette::HighlightedText : QPalette::Text));
      controls.star->setPalette(ink);
      controls.star->show();
    }
    keysOnTheCurrentRow();
  }
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override {
    QListView::currentChanged(current, previous);
    keysOnTheCurrentRow();
  }
  // Tab enters the list once: from the list, to the current row's menu
  // (the first row's in view while none is current), and on out of the
  // list; the other rows' menus take the keyboard by a click or by Up and
  // Down from a row's menu, as the list's current row moves.
  void keysOnTheCurrentRow() {
    const int current = currentIndex().isValid() ? currentIndex().row() : -1;
    const QToolButton* keyed = nullptr;
    for (const auto& [row, controls] : made_) {
      if (controls.menu->isHidden()) continue;
      if (row == current || (current < 0 && !keyed)) keyed = controls.menu;
    }
    for (const auto& [row, controls] : made_) {
      controls.menu->setFocusPolicy(controls.menu == keyed ? Qt::StrongFocus : Qt::ClickFocus);
    }
  }

  Maker maker_;
  std::map<int, RowControls> made_;
  std::vector<QToolButton*> spare_;
  // The note pressed, and whether the rows were read again since.
  std::optional<QString> pressedNote_;
  bool readSincePress_ = false;
};

// A row of the note list as assistive technology meets it: the cell of
// its row in the list's one column, named by its title, its lines as the
// description, whether it is selected, the action that selects it, and the
// row's menu button and star as its children.
class NoteRowAccessible final : public QAccessibleInterface, public QAccessibleActionInterface, public OneColumnCell {
 public:
  NoteRowAccessible(NoteList* list, int row) : list_(list), row_(row) {}

  bool isValid() const override { return list_ && list_->model() && row_ < list_->model()->rowCount(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return list_ ? list_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* childAt(int x, int y) const override {
    for (QWidget* control : controls()) {
      if (QRect(control->mapToGlobal(QPoint()), control->size()).contains(x, y))
        return QAccessible::queryAccessibleInterface(control);
    }
    return nullptr;
  }
  QAccessibleInterface* parent() const override { return table(); }
  QAccessibleInterface* child(int index) const override {
    const QList<QWidget*> shown = controls();
    return index >= 0 && index < shown.size() ? QAccessible::queryAccessibleInterface(shown[index]) : nullptr;
  }
  int childCount() const override { return int(controls().size()); }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child ? int(controls().indexOf(qobject_cast<QWidget*>(child->object()))) : -1;
  }
  QString text(QAccessible::Text kind) const override {
    if (!isValid()) return {};
    if (kind == QAccessible::Name) return index().data(Qt::AccessibleTextRole).toString();
    if (kind == QAccessible::Description) return index().data(Qt::AccessibleDescriptionRole).toString();
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect local = list_->visualRect(index());
    return {list_->viewport()->mapToGlobal(local.topLeft()), local.size()};
  }
  QAccessible::Role role() const override { return QAccessible::ListItem; }
  QAccessible::State state() const override {
    QAccessible::State state;
    if (!isValid()) {
      state.invalid = true;
      return state;
    }
    const QModelIndex at = index();
    state.focusable = true;
    state.selectable = true;
    state.selected = list_->selectionModel()->isSelected(at);
    // Focused only while the list has the keyboard: its current row is no
    // focus of a screen reader while another control has it.
    state.focused = list_->hasFocus() && list_->currentIndex() == at;
    state.invisible = !list_->viewport()->rect().intersects(list_->visualRect(at));
    return state;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    if (type == QAccessible::TableCellInterface) return static_cast<QAccessibleTableCellInterface*>(this);
    return nullptr;
  }

  QStringList actionNames() const override { return {toggleAction()}; }
  void doAction(const QString& name) override {
    if (isValid() && name == toggleAction()) list_->selectionModel()->select(index(), QItemSelectionModel::Toggle);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  bool isSelected() const override { return isValid() && list_->selectionModel()->isSelected(index()); }
  int rowIndex() const override { return row_; }
  QAccessibleInterface* table() const override {
    return list_ ? QAccessible::queryAccessibleInterface(list_.data()) : nullptr;
  }

 private:
  QModelIndex index() const { return list_->model()->index(row_, 0); }
  QList<QWidget*> controls() const { return isValid() ? list_->controlsOf(row_) : QList<QWidget*>(); }

  QPointer<NoteList> list_;
  int row_;
};

// The note list for assistive technology: a list of one column whose
// children are its rows, as Qt presents its own list views; the controls
// over a row in view are that row's children.
class NoteListAccessible final : public OneColumnListAccessible {
 public:
  explicit NoteListAccessible(NoteList* list) : OneColumnListAccessible(list) {}
  ~NoteListAccessible() override {
    for (const QAccessible::Id id : rows_) {
      if (id) QAccessible::deleteAccessibleInterface(id);
    }
  }

  int rowCount() const override { return list()->model() ? list()->model()->rowCount() : 0; }
  QAccessibleInterface* child(int index) const override {
    return index >= 0 && index < rowCount() ? row(index) : nullptr;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    const QModelIndex at = list()->indexAt(list()->viewport()->mapFromGlobal(QPoint(x, y)));
    return at.isValid() ? row(at.row()) : nullptr;
  }
  QAccessibleInterface* focusChild() const override {
    if (QWidget* focused = QApplication::focusWidget(); focused && list()->rowOf(focused))
      return QAccessible::queryAccessibleInterface(focused);
    const QModelIndex current = list()->currentIndex();
    return list()->hasFocus() && current.isValid() ? row(current.row()) : nullptr;
  }

  QList<int> selectedRows() const override {
    QList<int> rows;
    if (const QItemSelectionModel* selection = list()->selectionModel()) {
      for (const QModelIndex& at : selection->selectedRows()) rows << at.row();
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // One row at a time: choosing one leaves the others.
  bool selectRow(int row) override {
    const QModelIndex at = indexOf(row);
    if (!at.isValid()) return false;
    list()->selectionModel()->select(at, QItemSelectionModel::ClearAndSelect);
    return true;
  }
  bool unselectRow(int row) override {
    if (!isRowSelected(row)) return false;
    list()->selectionModel()->select(indexOf(row), QItemSelectionModel::Deselect);
    return true;
  }

 private:
  NoteList* list() const { return static_cast<NoteList*>(widget()); }
  QModelIndex indexOf(int row) const {
    return list()->model() && list()->selectionModel() && row >= 0 && row < rowCount()
               ? list()->model()->index(row, 0)
               : QModelIndex();
  }
  QAccessibleInterface* row(int index) const {
    if (int(rows_.size()) <= index) rows_.resize(std::size_t(index) + 1);
    QAccessible::Id& id = rows_[std::size_t(index)];
    if (!id || !QAccessible::accessibleInterface(id))
      id = QAccessible::registerAccessibleInterface(new NoteRowAccessible(list(), index));
    return QAccessible::accessibleInterface(id);
  }

  mutable std::vector<QAccessible::Id> rows_;
};

// A control over a row (its "Organize" menu button, its star) as assistive
// technology meets it: a child of that row. The menu is a button its press
// action clicks; the star a mark of the row's state, checked, that is not
// changed there.
class RowControlAccessible final : public QAccessibleWidget {
 public:
  RowControlAccessible(QWidget* control, NoteList* list)
      : QAccessibleWidget(control, qobject_cast<QAbstractButton*>(control) ? QAccessible::Button
                                                                            : QAccessible::CheckBox),
        list_(list) {}

  QAccessibleInterface* parent() const override {
    const std::optional<int> row = list_ ? list_->rowOf(widget()) : std::nullopt;
    QAccessibleInterface* rows = row ? QAccessible::queryAccessibleInterface(list_.data()) : nullptr;
    return rows ? rows->child(*row) : QAccessibleWidget::parent();
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    if (!button()) {
      state.checkable = true;
      state.readOnly = true;
      state.checked = true;
    }
    return state;
  }
  QStringList actionNames() const override {
    QStringList names;
    if (button() && button()->isEnabled()) names << pressAction();
    return names + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    if (name != pressAction()) {
      QAccessibleWidget::doAction(name);
    } else if (button() && button()->isEnabled()) {
      button()->click();
    }
  }

 private:
  QAbstractButton* button() const { return qobject_cast<QAbstractButton*>(widget()); }

  QPointer<NoteList> list_;
};

QAccessibleInterface* noteListAccessible(const QString&, QObject* object) {
  if (auto* list = dynamic_cast<NoteList*>(object)) return new NoteListAccessible(list);
  // The controls over the rows are the list's viewport's.
  auto* control = qobject_cast<QWidget*>(object);
  QWidget* viewport = control ? control->parentWidget() : nullptr;
  auto* list = viewport ? dynamic_cast<NoteList*>(viewport->parentWidget()) : nullptr;
  if (!list || viewport != list->viewport()) return nullptr;
  if (!qobject_cast<QAbstractButton*>(control) && !qobject_cast<QLabel*>(control)) return nullptr;
  return new RowControlAccessible(control, list);
}

}  // namespace

LibraryPane::LibraryPane(DocumentsWorkspaceState& state, bool wide, QWidget* themeSwitch, KeptScroll list,
                         KeptScroll topKept, bool revealOpen, QWidget* parent)
    : QWidget(parent),
      state_(state),
      topScroll_(std::move(topKept)),
      listScroll_{list.value,
                  [this, moved = list.moved](int value) {
                    listScroll_.value = value;
                    if (moved) moved(value);
                  }},
      rows_(state.visibleSummaries()) {
  setObjectName(QStringLiteral("libraryPane"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  const QPointer<DocumentsWorkspaceState> owner(&state);

  // The top part, as high as its rows, scrolling only beyond its share of
  // the height.
  auto* topScroll = new FittedScrollArea(this);
  topScroll->setObjectName(QStringLiteral("libraryTop"));
  topScroll->setWidgetResizable(true);
  topScroll->setFrameShape(QFrame::NoFrame);
  topScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Lower than its rows where the pane is short: the note list keeps its
  // room and the window its size.
  topScroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  top_ = topScroll;
  keepScroll(topScroll->verticalScrollBar(), [this](int value) {
    topScroll_.value = value;
    if (topScroll_.moved) topScroll_.moved(value);
  });
  auto* topContent = new QWidget(topScroll);
  auto* top = new QVBoxLayout(topContent);
  topLayout_ = top;

  auto* header = new QHBoxLayout;
  auto* title = new QLabel(QStringLiteral("Library"), topContent);
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
  title->setFont(titleFont);
  header->addWidget(title, 1);
  auto* reload = iconButton(Icon::refresh, QStringLiteral("Refresh library"), topContent);
  connect(reload, &QToolButton::clicked, this, [owner] {
    if (owner) runDetached(owner->refresh());
  });
  header->addWidget(reload);
  auto* newNote = iconButton(Icon::plus, QStringLiteral("New note"), topContent);
  connect(newNote, &QToolButton::clicked, this, [owner] {
    if (owner) runDetached(owner->create());
  });
  header->addWidget(newNote);
  if (!wide && themeSwitch) {
    themeSwitch->setParent(topContent);
    header->addWidget(themeSwitch);
  }
  top->addLayout(header);

  NotebookPicker::Inputs picker;
  picker.folders = state.notebooks();
  picker.selection = state.notebookSelection();
  picker.showList = wide;
  QWidget* self = this;
  picker.onSelect = [owner](NotebookSelection selection) {
    if (owner) runDetached(owner->selectNotebook(std::move(selection)));
  };
  picker.onCreate = [owner, self] {
    if (owner) runDetached(owner->newNotebook(self->window()));
  };
  picker.onManage = [owner, self] {
    if (owner) runDetached(owner->manageNotebooks(self->window()));
  };
  if (state.inputs().sharingStatusMaker) {
    picker.sharingStatus = [owner](const QString& id, QWidget* parent) -> QWidget* {
      if (!owner || !owner->inputs().sharingStatusMaker) return nullptr;
      return owner->inputs().sharingStatusMaker(QStringLiteral("notebook"), id, id, parent);
    };
  }
  picker_ = new NotebookPicker(std::move(picker), topContent);
  top->addWidget(picker_);

  auto* shared = textButton(QStringLiteral("Shared with me"), topContent);
  shared_ = shared;
  connect(shared, &QPushButton::clicked, this, [owner] {
    if (owner && owner->inputs().sharedWithMeAction) owner->inputs().sharedWithMeAction();
  });
  top->addWidget(shared);
  auto* divider = new QFrame(topContent);
  divider->setFrameShape(QFrame::HLine);
  top->addWidget(divider);
  auto* search = new QLineEdit(state.titleFilter(), topContent);
  search->setObjectName(QStringLiteral("titleFilter"));
  search->setPlaceholderText(QStringLiteral("Search note titles"));
  search->setAccessibleName(QStringLiteral("Search note titles"));
  // A keystroke lists other rows; the field stays, with its focus.
  connect(search, &QLineEdit::textEdited, this, [owner](const QString& text) {
    if (owner) owner->setTitleFilter(text);
  });
  top->addWidget(search);

  auto* chips = new FlowLayout(nullptr, 6);
  for (const QString& chip : {QStringLiteral("All"), QStringLiteral("Starred"), QStringLiteral("Archived"),
                              QStringLiteral("Trash")}) {
    QPushButton* button = choiceChip(chip, topContent);
    button->setAutoDefault(false);
    announceAsChoice(button);
    const bool chosen = chip == QLatin1String("Starred")
                            ? state.starredFilter()
                            : !state.starredFilter() &&
                                  state.libraryScope() ==
                                      (chip == QLatin1String("All") ? QStringLiteral("library") : chip.toLower());
    button->setChecked(chosen);
    // A filter that is on stays in view, however the top part scrolls.
    if (chosen && chip != QLatin1String("All")) chosenChip_ = button;
    connect(button, &QPushButton::toggled, this, [owner, chip] {
      if (owner) runDetached(owner->chooseChip(chip));
    });
    chips->addWidget(button);
  }
  top->addLayout(chips);

  auto* countRow = new QHBoxLayout;
  count_ = new QLabel(countedNoun(static_cast<std::int64_t>(rows_.size()), QStringLiteral("note"),
                                  QStringLiteral("notes")),
                      topContent);
  count_->setObjectName(QStringLiteral("noteCount"));
  countRow->addWidget(count_, 1);
  auto* sort = new QToolButton(topContent);
  sort->setText(QStringLiteral("Sort"));
  sort->setToolTip(QStringLiteral("Sort notes"));
  sort->setAccessibleName(QStringLiteral("Sort"));
  sort->setPopupMode(QToolButton::InstantPopup);
  auto* sortMenu = new QMenu(sort);
  sortMenu->setObjectName(QStringLiteral("sortMenu"));
  sortMenu->setTitle(sort->text());
  sortMenu->setAccessibleName(sort->text());
  for (const auto& [label, key] : {std::pair{"Recently updated", "updated"}, std::pair{"Newest created", "created"},
                                   std::pair{"Title", "title"}}) {
    QAction* action = sortMenu->addAction(QString::fromUtf8(label));
    action->setCheckable(true);
    const QString sortKey = QString::fromLatin1(key);
    action->setChecked(state.sortKey() == sortKey);
    connect(action, &QAction::triggered, this, [owner, sortKey] {
      if (owner) runDetached(owner->sortBy(sortKey));
    });
  }
  sort->setMenu(sortMenu);
  countRow->addWidget(sort);
  top->addLayout(countRow);
  sort_ = sort;
  countRow_ = countRow;
  placeNotebookControls();

  loadingShown_ = state.loading();
  if (loadingShown_) {
    auto* progress = new QProgressBar(topContent);
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setAccessibleName(QStringLiteral("Loading notes"));
    top->addWidget(progress);
  }
  topScroll->setWidget(topContent);
  column->addWidget(topScroll);
  topContent->installEventFilter(this);
  QTimer::singleShot(0, this, [this] { showChosenChip(); });

  if (rows_.empty()) {
    auto* empty = new QWidget(this);
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->addStretch(1);
    // The lines wrap to the pane at any text size.
    auto* first = new QLabel(state.titleFilter().isEmpty() ? QStringLiteral("A place for every thought.")
                                                           : QStringLiteral("No matching notes."),
                             empty);
    first->setAlignment(Qt::AlignCenter);
    first->setWordWrap(true);
    emptyColumn->addWidget(first);
    auto* second = new QLabel(QStringLiteral("Write a note, record, or add an image."), empty);
    second->setAlignment(Qt::AlignCenter);
    second->setWordWrap(true);
    emptyColumn->addWidget(second);
    auto* make = textButton(QStringLiteral("New note"), empty);
    connect(make, &QPushButton::clicked, this, [owner] {
      if (owner) runDetached(owner->create());
    });
    emptyColumn->addWidget(make, 0, Qt::AlignCenter);
    emptyColumn->addStretch(1);
    column->addWidget(empty, 1);
    return;
  }

  static const bool accessible = [] {
    QAccessible::installFactory(noteListAccessible);
    return true;
  }();
  (void)accessible;
  auto* noteList = new NoteList(this);
  list_ = noteList;
  list_->setObjectName(QStringLiteral("note-library"));
  list_->setAccessibleName(QStringLiteral("Notes"));
  list_->setUniformItemSizes(false);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // The rows are laid out again at each width of the list, which its
  // scroll bar changes: they never scroll sideways.
  list_->setResizeMode(QListView::Adjust);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setModel(new NoteRowsModel(rows_, state, list_));
  auto* rowDelegate = new NoteRowDelegate(list_);
  list_->setItemDelegate(rowDelegate);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  const std::optional<QString> open = state.openNoteId();
  if (const std::optional<int> row = open ? rowOf(*open) : std::nullopt) {
    list_->selectionModel()->select(list_->model()->index(*row, 0), QItemSelectionModel::Select);
  }
  connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex index = list_->indexAt(at);
    if (QMenu* menu = index.isValid() ? organizeMenu(index.row()) : nullptr) {
      menu->popup(list_->viewport()->mapToGlobal(at));
    }
  });
  noteList->onMenuKey = [this](int row) {
    if (QMenu* menu = organizeMenu(row)) {
      const QRect rect = list_->visualRect(list_->model()->index(row, 0));
      menu->popup(list_->viewport()->mapToGlobal(rect.bottomLeft()));
    }
  };
  // Each row's menu button ("Organize <title>") and its star.
  noteList->setRowControls([this, noteList, rowDelegate](int row, QToolButton* reused) {
    const QModelIndex index = noteList->model()->index(row, 0);
    const QString name = QStringLiteral("Organize ") + index.data().toString();
    NoteList::RowControls made;
    made.menu = reused;
    if (made.menu) {
      made.menu->setToolTip(name);
      made.menu->setAccessibleName(name);
    } else {
      made.menu = iconButton(Icon::moreVertical, name, noteList->viewport());
      made.menu->setAutoRaise(true);
      made.menu->ensurePolished();
      rowDelegate->setMenuWidth(made.menu->minimumSize().width());
      // The row it is of when it is pressed: a button serves other rows.
      connect(made.menu, &QToolButton::clicked, this, [this, noteList, button = made.menu] {
        const std::optional<int> of = noteList->rowOf(button);
        if (QMenu* menu = of ? organizeMenu(*of) : nullptr) {
          menu->popup(button->mapToGlobal(QPoint(0, button->height())));
        }
      });
    }
    made.menu->setProperty(kRowNoteProperty, index.data(kIdRole));
    if (index.data(kStarRole).toBool()) {
      made.star = styledLabel(QStringLiteral("★"), "title", noteList->viewport());
      made.star->setAlignment(Qt::AlignCenter);
      made.star->setAccessibleName(QStringLiteral("Starred"));
      made.star->setToolTip(QStringLiteral("Starred"));
    }
    return made;
  });
  // A tap on a row opens the note, on a single click where the style does
  // not activate rows so.
  const bool activatesOnClick =
      list_->style()->styleHint(QStyle::SH_ItemView_ActivateItemOnSingleClick, nullptr, list_);
  connect(list_, &QListView::clicked, this, [owner, activatesOnClick](const QModelIndex& index) {
    if (!activatesOnClick && owner) runDetached(owner->select(index.data(kIdRole).toString()));
  });
  connect(list_, &QListView::activated, this, [owner](const QModelIndex& index) {
    if (owner) runDetached(owner->select(index.data(kIdRole).toString()));
  });
  column->addWidget(list_, 1);
  // The kept position once the rows are laid out (before, the list's range
  // would cut it short); the open note's row then comes into view where it
  // was opened from elsewhere, and that is where the list is kept.
  QTimer::singleShot(0, list_, [this, owner, view = list_, scroll = list.value,
                                reveal = revealOpen ? rowOf(open.value_or(QString())) : std::nullopt] {
    // The rows read the state: a pane left to its deletion lays none out.
    if (!owner) return;
    view->doItemsLayout();
    view->verticalScrollBar()->setValue(scroll);
    if (!reveal) return;
    view->scrollTo(view->model()->index(*reveal, 0), QAbstractItemView::EnsureVisible);
    listScroll_.moved(view->verticalScrollBar()->value());
  });
  keepScroll(list_->verticalScrollBar(), listScroll_.moved);
}

void LibraryPane::placeNotebookControls() {
  const bool notebook = state_.notebookSelection().kind == NotebookSelection::Kind::notebook;
  if (!notebook) {
    delete overview_;
    delete addNotes_;
    return;
  }
  if (overview_) return;
  const QPointer<DocumentsWorkspaceState> owner(&state_);
  QWidget* topContent = picker_->parentWidget();
  // Each in its place in the column and in the Tab order, made before or
  // after the controls around it.
  auto* overview = textButton(QStringLiteral("Notebook overview"), topContent);
  overview->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(overview, &QPushButton::clicked, this, [owner] {
    if (owner) runDetached(owner->selectNotebook(owner->notebookSelection()));
  });
  topLayout_->insertWidget(topLayout_->indexOf(picker_) + 1, overview);
  if (topContent->isVisible()) overview->show();
  // After the last control the keys reach before "Shared with me" (the
  // picker's list, or its button), not after a part of that control.
  QWidget* before = shared_->previousInFocusChain();
  while (before != shared_ && (before == overview || !(before->focusPolicy() & Qt::TabFocus))) {
    before = before->previousInFocusChain();
  }
  QWidget::setTabOrder(before, overview);
  overview_ = overview;
  auto* add = textButton(QStringLiteral("Add existing notes"), topContent);
  QWidget* self = this;
  connect(add, &QPushButton::clicked, this, [owner, self] {
    if (owner) runDetached(owner->addNotebookNotes(self->window()));
  });
  topLayout_->insertWidget(topLayout_->indexOf(countRow_) + 1, add);
  if (topContent->isVisible()) add->show();
  QWidget::setTabOrder(sort_, add);
  addNotes_ = add;
}

bool LibraryPane::showNotebook() {
  if (state_.openNoteId() || state_.loading() != loadingShown_ ||
      !picker_->showChosen(state_.notebookSelection(), state_.notebooks())) {
    return false;
  }
  placeNotebookControls();
  if (list_) list_->selectionModel()->clearSelection();
  return true;
}

LibraryPane::~LibraryPane() { delete list_; }

bool LibraryPane::showRows() {
  NoteRows rows = state_.visibleSummaries();
  if (!list_ || rows.empty()) return false;
  // The focused row, or its menu, keeps the focus where its note stays.
  QWidget* focused = window()->focusWidget();
  const std::optional<QString> focusedNote = noteOf(focused);
  const bool onNoteMenu = focusedNote && focused != list_;
  if (focusedNote && !rowIn(rows, *focusedNote)) return false;
  std::shared_ptr<const Records> former = rows_.all;
  static_cast<NoteRowsModel*>(list_->model())->reset([this, &rows] { rows_ = std::move(rows); });
  letGo(std::move(former));
  count_->setText(
      countedNoun(static_cast<std::int64_t>(rows_.size()), QStringLiteral("note"), QStringLiteral("notes")));
  const std::optional<QString> open = state_.openNoteId();
  if (const std::optional<int> row = open ? rowOf(*open) : std::nullopt) {
    list_->selectionModel()->select(list_->model()->index(*row, 0), QItemSelectionModel::Select);
  }
  // Where the person last scrolled it, as far as the rows reach.
  list_->doItemsLayout();
  list_->verticalScrollBar()->setValue(listScroll_.value);
  if (focusedNote) focusNote(*focusedNote, onNoteMenu);
  return true;
}

void LibraryPane::keepScroll(QScrollBar* bar, const std::function<void(int)>& moved) {
  // Only where the person scrolled is kept: the wheel, the scroll bar and
  // its keys. A row brought into view, or a part laid out again, moves no
  // kept position.
  connect(bar, &QScrollBar::actionTriggered, this, [bar, moved] { moved(bar->sliderPosition()); });
  connect(bar, &QScrollBar::sliderMoved, this, moved);
}

QMenu* LibraryPane::organizeMenu(int row) {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
  const Value note = rows_[static_cast<std::size_t>(row)];
  const QString title = textOf(field(note, "title"));
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setTitle(QStringLiteral("Organize ") + title);
  menu->setAccessibleName(QStringLiteral("Organize ") + title);
  const QPointer<DocumentsWorkspaceState> owner(&state_);
  QWidget* self = this;
  connect(menu->addAction(QStringLiteral("Rename note")), &QAction::triggered, this, [owner, self, note] {
    if (owner) runDetached(owner->edit(self->window(), std::nullopt, note, true));
  });
  connect(menu->addAction(QStringLiteral("Move to notebook")), &QAction::triggered, this, [owner, self, note] {
    if (owner) runDetached(owner->moveToNotebook(self->window(), note));
  });
  return menu;
}

std::optional<QString> LibraryPane::noteOf(const QWidget* control) const {
  if (!list_ || !control) return std::nullopt;
  if (control == list_) {
    const QModelIndex current = list_->currentIndex();
    if (!current.isValid()) return std::nullopt;
    return current.data(kIdRole).toString();
  }
  const QVariant id = control->property(kRowNoteProperty);
  if (!id.isValid() || !list_->viewport()->isAncestorOf(control)) return std::nullopt;
  return id.toString();
}

std::optional<int> LibraryPane::rowOf(const QString& id) const { return rowIn(rows_, id); }

bool LibraryPane::focusNote(const QString& id, bool menu) {
  if (!list_) return false;
  const std::optional<int> row = rowOf(id);
  if (!row) return false;
  if (menu) {
    // The rows' controls are made as the list lays out the rows in view.
    list_->doItemsLayout();
    for (QToolButton* button : list_->viewport()->findChildren<QToolButton*>()) {
      if (!button->isHidden() && button->property(kRowNoteProperty).toString() == id) {
        button->setFocus(Qt::OtherFocusReason);
        return true;
      }
    }
  }
  return focusRow(*row);
}

bool LibraryPane::focusRow(int row) {
  const int rows = list_ ? list_->model()->rowCount() : 0;
  if (rows == 0) return false;
  // The row comes into view once the list has laid its rows out: brought
  // into view before, it would be by a layout not yet done.
  const QModelIndex index = list_->model()->index(std::min(row, rows - 1), 0);
  const bool scrolls = list_->hasAutoScroll();
  list_->setAutoScroll(false);
  list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  list_->setAutoScroll(scrolls);
  QTimer::singleShot(0, list_, [list = list_, at = QPersistentModelIndex(index)] {
    if (at.isValid()) list->scrollTo(at);
  });
  list_->setFocus(Qt::OtherFocusReason);
  return true;
}

void LibraryPane::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitTop();
}

bool LibraryPane::eventFilter(QObject* watched, QEvent* event) {
  // The top part's rows are placed anew at each of its widths.
  if (watched == top_->widget() && event->type() == QEvent::Resize) fitTop();
  return QWidget::eventFilter(watched, event);
}

void LibraryPane::fitTop() {
  const int limit = static_cast<int>(height() * kTopShare);
  QWidget* content = top_->widget();
  // What it shows at the width it shows it (its rows wrap to it), which it
  // takes whole up to its share, however much the list would take.
  const int needs = top_->sizeHint().height();
  if (!content || needs <= limit) {
    top_->setFixedHeight(needs);
    return;
  }
  // It scrolls: it ends where its lines leave off, at the last line that
  // fits whole, and shows the rest when scrolled.
  std::vector<QRect> lines;
  for (QWidget* control : content->findChildren<QWidget*>()) {
    const bool read = qobject_cast<QAbstractButton*>(control) || qobject_cast<QLabel*>(control) ||
                      qobject_cast<QLineEdit*>(control) || qobject_cast<QProgressBar*>(control);
    // A field's own buttons lie inside it.
    const bool part = qobject_cast<QLineEdit*>(control->parentWidget());
    if (!read || part || !control->isVisibleTo(content)) continue;
    // What scrolls inside the top part (the list of many notebooks) is one
    // block of it.
    QWidget* block = control;
    for (QWidget* up = control->parentWidget(); up && up != content; up = up->parentWidget()) {
      if (qobject_cast<QAbstractScrollArea*>(up)) block = up;
    }
    lines.push_back(QRect(block->mapTo(content, QPoint(0, 0)), block->size()));
  }
  int end = 0;
  for (const QRect& line : lines) {
    const int bottom = line.bottom() + 1;
    if (bottom > limit || bottom <= end) continue;
    const bool whole = std::none_of(lines.begin(), lines.end(), [bottom](const QRect& other) {
      return other.top() < bottom && other.bottom() + 1 > bottom;
    });
    if (whole) end = bottom;
  }
  top_->setFixedHeight(end > 0 ? end : limit);
  showChosenChip();
}

void LibraryPane::showChosenChip() {
  // The pane is built anew for each choice: its top part goes back to
  // where it was, and a filter that is on stays in view, where it is kept.
  QScrollBar* bar = top_->verticalScrollBar();
  if (bar->maximum() <= 0) return;
  bar->setValue(topScroll_.value);
  if (!chosenChip_) return;
  top_->ensureWidgetVisible(chosenChip_, 0, 0);
  if (bar->value() == topScroll_.value) return;
  topScroll_.value = bar->value();
  if (topScroll_.moved) topScroll_.moved(topScroll_.value);
}

}  // namespace zelvan::ui
