// In the program of the interface's tests, a failure that escapes a
// detached task fails the test under way: nobody awaits the task, so the
// test would otherwise pass over it with a line in its log. One that
// escapes outside any test function (its data, the program's end) ends the
// program.
#include <QTest>

#include <cstdio>
#include <cstdlib>

#include "engine/waits.h"

namespace {

void failOnEscape(const QString& line) {
  if (QTest::runningTest()) {
    QTest::qFail(qPrintable(line), __FILE__, __LINE__);
    return;
  }
  std::fprintf(stderr, "%s\n", qPrintable(line));
  std::abort();
}

struct Installed {
  Installed() { zelvan::ui::wait_parts::escapeReport() = &failOnEscape; }
} const installed;

}  // namespace
