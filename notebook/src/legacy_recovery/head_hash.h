// The digest that an archived sync head is filed under, so that recovery can
// tell whether what it reads back is the head it archived.
#pragma once

#include <string>

#include "base/engine_error.h"
#include "sync/sync_head.h"

namespace zelvan::legacy_recovery {

inline constexpr std::size_t kMaxHeadAudio = 16384;

// SHA-256 (lower-case hex) of the compact JSON [id, note_hash, audio]. The id
// must be a UUID (else invalid_request "invalid identifier") in lower-case
// hyphenated form; the head must be live, name at most 16384 audio digests
// and carry a note digest, every digest 64 lower-case hex digits (each else
// invalid_config). The version takes no part.
EngineResult<std::string> object_hash(const sync::SyncHead& head);

}  // namespace zelvan::legacy_recovery
