#include "qt_test.h"

#include <QDir>
#include <cstdlib>
#include <unistd.h>

namespace desktop_testing {

QtTestEnvironment::QtTestEnvironment() {
  // Offscreen, unless a test of the private desktop session asks for its display.
  if (!std::getenv("ZELVAN_QT_TEST_ON_DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelvan-qt-test-XXXXXX";
  if (char* made = ::mkdtemp(pattern.data())) {
    runtimeDir_ = QString::fromLocal8Bit(made);
    ::setenv("XDG_RUNTIME_DIR", made, 1);
  }
}

QtTestEnvironment::~QtTestEnvironment() {
  if (!runtimeDir_.isEmpty()) QDir(runtimeDir_).removeRecursively();
}

}  // namespace desktop_testing
