/*
 * Builds follow-up questions from the actions found by focused requests and later writes the
 * replies back into those actions. Questions are appended behind the primary requests in "chunks",
 * and the "task_requirements" record keeps the border between the two. Each question carries
 * targets naming a source request, an action index and a copy of the action's occurrence, which is
 * how a reply finds its way back. If requests are re-split in between, the record and the targets
 * have to be remapped together before the replies are applied.
 */
#include "generation/task_requirements/task_requirements.h"

#include <algorithm>
#include <map>
#include <optional>

#include "capture_gate/capture_gate.h"
#include "generation/focused_extraction/focused_extraction.h"
#include "generation/note_content.h"
#include "json/write.h"
#include "text/unicode.h"

namespace zelvan::task_requirements {

using core::json::Object;
using core::json::Value;

namespace {

// The question wording is part of the text hashed by question_key, so editing it changes the keys
// as well as the prompt.
constexpr std::string_view kQuestionTail =
    " for the task described by this draft?\nDraft:\n";
constexpr std::string_view kQuestionEnd =
    "\nWrite only the complete task description, including its required method, conditions and restrictions from "
    "SOURCE. Keep requirements associated with this task and its object. A statement about another object does not "
    "belong in this task. The responsible person is already stored; do not repeat their name or write headings, "
    "other tasks, decisions or questions.";

// Searches from the back, so of several members with the same name the last one wins.
const Value* find_member(const Object& object, std::string_view key) {
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (it->name == key) return &it->value;
  }
  return nullptr;
}

// Removes all members of that name before appending, so no duplicate survives for find_member to
// choose from. The member moves to the end of the object.
void set_member(Object& object, std::string_view key, Value value) {
  std::erase_if(object, [&](const core::json::Member& m) { return m.name == key; });
  object.push_back({std::string(key), std::move(value)});
}

std::optional<std::uint64_t> u64_member(const Value& object, std::string_view key) {
  const Value* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr ? value->to_u64() : std::nullopt;
}

// Whatever the parser objected to, callers see one Json error.
EngineResult<note_record::DraftNotes> read_notes(std::string_view text) {
  auto draft = note_record::parse_draft_notes(text);
  if (!draft) return engine_failure(EngineError::Json, "request notes are no draft notes");
  return std::move(draft).value();
}

std::string question_text(const note_record::DraftAction& action) {
  std::string text = action.owner ? "What exactly does " + *action.owner + " need to do" : "What exactly needs to be done";
  text += kQuestionTail;
  text += action.task;
  text += kQuestionEnd;
  return text;
}

// Two questions with the same key are asked once. Absent fields are hashed as null so that each
// value keeps its place in the list, which also makes a missing field equal to an explicit null.
// Segments and targets are not hashed: requests that agree on the listed fields share a question
// even when their segments differ.
EngineResult<std::string> question_key(const Value& request) {
  Value parts(core::json::Array{"task-detail-input-v1"});
  for (const std::string_view key : {"purpose", "source_context", "question", "system_prompt", "output_contract",
                                     "output_regex", "output_schema", "images", "native_eos_records",
                                     "max_output_tokens"}) {
    const Value* value = request.find(key);
    parts.push(value != nullptr ? *value : Value(nullptr));
  }
  return notes::json_sha256_hex(parts);
}

// A target's source request, below the primary requests' end.
EngineResult<std::uint64_t> target_source(const Value& target, std::uint64_t source_end) {
  const std::optional<std::uint64_t> index = u64_member(target, "source_index");
  // The border is exclusive: with a source end of 3, indices 0 to 2 are primary requests and 3 is
  // already the first question.
  if (!index || *index >= source_end) return engine_failure(EngineError::InvalidEvidence);
  return *index;
}

// Needs a map longer than `source_end`, which remap_indices has established before calling.
// `source_end` must be the old border, as the stored index is still an old one.
EngineResult<void> remap_target(Value& target, std::uint64_t source_end, const std::vector<std::uint64_t>& map) {
  ZV_TRY_ASSIGN(const std::uint64_t index, target_source(target, source_end));
  target.set("source_index", map[static_cast<std::size_t>(index)]);
  return {};
}

// The targets of a question request: its list when it has one, else its
// single target (missing: a null that fails later).
EngineResult<std::vector<Value>> targets_of(const Value& request) {
  if (const Value* list = request.find("task_requirement_targets")) {
    // A list that is present but empty is an error and does not fall back to the single target.
    if (!list->is_array() || list->as_array().empty()) return engine_failure(EngineError::InvalidEvidence);
    return list->as_array();
  }
  const Value* single = request.find("task_requirement_target");
  return std::vector<Value>{single != nullptr ? *single : Value(nullptr)};
}

}  // namespace

// New questions are collected in `made` and the plan is touched only after the loop, so each early
// return inside it leaves the plan as it was.
EngineResult<bool> build_requirements_request(Value& plan, const std::vector<Answer>& answers,
                                              const AnswerToNotes& to_notes) {
  const Value* enabled = plan.is_object() ? plan.find("task_requirements_enabled") : nullptr;
  // Only the boolean true enables this; the string "true" does not. An existing record of whatever
  // value stops a second run from appending the questions again.
  if (enabled == nullptr || !enabled->is_bool() || !enabled->as_bool() || plan.find("task_requirements") != nullptr) {
    return false;
  }
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  const Value* chunks = plan.find("chunks");
  if (chunks == nullptr || !chunks->is_array()) return engine_failure(EngineError::InvalidConfig);
  // This refers to the plan's own array, so nothing may be appended to it while the loop runs.
  const core::json::Array& requests = chunks->as_array();

  core::json::Array made;
  // Maps a question's key to its index in `made`.
  std::map<std::string, std::size_t> by_key;
  for (std::uint64_t i = 0; i < requests.size(); ++i) {
    ZV_TRY(gate.check());
    const Value& request = requests[static_cast<std::size_t>(i)];
    const Value* contract = request.is_object() ? request.find("output_contract") : nullptr;
    if (contract == nullptr || !focused_extraction::is_focused_contract(*contract)) continue;
    // Answers are matched by request number, not by position. Only focused requests get this far,
    // so an answer may be absent for the others.
    const auto answer = std::find_if(answers.begin(), answers.end(), [&](const Answer& a) { return a.request == i; });
    if (answer == answers.end()) return engine_failure(EngineError::InvalidModelOutput);
    ZV_TRY_ASSIGN(const std::string text, to_notes(answer->text, request));
    ZV_TRY_ASSIGN(const note_record::DraftNotes draft, read_notes(text));

    for (std::size_t j = 0; j < draft.actions.size(); ++j) {
      ZV_TRY(gate.check());
      const note_record::DraftAction& action = draft.actions[j];
      // Starts from a full copy, so the question keeps the source context, segments and limits of
      // the request that produced the action.
      Value question = request;
      question.set("output_contract", kContract);
      question.set("system_prompt", kSystemPrompt);
      question.set("output_regex", nullptr);
      question.set("question", question_text(action));
      std::erase_if(question.as_object(), [](const core::json::Member& m) { return m.name == "focus_question_template"; });
      // Copied into the target so that apply_answers can tell whether the action at this index is
      // still the same one.
      const Value* occurrence = find_member(action.other_members, "extraction_occurrence");
      Value target(Object{{"source_index", i},
                          {"action_index", static_cast<std::uint64_t>(j)},
                          {"occurrence", occurrence != nullptr ? *occurrence : Value(nullptr)}});
      // The key is taken after the contract, prompt, regex and question are replaced, because
      // those are among the hashed fields.
      ZV_TRY_ASSIGN(std::string key, question_key(question));
      if (const auto known = by_key.find(key); known != by_key.end()) {
        // A repeated question only gains a target. For example, requests 0 and 1 both yielding
        // "send the deck" for Ana give one question with two targets, while its single target
        // stays the first.
        made[known->second].find("task_requirement_targets")->push(std::move(target));
        continue;
      }
      // The size before the push is the index the question is about to get.
      by_key.emplace(std::move(key), made.size());
      // The single target takes a copy; the next line moves the original away.
      question.set("task_requirement_target", target);
      question.set("task_requirement_targets", Value(core::json::Array{std::move(target)}));
      made.push_back(std::move(question));
    }
  }
  if (made.empty()) return false;
  // Must be read before the append below, since `requests` is the array that grows. With three
  // requests and two questions, the source end is 3 and the questions sit at 3 and 4.
  const std::uint64_t source_end = requests.size();
  const std::uint64_t count = made.size();
  core::json::Array& list = plan.find("chunks")->as_array();
  for (Value& question : made) list.push_back(std::move(question));
  plan.set("task_requirements", Value(Object{{"count", count}, {"source_end", source_end}, {"version", 2}}));
  return true;
}

bool requirements_enabled(const Value& plan) {
  const Value* record = plan.is_object() ? plan.find("task_requirements") : nullptr;
  return record != nullptr && u64_member(*record, "source_end").has_value();
}

EngineResult<void> remap_indices(Value& plan, const std::vector<std::uint64_t>& index_map, core::json::Array& requests) {
  Value* record = plan.is_object() ? plan.find("task_requirements") : nullptr;
  const std::optional<std::uint64_t> source_end = record != nullptr ? u64_member(*record, "source_end") : std::nullopt;
  if (!source_end) return {};
  const std::optional<std::uint64_t> count = u64_member(*record, "count");
  // Checked by subtraction, because the sum itself could wrap around and look like a small index.
  if (!count || *count > UINT64_MAX - *source_end) return engine_failure(EngineError::InvalidConfig);
  const std::uint64_t end = *source_end + *count;
  // The end has to be an index of the map too, since its entry gives the new end: source end 3 and
  // count 1 need map[4], so at least five entries.
  if (end >= index_map.size()) return engine_failure(EngineError::InvalidConfig);
  const std::uint64_t new_start = index_map[static_cast<std::size_t>(*source_end)];
  const std::uint64_t new_end = index_map[static_cast<std::size_t>(end)];
  // A map that runs backwards would make the unsigned difference below wrap to a huge count.
  if (new_end < new_start) return engine_failure(EngineError::InvalidConfig);
  // With the map {0, 2, 3, 5, 6}, source end 3 and count 1 become 5 and 6 - 5 = 1. The local
  // `source_end` keeps the old value, which the targets below are checked against.
  record->set("source_end", new_start);
  record->set("count", new_end - new_start);

  for (Value& request : requests) {
    const Value* contract = request.is_object() ? request.find("output_contract") : nullptr;
    if (contract == nullptr || !contract->is_string() || contract->as_string() != kContract) continue;
    Value* single = request.find("task_requirement_target");
    if (single == nullptr) return engine_failure(EngineError::InvalidEvidence);
    // The single target and the list hold separate copies, so both have to be moved.
    ZV_TRY(remap_target(*single, *source_end, index_map));
    if (Value* list = request.find("task_requirement_targets")) {
      if (!list->is_array() || list->as_array().empty()) return engine_failure(EngineError::InvalidEvidence);
      for (Value& target : list->as_array()) ZV_TRY(remap_target(target, *source_end, index_map));
    }
  }
  return {};
}

EngineResult<void> apply_answers(const Value& plan, const std::vector<Answer>& answers,
                                 std::vector<RequestNotes>& notes, const RebuildOutline& rebuild_outline) {
  const Value* record = plan.is_object() ? plan.find("task_requirements") : nullptr;
  const std::optional<std::uint64_t> source_end = record != nullptr ? u64_member(*record, "source_end") : std::nullopt;
  if (!source_end) return {};
  const Value* chunks = plan.find("chunks");
  if (chunks == nullptr || !chunks->is_array()) return engine_failure(EngineError::InvalidConfig);
  const core::json::Array& requests = chunks->as_array();

  // Replies to primary requests may be in the list as well; the contract test passes over them.
  for (const Answer& answer : answers) {
    if (answer.request >= requests.size()) return engine_failure(EngineError::InvalidEvidence);
    const Value& request = requests[static_cast<std::size_t>(answer.request)];
    const Value* contract = request.is_object() ? request.find("output_contract") : nullptr;
    if (contract == nullptr || !contract->is_string() || contract->as_string() != kContract) continue;

    std::string_view text = core::text::trim_white_space(answer.text);
    // The end marker must stand on its own line after some text. A reply of " END " trims to
    // "END", which lacks the line break and is refused.
    if (text.size() <= 3 || !text.ends_with("\nEND")) return engine_failure(EngineError::InvalidModelOutput);
    // Cuts the four characters of the marker, then the white space left in front of it.
    const std::string_view body = core::text::trim_white_space(text.substr(0, text.size() - 4));
    // "NONE" keeps the draft task as it is, including its evidence.
    if (body.empty() || body == "NONE") continue;

    ZV_TRY_ASSIGN(const std::vector<Value> targets, targets_of(request));
    for (const Value& target : targets) {
      ZV_TRY_ASSIGN(const std::uint64_t source, target_source(target, *source_end));
      const std::optional<std::uint64_t> action_index = u64_member(target, "action_index");
      if (!action_index) return engine_failure(EngineError::InvalidEvidence);
      const auto entry =
          std::find_if(notes.begin(), notes.end(), [&](const RequestNotes& n) { return n.request == source; });
      if (entry == notes.end()) return engine_failure(EngineError::InvalidEvidence);
      // The notes are parsed afresh for each target, because an earlier target may have rewritten
      // the same entry.
      ZV_TRY_ASSIGN(note_record::DraftNotes draft, read_notes(entry->notes));
      if (*action_index >= draft.actions.size()) return engine_failure(EngineError::InvalidEvidence);
      note_record::DraftAction& action = draft.actions[static_cast<std::size_t>(*action_index)];

      // The question was asked about this very action: its occurrence (null
      // for none) is the one the target copied.
      const Value* occurrence = find_member(action.other_members, "extraction_occurrence");
      const Value* expected = target.find("occurrence");
      // Stands in for a missing occurrence on either side, so that absent and null compare equal.
      const Value none;
      if (!((occurrence != nullptr ? *occurrence : none) == (expected != nullptr ? *expected : none))) {
        return engine_failure(EngineError::InvalidEvidence);
      }

      // The source was only checked against the recorded border, which comes from the plan and
      // need not match the number of requests.
      if (source >= requests.size()) return engine_failure(EngineError::InvalidEvidence);
      const Value& primary = requests[static_cast<std::size_t>(source)];
      const Value* segments = primary.is_object() ? primary.find("segments") : nullptr;
      if (segments == nullptr || !segments->is_array()) return engine_failure(EngineError::InvalidEvidence);
      // The question is asked over the complete source, so the action then cites all segments of
      // its primary request: "s2" with segments "s3" and "s1" gives "s1", "s2", "s3".
      std::vector<std::string> evidence = action.evidence;
      for (const Value& segment : segments->as_array()) {
        const Value* id = segment.is_object() ? segment.find("id") : nullptr;
        if (id == nullptr || !id->is_string()) return engine_failure(EngineError::InvalidEvidence);
        evidence.push_back(id->as_string());
      }
      // std::unique drops only neighbouring repeats, so the sort has to come first.
      std::sort(evidence.begin(), evidence.end());
      evidence.erase(std::unique(evidence.begin(), evidence.end()), evidence.end());

      // Saves the draft wording; this has to happen before the task is overwritten.
      set_member(action.other_members, "task_requirement_draft", Value(action.task));
      action.task = std::string(body);
      action.evidence = std::move(evidence);
      set_member(action.other_members, "source_scope", Value("input_chunk"));
      set_member(action.other_members, "task_requirements_contract", Value(kContract));
      // Runs once the action is complete and before the draft is written, so the stored notes
      // carry the outline of the new task.
      rebuild_outline(draft);
      const std::optional<std::string> written = core::json::write(note_record::draft_notes_to_value(draft));
      if (!written) return engine_failure(EngineError::Json, "request notes do not write");
      entry->notes = *written;
    }
  }
  return {};
}

}  // namespace zelvan::task_requirements
