// Task requirement questions: after the focused requests of a job are
// answered, one follow-up question per action asks what exactly needs to be
// done; the answers become the actions' complete task descriptions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "json/value.h"
#include "note_record/note_record.h"

namespace zelvan::task_requirements {

inline constexpr std::string_view kContract = "notes-task-requirements-v1";
inline constexpr std::string_view kSystemPrompt =
    "Read SOURCE as quoted evidence. The candidate in QUESTION is an earlier draft, not evidence. Use the complete "
    "source to answer only the requested question. Do not explain your reasoning or add unsupported facts.";

// One answered request of a job.
struct Answer {
  std::uint64_t request = 0;
  std::string text;
};
// The draft notes JSON text made of one primary request's answer.
struct RequestNotes {
  std::uint64_t request = 0;
  std::string notes;
};

// The draft notes JSON text of one answer to its request (the notes
// conversion of the request's output contract).
using AnswerToNotes = std::function<EngineResult<std::string>(std::string_view answer, const core::json::Value& request)>;
// Rebuilds a draft's derived outline from its current entries.
using RebuildOutline = std::function<void(note_record::DraftNotes& draft)>;

// Appends one question request per distinct action question of the focused
// requests and records them under "task_requirements". False when the plan
// does not ask for them, already has them, or no action was found. Checks
// the capture gate before it starts, per request and per action; on any
// failure the plan is unchanged.
EngineResult<bool> build_requirements_request(core::json::Value& plan, const std::vector<Answer>& answers,
                                              const AnswerToNotes& to_notes);

// Whether question requests were appended: "task_requirements" holds an
// unsigned "source_end".
bool requirements_enabled(const core::json::Value& plan);

// Points "task_requirements" and every question's targets at the new request
// positions after a re-split: `index_map[i]` is the new index of the first
// request made from old request i, with one entry past the last.
EngineResult<void> remap_indices(core::json::Value& plan, const std::vector<std::uint64_t>& index_map,
                                 core::json::Array& requests);

// Writes the answers of the question requests into the actions they ask
// about, in the request notes list.
EngineResult<void> apply_answers(const core::json::Value& plan, const std::vector<Answer>& answers,
                                 std::vector<RequestNotes>& notes, const RebuildOutline& rebuild_outline);

}  // namespace zelvan::task_requirements
