/*
 * Maps an open request between JSON and typed structs through two constant record tables, which
 * pair each member name with a struct field and a kind. The readers check only shape and width.
 * Ranges and relations between members are left to validate_config, which neither reader calls, so
 * a decoded configuration may still break its rules.
 */
#include "store/open_request.h"

#include <limits>

#include "json/record.h"

namespace zelvan {

using namespace core::json;

namespace {

// Every member may be left out and takes its default; no other member.
constexpr auto kConfigRecord = record<NotebookConfig>(
    {}, field::defaulted("schema_version", &NotebookConfig::schema_version, kind::unsigned_int<std::uint16_t>),
    field::defaulted("sample_rate_hz", &NotebookConfig::sample_rate_hz, kind::unsigned_int<std::uint32_t>),
    field::defaulted("channels", &NotebookConfig::channels, kind::unsigned_int<std::uint16_t>),
    field::defaulted("chunk_duration_ms", &NotebookConfig::chunk_duration_ms, kind::u64),
    field::defaulted("max_chunk_bytes", &NotebookConfig::max_chunk_bytes, kind::u64),
    field::defaulted("max_object_bytes", &NotebookConfig::max_object_bytes, kind::u64),
    field::defaulted("minimum_free_storage_bytes", &NotebookConfig::minimum_free_storage_bytes, kind::u64),
    field::defaulted("compression_level", &NotebookConfig::compression_level, kind::signed_int<std::int32_t>),
    field::defaulted("note_chunk_bytes", &NotebookConfig::note_chunk_bytes, kind::u64),
    field::defaulted("max_context_tokens", &NotebookConfig::max_context_tokens, kind::unsigned_int<std::uint32_t>),
    field::defaulted("asr_threads", &NotebookConfig::asr_threads, kind::unsigned_int<std::uint32_t>));

// The config member goes through the same two functions that serve a configuration on its own, so
// the nested object follows kConfigRecord, defaults included. An empty object is therefore enough
// for config, though leaving config out is refused.
constexpr auto kOpenRecord = record<OpenRequest>(
    {}, field::required("root", &OpenRequest::root, kind::text),
    field::required("key_base64", &OpenRequest::key_base64, kind::secure_text),
    field::required("config", &OpenRequest::config, kind::custom(read_notebook_config, notebook_config_to_json)));

}  // namespace

Decoded<NotebookConfig> read_notebook_config(const Value& value) { return kConfigRecord.read(value); }

Value notebook_config_to_json(const NotebookConfig& c) { return kConfigRecord.write(c); }

EngineResult<void> store::validate_config(const NotebookConfig& c) {
  // The two size limits are checked against each other: with the default max_chunk_bytes of
  // 1048576, a max_object_bytes of 1048575 fails. minimum_free_storage_bytes has no rule, so even
  // 0 passes.
  const bool valid = c.schema_version == 1 && c.sample_rate_hz == 16000 && c.channels == 1 &&
                     c.chunk_duration_ms != 0 && c.max_chunk_bytes >= 2 &&
                     c.max_object_bytes >= c.max_chunk_bytes && c.compression_level >= 1 &&
                     c.compression_level <= 9 && c.note_chunk_bytes != 0 && c.max_context_tokens != 0 &&
                     c.asr_threads != 0;
  // One error covers all the rules, so the caller does not learn which member failed.
  if (!valid) return engine_failure(EngineError::InvalidConfig);
  return {};
}

Decoded<OpenRequest> read_open_request(const Value& value) { return kOpenRecord.read(value); }

}  // namespace zelvan
