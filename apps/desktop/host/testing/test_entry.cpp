// A stand-in user interface for tests that run the host program. It writes
// its arguments, one per line as hexadecimal bytes, to the file named by
// ZELVAN_TEST_ENTRY_LOG, then answers ZELVAN_TEST_ENTRY_RESULT (1 unless
// set). With 0 it shows a view and closes the window once it is shown,
// unless ZELVAN_TEST_ENTRY_STAY is set. With ZELVAN_TEST_ENTRY_CAPTURE set
// it starts a capture of both sources once shown and says "capture started"
// (or "capture failed") on standard error.
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "channel/src/host_contract.h"
#include "channel/src/registry.h"

namespace {
QCoro::Task<> startCapture(channel::Registry* channels) {
  auto call = channels->invoke("zelvan/desktop_audio", "start",
                               channel::Map{{"sources", channel::List{"microphone", "system_audio"}}});
  const channel::CallResult result = co_await call;
  const channel::Value* id = result.value.find("session_id");
  std::fprintf(stderr, "capture %s\n", id && id->get<std::string>() ? "started" : "failed");
}
}  // namespace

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
  if (std::getenv("ZELVAN_TEST_ENTRY_CAPTURE")) {
    channel::Registry* channels = host->channels;
    host->firstPaint->whenDone([channels] { startCapture(channels); });
  }
  if (std::getenv("ZELVAN_TEST_ENTRY_STAY")) return 0;
  QMainWindow* window = host->window;
  host->firstPaint->whenDone([window] { QTimer::singleShot(0, window, [window] { window->close(); }); });
  return 0;
}
