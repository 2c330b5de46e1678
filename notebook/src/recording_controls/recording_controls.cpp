/*
 * Carries out the commands that pause and resume a capture and that add, edit and list its
 * markers. decode_capture_control turns a JSON command into a typed action, and run_command sends
 * it to its handler. Pause state lives in the capture's journal cursor, which is loaded anew for
 * each pause or progress command. Markers are sealed payloads in the recording_markers table and
 * pass through load_marker and save_marker, which must agree on the string from marker_data.
 * Handlers report failure through their result.
 */
#include "recording_controls/recording_controls.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "domain/ids.h"
#include "json/record.h"
#include "json/write.h"
#include "platform/clock.h"
#include "recordings/capture_journal.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "text/secure.h"
#include "vault/sealed_json.h"

namespace zelvan::recording_controls {
namespace {

using capture_journal::CaptureCursor;
using core::json::decode_failure;
using core::json::Decoded;
using core::json::Value;
namespace json = core::json;

// The ceiling for the end position in pause_progress and for a marker's version in edit_marker.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// An object only; the members it does not name are kept (the later of a
// repeated one wins) and written back after its own in byte order.
constexpr auto kMarkerRecord = json::record<RecordingMarker>(
    {.shapes = json::Shapes::ObjectOnly, .unknown = json::Unknown::Ignore},
    json::field::required("id", &RecordingMarker::id, json::kind::uuid),
    json::field::required("recording_id", &RecordingMarker::recording_id, json::kind::uuid),
    json::field::required("at_ns", &RecordingMarker::at_ns, json::kind::u64),
    json::field::required("label", &RecordingMarker::label, json::kind::text),
    json::field::required("version", &RecordingMarker::version, json::kind::u64),
    json::field::required("removed", &RecordingMarker::removed, json::kind::boolean),
    json::field::required("created_at_unix_ms", &RecordingMarker::created_at_unix_ms, json::kind::i64),
    json::field::required("updated_at_unix_ms", &RecordingMarker::updated_at_unix_ms, json::kind::i64),
    json::field::kept(&RecordingMarker::other_members, json::kept_map));

// Commands pass over members they do not name.
constexpr json::Form kCommandForm{.unknown = json::Unknown::Ignore};
namespace field = json::field;
namespace kind = json::kind;

constexpr auto kPauseCommand = json::record<control::Pause>(kCommandForm, field::required("id", &control::Pause::id, kind::uuid));
constexpr auto kMarkersCommand =
    json::record<control::Markers>(kCommandForm, field::required("id", &control::Markers::id, kind::uuid));
constexpr auto kProgressCommand = json::record<control::PauseProgress>(
    kCommandForm, field::required("id", &control::PauseProgress::id, kind::uuid),
    field::required("pause_id", &control::PauseProgress::pause_id, kind::uuid),
    field::required("duration_ns", &control::PauseProgress::duration_ns, kind::u64));
constexpr auto kResumeCommand = json::record<control::Resume>(
    kCommandForm, field::required("id", &control::Resume::id, kind::uuid),
    field::required("pause_id", &control::Resume::pause_id, kind::uuid),
    field::required("duration_ns", &control::Resume::duration_ns, kind::u64));
// "label" may be left out when a marker is added; kEditCommand requires it.
constexpr auto kAddCommand = json::record<control::AddMarker>(
    kCommandForm, field::required("id", &control::AddMarker::id, kind::uuid),
    field::required("at_ns", &control::AddMarker::at_ns, kind::u64),
    field::defaulted("label", &control::AddMarker::label, kind::text),
    field::required("now_ms", &control::AddMarker::now_ms, kind::i64));
// An edit overwrites both label and removal flag, so a command that means to remove a marker must
// still restate its label.
constexpr auto kEditCommand = json::record<control::EditMarker>(
    kCommandForm, field::required("id", &control::EditMarker::id, kind::uuid),
    field::required("marker_id", &control::EditMarker::marker_id, kind::uuid),
    field::required("expected_version", &control::EditMarker::expected_version, kind::u64),
    field::required("label", &control::EditMarker::label, kind::text),
    field::defaulted("removed", &control::EditMarker::removed, kind::boolean),
    field::required("now_ms", &control::EditMarker::now_ms, kind::i64));

// Holds both ids, so the string differs between notes and between markers. Sealing and opening
// both use it, and a change of its form has to consider the rows already stored.
std::string marker_data(std::string_view note_id, std::string_view marker_id) {
  return "recording-marker:" + std::string(note_id) + ":" + std::string(marker_id);
}

// No open journal: conflict when the note exists, the note's error otherwise.
EngineError without_journal(NotebookStore& store, std::string_view note_id) {
  auto note = recordings::get_note(store, note_id);
  if (!note) return std::move(note).error();
  return EngineError(EngineError::Conflict, "the capture is not open");
}

EngineResult<CaptureCursor> open_cursor(NotebookStore& store, std::string_view note_id) {
  ZV_TRY_ASSIGN(std::optional<CaptureCursor> cursor, capture_journal::load_journal(store, note_id));
  // An absent journal is not an error of load_journal, so it is turned into one here; the handlers
  // can then rely on having a cursor.
  if (!cursor) return core::fail(without_journal(store, note_id));
  return std::move(*cursor);
}

JsonResult pause(NotebookStore& store, const control::Pause& command) {
  const std::string id = core::domain::format_uuid(command.id);
  ZV_TRY_ASSIGN(CaptureCursor cursor, open_cursor(store, id));
  // A second pause while one is open writes nothing and answers with the id of the open one, so
  // the command can be repeated.
  if (!cursor.pause) {
    const auto pause_id_text = core::new_id();
    // A failed id and an id that does not parse end the same way, before the cursor is changed.
    const auto pause_id = pause_id_text ? core::domain::parse_uuid(*pause_id_text) : std::nullopt;
    if (!pause_id) return engine_failure(EngineError::RandomUnavailable);
    const std::int64_t now = core::platform::now_unix_ms();
    // A clock set before 1970 reads negative and is stored as 0; the bare cast would turn -1 into
    // 18446744073709551615.
    cursor.pause = capture_journal::PausedCapture{*pause_id, now < 0 ? 0 : static_cast<std::uint64_t>(now), 0};
    // Written before the answer is built, so a pause_id that reaches the caller is already on
    // record.
    ZV_TRY(capture_journal::write_cursor(store, id, cursor));
  }
  Value answer = Value::object();
  answer.set("paused", true);
  answer.set("pause_id", core::domain::format_uuid(cursor.pause->id));
  answer.set("end_ns", cursor.end_ns);
  return answer;
}

JsonResult pause_progress(NotebookStore& store, const control::PauseProgress& command) {
  const std::string id = core::domain::format_uuid(command.id);
  ZV_TRY_ASSIGN(CaptureCursor cursor, open_cursor(store, id));
  // Progress must name the pause that is open; a late report for an earlier pause gets a conflict
  // and changes nothing.
  if (!cursor.pause || cursor.pause->id != command.pause_id) return engine_failure(EngineError::Conflict);
  const std::uint64_t observed = cursor.pause->observed_ns;
  // The duration is the running total of this pause, not a step, so it may stay equal or grow up
  // to kMaxPauseNs but never shrink.
  if (command.duration_ns < observed || command.duration_ns > capture_journal::kMaxPauseNs) {
    return engine_failure(EngineError::Conflict);
  }
  // The part not yet in the journal: with 5 s observed and 8 s reported, a gap of 3 s is written.
  // A repeated report leaves 0, writes nothing and is still answered.
  const std::uint64_t rest = command.duration_ns - observed;
  // Copied before write_event is handed the cursor, so the answer below adds to the old end
  // whatever that call does with it.
  const std::uint64_t end = cursor.end_ns;
  if (rest != 0) {
    // Set before the write so that the cursor handed over already carries the new total.
    cursor.pause->observed_ns = command.duration_ns;
    ZV_TRY(capture_journal::write_event(store, id, cursor, end, rest, note_record::GapReason::UserPause));
  }
  Value answer = Value::object();
  answer.set("paused", true);
  // Compares against the room left instead of adding first, since the sum could wrap. With end at
  // kMax - 2 and rest 5, 5 is more than 2 and the answer is kMax.
  answer.set("end_ns", rest > kMax - end ? kMax : end + rest);
  return answer;
}

JsonResult add_marker(NotebookStore& store, const control::AddMarker& command) {
  // The limit counts bytes, not characters, so a label in a non-Latin script reaches it with fewer
  // characters.
  if (command.label.size() > kMaxLabelBytes) return engine_failure(EngineError::ObjectTooLarge);
  const std::string id = core::domain::format_uuid(command.id);
  ZV_TRY_ASSIGN(const std::uint64_t end, capture_journal::current_end_ns(store, id));
  // A marker may stand exactly at the current end, but not past it.
  if (command.at_ns > end) return engine_failure(EngineError::InvalidConfig);
  ZV_TRY_ASSIGN(const auto count, sql::query_row<std::uint64_t>(
                                      store.db, sql::Sql("SELECT COUNT(*) FROM recording_markers WHERE note_id=?1"),
                                      {id}));
  // The count has no condition on removal, which is a flag inside the sealed payload. Removed
  // markers therefore still take up room under the limit.
  if (std::get<0>(count) >= kMaxMarkers) return engine_failure(EngineError::ObjectTooLarge);

  const auto marker_id_text = core::new_id();
  const auto marker_id = marker_id_text ? core::domain::parse_uuid(*marker_id_text) : std::nullopt;
  if (!marker_id) return engine_failure(EngineError::RandomUnavailable);
  RecordingMarker marker;
  marker.id = *marker_id;
  marker.recording_id = command.id;
  marker.at_ns = command.at_ns;
  marker.label = command.label;
  // Versions start at 1; load_marker refuses a stored 0.
  marker.version = 1;
  marker.removed = false;
  marker.created_at_unix_ms = command.now_ms;
  marker.updated_at_unix_ms = command.now_ms;
  ZV_TRY(save_marker(store, marker));
  return marker_to_value(marker);
}

JsonResult edit_marker(NotebookStore& store, const control::EditMarker& command) {
  if (command.label.size() > kMaxLabelBytes) return engine_failure(EngineError::ObjectTooLarge);
  ZV_TRY_ASSIGN(RecordingMarker marker, load_marker(store, core::domain::format_uuid(command.id),
                                                    core::domain::format_uuid(command.marker_id)));
  // The expected version guards against overwriting someone else's change. If the stored version
  // is 3 and the command expects 3, the edit is saved as 4. The same command sent again finds 4,
  // sees its label and flag already in place, and gets the stored record; with another label it
  // gets a conflict.
  if (marker.version == command.expected_version) {
    // One more step would wrap the version to 0, and load_marker would then refuse the marker.
    if (marker.version == kMax) return engine_failure(EngineError::ObjectTooLarge);
    // The loaded record is changed in place, so its creation time and the members kept in
    // other_members survive the edit.
    marker.label = command.label;
    marker.removed = command.removed;
    marker.updated_at_unix_ms = command.now_ms;
    ++marker.version;
    ZV_TRY(save_marker(store, marker));
    return marker_to_value(marker);
  }
  // An edit already applied answers the stored record.
  if (marker.label == command.label && marker.removed == command.removed) return marker_to_value(marker);
  return engine_failure(EngineError::Conflict);
}

JsonResult markers(NotebookStore& store, const control::Markers& command) {
  const std::string id = core::domain::format_uuid(command.id);
  // The position is not used; the call is made for its error, which ends the command before the
  // table is read.
  ZV_TRY(capture_journal::current_end_ns(store, id));
  std::vector<std::string> ids;
  {
    // The size check below works only while this LIMIT is greater than kMaxMarkers, so raising
    // that constant means raising the 513 too. The enclosing block destroys the statement before
    // load_marker runs its own queries.
    ZV_TRY_ASSIGN(sql::Statement statement,
                  sql::prepare(store.db, sql::Sql("SELECT id FROM recording_markers WHERE note_id=?1 ORDER BY id LIMIT 513")));
    ZV_TRY(sql::bind_parameters(statement, {id}));
    for (;;) {
      ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
      if (!has_row) break;
      ZV_TRY_ASSIGN(std::string marker_id, sql::Row(statement.handle()).text(0));
      ids.push_back(std::move(marker_id));
    }
  }
  if (ids.size() > kMaxMarkers) return engine_failure(EngineError::ObjectTooLarge);
  std::vector<RecordingMarker> loaded;
  loaded.reserve(ids.size());
  for (const std::string& marker_id : ids) {
    // One malformed id, or one marker that fails to load, fails the whole list; a shortened list
    // is never returned.
    if (!core::domain::parse_uuid(marker_id)) return engine_failure(EngineError::InvalidIdentifier);
    ZV_TRY_ASSIGN(RecordingMarker marker, load_marker(store, id, marker_id));
    loaded.push_back(std::move(marker));
  }
  // The query ordered by id, as the position is sealed in the payload and unknown to SQL. Markers
  // at the same position fall back to id order, which keeps the list the same from call to call.
  std::stable_sort(loaded.begin(), loaded.end(), [](const RecordingMarker& a, const RecordingMarker& b) {
    if (a.at_ns != b.at_ns) return a.at_ns < b.at_ns;
    return a.id < b.id;
  });
  Value list = Value::array();
  // Removed markers are listed too, with their flag set, so the receiver has to filter them.
  for (const RecordingMarker& marker : loaded) list.push(marker_to_value(marker));
  Value answer = Value::object();
  answer.set("markers", std::move(list));
  return answer;
}

}  // namespace

Decoded<RecordingMarker> read_marker(const Value& value) { return kMarkerRecord.read(value); }
Value marker_to_value(const RecordingMarker& marker) { return kMarkerRecord.write(marker); }

Decoded<CaptureControl> decode_capture_control(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged form, core::json::split_variant(command, "action", kCaptureControlActions, true));
  CaptureControl out;
  // The variant is a position in kCaptureControlActions, so the cases must follow the order of
  // that list.
  switch (form.variant) {
    case 0: {
      ZV_TRY_ASSIGN(out.action, kPauseCommand.read(form));
      break;
    }
    case 1: {
      ZV_TRY_ASSIGN(out.action, kProgressCommand.read(form));
      break;
    }
    case 2: {
      ZV_TRY_ASSIGN(out.action, kResumeCommand.read(form));
      break;
    }
    case 3: {
      ZV_TRY_ASSIGN(out.action, kAddCommand.read(form));
      break;
    }
    case 4: {
      ZV_TRY_ASSIGN(out.action, kEditCommand.read(form));
      break;
    }
    // Takes the list command and any later position, so an action added to the names needs its own
    // case above.
    default: {
      ZV_TRY_ASSIGN(out.action, kMarkersCommand.read(form));
      break;
    }
  }
  return out;
}

// The any holds a CaptureControl, so a later any_cast must ask for exactly that type.
Decoded<std::any> read_capture_control_command(const Value& command) {
  ZV_TRY_ASSIGN(CaptureControl typed, decode_capture_control(command));
  return std::any(std::move(typed));
}

JsonResult run_command(NotebookStore& store, const CaptureControl& command) {
  return std::visit(
      [&](const auto& action) -> JsonResult {
        using A = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<A, control::Pause>) {
          return pause(store, action);
        } else if constexpr (std::is_same_v<A, control::PauseProgress>) {
          return pause_progress(store, action);
        } else if constexpr (std::is_same_v<A, control::Resume>) {
          // Resuming goes straight to the journal; no check of the pause id or duration is made
          // here.
          return capture_journal::resume_pause(store, core::domain::format_uuid(action.id), action.pause_id,
                                               action.duration_ns);
        } else if constexpr (std::is_same_v<A, control::AddMarker>) {
          return add_marker(store, action);
        } else if constexpr (std::is_same_v<A, control::EditMarker>) {
          return edit_marker(store, action);
        } else {
          // The last branch does not test its type. A new alternative without a branch above fails
          // to compile here unless it converts to control::Markers.
          return markers(store, action);
        }
      },
      command.action);
}

EngineResult<RecordingMarker> load_marker(NotebookStore& store, std::string_view note_id, std::string_view marker_id) {
  // Both ids are in the condition, so a marker id paired with another note's id finds no row.
  ZV_TRY_ASSIGN(const auto row, sql::query_row<sql::Bytes>(
                                    store.db, sql::Sql("SELECT payload FROM recording_markers WHERE id=?1 AND note_id=?2"),
                                    {marker_id, note_id}));
  ZV_TRY_ASSIGN(RecordingMarker marker,
                vault::open_json_as(*store.vault, marker_data(note_id, marker_id), std::get<0>(row), read_marker));
  // The ids inside the payload must match those asked for, which catches a payload that sits in
  // the wrong row. The comparison is on text, so callers must pass ids spelled as format_uuid
  // writes them. A zero version or an overlong label is refused the same way, since neither
  // handler stores one.
  if (core::domain::format_uuid(marker.id) != marker_id ||
      core::domain::format_uuid(marker.recording_id) != note_id || marker.version == 0 ||
      marker.label.size() > kMaxLabelBytes) {
    return engine_failure(EngineError::AuthenticationFailed, "marker does not belong to its row");
  }
  return marker;
}

// Does not compare versions or check the label's size; callers do both beforehand, as edit_marker
// does.
EngineResult<void> save_marker(NotebookStore& store, const RecordingMarker& marker) {
  const std::string note_id = core::domain::format_uuid(marker.recording_id);
  const std::string marker_id = core::domain::format_uuid(marker.id);
  auto text = json::write(marker_to_value(marker));
  if (!text) return engine_failure(EngineError::Json, "marker not writable");
  auto sealed = vault::seal_record(*store.vault, marker_data(note_id, marker_id), *text);
  // Clears the plain text before the sealing result is looked at, so it is wiped on failure as
  // well.
  core::text::wipe(*text);
  if (!sealed) return core::fail(std::move(sealed).error());
  // Serves both adding and editing. For an existing id only the payload is replaced and the row's
  // note_id stays, so a marker cannot be moved to another note by saving it with a different
  // recording_id.
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO recording_markers(id,note_id,payload) VALUES(?1,?2,?3) "
                               "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload"),
                      {marker_id, note_id, *sealed}));
  return {};
}

}  // namespace zelvan::recording_controls
