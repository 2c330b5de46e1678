// The main of a Qt Test program: offscreen platform (or, with
// ZELVAN_QT_TEST_ON_DISPLAY set, the display of the session it runs in) and
// a private XDG_RUNTIME_DIR, removed at the end.
#pragma once

#include <QApplication>
#include <QEvent>
#include <QString>
#include <QTest>

namespace desktop_testing {

// Lets the event loop run what is queued: posted events and calls, and the
// deletions that widgets taken out of a view asked for. Timers wait for a
// test's fake clock.
inline void settle(int turns = 3) {
  for (int turn = 0; turn < turns; ++turn) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

class QtTestEnvironment {
 public:
  QtTestEnvironment();
  ~QtTestEnvironment();
  QtTestEnvironment(const QtTestEnvironment&) = delete;
  QtTestEnvironment& operator=(const QtTestEnvironment&) = delete;

 private:
  QString runtimeDir_;
};

}  // namespace desktop_testing

#define ZELVAN_QT_TEST_MAIN(TestClass)                 \
  int main(int argc, char** argv) {                    \
    desktop_testing::QtTestEnvironment environment;    \
    QApplication application(argc, argv);              \
    TestClass test;                                    \
    return QTest::qExec(&test, argc, argv);            \
  }
