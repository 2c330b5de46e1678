#include "note_record/stored_states.h"

#include "json/parse.h"
#include "json/record.h"
#include "json/text_skip.h"

namespace zelvan::note_record {

std::optional<NoteStates> read_note_states(std::string_view text) {
  constexpr auto kProcessing = core::json::kind::enumeration<ProcessingState>(kProcessingStateNames);
  constexpr auto kCaptureState = core::json::kind::enumeration<ManifestState>(kManifestStateNames);
  // The note's own object is the first level of nesting, its capture the second.
  constexpr unsigned kInNote = core::json::kRecordDepth - 1;
  constexpr unsigned kInCapture = kInNote - 1;
  NoteStates states;
  bool capture_read = false;
  bool processing_read = false;
  core::json::TextCursor cursor(text);
  // The reading stops (the member answers false) at the first failure, or
  // once both are read.
  cursor.object([&](std::string_view name) {
    if (name == "processing") {
      if (processing_read || !kProcessing.read_text(cursor, states.processing)) return false;
      processing_read = true;
    } else if (name == "capture") {
      bool state_read = false;
      const bool read = !capture_read && cursor.object([&](std::string_view member) {
        if (member != "state") return core::json::skip_value(cursor, kInCapture);
        if (state_read) return false;
        state_read = true;
        return kCaptureState.read_text(cursor, states.capture);
      });
      if (!read || !state_read) return false;
      capture_read = true;
    } else if (!core::json::skip_value(cursor, kInNote)) {
      return false;
    }
    return !(capture_read && processing_read);
  });
  if (!capture_read || !processing_read) return std::nullopt;
  return states;
}

}  // namespace zelvan::note_record
