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

#include "assistant_file_access.h"
#include "backend.h"
#include "channel/src/clock.h"
#include "controller_services.h"
#include "json/value.h"
#include "storage_failure.h"

namespace zelvan::ui {

class AssistantService final : public Assistants {
 public:
  static constexpr std::size_t kRequestsInFlight = 8;
  static constexpr std::size_t kBodyLimit = 131072;
  static constexpr std::size_t kReplyLimit = 2097152;
  static constexpr std::size_t kReplySlice = 16384;
  static constexpr std::int64_t kProfileLimit = 4096;
  static constexpr std::chrono::seconds kStallLimit{5};

  static StorageFailure invalidProfileId() { return {"invalid_request", "Invalid assistant profile."}; }
  static StorageFailure invalidProfile() {
    return {"invalid_profile", "The private assistant profile could not be verified. Reconnect the assistant."};
  }
  static StorageFailure endpointUnavailable() {
    return {"endpoint_unavailable", "The assistant endpoint could not start on this computer."};
  }

  // `allowed` is true while assistants may reach the notebook; the profile
  // folder is "assistant-profiles" under the notebook root. Starts nothing.
  AssistantService(NotebookApi& backend, std::function<bool()> allowed, QString profileFolder, channel::Clock& clock,
                   AssistantFileAccess fileAccess = AssistantFileAccess());
  ~AssistantService() override;
  AssistantService(const AssistantService&) = delete;
  AssistantService& operator=(const AssistantService&) = delete;

  // Starts the endpoint when the notebook has profiles and an enabled grant.
  QCoro::Task<> initialize() override;
  // Cuts off every request in flight once access is no longer allowed.
  void policyChanged() override;
  // Closes the service for good and stops the endpoint.
  QCoro::Task<> shutdown() override;

  // The engine's list of grants ({"grants": [...], ...}).
  QCoro::Task<core::json::Value> list();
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
  // The reply slices written so far, over all requests.
  std::uint64_t replySlices() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelvan::ui
