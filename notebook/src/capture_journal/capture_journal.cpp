/*
 * Opens captures and reads back the journal row that marks them as open. Creating a recording
 * seals a note and a first cursor for each source and inserts them together; loading the journal
 * opens that cursor again, and the note operations treat a missing row as no open capture. When a
 * capture ends, its last segments are kept in the store's memory until a new capture or a later
 * tail replaces them.
 */
#include "capture_journal/capture_journal.h"

#include <algorithm>
#include <string>

#include "domain/ids.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/free_space.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/secure.h"

namespace zelvan {
namespace {
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace
}  // namespace zelvan

namespace zelvan::capture_journal {
namespace {

using note_record::NotebookNote;
using note_record::RecordingManifest;
using note_record::SegmentCommit;

constexpr std::size_t kTailSegments = 128;
constexpr std::uint64_t kTailWindowNs = 20'000'000'000;

// Sealing and opening must use the same string. create_recording builds it by hand from the same
// prefix and the formatted id, so the two places have to change together.
std::string cursor_associated_data(std::string_view note_id) {
  return "capture-cursor:" + std::string(note_id);
}

// Start + duration, or nothing when the sum overflows.
std::optional<std::uint64_t> end_of(std::uint64_t start, std::uint64_t duration) {
  // Compares before adding, as the subtraction cannot wrap. With start at UINT64_MAX - 5, a
  // duration of 5 gives UINT64_MAX and 6 gives nothing.
  if (duration > UINT64_MAX - start) return std::nullopt;
  return start + duration;
}

}  // namespace

// Presence of the member counts, not its value, so a running capture's cursor must leave it out.
bool CaptureCursor::paused() const { return value.is_object() && value.find("paused") != nullptr; }

core::json::Value first_cursor(const note_record::Uuid& recording_id) {
  core::json::Value cursor = core::json::Value::object();
  cursor.set("recording_id", core::domain::format_uuid(recording_id));
  cursor.set("next_sequence", std::uint64_t{0});
  cursor.set("next_event", std::uint64_t{0});
  cursor.set("end_ns", std::uint64_t{0});
  return cursor;
}

// The answer has two layers: a failed query, unsealing or parse is the error, while a missing row
// is a success that holds nothing. Callers therefore test the inner optional before they use the
// cursor.
EngineResult<std::optional<CaptureCursor>> load_journal(NotebookStore& store, std::string_view note_id) {
  ZV_TRY_ASSIGN(auto row, sql::optional(sql::query_row<sql::Bytes>(
                              store.db, sql::Sql("SELECT payload FROM capture_journals WHERE note_id=?1"),
                              {note_id})));
  if (!row) return std::optional<CaptureCursor>();
  ZV_TRY_ASSIGN(const auto plain,
                vault::open_payload(*store.vault, cursor_associated_data(note_id), std::get<0>(*row)));
  auto value = core::json::parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!value || !value->is_object()) return engine_failure(EngineError::Json, "capture cursor is not a JSON object");
  return std::optional<CaptureCursor>(CaptureCursor{std::move(*value)});
}

EngineResult<void> apply_events(NotebookStore& store, NotebookNote& note) {
  // Rows are keyed by the formatted id, the same text create_recording inserts.
  const std::string id = core::domain::format_uuid(note.capture.recording_id);
  ZV_TRY_ASSIGN(const auto cursor, load_journal(store, id));
  if (!cursor) return {};
  ZV_TRY_ASSIGN(const auto events,
                sql::query_row<std::int64_t>(
                    store.db, sql::Sql("SELECT COUNT(*) FROM capture_events WHERE note_id=?1"), {id}));
  if (std::get<0>(events) != 0) {
    return engine_failure(EngineError::UnsupportedVersion, "replaying capture events is not available");
  }
  // No event yet: no part can have been stored either.
  ZV_TRY_ASSIGN(const auto chunks, sql::query_row<std::int64_t>(
                                       store.db, sql::Sql("SELECT COUNT(*) FROM audio WHERE note_id=?1"), {id}));
  if (std::get<0>(chunks) != 0) return engine_failure(EngineError::AuthenticationFailed);
  return {};
}

EngineResult<void> write_event(NotebookStore&, std::string_view, const CaptureCursor&, std::uint64_t,
                               std::uint64_t) {
  return engine_failure(EngineError::UnsupportedVersion, "writing capture events is not available");
}

EngineResult<void> settle_pause(NotebookStore& store, std::string_view note_id) {
  ZV_TRY_ASSIGN(const auto cursor, load_journal(store, note_id));
  if (!cursor || !cursor->paused()) return {};
  return engine_failure(EngineError::UnsupportedVersion, "settling a pause is not available");
}

void remember_settled_tail(NotebookStore& store, const RecordingManifest& manifest) {
  const auto& segments = manifest.committed_segments;
  std::uint64_t segment_end = 0;
  std::uint64_t gap_end = 0;
  if (!segments.empty()) {
    // For the tail's own end an overflowing sum counts as 0, so the last gap decides; the loops
    // below saturate instead.
    segment_end = end_of(segments.back().monotonic_start_ns, segments.back().duration_ns).value_or(0);
  }
  if (!manifest.gaps.empty()) {
    gap_end = end_of(manifest.gaps.back().monotonic_start_ns, manifest.gaps.back().duration_ns).value_or(0);
  }
  // The recording's end: the largest end over segments and gaps, saturating.
  std::uint64_t recording_end = 0;
  for (const SegmentCommit& s : segments) {
    recording_end = std::max(recording_end, end_of(s.monotonic_start_ns, s.duration_ns).value_or(UINT64_MAX));
  }
  for (const auto& g : manifest.gaps) {
    recording_end = std::max(recording_end, end_of(g.monotonic_start_ns, g.duration_ns).value_or(UINT64_MAX));
  }
  // The guard keeps a recording of 20 s or less from wrapping below zero. An end at 50 s gives a
  // window start of 30 s; an end at 12 s gives 0.
  const std::uint64_t window_start = recording_end > kTailWindowNs ? recording_end - kTailWindowNs : 0;

  store::CaptureTail tail;
  tail.recording_id = manifest.recording_id;
  // With 130 segments this is 2, so indexes 2 to 129 are looked at; the time window then thins
  // them further.
  const std::size_t first = segments.size() > kTailSegments ? segments.size() - kTailSegments : 0;
  for (std::size_t i = first; i < segments.size(); ++i) {
    const auto end = end_of(segments[i].monotonic_start_ns, segments[i].duration_ns);
    // The comparison is strict: with a window start of 30 s, a segment ending at exactly 30 s is
    // dropped. One whose end overflows is dropped too.
    if (end && *end > window_start) tail.retained_segments.push_back(segments[i]);
  }
  // Taken from the last element, so the segments must be in sequence order.
  tail.next_sequence = segments.empty() ? 0 : segments.back().sequence_number + 1;
  tail.end_ns = std::max(segment_end, gap_end);
  store.capture_tail = std::move(tail);
}

}  // namespace zelvan::capture_journal

namespace zelvan::capture_sources {
namespace {

using note_record::CaptureSource;
using note_record::NotebookNote;

// What one recording's two inserts need, built before the transaction opens. The plain note is
// carried along only to be answered to the caller.
struct Prepared {
  std::string id;
  std::vector<std::uint8_t> sealed_note;
  std::vector<std::uint8_t> sealed_cursor;
  NotebookNote note;
};

EngineResult<void> insert_all(sql::Connection& db, const std::vector<Prepared>& recordings) {
  // One transaction over all recordings: a failed insert leaves neither a note without its journal
  // nor one source without the other.
  return sql::in_transaction(db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    for (const Prepared& r : recordings) {
      ZV_TRY(sql::execute(db, sql::Sql("INSERT INTO notes VALUES (?1,1,?2)"), {r.id, r.sealed_note}));
      ZV_TRY(sql::execute(db, sql::Sql("INSERT INTO capture_journals VALUES (?1,?2)"), {r.id, r.sealed_cursor}));
    }
    // Placing the recordings into a document joins this transaction once
    // the documents module exists.
    return {};
  });
}

}  // namespace

// All refusals come first, then every recording is prepared in memory, and insert_all writes last.
// An early return therefore leaves the database as it was.
EngineResult<std::vector<NotebookNote>> create_recording(NotebookStore& store, std::string_view title,
                                                         std::int64_t now_ms,
                                                         const std::optional<note_record::Uuid>& document_id,
                                                         std::span<const CaptureSource> sources,
                                                         const std::optional<note_record::Uuid>& capture_group_id) {
  (void)document_id;  // acted on by the documents module, not built yet
  // The sizes are tested before the elements, so the comparison only runs when both exist.
  if (sources.empty() || sources.size() > 2 || (sources.size() == 2 && sources[0] == sources[1])) {
    return engine_failure(EngineError::InvalidConfig);
  }
  const auto free = core::platform::free_bytes(store.root);
  if (!free) return engine_failure(EngineError::Io, "free space under the notebook root is unreadable");
  if (*free < store.config.minimum_free_storage_bytes) return engine_failure(EngineError::StoragePressure);

  // Any row counts, whichever note it belongs to, so one capture is open at a time. The question
  // is asked once, before the loop, so the two sources of one capture do not conflict with each
  // other. EXISTS yields a row even for an empty table.
  ZV_TRY_ASSIGN(const auto open_journal,
                sql::query_row<bool>(store.db, sql::Sql("SELECT EXISTS(SELECT 1 FROM capture_journals)"), {}));
  if (std::get<0>(open_journal)) return engine_failure(EngineError::Conflict);

  std::vector<Prepared> recordings;
  for (const CaptureSource source : sources) {
    const auto id_text = core::new_id();
    if (!id_text) return engine_failure(EngineError::RandomUnavailable);
    const auto id = core::domain::parse_uuid(*id_text);
    if (!id) return engine_failure(EngineError::RandomUnavailable);

    Prepared r;
    // Parsed and formatted again, so that the row keys, the sealing names and the manifest's id
    // all stem from one value in one text form.
    r.id = core::domain::format_uuid(*id);
    r.note.capture_source = source;
    r.note.capture_group_id = capture_group_id;
    r.note.capture_journal = true;
    r.note.version = 1;
    r.note.title = std::string(title);
    r.note.created_at_unix_ms = now_ms;
    r.note.capture.recording_id = *id;
    r.note.capture.state = note_record::ManifestState::Recording;
    r.note.processing = note_record::ProcessingState::Idle;

    auto note_text = note_record::encode_note(r.note);
    if (!note_text) return engine_failure(EngineError::Json, "new note not writable");
    auto sealed_note = vault::seal_payload(*store.vault, "note:" + r.id, bytes_of(*note_text));
    // Wiped before the sealing result is looked at, so the plain text is also cleared when sealing
    // fails.
    core::text::wipe(*note_text);
    if (!sealed_note) return core::fail(std::move(sealed_note).error());
    r.sealed_note = std::move(*sealed_note);

    // A new capture ends the live reads of the previous one.
    store.capture_tail.reset();

    auto cursor_text = core::json::write(capture_journal::first_cursor(*id));
    if (!cursor_text) return engine_failure(EngineError::Json, "capture cursor not writable");
    ZV_TRY_ASSIGN(r.sealed_cursor, vault::seal_payload(*store.vault, "capture-cursor:" + r.id,
                                                       bytes_of(*cursor_text)));
    recordings.push_back(std::move(r));
  }

  ZV_TRY(insert_all(store.db, recordings));
  std::vector<NotebookNote> notes;
  notes.reserve(recordings.size());
  // Moved out only after the commit, in the order of the sources.
  for (Prepared& r : recordings) notes.push_back(std::move(r.note));
  return notes;
}

}  // namespace zelvan::capture_sources
