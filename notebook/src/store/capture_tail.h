// The tail of the capture that ended last, kept in the open store's memory
// for the live reader: never stored, gone when the store closes.
#pragma once

#include <cstdint>
#include <vector>

#include "note_record/note_record.h"

namespace zelvan::store {

struct CaptureTail {
  note_record::Uuid recording_id{};
  // Of the last 128 committed segments, those that end after the
  // recording's end minus 20 s.
  std::vector<note_record::SegmentCommit> retained_segments;
  std::uint64_t next_sequence = 0;  // last segment's sequence + 1, 0 without segments
  std::uint64_t end_ns = 0;         // end of the last segment or the last gap, the larger
};

}  // namespace zelvan::store
