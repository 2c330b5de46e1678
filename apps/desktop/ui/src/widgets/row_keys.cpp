#include "widgets/row_keys.h"

#include <QEvent>
#include <QKeyEvent>
#include <QVariant>

#include <utility>

#include "widgets/input_policy.h"

namespace zelvan::ui {

namespace {

// The focus policy a row's control has while its row is current.
constexpr const char* kRowPolicy = "zelvanRowFocusPolicy";

Qt::FocusPolicy rowPolicy(const QWidget* control) {
  const QVariant kept = control->property(kRowPolicy);
  return kept.isValid() ? Qt::FocusPolicy(kept.toInt()) : control->focusPolicy();
}

}  // namespace

RowKeys::RowKeys(QWidget* list, std::function<QList<QWidget*>()> rows, std::function<QWidget*(int)> reach)
    : QObject(list), rows_(std::move(rows)), reach_(std::move(reach)) {}

QList<QWidget*> RowKeys::controls(const QWidget* row) {
  QList<QWidget*> found;
  // A row that is itself a control (a search hit's card) is its own first.
  if (rowPolicy(row) & Qt::TabFocus) found << const_cast<QWidget*>(row);
  for (QWidget* control : row->findChildren<QWidget*>()) {
    if (rowPolicy(control) & Qt::TabFocus) found << control;
  }
  return found;
}

// The controls of `row` the keys can go to: shown and enabled.
static QList<QWidget*> reachable(const QWidget* row) {
  QList<QWidget*> found;
  for (QWidget* control : RowKeys::controls(row)) {
    if (control->isVisibleTo(row) && control->isEnabled()) found << control;
  }
  return found;
}

void RowKeys::update() {
  const QList<QWidget*> rows = rows_();
  if (!current_ || !rows.contains(current_.data())) {
    current_ = nullptr;
    for (QWidget* row : rows) {
      if (row) {
        current_ = row;
        break;
      }
    }
  }
  for (QWidget* row : rows) {
    if (!row) continue;
    for (QWidget* control : controls(row)) {
      if (!control->property(kRowPolicy).isValid()) control->setProperty(kRowPolicy, int(control->focusPolicy()));
      control->setFocusPolicy(row == current_ ? rowPolicy(control) : Qt::ClickFocus);
      control->installEventFilter(this);
    }
  }
}

bool RowKeys::eventFilter(QObject* watched, QEvent* event) {
  auto* control = qobject_cast<QWidget*>(watched);
  if (!control) return false;
  if (event->type() == QEvent::FocusIn) {
    for (QWidget* row : rows_()) {
      if (row && row->isAncestorOf(control) && row != current_) {
        current_ = row;
        update();
        break;
      }
    }
    return false;
  }
  if (event->type() != QEvent::KeyPress) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  if (key->modifiers() != Qt::NoModifier || (key->key() != Qt::Key_Up && key->key() != Qt::Key_Down)) return false;
  move(control, key->key() == Qt::Key_Up ? -1 : 1);
  return true;
}

void RowKeys::move(QWidget* from, int step) {
  QList<QWidget*> rows = rows_();
  qsizetype at = -1;
  for (qsizetype index = 0; index < rows.size(); ++index) {
    if (rows[index] && rows[index]->isAncestorOf(from)) at = index;
  }
  if (at < 0) return;
  const QList<QWidget*> here = reachable(rows[at]);
  const qsizetype column = here.indexOf(from);
  for (qsizetype index = at + step; index >= 0 && index < rows.size(); index += step) {
    QWidget* row = rows[index] ? rows[index] : reach_ ? reach_(int(index)) : nullptr;
    if (!row) continue;
    const QList<QWidget*> there = reachable(row);
    if (there.isEmpty()) continue;
    // The control of the same name, else of the same place, else the first.
    QWidget* target = nullptr;
    for (QWidget* control : there) {
      if (!from->objectName().isEmpty() && control->objectName() == from->objectName()) target = control;
    }
    if (!target) target = column >= 0 && column < there.size() ? there[column] : there.front();
    // In view, as a row of a list view the keys reach.
    revealInScrollAreas(row, row->rect(), 0);
    target->setFocus(Qt::OtherFocusReason);
    return;
  }
}

}  // namespace zelvan::ui
