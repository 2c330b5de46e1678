// The command line of the local model server: the flags the desktop's
// model job passes, each checked, and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelvan::llm_server {

enum class FlashAttention { automatic, on, off };
enum class CacheType { f16, q8_0 };

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string keyFile;
  std::string alias;
  std::string model;
  std::optional<std::string> projector;
  // "none" keeps every layer on the processor; else a ggml device name.
  std::string device = "none";
  std::int32_t gpuLayers = 0;
  std::uint32_t contextTokens = 4096;
  std::int32_t threads = 4;
  std::uint32_t batchTokens = 256;
  std::uint32_t microBatchTokens = 128;
  FlashAttention flashAttention = FlashAttention::automatic;
  CacheType cacheK = CacheType::f16;
  CacheType cacheV = CacheType::f16;
};

// The options, or the reason the command line is refused.
std::variant<ServerOptions, std::string> parseOptions(const std::vector<std::string>& arguments);

extern const char* const kUsage;

}  // namespace zelvan::llm_server
