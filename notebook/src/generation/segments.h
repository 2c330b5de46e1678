// Input cut into model-sized chunks.
//
// A model request carries its input as chunks of segments {"id", "text"}.
// Segmentation cuts a list of input items under a byte budget (the compact
// JSON size of each segment, brackets and commas between segments not
// counted), preferring cuts between paragraphs, then before an unfinished
// sentence, then at white space, and never drops, adds or moves a
// character: per item, the segment texts over all chunks concatenate to the
// item's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "json/value.h"

namespace zelvan::notes {

// Cuts input items (objects with an "id" and a "text" string; other keys are
// ignored) into chunks {"segments": [{"id", "text"}, ...]} in input order.
// invalid_evidence for an item without string "id" and "text" and for input
// that gives no segment at all; object_too_large when one character does not
// fit beside an item's id; capture_priority when the gate closes (checked
// per item and every 1,024 characters of a paragraph), with no chunk kept.
EngineResult<std::vector<core::json::Value>> segment_inputs(std::vector<core::json::Value> items,
                                                            std::uint64_t budget, const CaptureGate& gate);

// Adds one piece (a segment object) to the chunk being built, closing it
// first when the piece would not fit: the closed chunk ends at its last
// paragraph break, else before its last unfinished sentence, when the tail
// it moves fits beside the piece; else it closes unchanged. A piece of the
// same id as the chunk's last segment extends that segment.
EngineResult<void> add_segment_piece(std::vector<core::json::Value>& chunks,
                                     std::vector<core::json::Value>& current, std::uint64_t& current_size,
                                     core::json::Value piece, std::uint64_t budget);

// The bytes a piece adds after the chunk's last segment: its compact JSON
// size, or only its text's escaped length when it extends a segment of the
// same id. invalid_request when a value does not write as JSON.
EngineResult<std::uint64_t> segment_cost(const core::json::Value* last, const core::json::Value& piece);

// Where the last sentence of a text begins when the text does not end with a
// complete one (closing quotes and brackets after the sentence end are
// passed over); nothing for a complete ending, when the unfinished
// sentence is the first or when it starts more than `within` bytes before
// the end.
std::optional<std::size_t> unfinished_sentence_start(std::string_view text,
                                                     std::size_t within = std::string_view::npos);

}  // namespace zelvan::notes
