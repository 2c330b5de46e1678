// Recordings brought back from the user's old server on the local network.
// The server is only read: its vault probe is checked against this
// notebook's key, its heads are compared with the notebook's own inventory,
// only the objects the engine lacks are fetched (each verified by its
// SHA-256 before it is staged), and each recording is either applied, when
// the notebook has no copy of it, or set aside for review, when the
// notebook has its own different copy. Nothing is uploaded or replaced.
//
// The connection is the settings' "lan" object: "url", "certificate_pem"
// and an optional "token". TLS trusts that one certificate and nothing
// else; every request goes direct, is never redirected and is answered in
// at most 32 MiB; one request runs at a time, over a connection kept for
// the next.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

#include "channel/src/clock.h"
#include "devices/legacy_recovery_interface.h"
#include "engine/storage_failure.h"
#include "json/value.h"

namespace zelvan::ui {

class HttpExchange;
class HttpSession;
class NotebookApi;

class DesktopLegacyRecovery final : public LegacyRecovery {
 public:
  static constexpr qint64 kAnswerLimit = 33'554'432;
  static constexpr qint64 kReadBufferBytes = qint64(1) << 20;
  static constexpr std::chrono::seconds kConnectLimit{10};
  // For the answer's head, and for the body between two pieces.
  static constexpr std::chrono::seconds kWaitLimit{600};

  static inline const QString kNotHttpsLan = QStringLiteral("Use an HTTPS LAN IPv4 address.");
  static inline const QString kNotLocal = QStringLiteral("The server must be on your local network.");
  static inline const QString kRecoveryOnly =
      QStringLiteral("This connection only retrieves existing server copies. Use Devices & privacy for sync.");
  static inline const QString kCancelled = QStringLiteral("Transfer stopped. Saved content is retained.");
  static inline const QString kTooLarge = QStringLiteral("The server response exceeded the limit.");
  static inline const QString kWrongNotebook = QStringLiteral(
      "This server belongs to a different notebook key. On a new device, use the original notebook recovery key "
      "before pairing.");
  static inline const QString kCorrupt =
      QStringLiteral("A server copy failed validation. Existing notes and completed imports are retained.");
  static inline const QString kTimeout =
      QStringLiteral("The old server did not answer in time. Local content is retained.");
  static inline const QString kUnreachable =
      QStringLiteral("The trusted server could not be reached. Local content is retained.");
  static inline const QString kNoRecordings = QStringLiteral("No recordings are stored on this old server.");

  // Checks "url" and reads "certificate_pem"; an address that fails the
  // check throws its StorageFailure, a missing field or a certificate that
  // cannot be read a FormatError.
  DesktopLegacyRecovery(core::json::Value connection, channel::Clock& clock);
  ~DesktopLegacyRecovery() override;

  // The address when it is an HTTPS address of a private or loopback IPv4
  // host, with no user, query, fragment or path beyond "/"; else
  // "invalid_server".
  static QUrl validateAddress(const QString& url);

  // GET of one of the server's recovery paths: the answer's JSON value
  // (`request`) or bytes (`requestBytes`).
  QCoro::Task<core::json::Value> request(QString path);
  QCoro::Task<QByteArray> requestBytes(QString path);
  // Fails "wrong_notebook" when the server's data has another key.
  QCoro::Task<> verifyVault(NotebookApi& backend);
  // The whole download; `progress` hears of each object before it comes.
  QCoro::Task<QString> recover(NotebookBackend& backend, Progress progress) override;
  QCoro::Task<QString> recoverInto(NotebookApi& backend, Progress progress);
  // Stops everything at once; every operation then ends "cancelled".
  void close() override;

 private:
  QCoro::Task<core::json::Value> call(NotebookApi& backend, core::json::Value command);
  void checkOpen() const;

  core::json::Value connection_;
  channel::Clock& clock_;
  QUrl base_;
  QSslCertificate certificate_;
  QSslConfiguration tls_;
  // The connection kept between requests, one request at a time.
  std::shared_ptr<HttpSession> session_;
  // Shared with the queued engine requests' predicate.
  std::shared_ptr<bool> cancelled_ = std::make_shared<bool>(false);
  // The request under way, force-closed by `close`.
  HttpExchange* current_ = nullptr;
};

}  // namespace zelvan::ui
