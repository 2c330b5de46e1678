// The main of a Qt Test program: offscreen platform (or, with
// ZELVAN_QT_TEST_ON_DISPLAY set, the display of the session it runs in) and
// a private XDG_RUNTIME_DIR, removed at the end.
#pragma once

#include <QApplication>
#include <QString>
#include <QTest>

namespace desktop_testing {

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
