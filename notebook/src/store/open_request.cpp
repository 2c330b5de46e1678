#include "store/open_request.h"

#include <limits>

namespace zelvan {

using namespace core::json;

namespace {

constexpr std::string_view kConfigNames[] = {
    "schema_version",   "sample_rate_hz",  "channels",           "chunk_duration_ms",
    "max_chunk_bytes",  "max_object_bytes", "minimum_free_storage_bytes", "compression_level",
    "note_chunk_bytes", "max_context_tokens", "asr_threads"};

}  // namespace

Decoded<NotebookConfig> read_notebook_config(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kConfigNames));
  NotebookConfig c;
  ZV_TRY_ASSIGN(c.schema_version, read_defaulted(f, 0, c.schema_version, read_unsigned<std::uint16_t>));
  ZV_TRY_ASSIGN(c.sample_rate_hz, read_defaulted(f, 1, c.sample_rate_hz, read_unsigned<std::uint32_t>));
  ZV_TRY_ASSIGN(c.channels, read_defaulted(f, 2, c.channels, read_unsigned<std::uint16_t>));
  ZV_TRY_ASSIGN(c.chunk_duration_ms, read_defaulted(f, 3, c.chunk_duration_ms, read_u64));
  ZV_TRY_ASSIGN(c.max_chunk_bytes, read_defaulted(f, 4, c.max_chunk_bytes, read_u64));
  ZV_TRY_ASSIGN(c.max_object_bytes, read_defaulted(f, 5, c.max_object_bytes, read_u64));
  ZV_TRY_ASSIGN(c.minimum_free_storage_bytes, read_defaulted(f, 6, c.minimum_free_storage_bytes, read_u64));
  ZV_TRY_ASSIGN(c.compression_level, read_defaulted(f, 7, c.compression_level, read_signed<std::int32_t>));
  ZV_TRY_ASSIGN(c.note_chunk_bytes, read_defaulted(f, 8, c.note_chunk_bytes, read_u64));
  ZV_TRY_ASSIGN(c.max_context_tokens, read_defaulted(f, 9, c.max_context_tokens, read_unsigned<std::uint32_t>));
  ZV_TRY_ASSIGN(c.asr_threads, read_defaulted(f, 10, c.asr_threads, read_unsigned<std::uint32_t>));
  return c;
}

Value notebook_config_to_json(const NotebookConfig& c) {
  Value out = Value::object();
  out.set("schema_version", c.schema_version);
  out.set("sample_rate_hz", c.sample_rate_hz);
  out.set("channels", c.channels);
  out.set("chunk_duration_ms", c.chunk_duration_ms);
  out.set("max_chunk_bytes", c.max_chunk_bytes);
  out.set("max_object_bytes", c.max_object_bytes);
  out.set("minimum_free_storage_bytes", c.minimum_free_storage_bytes);
  out.set("compression_level", c.compression_level);
  out.set("note_chunk_bytes", c.note_chunk_bytes);
  out.set("max_context_tokens", c.max_context_tokens);
  out.set("asr_threads", c.asr_threads);
  return out;
}

EngineResult<void> store::validate_config(const NotebookConfig& c) {
  const bool valid = c.schema_version == 1 && c.sample_rate_hz == 16000 && c.channels == 1 &&
                     c.chunk_duration_ms != 0 && c.max_chunk_bytes >= 2 &&
                     c.max_object_bytes >= c.max_chunk_bytes && c.compression_level >= 1 &&
                     c.compression_level <= 9 && c.note_chunk_bytes != 0 && c.max_context_tokens != 0 &&
                     c.asr_threads != 0;
  if (!valid) return engine_failure(EngineError::InvalidConfig);
  return {};
}

Decoded<OpenRequest> read_open_request(const Value& value) {
  static constexpr std::string_view kNames[] = {"root", "key_base64", "config"};
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kNames));
  OpenRequest out;
  ZV_TRY_ASSIGN(out.root, read_required(f, 0, read_text));
  ZV_TRY_ASSIGN(const Value* key, f.required(1));
  if (!key->is_string()) return decode_failure("expected a string");
  out.key_base64.assign(key->as_string().begin(), key->as_string().end());
  ZV_TRY_ASSIGN(out.config, read_required(f, 2, read_notebook_config));
  return out;
}

}  // namespace zelvan
