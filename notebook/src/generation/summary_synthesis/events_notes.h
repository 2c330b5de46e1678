// The notes of an events stage: the folded events ledger as draft notes,
// every entry tied to the segments it was read from and to the digests of
// the requests behind it, with counters of what the ledger left aside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "events_contract/ledger_reading.h"
#include "json/value.h"
#include "note_record/note_record.h"

namespace zelvan::events_contract {

// What one request contributes as evidence.
struct SegmentSource {
  // Distinct segment ids in order of first occurrence, as written.
  std::vector<std::string> ids;
  // SHA-256 of the whole request's canonical JSON.
  std::string digest;
  // The segment texts joined without separator.
  std::string text;
};

// invalid_evidence for a missing request, segment list or id;
// invalid_request ("invalid identifier") for an id that is no UUID.
EngineResult<SegmentSource> segment_source(const core::json::Array& requests, std::uint64_t request);

// {"source_scope", "source_chunk_hashes"[, "extraction_occurrence"]}.
core::json::Object provenance(const std::vector<std::string>& digests,
                              const std::optional<core::json::Value>& occurrence);
// [{"chunk", "line"}...].
core::json::Value line_records(const std::vector<RequestText>& lines);

// The draft notes titled "Notes"; the first failed source lookup fails the
// whole conversion.
EngineResult<note_record::DraftNotes> parse_events_output(const EventsLedger& ledger,
                                                          const core::json::Array& requests);

}  // namespace zelvan::events_contract
