/*
 * Computes the digest that names an archived head. object_hash validates the head first and hashes
 * only then, so other code may rely on a hashed head having a note digest.
 */
#include "legacy_recovery/head_hash.h"

#include <algorithm>

#include "domain/ids.h"
#include "json/write.h"
#include "text/digest.h"

namespace zelvan::legacy_recovery {
namespace {

bool is_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

EngineResult<std::string> object_hash(const sync::SyncHead& head) {
  const auto id = core::domain::parse_uuid(head.id);
  if (!id) return engine_failure(EngineError::InvalidIdentifier, "id not a UUID");
  // The parser also takes upper case, braces and missing hyphens. Comparing with the formatted id
  // refuses these, or one note could be filed under several hashes.
  if (core::domain::format_uuid(*id) != head.id) return engine_failure(EngineError::InvalidConfig, "id not canonical");
  if (head.deleted) return engine_failure(EngineError::InvalidConfig, "deleted head");
  if (head.audio.size() > kMaxHeadAudio) return engine_failure(EngineError::InvalidConfig, "too many audio digests");
  if (!head.note_hash || !is_digest(*head.note_hash) ||
      !std::all_of(head.audio.begin(), head.audio.end(), [](const std::string& d) { return is_digest(d); })) {
    return engine_failure(EngineError::InvalidConfig, "malformed digest");
  }
  core::json::Array audio;
  // The order of the head is kept, so the same digests in another order give another hash.
  for (const std::string& digest : head.audio) audio.push_back(core::json::Value(digest));
  const auto text = core::json::write(
      core::json::Value(core::json::Array{core::json::Value(head.id), core::json::Value(*head.note_hash),
                                          core::json::Value(std::move(audio))}));
  if (!text) return engine_failure(EngineError::Json, "head not writable");
  return core::text::sha256_hex(*text);
}

}  // namespace zelvan::legacy_recovery
