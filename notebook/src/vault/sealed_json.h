// Records kept as sealed JSON: the compact text of a value sealed for its
// record's associated data, and the way back. Plain texts are wiped on every
// path; the caller wipes the strings of a value it opened once it has read
// it (core::json::wipe_strings).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "json/value.h"
#include "vault/vault.h"

namespace zelvan::vault {

// A record's JSON text sealed for its associated data. Json, with nothing
// sealed, when the text nests deeper than the stored records' reader reads
// (core::json::kRecordDepth): a record is never stored that would not read
// back; seal_payload's failures otherwise (object_too_large past the
// notebook's object size). The caller wipes the text.
EngineResult<std::vector<std::uint8_t>> seal_record(const Vault& vault, std::string_view associated_data,
                                                    std::string_view text);
// The compact text of a value through seal_record; Json when the value
// cannot be written.
EngineResult<std::vector<std::uint8_t>> seal_json(const Vault& vault, std::string_view associated_data,
                                                  const core::json::Value& value);
// open_payload's failures; Json when the text is not one JSON value with
// only white space after it.
EngineResult<core::json::Value> open_json(const Vault& vault, std::string_view associated_data,
                                          std::span<const std::uint8_t> sealed);

// open_json, then `read` (a reader of the JSON layer) of the value, whose
// strings are wiped once read; Json when the value does not read.
template <class Read, class T = typename std::invoke_result_t<Read&, const core::json::Value&>::value_type>
EngineResult<T> open_json_as(const Vault& vault, std::string_view associated_data, std::span<const std::uint8_t> sealed,
                             Read&& read) {
  ZV_TRY_ASSIGN(core::json::Value value, open_json(vault, associated_data, sealed));
  auto record = read(std::as_const(value));
  core::json::wipe_strings(value);
  if (!record) return engine_failure(EngineError::Json, "stored record does not read: " + record.error().detail);
  return std::move(record).value();
}

}  // namespace zelvan::vault
