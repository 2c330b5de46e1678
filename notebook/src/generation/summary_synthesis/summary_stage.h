// The stages of the title-and-summary synthesis. Each time answers have come
// in, the job handler asks for the next stage: the summaries of the parts
// (or of the previous stage) are merged, packed within what the model's
// context leaves after the instructions, and appended to the job's chunk
// list as "summary_synthesis" requests, until one request remains.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "json/value.h"
#include "note_record/note_record.h"

namespace zelvan::summary_synthesis {

// One answered step of a job: its chunk position and the answer text.
struct StageAnswer {
  std::uint64_t position = 0;
  std::string text;
};

// One answer read against the request it answers, every item carrying the
// request's sources and digest. Errors of the answer reading pass through;
// notes that do not read back give invalid_request.
EngineResult<note_record::DraftNotes> read_answer_notes(std::string_view answer, const core::json::Value& request);

// Appends the next stage once answers have come in (see below), after
// reading them: without a plan the parts' answers below the source end
// (focused-action parts left out), each folded into one summary; with a plan
// the summaries of the stage's answers, traced back to their sources. False
// when there is nothing to do: a job without a plan that is not asked to
// start one ("start" false, not a text job), a stage of one request, fewer
// than two parts, or no part answer with a summary. A plan whose stage or
// source end passes the end of the chunk list is invalid_config; an events
// job without a plan starts with its events title request. The job is
// unchanged on every failure.
EngineResult<bool> build_summary_request(core::json::Value& job, std::span<const StageAnswer> answers,
                                         std::uint64_t context_tokens, bool start);

// The byte budget of one stage request and its answer's token limit T, for
// a model context of `context_tokens`: T = (C - (⌈prompt bytes / 3⌉ + 128)) / 2,
// the budget 3·T. invalid_config below 96 bytes.
struct StageBudget {
  std::uint64_t max_output_tokens = 0;
  std::uint64_t bytes = 0;
};
EngineResult<StageBudget> stage_budget(std::uint64_t context_tokens, bool title);

// Items with byte-equal texts become one, keeping the first one's place:
// evidence as a sorted union, chunk digests appended where new.
std::vector<note_record::CitedText> merge_equal_summaries(std::vector<note_record::CitedText> items);

// Appends a stage that summarizes `partials` (the merged summaries of the
// answers read) and replaces the plan with it. False when there is no plan
// and fewer than two items; invalid_model_output with a plan and no item, or
// when the stage makes its input neither shorter nor fewer; invalid_config
// for a budget below 96 bytes or a plan without a valid "input_bytes". The
// job is unchanged unless a stage was appended.
EngineResult<bool> append_summary_stage(core::json::Value& job, std::vector<note_record::CitedText> partials,
                                        std::uint64_t context_tokens, const CaptureGate& gate);

// Appends a stage's requests to "chunks" and records the stage as the plan.
void record_stage(core::json::Value& job, std::uint64_t source_end, std::uint64_t input_bytes,
                  core::json::Value lineage, bool events, std::vector<core::json::Value> requests);

}  // namespace zelvan::summary_synthesis
