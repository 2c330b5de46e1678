// zelvan_app: opens the "quadrel" window and runs the user interface from
// data/libapp.so beside the program.
#include <QApplication>
#include <QLibrary>

#include <cstdlib>

#include "host.h"

int main(int argc, char** argv) {
  // The speaker library's inference runtime would start a telemetry uploader
  // at its first model; the library turns it off through the environment,
  // which is only safe to change here, before any thread starts.
  setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  std::vector<std::string> arguments = host::entryArguments(argc, argv);
  QApplication application(argc, argv);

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
