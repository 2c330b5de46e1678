// An online provider's chat-completions endpoint, validated once: its
// normalised request address, model, budget and options, the ids under
// which work done with it is offered and stored, and the name of the
// secure-storage entry that keeps its API key.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/storage_failure.h"
#include "json/value.h"

namespace zelvan::ui {

class SecureKeyStorage;

class ProviderConfig {
 public:
  // Validates a map with the keys of `toJson`; any fault throws the one
  // "provider_config" failure.
  static ProviderConfig fromJson(const core::json::Value& map);
  static StorageFailure invalid() {
    return {"provider_config", "Enter a valid HTTP(S) API address, model ID and provider options."};
  }

  // "base_url", "model", "context_tokens", "output_tokens" (when present),
  // "token_parameter", "authentication", "stream", "vision", "options".
  core::json::Value toJson() const;
  // "provider/" + the digest of the configuration without "vision".
  QString offerId() const;
  // "provider/" + model + "/" + the digest of the configuration, "vision"
  // hashed only when true.
  QString generationId() const;
  // The key entry's name: it belongs to the address alone.
  QString credentialKey() const;
  // The processing offer: "id", "kind", "context_tokens", "chunk_bytes".
  core::json::Value offer(std::int64_t noteChunkBytes) const;

  const QString& baseUrl() const { return baseUrl_; }
  const QString& model() const { return model_; }
  std::int64_t contextTokens() const { return contextTokens_; }
  std::optional<std::int64_t> outputTokens() const { return outputTokens_; }
  const QString& tokenParameter() const { return tokenParameter_; }
  const QString& authentication() const { return authentication_; }
  bool stream() const { return stream_; }
  bool vision() const { return vision_; }
  const core::json::Value& options() const { return options_; }

  bool operator==(const ProviderConfig& other) const { return toJson() == other.toJson(); }

 private:
  ProviderConfig() = default;
  core::json::Value textConfiguration() const;

  QString baseUrl_;
  QString model_;
  std::int64_t contextTokens_ = 8192;
  std::optional<std::int64_t> outputTokens_;
  QString tokenParameter_ = QStringLiteral("max_tokens");
  QString authentication_ = QStringLiteral("bearer");
  bool stream_ = true;
  bool vision_ = false;
  core::json::Value options_ = core::json::Value::object();
};

// Where a configuration's API key is obtained and kept.
class ProviderKeys {
 public:
  virtual ~ProviderKeys() = default;
  virtual QCoro::Task<std::optional<QString>> read(const ProviderConfig& config) = 0;
  // Stores the key; none removes the stored one.
  virtual QCoro::Task<> write(const ProviderConfig& config, std::optional<QString> key) = 0;
};

// Keys in the secure key storage, one entry per endpoint and account
// workspace: the credential scope followed by the configuration's
// credential key. Failures of the storage pass through unchanged.
class SecureProviderKeys final : public ProviderKeys {
 public:
  SecureProviderKeys(QString credentialScope, SecureKeyStorage& storage)
      : credentialScope_(std::move(credentialScope)), storage_(storage) {}
  QCoro::Task<std::optional<QString>> read(const ProviderConfig& config) override;
  QCoro::Task<> write(const ProviderConfig& config, std::optional<QString> key) override;
  QString entryName(const ProviderConfig& config) const { return credentialScope_ + config.credentialKey(); }

 private:
  QString credentialScope_;
  SecureKeyStorage& storage_;
};

}  // namespace zelvan::ui
