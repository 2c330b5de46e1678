// Test support: the five exports driven with texts, each answer freed.
#pragma once

#include <string>

#include "quadrel_connectivity.h"

namespace quadrel::testing {

inline std::string take(char* text) {
  std::string out = text == nullptr ? std::string() : std::string(text);
  quadrel_transport_free(text);
  return out;
}
inline std::string command(std::uint64_t handle, const std::string& json) {
  return take(quadrel_transport_command(handle, json.c_str()));
}
inline std::string poll(std::uint64_t handle) { return take(quadrel_transport_poll(handle)); }
// A transport whose identity secret starts with `seed` (the rest fixed).
inline std::uint64_t create(std::uint8_t seed = 7) {
  const std::uint8_t key[32] = {seed, 1, 2, 3};
  return quadrel_transport_create(key, sizeof key);
}

inline constexpr const char* kOk = "{\"ok\":true}";
inline constexpr const char* kRefused = "{\"ok\":false}";
inline constexpr const char* kClosed = "{\"requests\":[],\"status\":{\"phase\":\"closed\"}}";

}  // namespace quadrel::testing
