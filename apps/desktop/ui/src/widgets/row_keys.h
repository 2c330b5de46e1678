// The keys of a list whose rows are widgets holding controls of their own
// (a board column's cards, a transcript's turns), as a list view takes
// them: Tab enters the list once, at its current row, whose controls alone
// take Tab; Up and Down on a row's control move the keyboard to the same
// control of the row before or after it (else that row's first), brought
// into view, which becomes the current row. The row that takes the keyboard, by the keys, a
// click or the program, is the current one; while the current row is gone,
// the first row is.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace zelvan::ui {

class RowKeys final : public QObject {
 public:
  // `rows` gives the row widgets in their order at each call, a null entry
  // for a row not made yet; `reach` makes row `index`, brings it into view
  // and gives its widget (none: a row not made is passed over).
  RowKeys(QWidget* list, std::function<QList<QWidget*>()> rows,
          std::function<QWidget*(int index)> reach = {});

  // Rows came or went: the controls of every row but the current one take
  // no Tab.
  void update();

  // The controls of `row` that take Tab while it is current, in order.
  static QList<QWidget*> controls(const QWidget* row);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void move(QWidget* from, int step);

  std::function<QList<QWidget*>()> rows_;
  std::function<QWidget*(int)> reach_;
  QPointer<QWidget> current_;
};

}  // namespace zelvan::ui
