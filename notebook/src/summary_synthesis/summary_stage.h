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

#include "capture_gate/capture_gate.h"
#include "ffi/engine_error.h"
#include "json/value.h"
#include "note_record/note_record.h"

namespace zelvan::summary_synthesis {

// One answered step of a job: its chunk position and the answer text.
struct StageAnswer {
  std::uint64_t position = 0;
  std::string text;
};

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

}  // namespace zelvan::summary_synthesis
