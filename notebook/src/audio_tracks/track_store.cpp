/*
 * Stores and reads sealed track data in SQL tables, where each payload is bound to the ids of its
 * row through the associated data it was sealed with. A read therefore selects the row, opens the
 * payload under those ids, decodes it and then checks the record itself. ensure_tables has to run
 * before the rest, since the other queries expect its tables. The listing and the WAV export build
 * on the single-row loaders and ask the capture gate again before each row or chunk, so a starting
 * capture can stop them midway.
 */
#include "audio_tracks/track_store.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>

#include "audio_processing/wav_header.h"
#include "audio_tracks/voice.h"
#include "audio_tracks/voice_jobs.h"
#include "json/parse.h"
#include "platform/file_io.h"
#include "recordings/capture_journal.h"
#include "sql/run.h"
#include "vault/vault.h"

namespace zelvan::audio_tracks {
namespace {

// Deleting a note removes its tracks and its audio choice, and each track takes its chunks along.
// The chosen track id lies inside the sealed payload, out of reach of any foreign key, so a choice
// can outlast the track it names. The key over track and sequence rules out two chunks at one
// place.
constexpr sql::Sql kTrackTables(
    "CREATE TABLE IF NOT EXISTS audio_tracks(id TEXT PRIMARY KEY, note_id TEXT NOT NULL REFERENCES notes(id) "
    "ON DELETE CASCADE, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS audio_track_chunks(track_id TEXT NOT NULL REFERENCES audio_tracks(id) "
    "ON DELETE CASCADE, sequence INTEGER NOT NULL, payload BLOB NOT NULL, PRIMARY KEY(track_id, sequence));"
    "CREATE TABLE IF NOT EXISTS audio_preferences(note_id TEXT PRIMARY KEY REFERENCES notes(id) "
    "ON DELETE CASCADE, payload BLOB NOT NULL);");

// Every voice job still in the table belongs to an earlier run: none of
// them can go on, so all are cancelled and wait for their removal.
constexpr sql::Sql kVoiceJobTable(
    "CREATE TABLE IF NOT EXISTS audio_voice_jobs(id TEXT PRIMARY KEY, cancelled INTEGER NOT NULL DEFAULT 0, "
    "payload BLOB NOT NULL);"
    "UPDATE audio_voice_jobs SET cancelled=1;");

// The view borrows the buffer and must not outlive it.
std::string_view as_text(const core::text::SecureBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads errno, so it has to run directly after the failed call, before anything else can overwrite
// it.
core::Unexpected<EngineError> io_failure(const char* what) {
  return engine_failure(EngineError::Io, std::string(what) + ": " + std::strerror(errno));
}

// note_id stays empty in the listing, whose query is already limited to one note.
struct TrackRow {
  std::string id;
  std::string note_id;
  sql::Bytes payload;
};

// Every row of a query that reads (id, note id or nothing, payload).
template <class Read>
EngineResult<std::vector<TrackRow>> collect_rows(NotebookStore& store, sql::Sql query, sql::Params params,
                                                 Read read) {
  // All rows are gathered before any is worked on, so callers can delete from the same table or
  // run further queries without disturbing a running SELECT.
  ZV_TRY_ASSIGN(sql::Statement statement, sql::prepare(store.db, query));
  ZV_TRY(sql::bind_parameters(statement, params));
  std::vector<TrackRow> rows;
  while (true) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) break;
    TrackRow row;
    const sql::Row current(statement.handle());
    auto done = read(current, row);
    if (!done) {
      // One unreadable row fails the whole query: the statement is reset and the rows gathered so
      // far are dropped.
      sql::reset(statement);
      return core::fail(EngineError(std::move(done).error()));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// Note "n" and track "t" give "audio-track:n:t". Rows already sealed open only with exactly this
// text, so its format cannot change without sealing them again. The differing prefixes keep a
// payload of one table from opening as one of another.
std::string track_associated_data(std::string_view note_id, std::string_view track_id) {
  return "audio-track:" + std::string(note_id) + ":" + std::string(track_id);
}

// The sequence is included so that a chunk opens only at its own place; two swapped chunk rows
// both fail.
std::string chunk_associated_data(std::string_view note_id, std::string_view track_id, std::uint64_t sequence) {
  return "audio-track-chunk:" + std::string(note_id) + ":" + std::string(track_id) + ":" + std::to_string(sequence);
}

std::string choice_associated_data(std::string_view note_id) { return "audio-choice:" + std::string(note_id); }

EngineResult<void> ensure_tables(NotebookStore& store) {
  ZV_TRY(sql::execute_batch(store.db, kTrackTables));
  // Runs at each store open, and before the removal step, so that step already finds the old jobs
  // marked as cancelled.
  ZV_TRY(sql::execute_batch(store.db, kVoiceJobTable));
  // One removal step, so the opening stays short; "voice_cleanup" does the
  // rest. Whatever it meets is left for those calls.
  (void)voice::cleanup_step(store);
  // Noise reductions cut off by the end of the last run: their tracks can
  // never become ready.
  ZV_TRY_ASSIGN(const auto rows,
                collect_rows(store, sql::Sql("SELECT id,note_id,payload FROM audio_tracks"), {},
                             [](const sql::Row& row, TrackRow& out) -> sql::SqlResult<void> {
                               ZV_TRY_ASSIGN(out.id, row.get<std::string>(0));
                               ZV_TRY_ASSIGN(out.note_id, row.get<std::string>(1));
                               ZV_TRY_ASSIGN(out.payload, row.get<sql::Bytes>(2));
                               return {};
                             }));
  for (const TrackRow& row : rows) {
    auto track = open_track(store, row.id, row.note_id, row.payload);
    // Rows that do not open are kept, as their kind and state are unknown. Unfinished voice tracks
    // are kept too; this sweep covers noise reduction alone.
    if (!track || track->ready || track->kind != CleanupKind::NoiseReduction) continue;
    // The chunk rows go with the track through the cascade.
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM audio_tracks WHERE id=?1"), {row.id}));
  }
  return {};
}

EngineResult<void> require_capture_idle(NotebookStore& store) {
  // Only whether the gate can begin matters here; the gate itself is dropped. Coming first, this
  // test gives its answer even when the journal query would fail.
  ZV_TRY(CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const bool open_journal, capture_journal::any_open(store));
  if (open_journal) return engine_failure(EngineError::Conflict);
  return {};
}

EngineResult<Track> open_track(NotebookStore& store, std::string_view track_id, std::string_view note_id,
                               std::span<const std::uint8_t> sealed) {
  // Opening comes before parsing, so the JSON reader sees only text that was sealed for exactly
  // this note and track.
  ZV_TRY_ASSIGN(const auto plain,
                vault::open_payload(*store.vault, track_associated_data(note_id, track_id), sealed));
  auto track = decode_track(as_text(plain));
  if (!track) return engine_failure(EngineError::Json, track.error().detail);
  // The seal ties the payload to the row, but says nothing about the ids written inside the
  // record. Callers go on to use those, so they must match as well.
  if (track->id != track_id || track->recording_id != note_id) {
    return engine_failure(EngineError::AuthenticationFailed, "track row and record disagree");
  }
  ZV_TRY(voice::check_track(*track));
  return std::move(*track);
}

EngineResult<Track> load_track(NotebookStore& store, std::string_view track_id, std::string_view note_id) {
  // Both ids are in the condition, so a track that belongs to another note counts as not found.
  ZV_TRY_ASSIGN(auto row, sql::optional(sql::query_row<sql::Bytes>(
                              store.db, sql::Sql("SELECT payload FROM audio_tracks WHERE id=?1 AND note_id=?2"),
                              {track_id, note_id})));
  if (!row) return engine_failure(EngineError::NotFound);
  return open_track(store, track_id, note_id, std::get<0>(*row));
}

EngineResult<std::optional<std::string>> load_audio_choice(NotebookStore& store, std::string_view note_id) {
  ZV_TRY_ASSIGN(auto row, sql::optional(sql::query_row<sql::Bytes>(
                              store.db, sql::Sql("SELECT payload FROM audio_preferences WHERE note_id=?1"),
                              {note_id})));
  if (!row) return std::optional<std::string>();
  ZV_TRY_ASSIGN(const auto plain, vault::open_payload(*store.vault, choice_associated_data(note_id), std::get<0>(*row)));
  auto value = core::json::parse(as_text(plain), core::json::kRecordDepth);
  if (!value) return engine_failure(EngineError::Json, value.error().detail);
  if (value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    // An array or object may hold strings copied from the decrypted text, so they are wiped before
    // the value is dropped.
    core::json::wipe_strings(*value);
    return engine_failure(EngineError::Json, "audio choice is neither a track id nor null");
  }
  return std::optional<std::string>(value->as_string());
}

EngineResult<core::text::SecureBytes> load_track_chunk(NotebookStore& store, std::string_view note_id,
                                                       std::string_view track_id, std::uint64_t sequence) {
  ZV_TRY_ASSIGN(const auto row,
                sql::query_row<sql::Bytes>(
                    store.db, sql::Sql("SELECT payload FROM audio_track_chunks WHERE track_id=?1 AND sequence=?2"),
                    {track_id, sequence}));
  // The query does not look at the note; a wrong note_id shows up here, as a payload that fails to
  // open.
  return vault::open_payload(*store.vault, chunk_associated_data(note_id, track_id, sequence), std::get<0>(row));
}

EngineResult<TrackListing> list_tracks(NotebookStore& store, std::string_view note_id, const CaptureGate& snapshot) {
  // The limit is kListedTracks plus one, the extra row only telling whether there are more, so the
  // two numbers must change together. Newest means inserted last, by rowid, whatever the creation
  // time says.
  ZV_TRY_ASSIGN(const auto rows,
                collect_rows(store,
                             sql::Sql("SELECT id,payload FROM audio_tracks WHERE note_id=?1 ORDER BY rowid DESC "
                                      "LIMIT 17"),
                             {note_id}, [](const sql::Row& row, TrackRow& out) -> sql::SqlResult<void> {
                               ZV_TRY_ASSIGN(out.id, row.get<std::string>(0));
                               ZV_TRY_ASSIGN(out.payload, row.get<sql::Bytes>(1));
                               return {};
                             }));
  TrackListing listing;
  // Counts raw rows, before any is skipped below.
  listing.more = rows.size() > kListedTracks;
  for (std::size_t i = 0; i < rows.size() && i < kListedTracks; ++i) {
    // A tripped gate ends the listing with an error, whereas a row that fails its own checks is
    // merely skipped and still uses up one of the 16 places.
    ZV_TRY(snapshot.check());
    auto track = open_track(store, rows[i].id, note_id, rows[i].payload);
    if (!track) continue;
    if (!voice::check_track_complete(store, *track)) continue;
    // Keeps the sum below from wrapping around 64 bits. A track of 100 samples gives 44 + 200 =
    // 244 bytes.
    if (track->sample_count > (std::numeric_limits<std::uint64_t>::max() - 44) / 2) continue;
    const std::uint64_t wav_bytes = 44 + 2 * track->sample_count;
    core::json::Value entry = core::json::Value::object();
    entry.set("id", track->id);
    if (track->kind == CleanupKind::VoiceIsolation) {
      entry.set("label", "Voice " + std::to_string(track->output_index.value_or(0)));
    } else {
      entry.set("label", "Noise-reduced recording");
    }
    entry.set("kind", name_of(track->kind));
    // Unlike in the stored record, missing values appear here as explicit nulls, so each entry has
    // the same members.
    entry.set("group_id", track->group ? core::json::Value(track->group->id) : core::json::Value(nullptr));
    entry.set("output_index",
              track->output_index ? core::json::Value(*track->output_index) : core::json::Value(nullptr));
    entry.set("bytes", wav_bytes);
    entry.set("created_at_ms", track->created_at_unix_ms);
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

EngineResult<void> write_track_wav(int fd, NotebookStore& store, std::string_view note_id, std::string_view track_id,
                                   std::uint64_t sample_count, std::uint64_t chunk_count, const CaptureGate& snapshot) {
  // Must precede the narrowing cast below: at the limit the data size is 2 * 2147483629 =
  // 4294967258, and with 36 more it is 4294967294, just within 32 bits.
  if (sample_count > kMaxTrackSamples) return engine_failure(EngineError::InvalidAudio);
  const std::uint64_t data_size = 2 * sample_count;
  // The header states the full size before any chunk has been read, so a mismatch is noticed only
  // once part of the file is written.
  const auto header = wav::wav_header(static_cast<std::uint32_t>(data_size), kTrackSampleRate, 1);
  if (!core::platform::write_all(fd, header)) return io_failure("write WAV header");
  std::uint64_t written = 0;
  for (std::uint64_t sequence = 0; sequence < chunk_count; ++sequence) {
    ZV_TRY(snapshot.check());
    ZV_TRY_ASSIGN(const auto chunk, load_track_chunk(store, note_id, track_id, sequence));
    // written never exceeds data_size, so the subtraction cannot wrap. With 2000 bytes expected
    // and 2000 written, even a chunk of 2 bytes is refused.
    if (chunk.size() % 2 != 0 || chunk.size() > data_size - written) return engine_failure(EngineError::InvalidAudio);
    if (!core::platform::write_all(fd, chunk)) return io_failure("write WAV data");
    written += chunk.size();
  }
  // Catches chunks that add up to less than the header promised.
  if (written != data_size) return engine_failure(EngineError::InvalidAudio);
  if (!core::platform::sync_file(fd)) return io_failure("flush WAV file");
  return {};
}

namespace voice {

EngineResult<void> check_track_complete(NotebookStore& store, const Track& track) {
  if (!track.ready) return engine_failure(EngineError::Conflict);
  // A track without a group is complete once it is ready; its chunk rows are not counted.
  if (!track.group) return {};
  for (const std::string& member_id : track.group->members) {
    ZV_TRY_ASSIGN(const Track member, load_track(store, member_id, track.recording_id));
    // The groups are compared field by field, quality included, so members must carry identical
    // copies of the group.
    if (!member.ready || member.group != track.group || member.sample_count != track.sample_count) {
      return engine_failure(EngineError::Conflict);
    }
    ZV_TRY_ASSIGN(const auto range,
                  (sql::query_row<std::uint64_t, std::optional<std::uint64_t>, std::optional<std::uint64_t>>(
                      store.db,
                      sql::Sql("SELECT count(*),min(sequence),max(sequence) FROM audio_track_chunks WHERE track_id=?1"),
                      {member_id})));
    const auto& [count, lowest, highest] = range;
    // Sequences are unique within a track, so n rows from 0 to n - 1 leave no gap; rows 0, 1 and 3
    // fail because 3 is not 2. Without rows, lowest and highest are null, and the test for zero
    // keeps count - 1 from wrapping.
    if (count != member.chunks || count == 0 || lowest != std::uint64_t{0} || highest != count - 1) {
      return engine_failure(EngineError::Conflict);
    }
  }
  return {};
}

}  // namespace voice

}  // namespace zelvan::audio_tracks
