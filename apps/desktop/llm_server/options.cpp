/*
 * Turns the command line into a ServerOptions, or into one sentence saying why it is refused.
 * parseOptions walks the arguments once: a switch stands alone, any other flag takes the next
 * argument and hands it to its setter from valueFlags, which checks the text and stores it where
 * the options have a field for it. The first refusal ends the walk, so half-filled options do not
 * reach the caller. Required flags and the two batch sizes are checked after the walk, when all
 * values are known.
 */
#include "options.h"

#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string_view>

namespace zelvan::llm_server {

const char* const kUsage =
    "usage: zelvan_llm_server --port N --api-key-file FILE --alias NAME --model FILE [--host 127.0.0.1]"
    " [--mmproj FILE] [--device none|DEVICE] [--gpu-layers N] [--ctx-size N] [--threads N] [--parallel 1]"
    " [--batch-size N] [--ubatch-size N] [--fit off] [--flash-attn on|off|auto] [--cache-type-k f16|q8_0]"
    " [--cache-type-v f16|q8_0] [--offline] [--no-webui] [--no-webui-mcp-proxy] [--log-disable]"
    " [--no-mmproj-offload] [--image-max-tokens N] [--reasoning on|off|auto]";

namespace {

template <class T>
std::optional<T> wholeNumber(std::string_view text, T low, T high) {
  // from_chars takes neither leading blanks nor a plus sign, and a minus only for signed types, so
  // "+5" fails, and "-1" fails as a port.
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, or "12x" would pass as 12. A number too big for T, such as
  // 70000 for a 16-bit port, comes back as an error and does not wrap.
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

std::optional<CacheType> cacheType(std::string_view text) {
  if (text == "f16") return CacheType::f16;
  if (text == "q8_0") return CacheType::q8_0;
  return std::nullopt;
}

using Setter = std::function<bool(ServerOptions&, const std::string&)>;

// Both limits are included, and a refused text leaves the field at its earlier value.
template <class T>
Setter numberInto(T ServerOptions::*field, T low, T high) {
  return [field, low, high](ServerOptions& options, const std::string& text) {
    const std::optional<T> value = wholeNumber<T>(text, low, high);
    if (value) options.*field = *value;
    return value.has_value();
  };
}

Setter textInto(std::string ServerOptions::*field) {
  return [field](ServerOptions& options, const std::string& text) {
    options.*field = text;
    return !text.empty();
  };
}

// For flags with a fixed choice of values that change nothing in the options. The set holds views,
// so the allowed texts must outlive the setter, as string literals do.
Setter oneOf(std::set<std::string_view> allowed) {
  return [allowed = std::move(allowed)](ServerOptions&, const std::string& text) { return allowed.count(text) > 0; };
}

const std::map<std::string_view, Setter>& valueFlags() {
  static const std::map<std::string_view, Setter> flags = {
      {"--host", textInto(&ServerOptions::host)},
      {"--port", numberInto<std::uint16_t>(&ServerOptions::port, 1, std::numeric_limits<std::uint16_t>::max())},
      {"--api-key-file", textInto(&ServerOptions::keyFile)},
      {"--alias", textInto(&ServerOptions::alias)},
      {"--model", textInto(&ServerOptions::model)},
      {"--mmproj",
       [](ServerOptions& options, const std::string& text) {
         options.projector = text;
         return !text.empty();
       }},
      {"--device", textInto(&ServerOptions::device)},
      {"--gpu-layers", numberInto<std::int32_t>(&ServerOptions::gpuLayers, 0, 100000)},
      {"--ctx-size", numberInto<std::uint32_t>(&ServerOptions::contextTokens, 16, 1u << 24)},
      {"--threads", numberInto<std::int32_t>(&ServerOptions::threads, 1, 1024)},
      {"--batch-size", numberInto<std::uint32_t>(&ServerOptions::batchTokens, 1, 1u << 16)},
      {"--ubatch-size", numberInto<std::uint32_t>(&ServerOptions::microBatchTokens, 1, 1u << 16)},
      {"--parallel", oneOf({"1"})},
      {"--fit", oneOf({"off"})},
      {"--flash-attn",
       [](ServerOptions& options, const std::string& text) {
         static const std::map<std::string_view, FlashAttention> kinds = {
             {"on", FlashAttention::on}, {"off", FlashAttention::off}, {"auto", FlashAttention::automatic}};
         const auto found = kinds.find(text);
         if (found != kinds.end()) options.flashAttention = found->second;
         return found != kinds.end();
       }},
      {"--cache-type-k",
       [](ServerOptions& options, const std::string& text) {
         const std::optional<CacheType> type = cacheType(text);
         if (type) options.cacheK = *type;
         return type.has_value();
       }},
      {"--cache-type-v",
       [](ServerOptions& options, const std::string& text) {
         const std::optional<CacheType> type = cacheType(text);
         if (type) options.cacheV = *type;
         return type.has_value();
       }},
      {"--image-max-tokens",
       [](ServerOptions&, const std::string& text) {
         // Checked but not kept, as ServerOptions has no field for it.
         return wholeNumber<std::int64_t>(text, 0, std::numeric_limits<std::int32_t>::max()).has_value();
       }},
      {"--reasoning", oneOf({"on", "off", "auto"})},
  };
  return flags;
}

// Accepted without effect on the options. A flag moved from here to valueFlags would start to
// consume the argument after it.
const std::set<std::string_view> kSwitches = {"--offline", "--no-webui", "--no-webui-mcp-proxy", "--log-disable",
                                              "--no-mmproj-offload"};

}  // namespace

std::variant<ServerOptions, std::string> parseOptions(const std::vector<std::string>& arguments) {
  ServerOptions options;
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    if (!seen.insert(flag).second) return "repeated option " + flag;
    if (kSwitches.count(flag) > 0) continue;
    const auto setter = valueFlags().find(flag);
    if (setter == valueFlags().end()) return "unknown option " + flag;
    if (i + 1 >= arguments.size()) return "missing value of " + flag;
    // The value is taken even if it looks like a flag: "--alias --model" sets the alias to
    // "--model", and the required --model still counts as missing.
    if (!setter->second(options, arguments[++i])) return "invalid value of " + flag;
  }
  for (const char* required : {"--port", "--api-key-file", "--alias", "--model"}) {
    if (seen.count(required) == 0) return std::string("missing option ") + required;
  }
  // The defaults take part: "--batch-size 100" alone is refused, because the micro batch stays at
  // 128.
  if (options.microBatchTokens > options.batchTokens) return "--ubatch-size is larger than --batch-size";
  return options;
}

}  // namespace zelvan::llm_server
