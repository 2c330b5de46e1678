#include "generation/provider_config.h"

#include <QUrl>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "engine/secure_key_storage.h"
#include "json/write.h"
#include "text/digest.h"
#include "text/secure.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

constexpr std::string_view kChatCompletions = "/chat/completions";
constexpr std::array<std::string_view, 6> kReservedOptions = {"model", "max_tokens", "max_completion_tokens",
                                                              "messages", "stream", "n"};
constexpr int kLongestModel = 256;
constexpr std::int64_t kFewestContextTokens = 2048;
constexpr std::int64_t kFewestOutputTokens = 256;
constexpr std::int64_t kMostOutputTokens = 65536;
constexpr std::int64_t kOutputHeadroom = 1024;
constexpr qsizetype kLongestOptions = 8192;
constexpr std::int64_t kLargestOfferedContext = 32768;
constexpr std::int64_t kOfferPromptReserve = 1536;

// Any fault of the input: fromJson turns every one into its one failure.
struct ConfigRefused : std::exception {};

void configRequire(bool holds) {
  if (!holds) throw ConfigRefused{};
}

// A member of the map, none when it is missing or null.
const Value* configMember(const Value& map, std::string_view key) {
  const Value* found = map.find(key);
  return found == nullptr || found->is_null() ? nullptr : found;
}

QString configText(const Value& map, std::string_view key, const QString& fallback) {
  const Value* value = configMember(map, key);
  if (value == nullptr) return fallback;
  configRequire(value->is_string());
  return QString::fromStdString(value->as_string());
}

// An integer told from a float or a text by its spelling.
std::optional<std::int64_t> configInteger(const Value& map, std::string_view key) {
  const Value* value = configMember(map, key);
  if (value == nullptr) return std::nullopt;
  configRequire(value->is_integer());
  const std::optional<std::int64_t> integer = value->to_i64();
  configRequire(integer.has_value());
  return integer;
}

std::string configJson(const Value& value) {
  std::optional<std::string> text = core::json::write(value);
  configRequire(text.has_value());
  return std::move(*text);
}

// The request address: strictly parsed, scheme and host in lower case,
// the scheme's default port left out, trailing "/" removed and the
// chat-completions path appended unless it is already there. The path is
// read and written back in its encoded form, so an address saved again is
// the same text.
QString normalisedAddress(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  configRequire(url.isValid());
  const QString scheme = url.scheme().toLower();
  configRequire(scheme == QLatin1String("http") || scheme == QLatin1String("https"));
  configRequire(!url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasFragment());
  url.setScheme(scheme);
  url.setHost(url.host().toLower());
  if ((scheme == QLatin1String("http") && url.port() == 80) || (scheme == QLatin1String("https") && url.port() == 443)) {
    url.setPort(-1);
  }
  QString path = url.path(QUrl::FullyEncoded);
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  if (!path.endsWith(QLatin1String(kChatCompletions.data(), kChatCompletions.size()))) {
    path += QLatin1String(kChatCompletions.data(), kChatCompletions.size());
  }
  url.setPath(path, QUrl::StrictMode);
  configRequire(url.isValid());
  return url.toString(QUrl::FullyEncoded);
}

QString configDigest(const std::string& text) { return QString::fromStdString(core::text::sha256_hex(text)); }

}  // namespace

ProviderConfig ProviderConfig::fromJson(const Value& map) {
  try {
    configRequire(map.is_object());
    ProviderConfig config;
    const Value* address = map.find("base_url");
    configRequire(address != nullptr && address->is_string());
    const QString addressText = QString::fromStdString(address->as_string()).trimmed();
    const Value* model = map.find("model");
    configRequire(model != nullptr && model->is_string());
    config.model_ = QString::fromStdString(model->as_string()).trimmed();
    config.contextTokens_ = configInteger(map, "context_tokens").value_or(config.contextTokens_);
    config.outputTokens_ = configInteger(map, "output_tokens");
    config.tokenParameter_ = configText(map, "token_parameter", config.tokenParameter_);
    config.authentication_ = configText(map, "authentication", config.authentication_);
    if (const Value* options = configMember(map, "options")) {
      configRequire(options->is_object());
      config.options_ = *options;
    }

    config.baseUrl_ = normalisedAddress(addressText);
    configRequire(!config.model_.isEmpty() && config.model_.size() <= kLongestModel);
    configRequire(config.contextTokens_ >= kFewestContextTokens &&
            config.contextTokens_ <= std::numeric_limits<std::int32_t>::max());
    if (config.outputTokens_) {
      configRequire(*config.outputTokens_ >= kFewestOutputTokens && *config.outputTokens_ <= kMostOutputTokens);
      configRequire(*config.outputTokens_ + kOutputHeadroom <= config.contextTokens_);
    }
    configRequire(config.tokenParameter_ == QLatin1String("max_tokens") ||
            config.tokenParameter_ == QLatin1String("max_completion_tokens"));
    configRequire(config.authentication_ == QLatin1String("bearer") || config.authentication_ == QLatin1String("api-key"));
    configRequire(QString::fromStdString(configJson(config.options_)).size() <= kLongestOptions);
    for (const auto& option : config.options_.as_object()) {
      configRequire(std::find(kReservedOptions.begin(), kReservedOptions.end(), option.name) == kReservedOptions.end());
    }

    const Value* stream = map.find("stream");
    config.stream_ = !(stream != nullptr && stream->is_bool() && !stream->as_bool());
    if (const Value* vision = configMember(map, "vision")) {
      configRequire(vision->is_bool());
      config.vision_ = vision->as_bool();
    }
    return config;
  } catch (const std::exception&) {
    throw invalid();
  }
}

Value ProviderConfig::textConfiguration() const {
  Value json = Value::object();
  json.set("base_url", baseUrl_.toStdString());
  json.set("model", model_.toStdString());
  json.set("context_tokens", contextTokens_);
  if (outputTokens_) json.set("output_tokens", *outputTokens_);
  json.set("token_parameter", tokenParameter_.toStdString());
  json.set("authentication", authentication_.toStdString());
  json.set("stream", stream_);
  json.set("options", options_);
  return json;
}

Value ProviderConfig::toJson() const {
  Value json = Value::object();
  Value text = textConfiguration();
  for (auto& entry : text.as_object()) {
    if (entry.name == "options") json.set("vision", vision_);
    json.set(entry.name, std::move(entry.value));
  }
  return json;
}

QString ProviderConfig::offerId() const { return "provider/" + configDigest(configJson(textConfiguration())); }

QString ProviderConfig::generationId() const {
  return "provider/" + model_ + "/" + configDigest(configJson(vision_ ? toJson() : textConfiguration()));
}

QString ProviderConfig::credentialKey() const {
  return "quadrel.provider.key." + configDigest(baseUrl_.toStdString());
}

Value ProviderConfig::offer(std::int64_t noteChunkBytes) const {
  const std::int64_t context = std::min(contextTokens_, kLargestOfferedContext);
  const std::int64_t chunkBytes = std::min(std::clamp<std::int64_t>(noteChunkBytes, 256, 10000),
                                           context - kOfferPromptReserve);
  Value offer = Value::object();
  offer.set("id", offerId().toStdString());
  offer.set("kind", "provider");
  offer.set("context_tokens", context);
  offer.set("chunk_bytes", chunkBytes);
  return offer;
}

QCoro::Task<std::optional<QString>> SecureProviderKeys::read(const ProviderConfig& config) {
  std::optional<std::string> stored = co_await storage_.read(entryName(config));
  if (!stored) co_return std::optional<QString>();
  QString key = QString::fromStdString(*stored);
  core::text::wipe(*stored);
  co_return std::optional<QString>(std::move(key));
}

QCoro::Task<> SecureProviderKeys::write(const ProviderConfig& config, std::optional<QString> key) {
  const QString name = entryName(config);
  if (!key) {
    co_await storage_.remove(name);
    co_return;
  }
  std::string value = key->toStdString();
  key->fill(QChar(u'\0'));
  co_await storage_.write(name, std::move(value));
}

}  // namespace zelvan::ui
