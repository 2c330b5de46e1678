/*
 * Answers two commands: reading one part of a recording while it is captured or shortly after, and
 * working out an inference budget. A read first builds a view of the recording, from its open
 * journal or else from the tail the store keeps of an ended capture. The view decides whether the
 * part is pruned, paused, waiting, ended or ready. Only a ready part has its segment looked up and
 * its audio loaded, and the two must agree before the sound is returned as base64. Commands are
 * decoded from JSON into a variant, which run_command then dispatches on.
 */
#include "recordings/live_capture.h"

#include <limits>

#include "domain/ids.h"
#include "inference_budget/budget_json.h"
#include "json/record.h"
#include "processing_devices/budgets.h"
#include "recordings/capture_journal.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "text/base64.h"

namespace zelvan::live_capture {
namespace {

using core::json::Decoded;
using core::json::Value;
using note_record::SegmentCommit;

namespace field = core::json::field;
namespace kind = core::json::kind;

// Unnamed members are passed over.
constexpr core::json::Form kForm{.unknown = core::json::Unknown::Ignore};
constexpr auto kReadRecord = core::json::record<Read>(kForm, field::required("id", &Read::id, kind::text),
                                                      field::required("sequence", &Read::sequence, kind::u64));
// `running` may be left out and then keeps the default of the Budget type.
constexpr auto kBudgetRecord = core::json::record<Budget>(
    kForm, field::required("resources", &Budget::resources, kind::reader(core::processing_devices::read_inference_resources)),
    field::required("model_bytes", &Budget::model_bytes, kind::u64),
    field::defaulted("running", &Budget::running, kind::boolean));

// The sealed limits are compared with the length SQLite reports, before a payload is fetched. The
// one for audio lies 1024 bytes above kMaxPartBytes, because a sealed payload is measured there
// and not the plain sound.
constexpr std::uint64_t kMaxSealedCursor = 4096;
constexpr std::uint64_t kMaxSealedEvent = 4096;
constexpr std::uint64_t kMaxSealedAudio = 66560;
constexpr std::uint64_t kMaxPartBytes = 65536;
// At 16000 samples a second, one channel and two bytes a sample, a second holds 32000 bytes, and
// 1,000,000,000 / 32000 = 31250. A part of 640 bytes therefore lasts 20,000,000 ns.
constexpr std::uint64_t kNsPerByte = 31250;

// What the reader can see of one recording.
struct View {
  bool finished = false;
  bool paused = false;
  std::uint64_t next_sequence = 0;
  std::uint64_t available_sequence = 0;
  std::uint64_t committed_end_ns = 0;
  // A view from establish_view has either this cursor or the tail, never both; find_segment relies
  // on that when it reads the cursor without a check.
  std::optional<capture_journal::CaptureCursor> cursor;  // with an open journal
  // Points into the store's own tail, so the view must not be used after that tail is replaced.
  const store::CaptureTail* tail = nullptr;              // after the capture ended
};

Value status(const View& view, std::string_view state) {
  Value out = Value::object();
  out.set("state", state);
  out.set("finished", view.finished);
  out.set("next_sequence", view.next_sequence);
  out.set("available_sequence", view.available_sequence);
  out.set("committed_end_ns", view.committed_end_ns);
  return out;
}

// The stored length of one row's payload, refused above `limit`; none
// without a row.
EngineResult<std::optional<std::uint64_t>> stored_length(NotebookStore& store, sql::Sql statement, sql::Params params,
                                                         std::uint64_t limit) {
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::uint64_t>(store.db, statement, params)));
  if (!row) return std::optional<std::uint64_t>();
  // A length equal to the limit still passes.
  if (std::get<0>(*row) > limit) return engine_failure(EngineError::ObjectTooLarge);
  return std::optional<std::uint64_t>(std::get<0>(*row));
}

EngineResult<std::optional<View>> establish_view(NotebookStore& store, std::string_view id) {
  // Runs before load_journal so that an oversized cursor is refused unread. A missing row is no
  // error here; it means there is no open journal.
  ZV_TRY(stored_length(store, sql::Sql("SELECT length(payload) FROM capture_journals WHERE note_id=?1"), {id},
                       kMaxSealedCursor));
  ZV_TRY_ASSIGN(auto cursor, capture_journal::load_journal(store, id));
  View view;
  // An open journal comes before the tail. available_sequence stays 0, so no part of an open
  // capture counts as pruned.
  if (cursor) {
    view.next_sequence = cursor->next_sequence;
    view.committed_end_ns = cursor->end_ns;
    view.paused = cursor->paused();
    view.cursor = std::move(cursor);
    return std::optional<View>(std::move(view));
  }
  const auto& tail = store.capture_tail;
  // The store keeps one tail, so any other recording without an open journal has no view.
  if (!tail || core::domain::format_uuid(tail->recording_id) != id) return std::optional<View>();
  // The tail is held in memory and may outlive its note, so the note must still exist and must not
  // be marked deleted before its parts are offered.
  ZV_TRY_ASSIGN(const auto live, sql::query_row<bool>(store.db,
                                                      sql::Sql("SELECT EXISTS(SELECT 1 FROM notes WHERE id=?1) AND NOT "
                                                               "EXISTS(SELECT 1 FROM sync_state WHERE id=?1 AND deleted=1)"),
                                                      {id}));
  if (!std::get<0>(live)) return std::optional<View>();
  view.finished = true;
  view.next_sequence = tail->next_sequence;
  view.committed_end_ns = tail->end_ns;
  // With next_sequence 10 and parts 7 to 9 retained, this is 7: part 5 is pruned and part 10 is
  // past the end. With nothing retained it equals next_sequence, so every earlier part is pruned.
  view.available_sequence =
      tail->retained_segments.empty() ? tail->next_sequence : tail->retained_segments.front().sequence_number;
  view.tail = &*tail;
  return std::optional<View>(std::move(view));
}

// The place of part `sequence` on the timeline, from the tail or the journal.
EngineResult<SegmentCommit> find_segment(NotebookStore& store, std::string_view id, const View& view,
                                         std::uint64_t sequence) {
  if (view.tail != nullptr) {
    for (const SegmentCommit& segment : view.tail->retained_segments) {
      if (segment.sequence_number == sequence) return segment;
    }
    // The caller has already checked that the sequence lies between the first retained part and
    // the end, so a miss means the tail has a hole.
    return engine_failure(EngineError::AuthenticationFailed, "tail lacks a retained part");
  }
  const capture_journal::CaptureCursor& cursor = *view.cursor;
  const std::vector<sql::Param> key = {sql::Param(id), sql::Param(sequence)};
  ZV_TRY(stored_length(store, sql::Sql("SELECT length(payload) FROM capture_events WHERE note_id=?1 AND audio_sequence=?2"),
                       key, kMaxSealedEvent));
  ZV_TRY_ASSIGN(const auto row,
                (sql::query_row<std::uint64_t, sql::Bytes>(
                    store.db, sql::Sql("SELECT event_number,payload FROM capture_events WHERE note_id=?1 AND audio_sequence=?2"),
                    key)));
  const std::uint64_t number = std::get<0>(row);
  // The name holds the note id and the event number and has to match the one used for sealing, so
  // a payload copied from another row does not open.
  ZV_TRY_ASSIGN(const core::text::SecureBytes plain,
                vault::open_payload(*store.vault, "capture-event:" + std::string(id) + ":" + std::to_string(number),
                                    std::get<1>(row)));
  auto event = capture_journal::decode_event({reinterpret_cast<const char*>(plain.data()), plain.size()});
  if (!event) return engine_failure(EngineError::Json, "capture event: " + event.error().detail);
  const auto* segment = std::get_if<SegmentCommit>(&*event);
  // The null check must come first, as the later terms read the segment. The duration is compared
  // with the room left above the start before the two are added, so the sum cannot wrap round.
  const bool fits = segment != nullptr && number < cursor.next_event && segment->sequence_number == sequence &&
                    sequence < cursor.next_sequence && segment->track_id == cursor.recording_id &&
                    segment->duration_ns != 0 &&
                    segment->duration_ns <= std::numeric_limits<std::uint64_t>::max() - segment->monotonic_start_ns &&
                    segment->monotonic_start_ns + segment->duration_ns <= cursor.end_ns;
  if (!fits) return engine_failure(EngineError::AuthenticationFailed, "event does not fit the journal");
  return *segment;
}

JsonResult read(NotebookStore& store, const Read& command) {
  if (!core::domain::parse_uuid(command.id)) return engine_failure(EngineError::InvalidIdentifier);
  const std::string_view id = command.id;
  const std::uint64_t q = command.sequence;
  ZV_TRY_ASSIGN(const std::optional<View> found, establish_view(store, id));
  if (!found) {
    // A recording without a view is answered as finished and ended, with zero counts, not as an
    // error; only a malformed id fails.
    View none;
    none.finished = true;
    return status(none, "ended");
  }
  const View& view = *found;
  // The order decides the answer: pruned comes before paused, and paused before the check for the
  // end. During a pause even a part already stored is answered with "paused".
  if (q < view.available_sequence) return status(view, "pruned");
  if (view.paused) return status(view, "paused");
  // The same position means "waiting" while the journal is open, since the part may still come,
  // and "ended" once the capture is over.
  if (q >= view.next_sequence) return status(view, view.finished ? "ended" : "waiting");

  ZV_TRY_ASSIGN(const SegmentCommit segment, find_segment(store, id, view, q));
  ZV_TRY_ASSIGN(const auto length,
                stored_length(store, sql::Sql("SELECT length(payload) FROM audio WHERE note_id=?1 AND sequence=?2"),
                              {id, q}, kMaxSealedAudio));
  // The timeline names this part, so a missing audio row is a database error and not a reason to
  // wait.
  if (!length) return engine_failure(EngineError::Database, "audio part missing");
  ZV_TRY_ASSIGN(const core::text::SecureBytes pcm, recordings::load_audio_chunk(store, id, q));

  const std::uint64_t bytes = pcm.size();
  const std::uint64_t start = segment.monotonic_start_ns;
  const std::uint64_t duration = segment.duration_ns;
  // The length of the sound must match the timeline exactly: 640 bytes need a duration of
  // 20,000,000 ns. The size is capped before it is multiplied, and the end is added only after the
  // check that it cannot overflow.
  const bool fits = store.config.sample_rate_hz == 16000 && store.config.channels == 1 && bytes >= 1 &&
                    bytes <= kMaxPartBytes && bytes % 2 == 0 && duration == bytes * kNsPerByte &&
                    duration <= std::numeric_limits<std::uint64_t>::max() - start &&
                    start + duration <= view.committed_end_ns;
  if (!fits) return engine_failure(EngineError::InvalidAudio);

  Value answer = status(view, "ready");
  answer.set("sequence", q);
  answer.set("start_ns", start);
  answer.set("duration_ns", duration);
  answer.set("pcm_base64", core::text::encode_base64(pcm));
  return answer;
}

}  // namespace

Decoded<LiveCaptureCommand> decode_live_capture_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged form, core::json::split_variant(command, "action", kLiveCaptureActions, true));
  LiveCaptureCommand out;
  // Variant numbers follow the order of kLiveCaptureActions, where 0 has to be the read action.
  if (form.variant == 0) {
    ZV_TRY_ASSIGN(out.action, kReadRecord.read(form));
  } else {
    ZV_TRY_ASSIGN(out.action, kBudgetRecord.read(form));
  }
  return out;
}

Decoded<std::any> read_live_capture_command(const Value& command) {
  ZV_TRY_ASSIGN(LiveCaptureCommand typed, decode_live_capture_command(command));
  // The any holds a LiveCaptureCommand by value, so whoever unpacks it must ask for exactly that
  // type.
  return std::any(std::move(typed));
}

JsonResult run_command(NotebookStore& store, const LiveCaptureCommand& command) {
  if (const auto* r = std::get_if<Read>(&command.action)) return read(store, *r);
  // The variant is either a Read or a Budget, so std::get cannot throw here. A budget is worked
  // out from the command alone, without the store.
  const Budget& b = std::get<Budget>(command.action);
  return inference_budget::budget_to_json(
      core::processing_devices::live_capture_budget(b.resources, b.model_bytes, b.running));
}

}  // namespace zelvan::live_capture
