// zelvan_app: opens the "quadrel" window and runs the user interface from
// data/libapp.so beside the program.
#include <QApplication>
#include <QLibrary>

#include <cstdlib>

#include "host.h"

#if defined(__SANITIZE_ADDRESS__)
#include <QAccessible>
#include <QEvent>
#include <sanitizer/lsan_interface.h>
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Qt's accessibility bridge (Qt 6.4) takes each key the program receives
// in, asks the accessibility registry whether a screen reader wants it,
// and sends a copy on with the answer; a copy whose window went meanwhile
// (a dialog a key closed, before a loaded registry answered) is dropped
// unfreed. The leak checker leaves out what is made while the bridge
// takes a key in: Qt's frames carry no names here for a suppression to
// match, and the program's own handling of the key comes later, with the
// copy, checked as ever.
class Application final : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (event->spontaneous() && (type == QEvent::KeyPress || type == QEvent::KeyRelease) &&
        QAccessible::isActive()) {
      __lsan::ScopedDisabler bridgeCopies;
      return QApplication::notify(receiver, event);
    }
    return QApplication::notify(receiver, event);
  }
};
#else
using Application = QApplication;
#endif

}  // namespace

int main(int argc, char** argv) {
  // The speaker library's inference runtime would start a telemetry uploader
  // at its first model; the library turns it off through the environment,
  // which is only safe to change here, before any thread starts.
  setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  std::vector<std::string> arguments = host::entryArguments(argc, argv);
  Application application(argc, argv);

  QLibrary app(QCoreApplication::applicationDirPath() + QStringLiteral("/data/libapp.so"));
  app.setLoadHints(QLibrary::ResolveAllSymbolsHint);
  auto entry = reinterpret_cast<ZelvanAppEntry>(app.resolve("zelvan_app_entry"));
  if (!entry) return 1;

  channel::SystemClock clock;
  host::Host host(clock, std::move(arguments));
  // Before the start, so that a signal during it still closes the window.
  host::closeOnTerminationSignals(host.window());
  if (!host.start(entry)) return 1;
  return application.exec();
}
