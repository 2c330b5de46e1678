// Records kept as sealed JSON: the compact text of a value sealed for its
// record's associated data, and the way back. Plain texts are wiped on every
// path; the caller wipes the strings of a value it opened once it has read
// it (core::json::wipe_strings).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ffi/engine_error.h"
#include "json/value.h"
#include "vault/vault.h"

namespace zelvan::vault {

// Json when the value cannot be written; seal_payload's failures otherwise.
EngineResult<std::vector<std::uint8_t>> seal_json(const Vault& vault, std::string_view associated_data,
                                                  const core::json::Value& value);
// open_payload's failures; Json when the text is not one JSON value with
// only white space after it.
EngineResult<core::json::Value> open_json(const Vault& vault, std::string_view associated_data,
                                          std::span<const std::uint8_t> sealed);

}  // namespace zelvan::vault
