// Recording controls: pausing and resuming a live capture (the pause lives
// in the capture cursor; each newly reported stretch of it becomes a
// "user_pause" gap at the end of the timeline) and the markers of a
// recording, one sealed record per marker, with an optimistic version for
// edits and a soft "removed" flag.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/engine_error.h"
#include "json/fields.h"
#include "json/value.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"

namespace zelvan::recording_controls {

using note_record::Uuid;

inline constexpr std::size_t kMaxLabelBytes = 1024;
inline constexpr std::uint64_t kMaxMarkers = 512;

// A marker of a recording. Members the record does not name are kept, the
// last of a repeated one winning, and written back after the named ones in
// ascending byte order of their names.
struct RecordingMarker {
  Uuid id{};
  Uuid recording_id{};
  std::uint64_t at_ns = 0;
  std::string label;
  std::uint64_t version = 1;
  bool removed = false;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;
  std::map<std::string, core::json::Value> other_members;
  bool operator==(const RecordingMarker&) const = default;
};

// An object only; all eight named members required, none twice.
core::json::Decoded<RecordingMarker> read_marker(const core::json::Value& value);
core::json::Value marker_to_value(const RecordingMarker& marker);

inline constexpr std::string_view kCaptureControlActions[] = {"pause",      "pause_progress", "resume",
                                                              "add_marker", "edit_marker",    "markers"};

namespace control {
struct Pause {
  Uuid id{};
};
struct PauseProgress {
  Uuid id{};
  Uuid pause_id{};
  std::uint64_t duration_ns = 0;
};
struct Resume {
  Uuid id{};
  Uuid pause_id{};
  std::uint64_t duration_ns = 0;
};
struct AddMarker {
  Uuid id{};
  std::uint64_t at_ns = 0;
  std::string label;
  std::int64_t now_ms = 0;
};
struct EditMarker {
  Uuid id{};
  Uuid marker_id{};
  std::uint64_t expected_version = 0;
  std::string label;
  bool removed = false;
  std::int64_t now_ms = 0;
};
struct Markers {
  Uuid id{};
};
}  // namespace control

// The command of op "capture_control".
struct CaptureControl {
  std::variant<control::Pause, control::PauseProgress, control::Resume, control::AddMarker, control::EditMarker,
               control::Markers>
      action;
};

// Strict reading: the action by name or position, object or array form;
// unlisted members passed over, repeated or ill-typed ones refused, ids in
// any accepted UUID form.
core::json::Decoded<CaptureControl> decode_capture_control(const core::json::Value& command);
// The same for the engine's family table: the std::any holds a CaptureControl.
core::json::Decoded<std::any> read_capture_control_command(const core::json::Value& command);

JsonResult run_command(NotebookStore& store, const CaptureControl& command);

// The stored marker `marker_id` of recording `note_id`. A missing row is a
// database failure; a record of another marker or recording, version 0 or
// an over-long label is authentication_failed.
EngineResult<RecordingMarker> load_marker(NotebookStore& store, std::string_view note_id, std::string_view marker_id);
// Inserts the marker or replaces the stored record of its id.
EngineResult<void> save_marker(NotebookStore& store, const RecordingMarker& marker);

}  // namespace zelvan::recording_controls
