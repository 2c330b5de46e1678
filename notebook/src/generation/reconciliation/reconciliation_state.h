// The state a source-ordered reconciliation works on: every action,
// decision and question of a job's parts (the candidates), every passage
// and image those parts were read from (the sources), the step of each
// part, and the digest that names the whole input. It is rebuilt from the
// stored job for every command and never stored itself.
//
// Steps count the parts in order, except that a part which re-reads
// passages already carried by a focused-content part ("replay") takes the
// step of the text it re-reads instead of a step of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "domain/ids.h"
#include "json/value.h"
#include "note_record/note_record.h"

namespace zelvan::reconciliation {

inline constexpr std::string_view kSourceOrderedContract = "reconciliation-v3-source-ordered";

enum class ItemKind : std::uint8_t { Action, Decision, Question };
inline constexpr std::string_view kItemKindNames[] = {"action", "decision", "question"};
std::string_view name_of(ItemKind kind);

// One entry of a part's notes. Its position in the state's candidate list
// is the number plans and questions name it by.
struct ReconciliationItem {
  core::json::Value content;  // the entry as its draft-notes record writes it
  std::uint64_t chunk = 0;    // the part it comes from
  std::uint64_t step = 0;
  std::uint64_t index = 0;    // its position in that part's list of its kind
  ItemKind kind = ItemKind::Action;
};

struct ReconciliationState {
  std::vector<core::domain::Uuid> attempts;  // the answer read for each part, in part order
  std::string snapshot;                      // 64 lower-case hexadecimal digits
  std::vector<ReconciliationItem> candidates;
  // {"chunk", "step", "replay", "id", "text"} for a passage, {"chunk",
  // "step", "replay", "id", "image"} for an image; both with "chunk_hash".
  std::vector<core::json::Value> sources;
  core::domain::Uuid job_id{};
  std::uint64_t step_count = 0;
};

// What a plan makes of the candidates, one element per candidate.
struct ReconciliationView {
  std::vector<std::uint8_t> active;
  std::vector<std::set<std::uint64_t>> evidence;  // source numbers
  std::vector<std::set<std::uint64_t>> members;   // candidates merged in, itself included
};

// The answer read for one part: the attempt's id and its raw text.
struct PartAnswer {
  core::domain::Uuid id{};
  std::string_view raw;
};

// The notes of one part: its draft-notes JSON text (what the snapshot
// names), the same notes read, and the digest of the part's request.
// `request_text`, when not empty, is the compact text (members sorted) of
// that request, the text its digest was taken over: the snapshot then uses
// it in place of writing the request again.
struct PartNotes {
  std::string text;
  note_record::DraftNotes notes;
  std::string chunk_hash;
  std::string request_text;
};

// Reads a part's draft-notes text; Json for text that is not draft notes.
EngineResult<PartNotes> read_part_notes(std::string text, std::string chunk_hash);

// `answers`, `requests` and `notes` hold one element per part taking part,
// in part order. invalid_evidence for a focused segment without text "id"
// and "text", or re-read text that does not follow on from what its id
// carried; invalid_request for a value that cannot be written.
EngineResult<ReconciliationState> build_state(const core::domain::Uuid& job_id, const core::json::Value& plan,
                                              std::span<const PartAnswer> answers,
                                              std::span<const core::json::Value> requests,
                                              std::span<const PartNotes> notes);

// {"candidates", "snapshot", "sources", "step_count"}.
core::json::Value state_to_json(const ReconciliationState& state);
// {"active", "chunk", "content", "kind", "ref", "step"}.
core::json::Value item_to_json(const ReconciliationView& view, std::uint64_t ref, const ReconciliationItem& item);
// {"ref", "source"}.
core::json::Value source_ref_to_json(std::uint64_t ref, const core::json::Value& source);
// A copy of an object's member; null when it has none (or is no object).
core::json::Value member_or_null(const core::json::Value& object, std::string_view key);
// A source's step, when it is an unsigned integer.
std::optional<std::uint64_t> source_step(const core::json::Value& source);
// Whether a source repeats text a focused-content part already carries.
bool is_replay_source(const core::json::Value& source);
// The sources a step may rest on: not replayed, step at most `step`; ascending.
std::vector<std::uint64_t> visible_source_indexes(const ReconciliationState& state, std::uint64_t step);

}  // namespace zelvan::reconciliation
