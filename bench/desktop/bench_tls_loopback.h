// The loopback HTTPS server of the model download benchmarks: a test
// authority made for the run, the fake server under its certificate, and
// TLS settings that trust that authority.
#pragma once

#include <QSslConfiguration>

#include "fake_chat_server.h"

struct BenchTlsLoopback {
  zelvan::testing::TestCertificates certificates = zelvan::testing::makeTestCertificates();
  zelvan::testing::FakeChatServer server{certificates.server, certificates.serverKey};
  QSslConfiguration trust() const {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({certificates.authority});
    return configuration;
  }
};
