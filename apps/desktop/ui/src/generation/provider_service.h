// What the controller and the provider settings ask of the online provider
// client.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "generation/provider_config.h"
#include "json/value.h"

namespace zelvan::ui {

// What the controller asks of the provider client (ProviderModels).
class ProviderService {
 public:
  // Told of each part: its number, its raw text and whether it is complete.
  using OnPart = std::function<QCoro::Task<>(std::int64_t part, QString raw, bool complete)>;
  virtual ~ProviderService() = default;
  virtual bool running() const = 0;
  virtual void cancel() = 0;
  // A document's notes through the provider of that configuration.
  virtual QCoro::Task<> generate(ProviderConfig config, QString documentId) = 0;
  // Sends the parts of a prepared request while `keepGoing` holds.
  virtual QCoro::Task<> generatePrepared(ProviderConfig config, core::json::Value prepared, OnPart onPart,
                                         std::function<bool()> keepGoing) = 0;
  // The checks of the provider settings: a synthetic request answers the
  // success text, the endpoint's model list its ids. Both send the typed
  // key, else the stored one when `readSaved`, and fail with the text the
  // screen shows; `cancel` ends a check that runs.
  virtual QCoro::Task<QString> testConnection(ProviderConfig config, std::optional<QString> apiKey,
                                              bool readSaved) = 0;
  virtual QCoro::Task<std::vector<QString>> discoverModels(ProviderConfig config, std::optional<QString> apiKey,
                                                           bool readSaved) = 0;
};

}  // namespace zelvan::ui
