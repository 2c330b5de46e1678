#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/fields.h"

namespace zelvan::sync {

// The head of one note in sync.
struct SyncHead {
  std::string id;
  std::uint64_t version = 0;
  std::optional<std::string> note_hash;  // SHA-256 of the note's sealed record
  std::vector<std::string> audio;        // SHA-256 of each audio chunk, in sequence order
  bool deleted = false;
};

// Exactly the five members (note_hash may be null or absent), or an array of
// the five in declared order.
core::json::Decoded<SyncHead> read_sync_head(const core::json::Value& value);
// The five members in declared order, "note_hash" null when none.
core::json::Value sync_head_to_value(const SyncHead& head);

}  // namespace zelvan::sync
