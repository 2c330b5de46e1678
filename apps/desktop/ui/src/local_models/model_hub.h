// The model hub's network half, the controller's lookup of remote models: a
// repository's single-file GGUF models at a pinned revision, and a remote
// model's GGUF header read through ranged downloads. Every request goes over its own direct connection (no proxy,
// 30 s to connect, redirects followed only when no less safe), closed when
// the operation ends on every path.
#pragma once

#include <QCoro/QCoroTask>
#include <QSslConfiguration>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "channel/src/clock.h"
#include "json/value.h"
#include "local_models/gguf_remote.h"
#include "local_models/remote_model_lookup.h"

namespace zelvan::ui {

// The hub's base address: the build's, or in a build with test seams the
// value of QUADREL_MODEL_HUB_BASE when it is set.
QString modelHubBase();
// Where a stored file address of the public hub is downloaded from: under
// `modelHubBase()` in its place; any other address unchanged.
QUrl modelHubDownloadAddress(const QString& url);

class HuggingFaceGguf final : public RemoteModelLookup {
 public:
  static constexpr std::chrono::seconds kJsonLimit{60};
  static constexpr std::chrono::seconds kPrefixLimit{120};
  static constexpr qsizetype kMaxReplyCharacters = 16777216;

  // `tls` replaces the system's TLS settings (a test's authority, say).
  explicit HuggingFaceGguf(channel::Clock& clock, QString base = modelHubBase(),
                           std::optional<QSslConfiguration> tls = std::nullopt);

  // Fails with the StorageFailure "model_lookup", "model_gated" or
  // "model_unsupported"; transport failures and malformed JSON pass on.
  QCoro::Task<RemoteGgufCandidates> candidates(HuggingFaceLink link) override;
  // Reads prefixes of 1, 4, 16 and 64 MiB, each cut at the file's size;
  // fails with "model_metadata" when none holds the header, a FormatError
  // when the header is malformed.
  QCoro::Task<GgufMetadata> metadata(QString repository, QString revision, RemoteGgufFile file) override;

 private:
  QCoro::Task<core::json::Value> fetch(QUrl address);
  QCoro::Task<QByteArray> prefix(QUrl address, std::int64_t count);

  channel::Clock& clock_;
  QString base_;
  std::optional<QSslConfiguration> tls_;
};

}  // namespace zelvan::ui
