// What a test of model downloads runs against: a scripted HTTPS server on
// the loopback interface whose certificate an authority made for the run
// signed, a temporary folder, a verifier that keeps its receipts there and
// a fake clock for the time limits; the installer trusts that authority.
#pragma once

#include <QCoro/QCoroTask>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <optional>

#include "channel/src/clock.h"
#include "engine/cooperative_work.h"
#include "fake_chat_server.h"
#include "local_models/desktop_ai_install.h"

namespace zelvan::testing {

struct ModelDownloadRig {
  explicit ModelDownloadRig(const TestCertificates& certificates)
      : server(certificates.server, certificates.serverKey),
        authority(certificates.authority),
        verifier(ui::cooperativeFileHash, std::bind(receiptFolder, dir.filePath("receipts"))) {}

  QSslConfiguration trust() const {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({authority});
    return configuration;
  }
  ui::DesktopAiInstaller installer() { return ui::DesktopAiInstaller(clock, trust(), verifier); }

  static QCoro::Task<std::optional<QString>> receiptFolder(QString folder) { co_return folder; }

  QTemporaryDir dir;
  FakeChatServer server;
  QSslCertificate authority;
  channel::FakeClock clock;
  ui::VerifiedModelFiles verifier;
};

}  // namespace zelvan::testing
