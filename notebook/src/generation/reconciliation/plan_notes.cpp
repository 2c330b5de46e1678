/*
 * Carries a reconciliation plan over into the stored note texts: candidates merged away are
 * erased, and survivors take on the evidence and hashes of what was merged into them. apply_plan
 * first turns state and plan into a view, by which each candidate is settled in the parsed draft
 * of its part. The first draft then receives a record of the plan, outlines are rebuilt and the
 * drafts written out. The work is done on parsed copies, and the caller's notes are replaced only
 * at the very end, so a failure on the way leaves them unchanged.
 */
#include "generation/reconciliation/plan_notes.h"

#include <algorithm>
#include <utility>

#include "generation/note_delta/evidence.h"
#include "generation/reconciliation/plan_view.h"
#include "json/write.h"
#include "note_record/note_record.h"

namespace zelvan::reconciliation {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;
using note_record::DraftNotes;

constexpr std::string_view kChunkHashes = "source_chunk_hashes";

// The pointer leads into the given members and may not survive an append to them.
Value* find_member(Object& members, std::string_view key) {
  for (auto& member : members) {
    if (member.name == key) return &member.value;
  }
  return nullptr;
}

// Replaces a value in place when the key exists, so settling notes that already carry these
// members does not give them a key twice.
void set_member(Object& members, std::string_view key, Value value) {
  if (Value* found = find_member(members, key)) {
    *found = std::move(value);
  } else {
    members.push_back({std::string(key), std::move(value)});
  }
}

// Keeps the order of first appearance: "a", "b" followed by "b", "c" gives "a", "b", "c". The
// search is linear.
void add_once(Array& list, const Value& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

void add_once(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// What a surviving entry gains: the evidence and part digests of every
// candidate merged into it, then the sources the plan rested on.
EngineResult<void> merge_into(const ReconciliationState& state, const ReconciliationView& view, std::uint64_t ref,
                              std::vector<std::string>& evidence, Object& members) {
  // The pair of snapshot and ref leads back to the candidate in the stored record. It is set
  // before the hash list is looked up, because the append it may cause could leave that pointer
  // dangling.
  set_member(members, "semantic_candidate", Value(Array{Value(state.snapshot), Value(ref)}));
  Value* hashes = find_member(members, kChunkHashes);
  if (hashes != nullptr && !hashes->is_array()) {
    return engine_failure(EngineError::InvalidEvidence, "source_chunk_hashes is not a list");
  }
  // Creates the list on first use, so an entry that gains no hash does not get an empty one.
  // Nothing else is appended to members after that, which keeps the pointer good.
  const auto hash_list = [&]() -> Array& {
    if (hashes == nullptr) {
      members.push_back({std::string(kChunkHashes), Value::array()});
      hashes = &members.back().value;
    }
    return hashes->as_array();
  };
  // Reads the content held in the state, not the drafts, so it does not matter that merged entries
  // may already be erased there. A missing list is fine; one of the wrong type stops the whole
  // run.
  for (const std::uint64_t merged : view.members[ref]) {
    const Value& content = state.candidates[merged].content;
    if (const Value* list = content.find("evidence")) {
      if (!list->is_array()) return engine_failure(EngineError::InvalidEvidence, "evidence is not a list");
      for (const Value& id : list->as_array()) {
        if (!id.is_string()) return engine_failure(EngineError::InvalidEvidence, "evidence is not text");
        add_once(evidence, id.as_string());
      }
    }
    if (const Value* list = content.find(kChunkHashes)) {
      if (!list->is_array()) return engine_failure(EngineError::InvalidEvidence, "source_chunk_hashes is not a list");
      for (const Value& hash : list->as_array()) add_once(hash_list(), hash);
    }
  }
  // These sources are named by the plan and need not appear in any candidate's own evidence. Each
  // must have a text id.
  for (const std::uint64_t source_ref : view.evidence[ref]) {
    const Value& source = state.sources[source_ref];
    const Value* id = source.find("id");
    if (id == nullptr || !id->is_string()) return engine_failure(EngineError::InvalidEvidence, "source without id");
    add_once(evidence, id->as_string());
    add_once(hash_list(), member_or_null(source, "chunk_hash"));
  }
  return {};
}

// Removes or merges one entry of a list; the entry must be there.
template <class Entry>
EngineResult<void> settle(std::vector<Entry>& entries, const ReconciliationState& state,
                          const ReconciliationView& view, std::uint64_t ref) {
  // The index is the position in the list as first parsed. It still holds here only because
  // entries of the same list with higher positions are settled earlier.
  const std::uint64_t index = state.candidates[ref].index;
  if (index >= entries.size()) return engine_failure(EngineError::InvalidModelOutput, "candidate entry missing");
  if (!view.active[ref]) {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
    return {};
  }
  Entry& entry = entries[index];
  return merge_into(state, view, ref, entry.evidence, entry.other_members);
}

}  // namespace

// Keeps the full plan with its digest, and beside it what its numbers refer to: a "ref" is the
// position of a candidate or source in the state. Candidates are stored by place and kind and
// sources by id and hash, without their content.
Value reconciliation_record(const ReconciliationState& state, const ReconciliationPlan& plan) {
  Array attempts;
  for (const auto& id : state.attempts) attempts.emplace_back(core::domain::format_uuid(id));
  Array candidates;
  candidates.reserve(state.candidates.size());
  for (std::size_t ref = 0; ref < state.candidates.size(); ++ref) {
    const ReconciliationItem& item = state.candidates[ref];
    candidates.emplace_back(Object{{"chunk", Value(item.chunk)},
                                   {"index", Value(item.index)},
                                   {"kind", Value(name_of(item.kind))},
                                   {"ref", Value(ref)},
                                   {"step", Value(item.step)}});
  }
  Array sources;
  sources.reserve(state.sources.size());
  for (std::size_t ref = 0; ref < state.sources.size(); ++ref) {
    const Value& source = state.sources[ref];
    sources.emplace_back(Object{{"chunk", member_or_null(source, "chunk")},
                                {"chunk_hash", member_or_null(source, "chunk_hash")},
                                {"id", member_or_null(source, "id")},
                                {"ref", Value(ref)},
                                {"replay", member_or_null(source, "replay")},
                                {"step", member_or_null(source, "step")}});
  }
  Value references(Object{{"attempts", Value(std::move(attempts))},
                          {"candidates", Value(std::move(candidates))},
                          {"job_id", Value(core::domain::format_uuid(state.job_id))},
                          {"snapshot", Value(state.snapshot)},
                          {"sources", Value(std::move(sources))}});
  return Value(Object{{"hash", Value(plan_digest(plan))},
                      {"plan", plan_to_value(plan)},
                      {"references", std::move(references)},
                      {"version", Value(1)}});
}

EngineResult<void> apply_plan_to_notes(const ReconciliationState& state, const ReconciliationPlan& plan,
                                       std::vector<std::string>& notes) {
  // A plan that does not apply to this state is refused before any note is parsed.
  ZV_TRY_ASSIGN(const ReconciliationView view, apply_plan(state, plan));
  Value record = reconciliation_record(state, plan);

  std::vector<DraftNotes> drafts;
  drafts.reserve(notes.size());
  for (const std::string& text : notes) {
    auto draft = note_record::parse_draft_notes(text);
    if (!draft) return engine_failure(EngineError::Json, "notes: " + draft.error().detail);
    drafts.push_back(std::move(*draft));
  }
  // The record needs a first draft to live in, so an empty list is an error even when there are no
  // candidates.
  if (drafts.empty()) return engine_failure(EngineError::InvalidModelOutput, "no notes to reconcile");

  // From the last candidate to the first: a removal moves up only entries
  // already settled.
  for (std::uint64_t ref = state.candidates.size(); ref-- > 0;) {
    const ReconciliationItem& item = state.candidates[ref];
    if (item.chunk >= drafts.size()) return engine_failure(EngineError::InvalidModelOutput, "candidate part missing");
    DraftNotes& draft = drafts[item.chunk];
    switch (item.kind) {
      case ItemKind::Action: ZV_TRY(settle(draft.actions, state, view, ref)); break;
      case ItemKind::Decision: ZV_TRY(settle(draft.decisions, state, view, ref)); break;
      case ItemKind::Question: ZV_TRY(settle(draft.questions, state, view, ref)); break;
    }
  }
  // Replaces a record left by an earlier run instead of adding a second.
  set_member(drafts.front().other_members, "semantic_reconciliation", std::move(record));
  // Outlines derived from the categories show the removals.
  for (DraftNotes& draft : drafts) note_delta::rebuild_derived_outline(draft);

  // Collected apart from notes, so that a draft that fails to write cannot leave the caller with
  // old and new texts mixed.
  std::vector<std::string> written;
  written.reserve(drafts.size());
  for (const DraftNotes& draft : drafts) {
    auto text = core::json::write(note_record::draft_notes_to_value(draft));
    if (!text) return engine_failure(EngineError::Json, "notes do not write");
    written.push_back(std::move(*text));
  }
  notes = std::move(written);
  return {};
}

}  // namespace zelvan::reconciliation
