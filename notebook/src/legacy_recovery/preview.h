// What the review screen shows of a set-aside version and of the note here,
// and the identifier translation that restoring a version as a copy uses.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "domain/ids.h"
#include "json/value.h"
#include "legacy_recovery/legacy_records.h"
#include "note_record/note_record.h"

namespace zelvan::legacy_recovery {

inline constexpr std::size_t kPreviewBudgetBytes = 24576;
inline constexpr std::size_t kPreviewMaxEntries = 100;

// {"copy_id","created_at_unix_ms","id","original_id","status","title"}.
core::json::Value archive_summary(std::string_view id, const Archive& archive);

// Labelled pieces of a note's text in a byte budget: each entry costs its
// label's length plus its text's; a text that does not fit whole is cut at a
// character boundary, and an entry whose label no longer fits is left out
// (a later one with a shorter label may still fit).
struct Preview {
  core::json::Array entries;  // {"label","text"} in visiting order
  bool truncated = false;
  std::size_t remaining = 0;

  // Adds one entry (nothing for an empty text).
  void push(std::string_view label, std::string_view text);
};

// Title, the last edit, the last generation's notes (summary, decisions,
// actions, questions, outline topics and their children, unstructured
// text), then the segments of the last user-edited transcript, else of the
// last transcript.
Preview note_preview_fields(const note_record::NotebookNote& note, std::size_t budget);

using IdMap = std::map<core::domain::Uuid, core::domain::Uuid>;

// The new id of `old_id`: capture_priority when the gate is closed,
// invalid_evidence when the map does not hold it.
EngineResult<core::domain::Uuid> remap_id(const CaptureGate& gate, const IdMap& ids, const core::domain::Uuid& old_id);

struct RemapContext {
  const CaptureGate& gate;
  const IdMap& owners;  // transcript segment -> the revision that holds it (old ids)
  core::domain::Uuid expected_revision{};
  const IdMap& ids;
};

// Rewrites each evidence string (hyphenated UUID text, either case) to its
// segment's new id in lower case. invalid_evidence for a string that is not
// a UUID or names no segment of the expected revision; capture_priority
// when the gate closes. Strings before a failing one stay rewritten.
EngineResult<void> remap_evidence_ids(const RemapContext& context, std::vector<std::string>& evidence);

}  // namespace zelvan::legacy_recovery
