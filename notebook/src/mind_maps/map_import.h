// Generated notes as mind-map topics, and the small topic operations the
// map commands share. An import turns one set of draft notes into a fixed
// tree under a root topic (outline topics with their children, one section
// topic per non-empty list with one topic per item); every imported topic
// carries an import key, and a key already in the map is not imported
// again, so a repeated import adds only what is new.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "mindmap/map_record.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"

namespace zelvan::mindmap {

using core::domain::Uuid;
using core::mindmap::MapEdge;
using core::mindmap::MapNode;

inline constexpr std::int64_t kOrderStep = 1024;

// Notes generated from a recording's transcript.
struct TranscriptSource {
  Uuid recording_id{};
  Uuid generation_id{};
  Uuid transcript_revision_id{};
};
// The output of a document generation.
struct OutputSource {
  Uuid generation_id{};
};
using ImportSource = std::variant<TranscriptSource, OutputSource>;

// One entry of a notes section as the import sees it: its text, an owner
// (actions only), its evidence and the members it keeps beyond these.
struct ImportItem {
  std::string text;
  std::optional<std::string> owner;
  std::vector<std::string> evidence;
  core::json::Object extra;
};

// Cited texts (the questions, and every other list of cited texts alike) as
// import items: same order and count, no owner.
std::vector<ImportItem> question_import_items(std::span<const note_record::CitedText> items);

// The largest order among the topics plus 1024 (1024 for none);
// ObjectTooLarge past the signed 64-bit range.
EngineResult<std::int64_t> next_order(std::span<const MapNode> topics);

// A user's topic: a new random id, the given values, both times `now_ms`.
EngineResult<MapNode> new_node(const Uuid& document_id, const std::optional<Uuid>& parent_id, std::string text,
                               std::int64_t order, std::int64_t now_ms);

// The first link from `from_id` to `to_id`, archived or not.
const MapEdge* find_edge(std::span<const MapEdge> edges, const Uuid& from_id, const Uuid& to_id);

// The normalized text an import key stands for, or none.
std::optional<std::string> key_text(std::string_view key);
// A key of an action item that names an owner.
bool is_action_key_with_owner(std::string_view key);

// Imports `notes` into the document's map. Answers {"added": n}.
// CapturePriority when a recording takes priority (at the start and before
// each topic: nothing is written then); AuthenticationFailed when a stored
// topic of the document cannot be read.
JsonResult import_outline(NotebookStore& store, const Uuid& document_id, const note_record::DraftNotes& notes,
                          const ImportSource& source, std::int64_t now_ms);

}  // namespace zelvan::mindmap
