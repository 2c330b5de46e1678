// Where a topic came from: its source references checked against the
// notebook as it is now (is the passage still there, can it be played, what
// does it say), and how far they support the topic's current text.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "document_generation/document_generation.h"
#include "mindmap/map_record.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"

namespace zelvan::mindmap {

using core::domain::Uuid;
using core::json::Value;
using core::mindmap::MapNode;

// The last recording a resolution loaded, kept by the caller from one
// reference to the next; a miss replaces it whole.
struct RecordingCache {
  std::optional<std::pair<Uuid, std::string>> key;  // document, recording id text
  std::optional<note_record::NotebookNote> note;    // none: not listed or gone
  std::map<std::pair<Uuid, Uuid>, const note_record::TranscriptSegment*> segments;  // (revision, segment)
  std::set<Uuid> revisions;
  std::set<std::uint64_t> stored_sequences;
};

// {"source", "available": false, "playable": false, "reason"}.
Value unavailable_source_entry(Value source, std::string_view reason);

// One reference as a source item: {"source", "available", "playable",
// "text", "recording_title" (audio), "reason"}.
JsonResult resolve_source(NotebookStore& store, const Uuid& document_id, Value reference, const CaptureGate& gate,
                          RecordingCache& cache);

// What a caller resolving many topics of one output shares.
struct SourceContext {
  document_generation::DocumentGeneration output;
  std::optional<Value> chunks;  // the plan's chunk list
};

struct NodeSources {
  std::vector<Value> items;
  std::string status;  // "unmatched", "explicit", "input_image", "matched" or "ambiguous"
};
EngineResult<NodeSources> resolve_node_sources(NotebookStore& store, const MapNode& node, const CaptureGate& gate,
                                               const SourceContext* context, RecordingCache& cache);

// The sources of every item of a saved output, for the output and overview
// records: {"summary", "actions", "decisions", "questions"}, each a list with,
// per item in order, the list of the "source" of each available source.
// Gives way only when the capture priority changes hands.
JsonResult resolve_output_sources(NotebookStore& store, const document_generation::DocumentGeneration& output);

// The answer of the "sources" action: the topic's own sources, else those of
// its live subtopics.
JsonResult topic_sources(NotebookStore& store, const Uuid& id);

}  // namespace zelvan::mindmap
