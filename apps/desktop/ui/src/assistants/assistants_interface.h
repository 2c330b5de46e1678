// What the controller and the assistant views ask of the assistant grants
// and of the clients' configurations.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

#include "assistants/assistant_connections.h"
#include "json/value.h"

namespace zelvan::ui {

class Assistants {
 public:
  virtual ~Assistants() = default;
  virtual QCoro::Task<> initialize() = 0;
  virtual void policyChanged() = 0;
  virtual QCoro::Task<> shutdown() = 0;

  // The engine's list of grants ({"grants": [...], ...}).
  virtual QCoro::Task<core::json::Value> list() = 0;
  // A new grant, always disabled; the grant object.
  virtual QCoro::Task<core::json::Value> grant(QString name, core::json::Value permissions,
                                               core::json::Value scope) = 0;
  // Replaces a grant's settings; the engine's answer.
  virtual QCoro::Task<core::json::Value> update(QString id, bool enabled, core::json::Value permissions,
                                                core::json::Value scope) = 0;
  // Removes a grant and its entries in every client.
  virtual QCoro::Task<> revoke(QString id) = 0;
  virtual QCoro::Task<AssistantConnectionResult> connectClient(AssistantClient client, QString id,
                                                               bool refreshExisting = false) = 0;
  // Removes the grant and this client's entry.
  virtual QCoro::Task<AssistantConnectionResult> disconnectClient(AssistantClient client, QString id) = 0;
  virtual QCoro::Task<AssistantConnectionStatus> connectionStatus(AssistantClient client,
                                                                  std::optional<QString> grantId = std::nullopt) = 0;
};

}  // namespace zelvan::ui
