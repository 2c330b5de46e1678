/*
 * Runs the transcription_job commands against the notebook store and answers with JSON. Two kinds
 * of job share one Job record: peer jobs collect a desktop's output as sealed pieces of text,
 * local jobs collect sealed windows of segments. Both go from begin through checkpoints until
 * complete, then to finish, which opens the drafts, checks that they join up and match the
 * recorded progress, and publishes a revision on the note. The revision id is chosen at begin, so
 * a repeated finish can recognise its own result.
 */
#include "transcription_jobs/transcription_jobs.h"

#include "domain/recording_end.h"

#include <limits>
#include <map>

#include "audio_tracks/track_store.h"
#include "capture_gate/capture_gate.h"
#include "domain/ids.h"
#include "json/write.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/secure.h"
#include "transcription_jobs/job_gate.h"
#include "transcription_jobs/job_store.h"
#include "transcription_jobs/largest_entry.h"
#include "transcription_jobs/peer_trust.h"
#include "transcription_jobs/prepared_audio.h"
#include "transcription_jobs/records.h"
#include "transcription_jobs/transcript_revision.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::transcription_jobs {

using core::domain::format_uuid;
using core::json::Array;
using core::json::Object;
using core::json::Value;
using note_record::NotebookNote;

namespace {

// A desktop's output: pieces of at most 4 KiB, 4 MiB in all.
constexpr std::uint64_t kMaxPieceBytes = 4096;
constexpr std::uint64_t kMaxOutputBytes = 4194304;
// One stored window of an on-device run.
constexpr std::size_t kMaxWindowBytes = 1048576;
// Both limits count bytes, not characters. run_local_begin refuses an empty model but lets an
// empty language pass.
constexpr std::size_t kMaxLocalModelBytes = 256;
constexpr std::size_t kMaxLocalLanguageBytes = 32;

// The span is a view without a copy, so the text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A missing id and one that does not parse end in the same error, so callers get a usable id or
// RandomUnavailable.
EngineResult<Uuid> new_uuid() {
  const auto text = core::new_id();
  const auto id = text ? core::domain::parse_uuid(*text) : std::nullopt;
  if (!id) return engine_failure(EngineError::RandomUnavailable);
  return *id;
}

// Published is worked out from the note, not read from the job. A finish whose answer was lost
// therefore still counts as done once the note holds the revision.
bool is_published(const NotebookNote& note, const Job& job) { return holds_revision(note, job.revision); }

// Every key is present in every answer; an unset optional is written as null. The note must be
// that of the job's own recording, or published would be judged against the wrong transcripts.
Value summary_of(const Job& job, const NotebookNote& note) {
  Object o;
  o.push_back({"id", Value(format_uuid(job.id))});
  o.push_back({"recording_id", Value(job.recording_id)});
  o.push_back({"peer", job.peer ? peers::peer_scope_to_value(*job.peer) : Value()});
  o.push_back({"model_id", Value(job.model_id)});
  o.push_back({"input", job.input ? audio_input_to_value(*job.input) : Value()});
  o.push_back({"source_track", job.source_track ? Value(*job.source_track) : Value()});
  o.push_back({"revision_id", Value(format_uuid(job.revision))});
  o.push_back({"attempt", job.attempt ? Value(format_uuid(*job.attempt)) : Value()});
  o.push_back({"received", Value(job.received)});
  o.push_back({"complete", Value(job.complete)});
  o.push_back({"published", Value(is_published(note, job))});
  o.push_back({"created_at", Value(job.created_at)});
  return Value(std::move(o));
}

// The recording's newest jobs, newest first, each loaded and checked.
EngineResult<std::vector<Job>> list_jobs(NotebookStore& store, std::string_view recording_id) {
  ZV_TRY_ASSIGN(const std::vector<std::string> ids, list_job_ids(store, recording_id));
  return load_jobs(store, ids);
}

EngineResult<std::string> current_fingerprint(NotebookStore& store, const NotebookNote& note,
                                              const std::string& recording_id,
                                              std::optional<std::string>* choice_out = nullptr) {
  ZV_TRY_ASSIGN(std::optional<std::string> choice, audio_tracks::load_audio_choice(store, recording_id));
  std::string fingerprint = recording_fingerprint(note.capture, choice);
  // The choice may move out only after the fingerprint has used it; the other way round, a
  // moved-from string would go into the fingerprint.
  if (choice_out != nullptr) *choice_out = std::move(choice);
  return fingerprint;
}

// ---- peer jobs ------------------------------------------------------------------------

JsonResult run_find(NotebookStore& store, const Find& c) {
  ZV_TRY(pass_capture_gate(store));
  ZV_TRY_ASSIGN(const NotebookNote note, recordings::get_note(store, c.recording_id));
  ZV_TRY_ASSIGN(const std::string fingerprint, current_fingerprint(store, note, c.recording_id));
  ZV_TRY_ASSIGN(const std::vector<Job> jobs, list_jobs(store, c.recording_id));
  // The search is given the present fingerprint, so that a job is matched against the recording as
  // it is now. The result is a bare pointer taken from jobs, which must stay alive until the
  // summary is built.
  const Job* found = find_peer_job_any_model(jobs, c.peer, c.model_id, c.language, c.use_vad, fingerprint);
  // No match answers null and is no error, so a caller can tell "nothing yet" from a failure.
  return found != nullptr ? summary_of(*found, note) : Value();
}

JsonResult run_begin(NotebookStore& store, const Begin& c) {
  ZV_TRY(pass_capture_gate(store));
  // Trust is settled before the recording is read, so an untrusted peer gets the same refusal
  // whether or not the recording exists or is busy.
  ZV_TRY_ASSIGN(const bool trusted, is_trusted_peer(store, c.peer));
  if (!trusted) return engine_failure(EngineError::AuthenticationFailed, "peer is not trusted");
  ZV_TRY_ASSIGN(const NotebookNote note, recordings::get_note(store, c.recording_id));
  if (is_recording_busy(note.capture)) return engine_failure(EngineError::Conflict, "recording is busy");
  std::optional<std::string> choice;
  ZV_TRY_ASSIGN(const std::string fingerprint, current_fingerprint(store, note, c.recording_id, &choice));

  // Without new_run, a repeated begin answers with the matching job and stores nothing, so a retry
  // starts no second run. With new_run the search is skipped and a further job is stored.
  if (!c.new_run) {
    ZV_TRY_ASSIGN(const std::vector<Job> jobs, list_jobs(store, c.recording_id));
    const Job* found = find_peer_job(jobs, c.peer, c.model_id, c.language, c.use_vad, fingerprint);
    if (found != nullptr) return summary_of(*found, note);
  }

  // Could the desktop take this recording at all?
  AudioInput probe;
  probe.model_id = c.model_id;
  // The size is estimated from the recording's length: one second is 1000000000 / 62500 = 16000
  // samples, and 16000 * 2 + 44 = 32044 bytes. Dividing first keeps the product small and drops a
  // partial last sample.
  probe.bytes = core::recording_end_ns(note.capture) / kNanosecondsPerSample * 2 + 44;
  // No audio is at hand to hash, so the field gets its length and nothing more. The probe is
  // checked and then dropped: job.input stays unset here, and run_checkpoint refuses the job as
  // long as it does.
  probe.sha256 = std::string(64, '0');
  probe.language = c.language;
  probe.use_vad = c.use_vad;
  if (!check_audio_input(probe)) return engine_failure(EngineError::InvalidConfig, "audio input not acceptable");

  Job job;
  ZV_TRY_ASSIGN(job.id, new_uuid());
  job.recording_id = c.recording_id;
  job.peer = c.peer;
  job.model_id = c.model_id;
  job.language = c.language;
  job.use_vad = c.use_vad;
  job.source_track = std::move(choice);
  job.source_hash = fingerprint;
  // The revision id is fixed before any output exists; finish publishes under it. attempt stays
  // unset, since the desktop brings its own with the first checkpoint.
  ZV_TRY_ASSIGN(job.revision, new_uuid());
  job.parent = current_revision(note);
  job.created_at = c.now_ms;
  ZV_TRY(store_job(store, job));
  return summary_of(job, note);
}

JsonResult run_checkpoint(NotebookStore& store, const Checkpoint& c) {
  const std::uint64_t length = c.raw.size();
  // The piece length is tested first, so the subtraction cannot wrap; offset + length could, as an
  // offset may be as large as 2^64 - 1. For a full piece of 4096 bytes the last offset accepted is
  // 4194304 - 4096 = 4190208.
  if (length > kMaxPieceBytes || c.offset > kMaxOutputBytes - length) {
    return engine_failure(EngineError::ObjectTooLarge, "output piece too large");
  }
  ZV_TRY_ASSIGN(Job job, load_job(store, c.job_id));
  if (!job.input) return engine_failure(EngineError::Conflict, "job was never prepared");

  // The draft and the job's progress belong in one transaction: a draft without its matching
  // received would no longer add up at finish. The lambda changes only the loaded copy of the job,
  // which is dropped if a step fails.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    // An unset attempt differs too, so the first piece also takes this path. A new attempt must
    // start at offset 0 on a job that is not complete, and received then counts that attempt
    // alone. Drafts of the former attempt stay under its own id.
    if (job.attempt != c.attempt) {
      if (c.offset != 0 || job.complete) return engine_failure(EngineError::Conflict, "no new attempt here");
      // An attempt given up earlier cannot be resumed: its drafts would still be there while
      // received starts again from 0.
      ZV_TRY_ASSIGN(const bool used, query_draft_exists(store, job.id, c.attempt));
      if (used) return engine_failure(EngineError::Conflict, "attempt already has output");
      job.attempt = c.attempt;
      job.received = 0;
    }
    // The key is built from job, attempt and offset. Sealing and opening must use the same one,
    // here and in finish_peer.
    const std::string key = draft_record_key(job.id, c.attempt, c.offset);
    // The offset decides between three cases. With received at 8192, offset 12288 is a gap and
    // refused, 8192 appends, and 4096 is a repeat that has to match what is stored.
    if (c.offset > job.received) return engine_failure(EngineError::Conflict, "gap in the output");
    if (c.offset == job.received) {
      // An empty piece writes no draft. It can close the output without adding text, and it still
      // passes on a job that is already complete, so the closing call may be repeated.
      if (length != 0) {
        if (job.complete) return engine_failure(EngineError::Conflict, "output already complete");
        ZV_TRY_ASSIGN(const auto sealed, vault::seal_payload(*store.vault, key, bytes_of(c.raw)));
        ZV_TRY(insert_draft(store, job.id, c.attempt, c.offset, sealed));
        job.received += length;
      }
    } else {
      // A repeat is looked up by its exact offset and must equal the stored piece byte for byte;
      // nothing is added. A sender that missed an answer can thus send the same piece again.
      ZV_TRY_ASSIGN(const sql::Bytes sealed, query_draft_part(store, job.id, c.attempt, c.offset));
      ZV_TRY_ASSIGN(const core::text::SecureBytes stored, vault::open_payload(*store.vault, key, sealed));
      const std::string_view stored_text(reinterpret_cast<const char*>(stored.data()), stored.size());
      if (stored_text != c.raw) return engine_failure(EngineError::AuthenticationFailed, "piece differs");
    }
    if (c.complete) {
      // Only the piece that ends the output may close it. With received at 10000, a repeat of 4096
      // bytes at offset 4096 ends at 8192 and is refused, while 1808 bytes at 8192 are accepted.
      if (c.offset + length != job.received) return engine_failure(EngineError::Conflict, "output not at its end");
      job.complete = true;
    }
    return store_job(store, job);
  }));

  Object o;
  o.push_back({"saved", Value(true)});
  o.push_back({"received", Value(job.received)});
  o.push_back({"complete", Value(job.complete)});
  return Value(std::move(o));
}

// ---- local jobs -----------------------------------------------------------------------

struct LocalState {
  // Counted in samples from the start of the recording; it is also where the next window has to
  // begin.
  std::uint64_t completed_samples = 0;
  std::uint64_t total_samples = 0;
  std::vector<IncomingSegment> segments;
  std::map<std::string, std::uint64_t> languages;  // language -> bytes of text
};

// Reads the stored windows back; they must cover [0, completed_samples)
// without gap or overlap.
EngineResult<LocalState> local_state(NotebookStore& store, const Job& job) {
  if (!job.local || !job.attempt) return engine_failure(EngineError::Conflict, "not an on-device job");
  ZV_TRY_ASSIGN(const auto drafts, read_drafts(store, job.id, *job.attempt));
  LocalState state;
  state.total_samples = job.local->total_samples;
  std::uint64_t expected = 0;
  for (const auto& [offset, sealed] : drafts) {
    ZV_TRY_ASSIGN(LocalWindow window, vault::open_json_as(*store.vault, window_record_key(job.id, *job.attempt, offset),
                                                         sealed, read_local_window));
    // Windows [0, 16000) and [16000, 32000) pass and leave expected at 32000; a second window
    // starting at 15000 or 17000 fails. The row's offset and the sealed start are both compared,
    // so a row that disagrees with its own content is refused.
    if (offset != expected || window.start_sample != expected) {
      return engine_failure(EngineError::AuthenticationFailed, "stored windows are not contiguous");
    }
    if (window.detected_language) {
      // The lookup creates the entry at 0, so a language detected in a window without text is
      // still listed.
      std::uint64_t& weight = state.languages[*window.detected_language];
      for (const IncomingSegment& segment : window.segments) {
        // The sum stops at the 64-bit maximum; if it wrapped, the language with the most text
        // could look like the smallest.
        weight = weight > std::numeric_limits<std::uint64_t>::max() - segment.text.size()
                     ? std::numeric_limits<std::uint64_t>::max()
                     : weight + segment.text.size();
      }
    }
    // The segments may move only now, because the weights above read their text.
    for (IncomingSegment& segment : window.segments) state.segments.push_back(std::move(segment));
    expected = window.end_sample;
  }
  // The loop cannot notice windows missing at the end. Drafts that stop at 16000 fail here if the
  // job recorded 32000, and no drafts at all fit only a job without progress.
  if (expected != job.local->completed_samples) {
    return engine_failure(EngineError::AuthenticationFailed, "stored windows do not reach the progress");
  }
  state.completed_samples = expected;
  return state;
}

Value languages_value(const LocalState& state) {
  Object o;
  for (const auto& [language, weight] : state.languages) o.push_back({language, Value(weight)});
  return Value(std::move(o));
}

// The answer carries every stored segment along with the counters, so an interrupted run gets back
// its text and the sample to go on from.
Value local_progress_answer(const Job& job, const LocalState& state) {
  Array segments;
  segments.reserve(state.segments.size());
  for (const IncomingSegment& segment : state.segments) segments.push_back(incoming_segment_to_value(segment));
  Object o;
  o.push_back({"id", Value(format_uuid(job.id))});
  o.push_back({"completed_samples", Value(state.completed_samples)});
  o.push_back({"total_samples", Value(state.total_samples)});
  o.push_back({"segments", Value(std::move(segments))});
  o.push_back({"languages", languages_value(state)});
  return Value(std::move(o));
}

JsonResult run_local_begin(NotebookStore& store, const LocalBegin& c) {
  ZV_TRY(pass_capture_gate(store));
  if (c.model_id.empty() || c.model_id.size() > kMaxLocalModelBytes || c.language.size() > kMaxLocalLanguageBytes) {
    return engine_failure(EngineError::InvalidConfig, "model or language out of bounds");
  }
  ZV_TRY_ASSIGN(const NotebookNote note, recordings::get_note(store, c.recording_id));
  if (is_recording_busy(note.capture)) return engine_failure(EngineError::Conflict, "recording is busy");
  std::optional<std::string> choice;
  ZV_TRY_ASSIGN(const std::string fingerprint, current_fingerprint(store, note, c.recording_id, &choice));
  const std::optional<Uuid> parent = current_revision(note);

  ZV_TRY_ASSIGN(const std::vector<Job> jobs, list_jobs(store, c.recording_id));
  std::vector<Uuid> published;
  for (const auto& bundle : note.transcripts) published.push_back(bundle.revision.id);
  if (const Job* found = find_local_job(jobs, c.model_id, c.language, c.use_vad, fingerprint, parent, published)) {
    // The stored windows are opened and checked in full before the job is offered again. If they
    // do not line up, begin fails; it does not quietly start a new job.
    ZV_TRY_ASSIGN(const LocalState state, local_state(store, *found));
    return local_progress_answer(*found, state);
  }

  Job job;
  ZV_TRY_ASSIGN(job.id, new_uuid());
  job.recording_id = c.recording_id;
  job.model_id = c.model_id;
  job.language = c.language;
  job.use_vad = c.use_vad;
  job.source_track = std::move(choice);
  job.source_hash = fingerprint;
  ZV_TRY_ASSIGN(job.revision, new_uuid());
  job.parent = parent;
  // A local job gets its attempt at once, because the run starts on this side; the checkpoints and
  // local_state both need it. peer stays unset, which run_local_checkpoint relies on to tell the
  // two kinds apart.
  ZV_TRY_ASSIGN(job.attempt, new_uuid());
  job.created_at = c.now_ms;
  // The total is fixed here in whole samples: 1500000000 ns / 62500 = 24000. It limits every later
  // window, and the one that reaches it completes the job.
  job.local = LocalProgress{0, core::recording_end_ns(note.capture) / kNanosecondsPerSample};
  ZV_TRY(store_job(store, job));
  return local_progress_answer(job, LocalState{0, job.local->total_samples, {}, {}});
}

JsonResult run_local_checkpoint(NotebookStore& store, const LocalCheckpoint& c) {
  ZV_TRY_ASSIGN(Job job, load_job(store, c.job_id));
  if (job.peer || !job.local) return engine_failure(EngineError::Conflict, "not an on-device job");
  LocalProgress& progress = *job.local;
  // With 16000 of 48000 samples done, [16000, 32000) is accepted. A repeat of [0, 16000), a start
  // at 20000, an empty window and an end past 48000 are all refused. Unlike a peer's piece, a
  // stored window cannot be sent again; run_local_begin tells where to resume.
  if (c.end_sample <= progress.completed_samples || c.start_sample != progress.completed_samples ||
      c.end_sample > progress.total_samples) {
    return engine_failure(EngineError::Conflict, "window does not continue the job");
  }
  if (c.detected_language && !is_valid_language_tag(*c.detected_language)) {
    return engine_failure(EngineError::InvalidConfig, "not a language tag");
  }
  // Sample positions fit 64 bits after the multiplication: they are below
  // 2^64 / 62500 (a recording end in nanoseconds).
  const std::uint64_t window_start_ms = c.start_sample * 1000 / 16000;
  // Multiplying first keeps the precision: 24000 * 1000 / 16000 = 1500 ms. The bound rounds down,
  // so a window ending at sample 24008 (1500.5 ms) also allows segments only up to 1500.
  const std::uint64_t window_end_ms = c.end_sample * 1000 / 16000;
  std::uint64_t previous_start = window_start_ms;
  for (const IncomingSegment& segment : c.segments) {
    // Only the starts must not go back. In a window of 1500 ms, 0 to 900 followed by 500 to 1200
    // passes although the two overlap, and so does a segment of zero length.
    if (segment.start_ms < previous_start || segment.end_ms < segment.start_ms || segment.end_ms > window_end_ms) {
      return engine_failure(EngineError::InvalidAudio, "segment times outside the window");
    }
    previous_start = segment.start_ms;
  }
  const LocalWindow window{c.start_sample, c.end_sample, c.segments, c.detected_language};
  std::string text = core::json::write(local_window_to_value(window)).value_or(std::string());
  if (text.size() > kMaxWindowBytes) {
    // This string holds the transcript in the clear, so it is wiped on each way out below as well.
    core::text::wipe(text);
    return engine_failure(EngineError::ObjectTooLarge, "window too large");
  }
  if (!job.attempt) {
    core::text::wipe(text);
    return engine_failure(EngineError::Conflict, "job has no attempt");
  }
  // The result is kept and tested after the wipe; ZV_TRY_ASSIGN would return on failure before the
  // text was cleared.
  auto sealed = vault::seal_record(*store.vault, window_record_key(job.id, *job.attempt, c.start_sample), text);
  core::text::wipe(text);
  if (!sealed) return core::fail(std::move(sealed).error());
  // Until the transaction runs, the progress changes only in the loaded job. Window and job are
  // stored together, since local_state refuses a job whose windows and progress disagree.
  progress.completed_samples = c.end_sample;
  job.complete = c.end_sample == progress.total_samples;
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(insert_draft(store, job.id, *job.attempt, c.start_sample, *sealed));
    return store_job(store, job);
  }));
  Object o;
  o.push_back({"saved", Value(true)});
  o.push_back({"completed_samples", Value(c.end_sample)});
  return Value(std::move(o));
}

// ---- finish ---------------------------------------------------------------------------

// Adds the revision and saves, then sets its language and saves again: a
// language that is no tag fails after the revision is kept.
EngineResult<void> publish(NotebookStore& store, NotebookNote& note, const Job& job,
                           const std::vector<IncomingSegment>& segments, std::string model_label,
                           std::int64_t now_ms, const std::optional<std::string>& language) {
  // The id and the parent come from the job and are not made here; that is how is_published finds
  // the result later.
  ZV_TRY_ASSIGN(const bool added, add_transcript_revision(note, segments, std::move(model_label), now_ms,
                                                          note_record::RevisionSource::Model, job.revision,
                                                          job.parent));
  // The revision step of a transcript: its ready events go with it.
  if (added) ZV_TRY(recordings::save_note(store, note, false, /*queue_automation_events=*/true));
  ZV_TRY_ASSIGN(const bool changed, set_transcript_language(note, language));
  // No automation events are queued this time: they belong to the save that added the revision,
  // and a mere language change must not announce the transcript again.
  if (changed) ZV_TRY(recordings::save_note(store, note, false, false));
  return {};
}

EngineResult<void> finish_local(NotebookStore& store, NotebookNote& note, const Job& job, std::int64_t now_ms) {
  ZV_TRY_ASSIGN(const std::string fingerprint, current_fingerprint(store, note, job.recording_id));
  // Time may have passed since begin. Another audio choice can change the fingerprint, and a
  // revision made current in the meantime no longer equals the parent; either one ends the finish
  // before a draft is opened.
  if (fingerprint != job.source_hash) return engine_failure(EngineError::Conflict, "recording changed");
  if (current_revision(note) != job.parent) return engine_failure(EngineError::Conflict, "transcript changed");
  ZV_TRY_ASSIGN(LocalState state, local_state(store, job));
  std::optional<std::string> language;
  // The language with the most bytes of text wins: en with 900 beats de with 120. Without such an
  // entry, publish gets no language.
  if (auto best = largest_integer_entry(languages_value(state))) language = std::move(best->key);
  return publish(store, note, job, state.segments, job.model_id, now_ms, language);
}

EngineResult<void> finish_peer(NotebookStore& store, NotebookNote& note, const Job& job, const CaptureGate& gate,
                               std::int64_t now_ms) {
  if (!job.peer || !job.attempt) return engine_failure(EngineError::Conflict, "job has no desktop output");
  ZV_TRY_ASSIGN(const auto drafts, read_drafts(store, job.id, *job.attempt));
  core::text::SecureString collected;
  // Reserving the whole length spares reallocation while the text grows; run_checkpoint keeps
  // received within kMaxOutputBytes.
  collected.reserve(job.received);
  for (const auto& [offset, sealed] : drafts) {
    // The gate is asked again before each piece, so a long output can be stopped midway.
    ZV_TRY(gate.check());
    // Each offset must equal the bytes gathered so far: after a first piece of 4096 bytes the next
    // has to sit at 4096. A lost piece in the middle shows up here, a lost one at the end only in
    // the sum below.
    if (offset != collected.size()) return engine_failure(EngineError::AuthenticationFailed, "output has a gap");
    ZV_TRY_ASSIGN(const core::text::SecureBytes piece,
                  vault::open_payload(*store.vault, draft_record_key(job.id, *job.attempt, offset), sealed));
    collected.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
  if (collected.size() != job.received) {
    return engine_failure(EngineError::AuthenticationFailed, "output does not add up");
  }
  // The output is decoded only once it is whole. Pieces are cut by size, so a single one need not
  // be readable, and a bad transcript comes to light here and not at a checkpoint.
  auto transcript = decode_transcript(std::string_view(collected.data(), collected.size()));
  if (!transcript) return engine_failure(EngineError::Json, "output is not a transcript");
  const peers::PeerScope& peer = *job.peer;
  // Account a, device d, endpoint e and model m give "desktop/a/d/e/m"; a local job is labelled
  // with its model alone.
  std::string label =
      "desktop/" + peer.account_id + "/" + peer.device_id + "/" + peer.endpoint_id + "/" + job.model_id;
  return publish(store, note, job, transcript->segments, std::move(label), now_ms, transcript->detected_language);
}

JsonResult run_finish(NotebookStore& store, const Finish& c) {
  // The gate is kept, not just passed, because finish_peer checks it while it reads.
  ZV_TRY_ASSIGN(const CaptureGate gate, pass_capture_gate(store));
  ZV_TRY_ASSIGN(const Job job, load_job(store, c.job_id));
  ZV_TRY_ASSIGN(NotebookNote note, recordings::get_note(store, job.recording_id));
  // This comes before the test for complete and before any draft is opened, so a repeated finish
  // publishes nothing twice. It still clears a leftover processing state or error code, and saves
  // only if there was one.
  if (is_published(note, job)) {
    if (note.processing != note_record::ProcessingState::Idle || note.last_error_code) {
      note.processing = note_record::ProcessingState::Idle;
      note.last_error_code.reset();
      ZV_TRY(recordings::save_note(store, note, false, false));
    }
    return summary_of(job, note);
  }
  if (!job.complete) return engine_failure(EngineError::Conflict, "output is not complete");
  if (job.local) {
    ZV_TRY(finish_local(store, note, job, c.now_ms));
  } else {
    ZV_TRY(finish_peer(store, note, job, gate, c.now_ms));
  }
  // The note is read afresh, so published in the answer reflects what was stored and not the copy
  // changed here.
  return job_to_json(store, job);
}

// ---- the rest -------------------------------------------------------------------------

JsonResult run_get(NotebookStore& store, const Get& c) {
  ZV_TRY(pass_capture_gate(store));
  ZV_TRY_ASSIGN(const Job job, load_job(store, c.job_id));
  return job_to_json(store, job);
}

JsonResult run_list(NotebookStore& store, const List& c) {
  ZV_TRY(pass_capture_gate(store));
  ZV_TRY_ASSIGN(const std::vector<Job> jobs, list_jobs(store, c.recording_id));
  Array out;
  // With no jobs the answer is an empty array, and the note is not read at all.
  if (jobs.empty()) return Value(std::move(out));
  // Every listed job belongs to this recording: its row and its record agree.
  ZV_TRY_ASSIGN(const NotebookNote note, recordings::get_note(store, c.recording_id));
  out.reserve(jobs.size());
  for (const Job& job : jobs) out.push_back(summary_of(job, note));
  return Value(std::move(out));
}

}  // namespace

JsonResult job_to_json(NotebookStore& store, const Job& job) {
  ZV_TRY_ASSIGN(const NotebookNote note, recordings::get_note(store, job.recording_id));
  return summary_of(job, note);
}

EngineResult<Array> peer_job_views(NotebookStore& store, std::span<const Job> jobs) {
  Array views;
  // The jobs may belong to different recordings, so each view loads its own note. Local jobs are
  // skipped, and the first failure ends the call without a partial list.
  for (const Job& job : jobs) {
    if (!job.peer) continue;
    ZV_TRY_ASSIGN(Value view, job_to_json(store, job));
    views.push_back(std::move(view));
  }
  return views;
}

JsonResult run_command(NotebookStore& store, const TranscriptionCommand& command) {
  // There is one overload for each alternative of the variant, so an action added to
  // TranscriptionCommand without a handler here does not compile.
  struct Visitor {
    NotebookStore& store;
    JsonResult operator()(const LocalBegin& c) const { return run_local_begin(store, c); }
    JsonResult operator()(const LocalCheckpoint& c) const { return run_local_checkpoint(store, c); }
    JsonResult operator()(const Find& c) const { return run_find(store, c); }
    JsonResult operator()(const Begin& c) const { return run_begin(store, c); }
    JsonResult operator()(const Prepare& c) const { return run_prepare(store, c); }
    JsonResult operator()(const Part& c) const { return run_part(store, c); }
    JsonResult operator()(const Checkpoint& c) const { return run_checkpoint(store, c); }
    JsonResult operator()(const Finish& c) const { return run_finish(store, c); }
    JsonResult operator()(const Get& c) const { return run_get(store, c); }
    JsonResult operator()(const List& c) const { return run_list(store, c); }
    JsonResult operator()(const End& c) const { return run_end(store, c); }
  };
  return std::visit(Visitor{store}, command);
}

}  // namespace zelvan::transcription_jobs
