#include "widgets/scroll_area_accessible.h"

#include <QAbstractScrollArea>
#include <QAccessibleWidget>
#include <QScrollBar>

namespace zelvan::ui {

namespace {

class ScrollAreaAccessible final : public QAccessibleWidget {
 public:
  explicit ScrollAreaAccessible(QAbstractScrollArea* area) : QAccessibleWidget(area, QAccessible::Client) {}

  bool isValid() const override { return QAccessibleWidget::isValid() && area()->viewport(); }

  int childCount() const override { return static_cast<int>(parts().size()); }

  QAccessibleInterface* child(int index) const override {
    const QWidgetList shown = parts();
    return index >= 0 && index < shown.size() ? QAccessible::queryAccessibleInterface(shown.at(index)) : nullptr;
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!child || !child->object()) return -1;
    return static_cast<int>(parts().indexOf(qobject_cast<QWidget*>(child->object())));
  }

  QAccessibleInterface* childAt(int x, int y) const override {
    if (!area()->isVisible()) return nullptr;
    for (QWidget* part : parts()) {
      if (QRect(part->mapToGlobal(QPoint(0, 0)), part->size()).contains(x, y))
        return QAccessible::queryAccessibleInterface(part);
    }
    return nullptr;
  }

 private:
  QAbstractScrollArea* area() const { return static_cast<QAbstractScrollArea*>(widget()); }

  // The viewport, the shown scroll bars' holders, the shown corner widget.
  QWidgetList parts() const {
    QWidgetList shown;
    if (QWidget* viewport = area()->viewport()) shown << viewport;
    for (QScrollBar* bar : {area()->horizontalScrollBar(), area()->verticalScrollBar()}) {
      if (bar && bar->isVisible()) shown << bar->parentWidget();
    }
    if (QWidget* corner = area()->cornerWidget(); corner && corner->isVisible()) shown << corner;
    return shown;
  }
};

// Takes the place of Qt's presentation for the two classes it is made for;
// the views that have their own (text editors, lists, tables) keep theirs.
QAccessibleInterface* scrollAreaAccessible(const QString& className, QObject* object) {
  if (className != QLatin1String("QAbstractScrollArea") && className != QLatin1String("QScrollArea")) return nullptr;
  auto* area = qobject_cast<QAbstractScrollArea*>(object);
  return area ? new ScrollAreaAccessible(area) : nullptr;
}

}  // namespace

void installScrollAreaAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(scrollAreaAccessible);
    return true;
  }();
  (void)installed;
}

}  // namespace zelvan::ui
