// The main of a Qt Test program: offscreen platform (or, with
// ZELVAN_QT_TEST_ON_DISPLAY set, the display of the session it runs in) and
// a private XDG_RUNTIME_DIR, removed at the end.
#pragma once

#include <QApplication>
#include <QEvent>
#include <QMetaType>
#include <QString>
#include <QTest>

#include <optional>

// Test data columns of an optional text. Declared once here, before any
// test of a unit that compiles several uses it.
Q_DECLARE_METATYPE(std::optional<QString>)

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

// A test's main: ZELVAN_QT_TEST_MAIN for a test of widgets (offscreen, a
// private XDG_RUNTIME_DIR), ZELVAN_QT_TEST_GUILESS_MAIN for one without.
// In a program of several tests the build defines ZELVAN_QT_TEST_IN_GROUP,
// and the main is an entry registered under its source's path instead
// (qt_test_group.h), so that several tests compile in one unit.
#ifdef ZELVAN_QT_TEST_IN_GROUP
#include "qt_test_group.h"
#define ZELVAN_QT_TEST_ENTRY(TestClass)                                                       \
  static int zelvanQtTestEntry_##TestClass(int argc, char** argv);                            \
  static const desktop_testing::QtTestRegistration zelvanQtTestRegistration_##TestClass(      \
      __FILE__, &zelvanQtTestEntry_##TestClass);                                              \
  static int zelvanQtTestEntry_##TestClass(int argc, char** argv)
#else
#define ZELVAN_QT_TEST_ENTRY(TestClass) int main(int argc, char** argv)
#endif

#define ZELVAN_QT_TEST_MAIN(TestClass)              \
  ZELVAN_QT_TEST_ENTRY(TestClass) {                 \
    desktop_testing::QtTestEnvironment environment; \
    QApplication application(argc, argv);           \
    TestClass test;                                 \
    return QTest::qExec(&test, argc, argv);         \
  }

#define ZELVAN_QT_TEST_GUILESS_MAIN(TestClass)  \
  ZELVAN_QT_TEST_ENTRY(TestClass) {             \
    QCoreApplication application(argc, argv);   \
    TestClass test;                             \
    return QTest::qExec(&test, argc, argv);     \
  }
