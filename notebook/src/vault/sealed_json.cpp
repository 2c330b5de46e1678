/*
 * Converts between JSON values and sealed bytes, leaving encryption and size limits to the vault's
 * payload functions. Writing runs from seal_json through seal_record to seal_payload; open_json
 * reverses it, and the same associated data must be given both ways.
 */
#include "vault/sealed_json.h"

#include <string>

#include "json/fields.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/secure.h"

namespace zelvan::vault {

EngineResult<std::vector<std::uint8_t>> seal_record(const Vault& vault, std::string_view associated_data,
                                                    std::string_view text) {
  if (!core::json::nested_within(text)) return engine_failure(EngineError::Json, "record nested too deep");
  return seal_payload(vault, associated_data, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

EngineResult<std::vector<std::uint8_t>> seal_json(const Vault& vault, std::string_view associated_data,
                                                  const core::json::Value& value) {
  auto text = core::json::write(value);
  if (!text) return engine_failure(EngineError::Json, "record not writable");
  auto sealed = seal_record(vault, associated_data, *text);
  // Runs whether or not sealing succeeded, so the result is held in a variable and returned only
  // afterwards.
  core::text::wipe(*text);
  return sealed;
}

EngineResult<core::json::Value> open_json(const Vault& vault, std::string_view associated_data,
                                          std::span<const std::uint8_t> sealed) {
  // The parser reads a view of this buffer, so it must outlive the parse.
  ZV_TRY_ASSIGN(const core::text::SecureBytes plain, open_payload(vault, associated_data, sealed));
  auto value =
      core::json::parse_record_text(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!value) return engine_failure(EngineError::Json, "stored record is not JSON");
  return std::move(*value);
}

}  // namespace zelvan::vault
