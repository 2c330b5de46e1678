// What `zelvan_open` receives: the notebook root, its key and the requested
// configuration.
#pragma once

#include <cstdint>
#include <string>

#include "base/engine_error.h"
#include "json/fields.h"
#include "text/secure.h"

namespace zelvan {

// The parameters that govern a notebook. Every member is optional in the
// request, with the defaults below.
struct NotebookConfig {
  std::uint16_t schema_version = 1;
  std::uint32_t sample_rate_hz = 16000;
  std::uint16_t channels = 1;
  std::uint64_t chunk_duration_ms = 1000;
  std::uint64_t max_chunk_bytes = 1048576;
  std::uint64_t max_object_bytes = 16777216;
  std::uint64_t minimum_free_storage_bytes = 67108864;
  std::int32_t compression_level = 3;
  std::uint64_t note_chunk_bytes = 12000;
  std::uint32_t max_context_tokens = 8192;
  std::uint32_t asr_threads = 4;

  bool operator==(const NotebookConfig&) const = default;
};

// An object of the eleven members at most, or an array of their values in
// declared order (a shorter array takes the defaults for its tail). An
// undeclared member, null or a value outside its width is refused.
core::json::Decoded<NotebookConfig> read_notebook_config(const core::json::Value& value);
// The eleven members in declared order.
core::json::Value notebook_config_to_json(const NotebookConfig& config);

namespace store {
// The rules a configuration must meet at open; InvalidConfig otherwise.
EngineResult<void> validate_config(const NotebookConfig& config);
}  // namespace store

struct OpenRequest {
  std::string root;
  core::text::SecureString key_base64;
  NotebookConfig config;
};

// "root", "key_base64" and "config", all required and no other; or an array
// of the three in that order.
core::json::Decoded<OpenRequest> read_open_request(const core::json::Value& value);

}  // namespace zelvan
