/*
 * Stores the timeline of an open capture as sealed rows: one cursor per note, a numbered event for
 * each audio part or gap, and the audio itself by sequence number. Writers check a request against
 * the cursor, then store the event and the advanced cursor in one transaction. Replay relies on
 * this: apply_events rebuilds the note from the events and refuses it unless they agree with the
 * cursor exactly. An open pause lives in the cursor and turns into gap events as its length
 * becomes known. A note without a cursor row is not being captured.
 */
#include "recordings/capture_journal.h"

#include "domain/recording_end.h"

#include <algorithm>
#include <limits>
#include <string>

#include "domain/ids.h"
#include "platform/clock.h"
#include "platform/free_space.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/base64.h"
#include "text/secure.h"
#include "vault/sealed_json.h"

namespace zelvan::capture_journal {
namespace {

using note_record::GapReason;
using note_record::NotebookNote;
using note_record::RecordingGap;
using note_record::RecordingManifest;
using note_record::SegmentCommit;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Event numbers are read back from SQL as signed 64-bit integers, so load_journal refuses a cursor
// whose counters exceed that range.
constexpr std::uint64_t kMaxCounter = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// The remembered tail holds at most this many segments, even if more of them fall inside the time
// window below.
constexpr std::size_t kTailSegments = 128;
constexpr std::uint64_t kTailWindowNs = 20'000'000'000;
// Seven days in milliseconds. It caps what settle_pause takes from the clock, and keeps the later
// conversion to nanoseconds far below the 64-bit limit.
constexpr std::int64_t kMaxPauseMs = 604'800'000;

// Sealing and opening must use the same string, so this format and the two below have to stay as
// they are for rows already stored.
std::string cursor_data(std::string_view note_id) { return "capture-cursor:" + std::string(note_id); }

std::string event_data(std::string_view note_id, std::uint64_t event) {
  return "capture-event:" + std::string(note_id) + ":" + std::to_string(event);
}

// Numbered by audio sequence, not by event. The two drift apart once a gap is written: after part,
// gap, part, the last part is event 2 but audio 1.
std::string audio_data(std::string_view note_id, std::uint64_t sequence) {
  return "audio:" + std::string(note_id) + ":" + std::to_string(sequence);
}

// Only a view: the bytes must outlive it, and no unwiped copy of the plaintext is made here.
std::string_view text_of(const core::text::SecureBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Start + duration, or nothing when the sum overflows.
std::optional<std::uint64_t> end_of(std::uint64_t start, std::uint64_t duration) {
  // Compared before adding, because an unsigned sum would wrap to a small number. A start of kMax
  // - 5 accepts a duration of 5 and refuses 6.
  if (duration > kMax - start) return std::nullopt;
  return start + duration;
}

EngineError authentication_failed(std::string why) {
  return EngineError(EngineError::AuthenticationFailed, std::move(why));
}

// Seals a record's JSON text, wiping the text afterwards.
EngineResult<std::vector<std::uint8_t>> seal_text(NotebookStore& store, const std::string& data, std::string text) {
  // The result is held until the text has been wiped, so the wipe happens when sealing fails as
  // well. Callers pass temporaries, which leaves no second copy with them.
  auto sealed = vault::seal_record(*store.vault, data, text);
  core::text::wipe(text);
  return sealed;
}

// Opens and reads one sealed event; the plaintext is wiped.
EngineResult<TimelineEvent> open_event(NotebookStore& store, std::string_view note_id, std::uint64_t number,
                                       const sql::Bytes& sealed) {
  ZV_TRY_ASSIGN(const core::text::SecureBytes plain, vault::open_payload(*store.vault, event_data(note_id, number), sealed));
  auto event = decode_event(text_of(plain));
  // A payload that opens but cannot be decoded is a Json error, which keeps it apart from a
  // failure of the seal itself.
  if (!event) return engine_failure(EngineError::Json, "capture event: " + event.error().detail);
  return std::move(*event);
}

// No open journal: conflict when the note exists, the note's own error
// otherwise.
EngineError without_journal(NotebookStore& store, std::string_view note_id) {
  auto note = recordings::get_note(store, note_id);
  if (!note) return std::move(note).error();
  return EngineError(EngineError::Conflict, "the capture is not open");
}

// A repeated part: accepted when its stored event and bytes match exactly.
EngineResult<void> check_repeat(NotebookStore& store, std::string_view note_id, std::uint64_t sequence,
                                std::uint64_t start_ns, std::span<const std::uint8_t> pcm) {
  // The event is found through its audio sequence, since gaps make event numbers run ahead. The
  // number is fetched along with the payload because opening the payload needs it.
  ZV_TRY_ASSIGN(const auto row, (sql::query_row<std::uint64_t, sql::Bytes>(
                                    store.db,
                                    sql::Sql("SELECT event_number,payload FROM capture_events "
                                             "WHERE note_id=?1 AND audio_sequence=?2"),
                                    {note_id, sequence})));
  ZV_TRY_ASSIGN(const TimelineEvent event, open_event(store, note_id, std::get<0>(row), std::get<1>(row)));
  const auto* segment = std::get_if<SegmentCommit>(&event);
  // A gap, another sequence or another start time is a conflict. The length needs no check here,
  // as the byte comparison below covers it.
  if (segment == nullptr || segment->sequence_number != sequence || segment->monotonic_start_ns != start_ns) {
    return engine_failure(EngineError::Conflict, "a different part was stored under this sequence");
  }
  ZV_TRY_ASSIGN(const core::text::SecureBytes stored, recordings::load_audio_chunk(store, note_id, sequence));
  // With both ends given, std::equal also compares lengths, so a part that is merely a prefix of
  // the stored one is a conflict.
  if (!std::equal(stored.begin(), stored.end(), pcm.begin(), pcm.end())) {
    return engine_failure(EngineError::Conflict, "a different part was stored under this sequence");
  }
  return {};
}

}  // namespace

// Sets nothing but the recording id, leaving every other field at the default of its type, and
// stores nothing.
CaptureCursor first_cursor(const note_record::Uuid& recording_id) {
  CaptureCursor cursor;
  cursor.recording_id = recording_id;
  return cursor;
}

// A missing row is a successful empty result, meaning that no capture is open. A row that cannot
// be opened, decoded or matched to the note is an error, so damage is not mistaken for a closed
// capture.
EngineResult<std::optional<CaptureCursor>> load_journal(NotebookStore& store, std::string_view note_id) {
  ZV_TRY_ASSIGN(auto row, sql::optional(sql::query_row<sql::Bytes>(
                              store.db, sql::Sql("SELECT payload FROM capture_journals WHERE note_id=?1"),
                              {note_id})));
  if (!row) return std::optional<CaptureCursor>();
  ZV_TRY_ASSIGN(const core::text::SecureBytes plain,
                vault::open_payload(*store.vault, cursor_data(note_id), std::get<0>(*row)));
  auto cursor = decode_cursor(text_of(plain));
  if (!cursor) return engine_failure(EngineError::Json, "capture cursor: " + cursor.error().detail);
  // The ids are compared as text, so note_id must be spelled exactly as format_uuid writes it.
  if (core::domain::format_uuid(cursor->recording_id) != note_id) {
    return core::fail(authentication_failed("capture cursor of another recording"));
  }
  // A part advances both counters and a gap just the event counter, so the sequence can never be
  // ahead. One part and two gaps give next_sequence 1 and next_event 3.
  if (cursor->next_sequence > cursor->next_event || cursor->next_event > kMaxCounter) {
    return core::fail(authentication_failed("capture cursor counters out of order"));
  }
  return std::optional<CaptureCursor>(std::move(*cursor));
}

// Fills the note in memory by replaying its events. Entries are added while the checks are still
// running, so after an error the note may be partly filled and must not be used. A note with no
// journal that claims none is left untouched.
EngineResult<void> apply_events(NotebookStore& store, NotebookNote& note) {
  const std::string id = core::domain::format_uuid(note.capture.recording_id);
  ZV_TRY_ASSIGN(const auto cursor, load_journal(store, id));
  if (!cursor) {
    if (note.capture_journal) return core::fail(authentication_failed("note claims a journal that is not there"));
    return {};
  }
  RecordingManifest& manifest = note.capture;
  manifest.state = cursor->paused() ? note_record::ManifestState::Paused : note_record::ManifestState::Recording;
  // While the journal is open its events are the sole source of the timeline; entries already in
  // the note would end up in it twice.
  if (!manifest.committed_segments.empty() || !manifest.gaps.empty()) {
    return core::fail(authentication_failed("an open capture's note holds timeline entries"));
  }

  std::uint64_t expected_event = 0;
  std::uint64_t segments = 0;
  std::uint64_t end = 0;
  {
    // Replay depends on ascending event numbers. The block ends the statement's life before the
    // audio rows are counted.
    ZV_TRY_ASSIGN(sql::Statement statement,
                  sql::prepare(store.db, sql::Sql("SELECT event_number,audio_sequence,payload FROM capture_events "
                                                  "WHERE note_id=?1 ORDER BY event_number")));
    ZV_TRY(sql::bind_parameters(statement, {id}));
    for (;;) {
      ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
      if (!has_row) break;
      const sql::Row row(statement.handle());
      ZV_TRY_ASSIGN(const std::int64_t number, row.integer(0));
      ZV_TRY_ASSIGN(const std::optional<std::int64_t> audio_sequence, row.optional_integer(1));
      ZV_TRY_ASSIGN(const sql::Bytes sealed, row.bytes(2));
      // Numbers must run 0, 1, 2 with no hole: 0, 1, 3 fails at 3. The sign is tested first
      // because the cast would turn a negative number into a large one.
      if (number < 0 || static_cast<std::uint64_t>(number) != expected_event) {
        sql::reset(statement);
        return core::fail(authentication_failed("capture event numbers have a hole"));
      }
      auto event = open_event(store, id, expected_event, sealed);
      if (!event) {
        sql::reset(statement);
        return core::fail(std::move(event).error());
      }
      std::uint64_t start = 0;
      std::uint64_t duration = 0;
      bool fits = true;
      if (const auto* gap = std::get_if<RecordingGap>(&*event)) {
        // A gap has no audio, so its sequence column must be NULL, and it names the recording as
        // its track.
        fits = !audio_sequence && gap->recording_id == cursor->recording_id &&
               gap->track_id == cursor->recording_id;
        start = gap->monotonic_start_ns;
        duration = gap->duration_ns;
        if (fits) manifest.gaps.push_back(*gap);
      } else {
        SegmentCommit segment = std::get<SegmentCommit>(*event);
        // The column, the sealed record and the running count must all agree. For part, gap, part
        // the sequences are 0 and 1, whatever the event numbers are.
        fits = audio_sequence && *audio_sequence >= 0 && static_cast<std::uint64_t>(*audio_sequence) == segments &&
               segment.sequence_number == segments && segment.track_id == cursor->recording_id;
        start = segment.monotonic_start_ns;
        duration = segment.duration_ns;
        if (fits) {
          manifest.committed_segments.push_back(segment);
          ++segments;
        }
      }
      const auto event_end = end_of(start, duration);
      // An event may start later than the previous end but may not overlap it: after an end of
      // 20'000'000, a start of 19'999'999 is refused. Zero length and an overflowing end are
      // refused too.
      if (!fits || duration == 0 || start < end || !event_end) {
        sql::reset(statement);
        return core::fail(authentication_failed("capture event breaks the timeline"));
      }
      end = *event_end;
      ++expected_event;
    }
  }

  ZV_TRY_ASSIGN(const auto parts, sql::query_row<std::uint64_t>(
                                      store.db, sql::Sql("SELECT COUNT(*) FROM audio WHERE note_id=?1"), {id}));
  // Events missing from the end of the list leave no hole for the loop to notice, but they leave
  // the cursor ahead. The row count likewise catches an event whose audio is missing.
  if (cursor->next_event != expected_event || cursor->next_sequence != segments ||
      cursor->next_sequence != std::get<0>(parts) || cursor->end_ns != end) {
    return core::fail(authentication_failed("capture cursor does not match its journal"));
  }
  return {};
}

EngineResult<void> append_part(NotebookStore& store, std::string_view note_id, std::uint64_t sequence,
                               std::uint64_t start_ns, std::span<const std::uint8_t> pcm) {
  const std::uint64_t channels = store.config.channels;
  // A frame takes two bytes per channel, so stereo parts must be a multiple of 4 bytes. Zero
  // channels is tested first, because the remainder would otherwise divide by zero.
  if (channels == 0 || pcm.empty() || pcm.size() > store.config.max_chunk_bytes || pcm.size() % (2 * channels) != 0) {
    return engine_failure(EngineError::InvalidAudio);
  }
  const std::uint64_t frames = pcm.size() / (2 * channels);

  // The cursor is read, checked and advanced inside the one transaction
  // that stores the part: nothing can move it in between.
  return sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(std::optional<CaptureCursor> loaded, load_journal(store, note_id));
    if (!loaded) return core::fail(without_journal(store, note_id));
    CaptureCursor cursor = std::move(*loaded);

    // Repeats are handled before the pause and free-space checks, so a sender that missed the
    // answer can retry after a pause has begun or the disk has filled up. They write nothing.
    if (sequence < cursor.next_sequence) return check_repeat(store, note_id, sequence, start_ns, pcm);
    // A new part must carry exactly the next sequence number. Its start may leave a stretch after
    // the current end, but may not reach back before it.
    if (cursor.paused() || sequence != cursor.next_sequence || start_ns < cursor.end_ns) {
      return engine_failure(EngineError::Conflict);
    }
    ZV_TRY(store::require_free_space(store));

    const std::uint64_t rate = store.config.sample_rate_hz;
    if (rate == 0 || frames > kMax / 1'000'000'000) return engine_failure(EngineError::InvalidAudio);
    // Multiplying before dividing keeps the precision: 320 frames at 16000 Hz give 20'000'000 ns,
    // while dividing first would give 0. The check above keeps the product from wrapping, and a
    // fraction of a nanosecond is dropped.
    const std::uint64_t duration = frames * 1'000'000'000 / rate;
    const auto end = end_of(start_ns, duration);
    if (!end) return engine_failure(EngineError::InvalidAudio);

    // The id is new for each stored part; a retry is recognised by its sequence, start and bytes,
    // never by this id.
    const auto segment_id = core::new_id();
    if (!segment_id) return engine_failure(EngineError::RandomUnavailable);
    SegmentCommit segment;
    segment.segment_id = *core::domain::parse_uuid(*segment_id);
    segment.track_id = cursor.recording_id;
    segment.sequence_number = sequence;
    segment.monotonic_start_ns = start_ns;
    segment.duration_ns = duration;

    // The row and its seal use the number from before the increment, while the stored cursor holds
    // the next free one.
    const std::uint64_t event_number = cursor.next_event;
    if (cursor.next_event == kMax || cursor.next_sequence == kMax) return engine_failure(EngineError::ObjectTooLarge);
    ++cursor.next_event;
    ++cursor.next_sequence;
    cursor.end_ns = *end;

    ZV_TRY_ASSIGN(const auto sealed_event,
                  seal_text(store, event_data(note_id, event_number), encode_event(TimelineEvent(segment))));
    ZV_TRY_ASSIGN(const auto sealed_cursor, seal_text(store, cursor_data(note_id), encode_cursor(cursor)));
    ZV_TRY_ASSIGN(const auto sealed_audio, vault::seal_payload(*store.vault, audio_data(note_id, sequence), pcm));

    // The audio, event and cursor rows belong together: with one of them missing, the counts
    // compared in apply_events would no longer match.
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO audio VALUES (?1,?2,?3)"), {note_id, sequence, sealed_audio}));
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO capture_events VALUES (?1,?2,?3,?4)"),
                        {note_id, event_number, sequence, sealed_event}));
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE capture_journals SET payload=?1 WHERE note_id=?2"),
                        {sealed_cursor, note_id}));
    return {};
  });
}

// Appends a gap. The cursor is the caller's copy and is stored together with the event, so a
// caller can change its pause state first and have both take effect in one transaction. The audio
// sequence does not move.
EngineResult<void> write_event(NotebookStore& store, std::string_view note_id, CaptureCursor cursor,
                               std::uint64_t start_ns, std::uint64_t duration_ns, GapReason reason) {
  // A zero-length gap is refused because replay would reject it; a caller with nothing to add uses
  // write_cursor instead.
  if (duration_ns == 0 || start_ns < cursor.end_ns) return engine_failure(EngineError::InvalidAudio);
  ZV_TRY(store::require_free_space(store));
  const auto end = end_of(start_ns, duration_ns);
  if (!end) return engine_failure(EngineError::InvalidAudio);
  cursor.end_ns = *end;
  const std::uint64_t event_number = cursor.next_event;
  if (cursor.next_event == kMax) return engine_failure(EngineError::ObjectTooLarge);
  ++cursor.next_event;

  RecordingGap gap;
  gap.schema_version = note_record::kSchemaVersion;
  gap.recording_id = cursor.recording_id;
  gap.track_id = cursor.recording_id;
  gap.monotonic_start_ns = start_ns;
  gap.duration_ns = duration_ns;
  gap.reason = reason;

  ZV_TRY_ASSIGN(const auto sealed_event,
                seal_text(store, event_data(note_id, event_number), encode_event(TimelineEvent(gap))));
  ZV_TRY_ASSIGN(const auto sealed_cursor, seal_text(store, cursor_data(note_id), encode_cursor(cursor)));
  return sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    // The NULL audio sequence marks the row as a gap, and apply_events insists on it.
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO capture_events VALUES (?1,?2,NULL,?3)"),
                        {note_id, event_number, sealed_event}));
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE capture_journals SET payload=?1 WHERE note_id=?2"),
                        {sealed_cursor, note_id}));
    return {};
  });
}

// For changes that add no event, such as pause state. The counters and the end must stay as
// stored, or the next replay finds a mismatch. The journal row must already exist, since an UPDATE
// creates none.
EngineResult<void> write_cursor(NotebookStore& store, std::string_view note_id, const CaptureCursor& cursor) {
  ZV_TRY_ASSIGN(const auto sealed, seal_text(store, cursor_data(note_id), encode_cursor(cursor)));
  ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE capture_journals SET payload=?1 WHERE note_id=?2"), {sealed, note_id}));
  return {};
}

// The duration is the whole length of the pause, of which observed_ns is already on the timeline.
// Repeating the last resume with the same id and length succeeds without writing, so a lost answer
// can be asked for again.
JsonResult resume_pause(NotebookStore& store, std::string_view note_id, const note_record::Uuid& pause_id,
                        std::uint64_t duration_ns) {
  ZV_TRY_ASSIGN(const std::optional<CaptureCursor> loaded, load_journal(store, note_id));
  if (!loaded) return core::fail(without_journal(store, note_id));
  const CaptureCursor& cursor = *loaded;

  std::uint64_t end = cursor.end_ns;
  if (cursor.pause) {
    const PausedCapture& pause = *cursor.pause;
    // A total below what was already observed would mean taking back stored gaps, so it conflicts,
    // as do a different pause id and a length over the limit.
    if (duration_ns > kMaxPauseNs || pause.id != pause_id || duration_ns < pause.observed_ns) {
      return engine_failure(EngineError::Conflict);
    }
    CaptureCursor resumed = cursor;
    resumed.pause.reset();
    // Kept in the cursor so that a later repeat of this resume can be recognised.
    resumed.resumed = ResumedPause{pause_id, duration_ns};
    const std::uint64_t rest = duration_ns - pause.observed_ns;
    // With 2 s observed and a total of 5 s, the rest is 3 s and becomes a gap. If progress reports
    // already covered the whole pause, just the cursor changes, because write_event refuses an
    // empty gap.
    if (rest == 0) {
      ZV_TRY(write_cursor(store, note_id, resumed));
    } else {
      ZV_TRY(write_event(store, note_id, resumed, cursor.end_ns, rest, GapReason::UserPause));
    }
    // write_event advances its own copy of the cursor, so the new end is worked out again here for
    // the answer.
    end = rest > kMax - cursor.end_ns ? kMax : cursor.end_ns + rest;
  } else if (cursor.resumed != ResumedPause{pause_id, duration_ns}) {
    // With no pause open, anything but an exact repeat of the last resume conflicts. An accepted
    // repeat answers the current end, which later parts may have moved on.
    return engine_failure(EngineError::Conflict);
  }
  core::json::Value answer = core::json::Value::object();
  answer.set("paused", false);
  answer.set("end_ns", end);
  return answer;
}

// Ends an open pause when no final length was reported, using the wall clock. With no journal or
// no open pause it succeeds and changes nothing.
EngineResult<void> settle_pause(NotebookStore& store, std::string_view note_id) {
  ZV_TRY_ASSIGN(const std::optional<CaptureCursor> cursor, load_journal(store, note_id));
  if (!cursor || !cursor->pause) return {};
  const PausedCapture& pause = *cursor->pause;
  const std::int64_t now = core::platform::now_unix_ms();
  // The observed length is the lower bound, because resume_pause refuses anything shorter. A
  // negative clock reading leaves it as the result.
  std::uint64_t duration = pause.observed_ns;
  if (now >= 0) {
    std::int64_t elapsed = 0;
    // A clock set back to before the start of the pause counts as no time elapsed, where the
    // unsigned subtraction would wrap to a huge value.
    if (static_cast<std::uint64_t>(now) > pause.started_at_unix_ms) {
      elapsed = static_cast<std::int64_t>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(now) - pause.started_at_unix_ms, kMaxPauseMs));
    }
    // The longer of the two wins: 2 s observed against 1.5 s by the clock gives 2 s.
    duration = std::max(duration, static_cast<std::uint64_t>(elapsed) * 1'000'000);
  }
  ZV_TRY(resume_pause(store, note_id, pause.id, duration));
  return {};
}

// Tells whether any note has a journal row, without opening the sealed cursor or checking that it
// is valid.
EngineResult<bool> any_open(NotebookStore& store) {
  ZV_TRY_ASSIGN(const auto row,
                sql::query_row<bool>(store.db, sql::Sql("SELECT EXISTS(SELECT 1 FROM capture_journals)"), {}));
  return std::get<0>(row);
}

// For an open capture the cursor alone gives the end, with no replay of its events. During a pause
// this includes just the part of it reported so far.
EngineResult<std::uint64_t> current_end_ns(NotebookStore& store, std::string_view note_id) {
  ZV_TRY_ASSIGN(const std::optional<CaptureCursor> cursor, load_journal(store, note_id));
  if (cursor) return cursor->end_ns;
  ZV_TRY_ASSIGN(const NotebookNote note, recordings::get_note(store, note_id));
  return core::recording_end_ns(note.capture);
}

// Replaces the tail held in memory on the store, and writes nothing to the database.
void remember_settled_tail(NotebookStore& store, const RecordingManifest& manifest) {
  const auto& segments = manifest.committed_segments;
  std::uint64_t segment_end = 0;
  std::uint64_t gap_end = 0;
  if (!segments.empty()) {
    // An end that would overflow counts as 0, so it cannot push the tail's end forward.
    segment_end = end_of(segments.back().monotonic_start_ns, segments.back().duration_ns).value_or(0);
  }
  if (!manifest.gaps.empty()) {
    gap_end = end_of(manifest.gaps.back().monotonic_start_ns, manifest.gaps.back().duration_ns).value_or(0);
  }
  const std::uint64_t recording_end = core::recording_end_ns(manifest);
  // A recording of 50 s gets a window starting at 30 s; one of 20 s or less keeps 0, where the
  // subtraction would otherwise wrap.
  const std::uint64_t window_start = recording_end > kTailWindowNs ? recording_end - kTailWindowNs : 0;

  store::CaptureTail tail;
  tail.recording_id = manifest.recording_id;
  // With 200 segments the scan starts at index 72, leaving the last 128 as candidates.
  const std::size_t first = segments.size() > kTailSegments ? segments.size() - kTailSegments : 0;
  for (std::size_t i = first; i < segments.size(); ++i) {
    const auto end = end_of(segments[i].monotonic_start_ns, segments[i].duration_ns);
    // A segment reaching across the start of the window is kept whole; one that ends exactly there
    // is dropped.
    if (end && *end > window_start) tail.retained_segments.push_back(segments[i]);
  }
  // Taken from the last segment, not from the retained ones, so numbering continues even if the
  // window kept none.
  tail.next_sequence = segments.empty() ? 0 : segments.back().sequence_number + 1;
  // The recording may close with a gap as well as a segment, so the later of the two ends counts.
  tail.end_ns = std::max(segment_end, gap_end);
  store.capture_tail = std::move(tail);
}

JsonResult append_command(NotebookStore& store, std::string_view note_id, std::uint64_t sequence,
                          std::uint64_t start_ns, std::string_view pcm_base64) {
  const std::uint64_t limit = store.config.max_chunk_bytes;
  // A limit so large that doubling it overflows sets none.
  if (limit <= kMax / 2 && pcm_base64.size() > 2 * limit) return engine_failure(EngineError::ObjectTooLarge);
  const std::optional<core::text::SecureBytes> pcm = core::text::decode_base64_secure(pcm_base64);
  if (!pcm) return engine_failure(EngineError::InvalidAudio);
  ZV_TRY(append_part(store, note_id, sequence, start_ns, *pcm));
  core::json::Value answer = core::json::Value::object();
  // An accepted repeat gets this same answer, so the sender need not know whether its first
  // attempt was stored.
  answer.set("committed_sequence", sequence);
  return answer;
}

}  // namespace zelvan::capture_journal
