// The service of outside AI assistants for the open notebook: the loopback
// endpoint that the bridge program posts tool listings and calls to, the
// private profile files that tell the bridge where the endpoint is and
// which bearer token to send, and the cut-off of every request in flight
// whenever access changes.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "assistants/assistant_codex_configuration.h"
#include "assistants/assistant_connections.h"
#include "assistants/assistant_file_access.h"
#include "assistants/assistants_interface.h"
#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/storage_failure.h"
#include "json/value.h"

namespace zelvan::ui {

class AssistantService final : public Assistants {
 public:
  static constexpr std::size_t kRequestsInFlight = 8;
  static constexpr std::size_t kBodyLimit = 131072;
  static constexpr std::size_t kReplyLimit = 2097152;
  static constexpr std::size_t kReplySlice = 16384;
  static constexpr std::int64_t kProfileLimit = 4096;
  static constexpr std::chrono::seconds kStallLimit{5};
  // A client sends its head, credential and all, in its first packet.
  static constexpr std::chrono::seconds kHeadTimeLimit{2};
  static constexpr std::chrono::seconds kBodyTimeLimit{10};

  static StorageFailure invalidProfileId() { return {"invalid_request", "Invalid assistant profile."}; }
  static StorageFailure invalidProfile() {
    return {"invalid_profile", "The private assistant profile could not be verified. Reconnect the assistant."};
  }
  static StorageFailure endpointUnavailable() {
    return {"endpoint_unavailable", "The assistant endpoint could not start on this computer."};
  }
  static StorageFailure closedService() { return {"closed", "Assistant access is closed."}; }
  static StorageFailure setupPaused() {
    return {"paused", "Assistant setup is paused. Retry when the notebook is available."};
  }
  static StorageFailure grantUnavailable() {
    return {"assistant_unavailable", "Create assistant access before connecting a client."};
  }
  static StorageFailure bridgeUnavailable() {
    return {"bridge_unavailable", "The assistant bridge is not installed with this desktop build."};
  }
  static inline const QString kBridgeMissing =
      QStringLiteral("This build is missing its assistant bridge. Install a complete desktop build to connect.");

  using BridgeLookup = AssistantCodexConfiguration::BridgeLookup;

  // `allowed` is true while assistants may reach the notebook; the profile
  // folder is "assistant-profiles" under the notebook root. The clients'
  // files are found through `environment`; the bridge program is the one
  // beside this program unless `bridge` says otherwise. Starts nothing.
  AssistantService(NotebookApi& backend, std::function<bool()> allowed, QString profileFolder, channel::Clock& clock,
                   AssistantFileAccess fileAccess = AssistantFileAccess(),
                   AssistantConnections::Environment environment = AssistantCodexConfiguration::processEnvironment(),
                   BridgeLookup bridge = {});
  ~AssistantService() override;
  AssistantService(const AssistantService&) = delete;
  AssistantService& operator=(const AssistantService&) = delete;

  // Starts the endpoint when the notebook has profiles and an enabled grant,
  // then brings the clients' entries of enabled grants up to date in the
  // background.
  QCoro::Task<> initialize() override;
  // Cuts off every request in flight once access is no longer allowed.
  void policyChanged() override;
  // Closes the service for good and stops the endpoint.
  QCoro::Task<> shutdown() override;

  // The engine's list of grants ({"grants": [...], ...}).
  QCoro::Task<core::json::Value> list() override;
  // "http://127.0.0.1:<port>/assistant" while the endpoint runs.
  std::optional<QString> endpoint() const;
  // Cuts off every request in flight.
  void invalidate();
  // Makes sure that the endpoint runs; callers at once share one start.
  QCoro::Task<> listen();
  // The profile file of a grant; "invalid_request" for an id that is not
  // 36 lower-case hexadecimal digits and hyphens.
  QString profile(const QString& id) const;
  // Writes or rewrites a grant's profile with the current endpoint; the
  // token is wiped once written.
  QCoro::Task<> writeProfile(QString id, std::string token);
  const AssistantFileAccess& fileAccess() const;
  AssistantConnections& connections();

  // A new grant, always disabled, with its profile written; the grant
  // object.
  QCoro::Task<core::json::Value> grant(QString name, core::json::Value permissions, core::json::Value scope) override;
  // Replaces a grant's settings (the endpoint starts when enabled); the
  // engine's answer.
  QCoro::Task<core::json::Value> update(QString id, bool enabled, core::json::Value permissions,
                                        core::json::Value scope) override;
  // Removes a grant, its profile and its entries in every client.
  QCoro::Task<> revoke(QString id) override;
  // {<servers key>: {"quadrel": {"command": bridge, "args": ["--profile", profile]}}}.
  QCoro::Task<core::json::Value> clientConfiguration(AssistantClient client, QString id);
  QCoro::Task<AssistantConnectionResult> connectClient(AssistantClient client, QString id,
                                                       bool refreshExisting = false) override;
  // Removes the grant and this client's entry; the profile goes either way.
  QCoro::Task<AssistantConnectionResult> disconnectClient(AssistantClient client, QString id) override;
  QCoro::Task<AssistantConnectionStatus> connectionStatus(AssistantClient client,
                                                          std::optional<QString> grantId = std::nullopt) override;
  // The reply slices written so far, over all requests.
  std::uint64_t replySlices() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelvan::ui
