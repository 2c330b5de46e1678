/*
 * Gives Qt's accessibility layer interfaces of our own for plain scroll areas and scroll bars,
 * through a factory. Qt asks the factory by class name, from the object's own class up through its
 * base classes, and takes the first interface it is given; a null answer lets the search go on. An
 * area's interface stores no list of children: count, child and index work it out again from the
 * widgets as they stand at that call, so two calls in a row may differ.
 */
#include "widgets/scroll_area_accessible.h"

#include <QAbstractScrollArea>
#include <QAccessibleWidget>
#include <QScrollBar>
#include <QVariant>

namespace zelvan::ui {

namespace {

class ScrollAreaAccessible final : public QAccessibleWidget {
 public:
  explicit ScrollAreaAccessible(QAbstractScrollArea* area) : QAccessibleWidget(area, QAccessible::Client) {}

  // The base check comes first: once the widget is gone, area() is null and has no viewport to ask
  // for.
  bool isValid() const override { return QAccessibleWidget::isValid() && area()->viewport(); }

  int childCount() const override { return static_cast<int>(parts().size()); }

  QAccessibleInterface* child(int index) const override {
    // The bound is checked on the same list that is read. With the bars and corner hidden since
    // the count, child(2) finds a list of one and gives null.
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
      // x and y are screen coordinates, so the part's rectangle is moved there too.
      if (QRect(part->mapToGlobal(QPoint(0, 0)), part->size()).contains(x, y))
        return QAccessible::queryAccessibleInterface(part);
    }
    return nullptr;
  }

 private:
  // The cast holds because the factory checks the type before it makes this interface.
  QAbstractScrollArea* area() const { return static_cast<QAbstractScrollArea*>(widget()); }

  // The viewport, the shown scroll bars' holders, the shown corner widget.
  QWidgetList parts() const {
    QWidgetList shown;
    if (QWidget* viewport = area()->viewport()) shown << viewport;
    for (QScrollBar* bar : {area()->horizontalScrollBar(), area()->verticalScrollBar()}) {
      // Qt lays each bar in a container of the area, which is the area's real child; the bar's own
      // visibility decides.
      if (bar && bar->isVisible()) shown << bar->parentWidget();
    }
    if (QWidget* corner = area()->cornerWidget(); corner && corner->isVisible()) shown << corner;
    return shown;
  }
};

// A scroll bar as Qt presents it, named by the way it moves, which Qt
// leaves without a name: it shows no text and has no tooltip.
class ScrollBarAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit ScrollBarAccessible(QScrollBar* bar) : QAccessibleWidget(bar, QAccessible::ScrollBar) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    // Cast to the second base before it becomes void*: the two bases lie at different addresses,
    // and valueInterface() reads the pointer as a value interface.
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QString text(QAccessible::Text kind) const override {
    // A name set on the widget wins, through the base class.
    if (kind == QAccessible::Name && widget()->accessibleName().isEmpty()) {
      return bar()->orientation() == Qt::Vertical ? QStringLiteral("Vertical scroll bar")
                                                  : QStringLiteral("Horizontal scroll bar");
    }
    if (kind == QAccessible::Value) return QString::number(bar()->value());
    return QAccessibleWidget::text(kind);
  }

  QVariant currentValue() const override { return bar()->value(); }
  void setCurrentValue(const QVariant& value) override { bar()->setValue(value.toInt()); }
  QVariant maximumValue() const override { return bar()->maximum(); }
  QVariant minimumValue() const override { return bar()->minimum(); }
  QVariant minimumStepSize() const override { return bar()->singleStep(); }

 private:
  QScrollBar* bar() const { return static_cast<QScrollBar*>(widget()); }
};

// Takes the place of Qt's presentation for the classes it is made for; the
// views that have their own (text editors, lists, tables) keep theirs.
QAccessibleInterface* scrollAreaAccessible(const QString& className, QObject* object) {
  if (className == QLatin1String("QScrollBar")) {
    auto* bar = qobject_cast<QScrollBar*>(object);
    return bar ? new ScrollBarAccessible(bar) : nullptr;
  }
  // Exact names: a QTextEdit is answered under its own name before the search reaches
  // QAbstractScrollArea.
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
