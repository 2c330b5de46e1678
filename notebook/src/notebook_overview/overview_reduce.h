// Combining the partial overviews of a notebook job: while the answers of a
// level span two or more chunks, each answer becomes a source of a smaller
// next level appended to the plan; and the evidence of an entry of the
// final answer is traced back, through every level, to the notes it came
// from.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "json/value.h"
#include "note_record/note_record.h"

namespace zelvan::notebook_overview {

// An answer as the job holds it: the chunk index and the text as received.
using ChunkAnswer = std::pair<std::uint64_t, std::string>;

// The topics of an outline as the reduce request carries them: per topic an
// object with its "text" and its "children" as stored.
core::json::Array outline_json(const std::vector<note_record::OutlineTopic>& topics);

// A reduce-level answer read as notes for its chunk (every entry marked as
// taken from that chunk): the failures of reading it against the chunk;
// invalid_request when the notes do not read back; invalid_model_output
// without a summary.
EngineResult<note_record::DraftNotes> read_reduce_answer(std::string_view answer, const core::json::Value& chunk);

// Appends the next level to `plan` and answers true when the current level
// ("reduce_start", "reduce_count") has two or more chunks; answers false
// and changes nothing otherwise. Answers of chunks outside the level are
// passed over. On a failure the plan is unchanged: invalid_config for a
// plan whose counters, "chunk_bytes" or "chunks" are not what they must be;
// invalid_evidence for a segment without a text id; invalid_request /
// invalid_model_output for an answer that is not notes with a summary;
// invalid_model_output when the new level does not shrink;
// capture_priority when a recording takes priority.
EngineResult<bool> build_reduce_request(core::json::Value& plan, std::span<const ChunkAnswer> answers);

// What resolving the entries of one final answer shares: the plan, its
// "sources" (an object) indexed by id, and the caller's capture gate.
struct ReduceContext {
  ReduceContext(const core::json::Value& plan, const core::json::Value& sources, const CaptureGate& gate);
  const core::json::Value& plan;
  const CaptureGate& gate;
  std::unordered_map<std::string_view, const core::json::Value*> sources;
};

// Rewrites an entry's evidence from reduce ids to the notes' source ids:
// the sources whose text equals the entry's (trimmed) when any do, else the
// one the text is attributed to, both with "source_scope"
// "related_note_outputs"; else every candidate with "notebook_inputs".
// "source_chunk_hashes" is dropped from `extra`.
EngineResult<void> resolve_reduce_sources(const ReduceContext& context, std::string_view text,
                                          std::vector<std::string>& evidence, core::json::Object& extra);

}  // namespace zelvan::notebook_overview
