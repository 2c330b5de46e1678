// A source of change notices for views that follow a state without knowing
// whose it is: the notebook controller, a shared notebook's listeners, a
// test's notifier. Views connect to `changed()` as a checked signal.
#pragma once

#include <QObject>

namespace zelvan::ui {

class ChangeSignal : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  // Something the source tells of changed.
  void changed();
};

}  // namespace zelvan::ui
