// Notes each resize of the watched widgets to another height than the one
// they had when the watch began: a part redrawn in place that should keep
// its height.
#pragma once

#include <QEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QStringList>
#include <QWidget>

#include <initializer_list>
#include <map>

namespace desktop_testing {

class HeightChanges final : public QObject {
 public:
  HeightChanges(std::initializer_list<QWidget*> widgets) {
    for (QWidget* widget : widgets) {
      heights_[widget] = widget->height();
      widget->installEventFilter(this);
    }
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto known = heights_.find(watched);
    if (event->type() == QEvent::Resize && known != heights_.end()) {
      const int now = static_cast<QResizeEvent*>(event)->size().height();
      if (now != known->second)
        changed << QStringLiteral("%1 %2 to %3").arg(watched->objectName()).arg(known->second).arg(now);
    }
    return false;
  }
  // "<object name> <height> to <height>", in turn.
  QStringList changed;

 private:
  std::map<const QObject*, int> heights_;
};

}  // namespace desktop_testing
