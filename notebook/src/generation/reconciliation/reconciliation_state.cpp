/*
 * Builds the state that reconciliation works on from a job's plan, requests, raw answers and
 * parsed notes, and writes it as JSON. read_part_notes parses the text of one part; build_state
 * hashes the inputs into a snapshot, gives the parts their steps and appends candidates and
 * sources part by part. Candidates and sources are known by their index in those lists, so the
 * order of appending decides what the numbers in a plan refer to. The snapshot ties a plan to
 * these inputs: apply_plan refuses one made for another.
 */
#include "generation/reconciliation/reconciliation_state.h"

#include <algorithm>
#include <map>
#include <utility>

#include "json/write.h"
#include "note_record/note_record.h"
#include "text/digest.h"

namespace zelvan::reconciliation {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;

// A request that is no object, or has no contract text, matches nothing and is treated as an
// ordinary part.
bool contract_is(const Value& request, std::string_view a, std::string_view b) {
  const Value* contract = request.is_object() ? request.find("output_contract") : nullptr;
  return contract != nullptr && contract->is_string() && (contract->as_string() == a || contract->as_string() == b);
}

// Parts that re-read passages a focused-content part already carries.
bool is_replay(const Value& request) {
  return contract_is(request, "notes-focused-actions-v2", "notes-focused-actions-v1");
}
bool is_focused_content(const Value& request) {
  return contract_is(request, "notes-focused-content-v2", "notes-focused-content-v1");
}

// A missing key or a value that is no list reads as an empty list. The static list gives the
// returned reference something to point to in that case.
const Array& list_of(const Value& request, std::string_view key) {
  static const Array kNone;
  const Value* list = request.is_object() ? request.find(key) : nullptr;
  return list != nullptr && list->is_array() ? list->as_array() : kNone;
}

// Both members are views into the request, so they are valid only while the requests stay in place
// unchanged.
struct FocusedSegment {
  std::string_view id;
  std::string_view text;
};

// Matching re-read text needs both the id and the text, so a segment lacking either is an error
// here, whereas build_state records a missing member of an ordinary segment as null.
EngineResult<FocusedSegment> focused_segment(const Value& segment) {
  const Value* id = segment.is_object() ? segment.find("id") : nullptr;
  const Value* text = segment.is_object() ? segment.find("text") : nullptr;
  if (id == nullptr || !id->is_string() || text == nullptr || !text->is_string()) {
    return engine_failure(EngineError::InvalidEvidence, "focused segment without text id and text");
  }
  return FocusedSegment{id->as_string(), text->as_string()};
}

// One non-empty text of a focused-content part, with the step of that part.
struct Carried {
  std::uint64_t step;
  std::string_view text;
};
// Where re-reading goes on: an index into Carrier::texts and a byte offset into that text. The
// offset stays below the text's length, because a finished text is left at once.
struct ReadPosition {
  std::size_t entry = 0;
  std::size_t offset = 0;
};
struct Carrier {
  std::vector<Carried> texts;  // in part order
  ReadPosition next;           // shared by every part that re-reads this id
};

// Steps per part: parts in order, replayed parts taking the largest step of
// the carried text they re-read, byte for byte and in order per id.
EngineResult<std::vector<std::uint64_t>> number_steps(std::span<const Value> requests, std::uint64_t& step_count) {
  // Two passes are needed: all carried texts are collected before any is matched, so a re-reading
  // part may stand before the part it repeats.
  std::vector<std::uint64_t> steps(requests.size(), 0);
  // The keys are views into the requests as well, so looking up an id copies nothing.
  std::map<std::string_view, Carrier, std::less<>> carried;
  std::uint64_t counter = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (is_replay(requests[i])) continue;
    steps[i] = counter;
    if (is_focused_content(requests[i])) {
      for (const Value& element : list_of(requests[i], "segments")) {
        ZV_TRY_ASSIGN(const FocusedSegment segment, focused_segment(element));
        // Leaving empty texts out means a stored text has at least one byte, so each round of the
        // matching loop makes progress.
        if (!segment.text.empty()) carried[segment.id].texts.push_back({counter, segment.text});
      }
    }
    // A re-reading part takes no number of its own. With content, re-reading and content parts in
    // that order, the content parts get steps 0 and 1 and the count is 2.
    ++counter;
  }
  step_count = counter;

  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!is_replay(requests[i])) continue;
    bool matched = false;
    std::uint64_t step = 0;
    for (const Value& element : list_of(requests[i], "segments")) {
      ZV_TRY_ASSIGN(const FocusedSegment segment, focused_segment(element));
      if (segment.text.empty()) continue;
      const auto found = carried.find(segment.id);
      if (found == carried.end()) return engine_failure(EngineError::InvalidEvidence, "re-read text of no part");
      // Taken by reference so that the position moves on for later segments and parts; a copy
      // would start again at the first text.
      Carrier& carrier = found->second;
      std::string_view rest = segment.text;
      // A segment may span several carried texts. With "abc" from step 0 and "def" from step 2
      // under one id, re-reading "abcd" takes "abc" and then "d", yields step 2 and leaves the
      // position before "ef", where the next segment with this id has to begin.
      while (!rest.empty()) {
        if (carrier.next.entry >= carrier.texts.size()) {
          return engine_failure(EngineError::InvalidEvidence, "re-read text runs past what was carried");
        }
        const Carried& entry = carrier.texts[carrier.next.entry];
        // The smaller of what is left in the carried text and in the segment; both are non-empty
        // here, so at least one byte is taken.
        const std::size_t take = std::min(entry.text.size() - carrier.next.offset, rest.size());
        if (entry.text.substr(carrier.next.offset, take) != rest.substr(0, take)) {
          return engine_failure(EngineError::InvalidEvidence, "re-read text differs from what was carried");
        }
        // The largest step over all segments is kept, so the part is not placed before any text it
        // draws on.
        step = std::max(step, entry.step);
        rest.remove_prefix(take);
        carrier.next.offset += take;
        // Moving on at once keeps the test for running past the end a plain comparison of the
        // entry index.
        if (carrier.next.offset == entry.text.size()) carrier.next = {carrier.next.entry + 1, 0};
      }
      matched = true;
    }
    // A part with no segments, or only empty ones, offers no text to derive a step from.
    if (!matched) return engine_failure(EngineError::InvalidEvidence, "re-reading part without text");
    steps[i] = step;
  }
  // Carried text that no part re-reads is not an error.
  return steps;
}

// Writes `plan` with its members sorted, as `PieceWriter::value` does, but
// takes the requests of the parts in `notes` that carry their own compact
// text from there instead of writing them again; only when `requests` are
// the first elements of the plan's one "chunks" list themselves. False, as
// `value`, when a float is not finite.
bool write_plan(core::json::PieceWriter& writer, const Value& plan, std::span<const Value> requests,
                std::span<const PartNotes> notes) {
  constexpr auto kSorted = core::json::MemberOrder::Sorted;
  const bool shared = std::any_of(notes.begin(), notes.end(), [](const PartNotes& n) { return !n.request_text.empty(); });
  const auto is_chunks = [](const core::json::Member& m) { return m.name == "chunks"; };
  // The shortcut needs a single "chunks" member, since it replaces the elements of one known list;
  // a plan with none or several is written the ordinary way.
  if (!shared || !plan.is_object() || std::count_if(plan.as_object().begin(), plan.as_object().end(), is_chunks) != 1) {
    return writer.value(plan, kSorted);
  }
  const Value* chunks = plan.find("chunks");
  // Comparing addresses, not contents, proves that element k of the list is request k itself, so
  // the prepared text of notes[k] belongs to it.
  if (!chunks->is_array() || chunks->as_array().data() != requests.data() || notes.size() > requests.size()) {
    return writer.value(plan, kSorted);
  }
  std::vector<const core::json::Member*> listed;
  listed.reserve(plan.as_object().size());
  for (const core::json::Member& member : plan.as_object()) listed.push_back(&member);
  // Pointers are sorted, so no member is copied, and the stable sort keeps members of equal name
  // in their given order. The order has to agree with the writer's own sorted order, or the two
  // paths would hash different bytes for the same plan.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const core::json::Member* a, const core::json::Member* b) { return a->name < b->name; });
  writer.punctuation("{");
  for (std::size_t m = 0; m < listed.size(); ++m) {
    if (m != 0) writer.punctuation(",");
    writer.string(listed[m]->name);
    writer.punctuation(":");
    const Value& value = listed[m]->value;
    if (!is_chunks(*listed[m])) {
      if (!writer.value(value, kSorted)) return false;
      continue;
    }
    writer.punctuation("[");
    const Array& all = value.as_array();
    for (std::size_t k = 0; k < all.size(); ++k) {
      if (k != 0) writer.punctuation(",");
      if (k < notes.size() && !notes[k].request_text.empty()) {
        // Passed through as raw text, because writing it as a string would quote it. It has to
        // equal the request's sorted compact form; otherwise the snapshot would depend on whether
        // the text was supplied.
        writer.punctuation(notes[k].request_text);
      } else if (!writer.value(all[k], kSorted)) {
        return false;
      }
    }
    writer.punctuation("]");
  }
  writer.punctuation("}");
  return true;
}

// SHA-256 of the compact text of [contract, job id, plan, [[attempt id,
// raw]...], [output...]], fed to the hash piece by piece.
EngineResult<std::string> snapshot_of(const core::domain::Uuid& job_id, const Value& plan,
                                      std::span<const Value> requests, std::span<const PartAnswer> answers,
                                      std::span<const PartNotes> notes) {
  core::text::Sha256Stream hash;
  // The writer's pieces go straight into the hash, so the whole text, which can hold large
  // requests and answers, is never assembled in memory.
  core::json::PieceWriter writer([&hash](std::string_view piece) {
    hash.update({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
  });
  writer.punctuation("[");
  // The contract name opens the hashed text, so the same job under another contract name gets
  // another snapshot.
  writer.string(kSourceOrderedContract);
  writer.punctuation(",");
  writer.string(core::domain::format_uuid(job_id));
  writer.punctuation(",");
  if (!write_plan(writer, plan, requests, notes)) return engine_failure(EngineError::Json, "plan does not write as JSON");
  // The brackets and commas are written by hand. For two parts this gives
  // ,[["id","raw"],["id","raw"]],["out","out"]] and for none ,[],[]] so the text stays valid JSON
  // either way.
  writer.punctuation(",[");
  for (std::size_t i = 0; i < answers.size(); ++i) {
    writer.punctuation(i == 0 ? "[" : ",[");
    writer.string(core::domain::format_uuid(answers[i].id));
    writer.punctuation(",");
    // Answers are hashed as quoted JSON strings, so text cannot shift from one answer to the next
    // without changing the snapshot.
    writer.string(answers[i].raw);
    writer.punctuation("]");
  }
  writer.punctuation("],[");
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i != 0) writer.punctuation(",");
    writer.string(notes[i].text);
  }
  writer.punctuation("]]");
  // The writer may still hold text back; it must reach the hash before the digest is taken.
  writer.flush();
  const core::text::Sha256 digest = hash.finish();
  return core::text::to_hex(digest);
}

// The position k within the part's own category is kept with the candidate; together with chunk
// and kind it locates the entry in that part's notes.
void add_candidates(ReconciliationState& state, Array entries, ItemKind kind, std::uint64_t chunk,
                    std::uint64_t step) {
  for (std::size_t k = 0; k < entries.size(); ++k) {
    state.candidates.push_back({std::move(entries[k]), chunk, step, k, kind});
  }
}

// Keeps the list's order, so the position in the result is also the position in the draft.
template <class Entry, class Write>
Array entries_of(const std::vector<Entry>& list, Write write) {
  Array entries;
  entries.reserve(list.size());
  for (const Entry& entry : list) entries.push_back(write(entry));
  return entries;
}

}  // namespace

std::string_view name_of(ItemKind kind) { return kItemKindNames[static_cast<std::size_t>(kind)]; }

EngineResult<PartNotes> read_part_notes(std::string text, std::string chunk_hash) {
  auto draft = note_record::parse_draft_notes(text);
  if (!draft) return engine_failure(EngineError::Json, "part notes: " + draft.error().detail);
  // The text is moved only after parsing has read it. The last member, the request's compact text,
  // starts empty, and write_plan then writes the request itself unless a text is filled in.
  return PartNotes{std::move(text), std::move(draft).value(), std::move(chunk_hash), {}};
}

EngineResult<ReconciliationState> build_state(const core::domain::Uuid& job_id, const Value& plan,
                                              std::span<const PartAnswer> answers, std::span<const Value> requests,
                                              std::span<const PartNotes> notes) {
  // The loops below index all three lists by the same part number, so unequal lengths are refused
  // first.
  if (answers.size() != requests.size() || notes.size() != requests.size()) {
    return engine_failure(EngineError::InvalidConfig, "parts, answers and outputs differ in number");
  }
  ReconciliationState state;
  state.job_id = job_id;
  // The snapshot covers the note texts as they came, not the parsed drafts, so two texts that
  // parse alike still give different snapshots.
  ZV_TRY_ASSIGN(state.snapshot, snapshot_of(job_id, plan, requests, answers, notes));
  ZV_TRY_ASSIGN(const std::vector<std::uint64_t> steps, number_steps(requests, state.step_count));

  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Value& request = requests[i];
    const std::string& chunk_hash = notes[i].chunk_hash;
    const note_record::DraftNotes& draft = notes[i].notes;
    // Candidates are numbered actions first, then decisions, then questions, part by part. If part
    // 0 has three actions, a decision and a question, they are 0 to 4, and the first entry of part
    // 1 is 5.
    add_candidates(state, entries_of(draft.actions, note_record::draft_action_to_value), ItemKind::Action, i,
                   steps[i]);
    add_candidates(state, entries_of(draft.decisions, note_record::cited_text_to_value), ItemKind::Decision, i,
                   steps[i]);
    add_candidates(state, entries_of(draft.questions, note_record::cited_text_to_value), ItemKind::Question, i,
                   steps[i]);

    const bool replay = is_replay(request);
    for (const Value& segment : list_of(request, "segments")) {
      // Within a part the segments come before the images, which fixes the source numbers. A
      // segment without an id or text is kept with null in its place, so the sources after it keep
      // their numbers.
      state.sources.emplace_back(Object{{"chunk", Value(i)},
                                        {"chunk_hash", Value(chunk_hash)},
                                        {"id", member_or_null(segment, "id")},
                                        {"replay", Value(replay)},
                                        {"step", Value(steps[i])},
                                        {"text", member_or_null(segment, "text")}});
    }
    for (const Value& image : list_of(request, "images")) {
      // An image is marked as not replayed even in a re-reading part: only segments are matched
      // against carried text, so hiding the image could lose it altogether. Its id comes from
      // "source_id".
      state.sources.emplace_back(Object{{"chunk", Value(i)},
                                        {"chunk_hash", Value(chunk_hash)},
                                        {"id", member_or_null(image, "source_id")},
                                        {"image", image},
                                        {"replay", Value(false)},
                                        {"step", Value(steps[i])}});
    }
  }
  // Attempt ids stand in part order, so entry i belongs to the part that candidates and sources
  // call chunk i.
  state.attempts.reserve(answers.size());
  for (const PartAnswer& answer : answers) state.attempts.push_back(answer.id);
  return state;
}

// "ref" is the index in the state's list, the number by which plans name a candidate or source. A
// candidate's position within its category is not written.
Value state_to_json(const ReconciliationState& state) {
  Array candidates;
  candidates.reserve(state.candidates.size());
  for (std::size_t ref = 0; ref < state.candidates.size(); ++ref) {
    const ReconciliationItem& item = state.candidates[ref];
    candidates.emplace_back(Object{{"chunk", Value(item.chunk)},
                                   {"content", item.content},
                                   {"kind", Value(name_of(item.kind))},
                                   {"ref", Value(ref)},
                                   {"step", Value(item.step)}});
  }
  Array sources;
  sources.reserve(state.sources.size());
  for (std::size_t ref = 0; ref < state.sources.size(); ++ref) sources.push_back(source_ref_to_json(ref, state.sources[ref]));
  return Value(Object{{"candidates", Value(std::move(candidates))},
                      {"snapshot", Value(state.snapshot)},
                      {"sources", Value(std::move(sources))},
                      {"step_count", Value(state.step_count)}});
}

Value item_to_json(const ReconciliationView& view, std::uint64_t ref, const ReconciliationItem& item) {
  // A number beyond the view counts as inactive instead of reading past the end of the list.
  const bool active = ref < view.active.size() && view.active[ref] != 0;
  return Value(Object{{"active", Value(active)},
                      {"chunk", Value(item.chunk)},
                      {"content", item.content},
                      {"kind", Value(name_of(item.kind))},
                      {"ref", Value(ref)},
                      {"step", Value(item.step)}});
}

Value source_ref_to_json(std::uint64_t ref, const Value& source) {
  // The source is nested under its own key, so its members cannot collide with "ref".
  return Value(Object{{"ref", Value(ref)}, {"source", source}});
}

// An absent key, an explicit null and a value that is no object all give null, so callers cannot
// tell them apart.
Value member_or_null(const Value& object, std::string_view key) {
  const Value* found = object.is_object() ? object.find(key) : nullptr;
  return found ? *found : Value();
}

// Empty when there is no step or when it does not convert to an unsigned 64-bit integer.
std::optional<std::uint64_t> source_step(const Value& source) {
  const Value* step = source.is_object() ? source.find("step") : nullptr;
  return step != nullptr ? step->to_u64() : std::nullopt;
}

// Only the boolean true counts; a source without the mark is an ordinary one.
bool is_replay_source(const Value& source) {
  const Value* replay = source.is_object() ? source.find("replay") : nullptr;
  return replay != nullptr && *replay == Value(true);
}

std::vector<std::uint64_t> visible_source_indexes(const ReconciliationState& state, std::uint64_t step) {
  std::vector<std::uint64_t> visible;
  for (std::size_t ref = 0; ref < state.sources.size(); ++ref) {
    const Value& source = state.sources[ref];
    // The same text is already listed as a source of the part that carried it, so a replayed copy
    // would show the passage twice.
    if (is_replay_source(source)) continue;
    const auto number = source_step(source);
    // The given step itself is included. For sources at steps 0, 1, 1 and 2, none replayed, step 1
    // gives the indexes 0, 1 and 2. A source without a readable step is left out.
    if (number && *number <= step) visible.push_back(ref);
  }
  return visible;
}

}  // namespace zelvan::reconciliation
