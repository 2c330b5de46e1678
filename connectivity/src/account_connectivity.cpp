/*
 * Stamps two kinds of request body with version fields, and turns the service's configuration text
 * into a Config that callers may act on. The configuration passes through three steps in order:
 * parse_config settles shape and types, check_config judges the values, and check_relay_url
 * compares the relay with the service's own URL. Each step reports failure through its return
 * value. The version rule in valid_app_version serves both directions: the version this build
 * sends and the minimum the service names.
 */
#include "account_connectivity.h"

#include <algorithm>
#include <array>
#include <span>

#include "account_package_description.h"  // generated: kPackageDescription
#include "json/fields.h"
#include "json/parse.h"
#include "stun.h"
#include "text/unicode.h"

namespace quadrel::account_connectivity {

namespace {

// Both bounds are inclusive, so a min of 1 is what refuses an empty part. ASCII digits alone pass,
// whatever the locale.
bool all_digits(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text) {
  // These starting values mark "nothing found": text that is all white space leaves first at the
  // size and last at 0, which the return turns into an empty view. For " 1.2 " the loop ends with
  // first 1 and last 4, giving three bytes.
  std::size_t first = text.size();
  std::size_t last = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    // The call moves offset past what it read, which is what advances the loop. Bytes that give no
    // code point count as text and are kept.
    const auto c = core::text::next_code_point(text, offset);
    if (c && core::text::is_white_space(*c)) continue;
    first = std::min(first, start);
    last = offset;
  }
  return first >= last ? std::string_view() : text.substr(first, last - first);
}

}  // namespace

// "1.2.3+45" splits at the plus into build "45" and core "1.2.3". Parts are judged as digits, not
// as numbers, so leading zeros pass.
bool valid_app_version(std::string_view text) {
  std::string_view core_part = text;
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    if (!all_digits(build, 1, 9)) return false;  // a second "+" is no digit
    core_part = text.substr(0, plus);
  }
  for (int part = 0; part < 3; ++part) {
    const std::size_t dot = core_part.find('.');
    const bool last = part == 2;
    if (last != (dot == std::string_view::npos)) return false;
    if (!all_digits(core_part.substr(0, dot), 1, 4)) return false;
    if (!last) core_part.remove_prefix(dot + 1);
  }
  return true;
}

// The first matching line decides: if its value is invalid the fallback is returned at once and
// later lines are not tried. The key must stand at the very start of the line, without
// indentation.
std::string app_version_of(std::string_view description) {
  constexpr std::string_view kKey = "version:";
  while (!description.empty()) {
    const std::size_t end = description.find('\n');
    const std::string_view line = description.substr(0, end);
    if (line.starts_with(kKey)) {
      const std::string_view value = trim(line.substr(kKey.size()));
      return std::string(valid_app_version(value) ? value : kFallbackAppVersion);
    }
    // A last line without a newline must stop here, since npos + 1 wraps to 0 and the loop would
    // never shorten the text.
    if (end == std::string_view::npos) break;
    description.remove_prefix(end + 1);
  }
  return std::string(kFallbackAppVersion);
}

// Worked out on the first call, which the language makes safe between threads; later calls return
// the same string.
const std::string& app_version() {
  static const auto* version = new std::string(app_version_of(kPackageDescription));  // lives until the process ends
  return *version;
}

core::json::Value add_version_fields(std::string_view path, core::json::Value body) {
  // The paths are compared without a leading slash, so "/v1/devices" would not match.
  if ((path != "v1/devices" && path != "v1/presence") || !body.is_object()) return body;
  body.set("protocol_version", core::json::Value(kProtocolVersion));
  body.set("app_version", core::json::Value(app_version()));
  return body;
}

namespace {

using core::json::Fields;
using core::json::Value;

// The order is a contract: parse_config addresses members by their index here, and the array form
// of the configuration is read in this order too. Moving a name means changing those indexes.
constexpr std::array<std::string_view, 10> kConfigNames = {
    "protocol_version", "stun",     "relay_url", "presence_ms",
    "intro_ms",         "lease_ms", "heartbeat", "backoff",
    "min_supported_app_version", "stun_credentials"};
constexpr std::array<std::string_view, 2> kHeartbeatNames = {"interval_ms", "jitter_ms"};
constexpr std::array<std::string_view, 2> kBackoffNames = {"initial_ms", "max_ms"};
constexpr std::array<std::string_view, 2> kStunServerNames = {"url", "transport"};
constexpr std::size_t kMaxRelayUrlBytes = 2048;

// The members of an object, unknown ones passed over, or of an array of
// exactly as many values.
std::optional<Fields> config_fields(const Value& value, std::span<const std::string_view> names) {
  // An array carries no names, so its length has to match exactly: a heartbeat of [15000, 2000]
  // reads as interval 15000 and jitter 2000. Objects are not counted here.
  if (value.is_array() && value.as_array().size() != names.size()) return std::nullopt;
  auto fields = Fields::read(value, names, core::json::Shapes::ObjectOrArray, core::json::Unknown::Ignore);
  if (!fields) return std::nullopt;
  return std::move(*fields);
}

std::optional<std::uint64_t> required_u64(const Fields& fields, std::size_t index) {
  auto read = core::json::read_required(fields, index, core::json::read_u64);
  if (!read) return std::nullopt;
  return *read;
}

std::optional<std::string> required_text(const Fields& fields, std::size_t index) {
  auto read = core::json::read_required(fields, index, core::json::read_text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// A pair of required unsigned members.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_pair(const Value& value,
                                                                 std::span<const std::string_view> names) {
  const auto fields = config_fields(value, names);
  if (!fields) return std::nullopt;
  const auto first = required_u64(*fields, 0);
  const auto second = required_u64(*fields, 1);
  if (!first || !second) return std::nullopt;
  return std::make_pair(*first, *second);
}

std::optional<StunServer> read_stun_server(const Value& value) {
  const auto fields = config_fields(value, kStunServerNames);
  if (!fields) return std::nullopt;
  auto url = required_text(*fields, 0);
  auto transport = required_text(*fields, 1);
  if (!url || !transport) return std::nullopt;
  return StunServer{std::move(*url), std::move(*transport)};
}

}  // namespace

// Reads without judging: a well-formed configuration with unacceptable numbers still comes back,
// so its result must go through check_config before use.
std::optional<Config> parse_config(std::string_view body) {
  const auto value = core::json::parse(body);
  if (!value || (!value->is_object() && !value->is_array())) return std::nullopt;
  const auto fields = config_fields(*value, kConfigNames);
  if (!fields) return std::nullopt;
  Config config;
  const auto version = core::json::read_required(*fields, 0, core::json::read_u32);
  if (!version) return std::nullopt;
  config.protocol_version = *version;
  const auto stun = fields->required(1);
  if (!stun || !(*stun)->is_array()) return std::nullopt;
  for (const Value& entry : (*stun)->as_array()) {
    auto server = read_stun_server(entry);
    // One unreadable server fails the whole configuration rather than being skipped. An empty list
    // passes here and is refused by check_config.
    if (!server) return std::nullopt;
    config.stun.push_back(std::move(*server));
  }
  if (const Value* relay = fields->optional(2)) {
    if (!relay->is_string()) return std::nullopt;
    config.relay_url = relay->as_string();
  }
  const auto presence = required_u64(*fields, 3);
  const auto intro = required_u64(*fields, 4);
  const auto lease = required_u64(*fields, 5);
  const Value* heartbeat_value = fields->at(6);
  const Value* backoff_value = fields->at(7);
  // The two pointers are tested before read_pair dereferences them below.
  if (!presence || !intro || !lease || heartbeat_value == nullptr || backoff_value == nullptr) return std::nullopt;
  const auto heartbeat = read_pair(*heartbeat_value, kHeartbeatNames);
  const auto backoff = read_pair(*backoff_value, kBackoffNames);
  auto app_version = required_text(*fields, 8);
  if (!heartbeat || !backoff || !app_version) return std::nullopt;
  config.presence_ms = *presence;
  config.intro_ms = *intro;
  config.lease_ms = *lease;
  config.heartbeat = Heartbeat{heartbeat->first, heartbeat->second};
  config.backoff = Backoff{backoff->first, backoff->second};
  config.min_supported_app_version = std::move(*app_version);
  // Kept as an uninterpreted value; its mere presence makes check_config refuse the configuration.
  if (const Value* credentials = fields->optional(9)) config.stun_credentials = *credentials;
  return config;
}

std::optional<Config> check_config(Config config) {
  const auto& heartbeat = config.heartbeat;
  const auto& backoff = config.backoff;
  // The separate limits on interval and jitter come before their sum, so the addition cannot wrap.
  // The sum is the tighter rule: 15000 with 4999 gives 19999 and passes, with 5000 it gives 20000
  // and fails.
  const bool accepted =
      config.protocol_version == 1 && config.presence_ms == 20000 && config.intro_ms == 15000 &&
      config.lease_ms == 5000 && !config.stun.empty() && config.stun.size() <= 4 && !config.stun_credentials &&
      heartbeat.interval_ms >= 1000 && heartbeat.interval_ms <= 60000 && heartbeat.jitter_ms <= 10000 &&
      heartbeat.interval_ms + heartbeat.jitter_ms < 20000 && backoff.initial_ms >= 250 && backoff.initial_ms <= 60000 &&
      backoff.max_ms >= 1000 && backoff.max_ms <= 3600000 && backoff.initial_ms <= backoff.max_ms &&
      valid_app_version(config.min_supported_app_version);
  if (!accepted) return std::nullopt;
  for (const auto& server : config.stun) {
    if (server.transport != "udp" || !stun::parse_server_url(server.url)) return std::nullopt;
  }
  return config;
}

core::Expected<std::optional<std::string>, FailureKind> check_relay_url(const core::url::Url& service,
                                                                      const Config& config) {
  // No relay is a success holding an empty optional, which callers must tell apart from the
  // failure below.
  if (!config.relay_url) return std::optional<std::string>{};
  const std::string& text = *config.relay_url;
  // The length is tested first, so an overlong text is never parsed and fails like an unparsable
  // one.
  const auto url = text.size() <= kMaxRelayUrlBytes ? core::url::parse(text) : std::nullopt;
  if (!url || url->scheme != core::url::Scheme::Https || !url->same_origin(service) || !url->username.empty() ||
      !url->password.empty() || url->query || url->fragment || url->path != "/") {
    return refuse(FailureKind::Configuration);
  }
  // Hands back the text as received, not a form rebuilt from the parsed URL.
  return std::optional<std::string>(text);
}

}  // namespace quadrel::account_connectivity
