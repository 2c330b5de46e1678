// A stand-in user interface for tests that run the host program. It writes
// its arguments, one per line as hexadecimal bytes, to the file named by
// ZELVAN_TEST_ENTRY_LOG, then answers ZELVAN_TEST_ENTRY_RESULT (1 unless
// set). With 0 it shows a view and closes the window once it is shown,
// unless ZELVAN_TEST_ENTRY_STAY is set.
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "channel/src/host_contract.h"

extern "C" __attribute__((visibility("default"))) int zelvan_app_entry(ZelvanHost* host) {
  if (const char* log = std::getenv("ZELVAN_TEST_ENTRY_LOG")) {
    if (FILE* out = std::fopen(log, "w")) {
      for (const std::string& argument : host->arguments) {
        std::fputs("[", out);
        for (unsigned char byte : argument) std::fprintf(out, "%02x", byte);
        std::fputs("]\n", out);
      }
      std::fclose(out);
    }
  }
  const char* result = std::getenv("ZELVAN_TEST_ENTRY_RESULT");
  const int code = result ? std::atoi(result) : 1;
  if (code != 0) return code;
  host->window->setCentralWidget(new QLabel(QStringLiteral("test view")));
  if (std::getenv("ZELVAN_TEST_ENTRY_STAY")) return 0;
  QMainWindow* window = host->window;
  host->firstPaint->whenDone([window] { QTimer::singleShot(0, window, [window] { window->close(); }); });
  return 0;
}
