// The user interface's entry, called by the host with its window.
#include <QFileInfo>
#include <QLocale>
#include <QMainWindow>
#include <dlfcn.h>

#include "channel/src/host_contract.h"
#include "src/notices.h"
#include "src/zelvan_app.h"

namespace {

// The data folder: where this library lies.
QString dataFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&zelvan_app_entry), &info) == 0 || !info.dli_fname) return {};
  return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zelvan_app_entry(ZelvanHost* host) {
  if (!host || !host->window) return 1;
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  app::registerTypefaces(dataFolder());
  app::registerStartNotices(app::Notices::shared());
  auto* root = new app::ZelvanApp;
  host->window->setCentralWidget(root);
  host->window->setWindowTitle(root->windowTitle());
  return 0;
}
