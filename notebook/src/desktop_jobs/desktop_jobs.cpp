/*
 * Carries out a decoded desktop job command by sending it to the function for its action. Peer
 * requests create a stored job, fill it with parts in order, read its output, cancel it or release
 * it. A start then gives the job a fresh attempt, whose audio or attachment steps copy the stored
 * parts into one prepared file and whose checkpoints store growing output. Jobs, drafts and parts
 * live in the notebook's database, while the prepared file is held in a global that lasts from one
 * command to the next. An attempt that uses the prepared file must be ended before another attempt
 * can take it.
 */
#include "desktop_jobs/desktop_jobs.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "audio_processing/wav_header.h"
#include "capture_gate/capture_gate.h"
#include "desktop_jobs/attachment_jobs.h"
#include "domain/ids.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/file_io.h"
#include "platform/free_space.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "store/scratch.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/unicode.h"
#include "transcription_jobs/job_gate.h"
#include "trust/peer_roster.h"
#include "vault/vault.h"

namespace zelvan::desktop_jobs {

using core::domain::format_uuid;
using core::json::Object;
using core::json::Value;
using namespace job_request;

namespace {

// ---- shared steps ----------------------------------------------------------------------

EngineResult<Uuid> new_attempt_id() {
  // The new id comes as text and is parsed back into a Uuid; a missing id and one that does not
  // parse give the same failure.
  const auto text = core::new_id();
  const auto id = text ? core::domain::parse_uuid(*text) : std::nullopt;
  if (!id) return engine_failure(EngineError::RandomUnavailable);
  return *id;
}

// Refused while a recording holds priority or takes or releases it meanwhile.
EngineResult<CaptureGate> pass_capture_gate() { return CaptureGate::begin(true); }

// Asks the store anew on each call, so a peer that is no longer approved is refused at its next
// request or step, even for a job it handed over earlier.
EngineResult<void> require_trusted(NotebookStore& store, const peers::PeerScope& peer) {
  ZV_TRY_ASSIGN(const bool trusted, peers::is_trusted_peer(store, peer));
  if (!trusted) return engine_failure(EngineError::AuthenticationFailed, "peer is not trusted");
  return {};
}

// Turns an absent job into NotFound. Submit and release call load_job directly instead, because
// for them an absent job is a normal case.
EngineResult<StoredJob> require_job(NotebookStore& store, std::string_view key) {
  ZV_TRY_ASSIGN(std::optional<StoredJob> job, load_job(store, key));
  if (!job) return engine_failure(EngineError::NotFound, "no such desktop job");
  return std::move(*job);
}

// The draft of an attempt and the job it belongs to.
EngineResult<std::pair<Draft, StoredJob>> load_attempt(NotebookStore& store, const Uuid& attempt) {
  // The draft holds the key of its job, so an attempt id is enough to find both. This also
  // succeeds for an attempt that a later start has replaced; callers that need the current one
  // must ask runs_attempt.
  ZV_TRY_ASSIGN(Draft draft, load_draft(store, attempt));
  ZV_TRY_ASSIGN(StoredJob job, require_job(store, draft.key));
  return std::pair(std::move(draft), std::move(job));
}

// An attempt moves its job only while the job is running and still names it. After a pause, a
// completion or a restart this is false for the old attempt.
bool runs_attempt(const StoredJob& job, const Uuid& attempt) {
  return job.state == JobState::Running && job.attempt == attempt;
}

// A UTF-8 continuation byte has the top bits 10, so any other byte starts a character. The end of
// the text counts as a boundary and is tested first, because there is no byte to look at there.
// The caller must keep `at` within the text's size.
bool is_char_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

Value saved() {
  Object o;
  o.push_back({"saved", Value(true)});
  return Value(std::move(o));
}

// ---- the prepared input file -----------------------------------------------------------

// At most one per engine, for one attempt at a time. Its file stays in the
// scratch folder when it is let go.
struct PreparedInput {
  // The notebook the file was made for, compared on each step so that a file left by another
  // notebook is not continued.
  std::filesystem::path root;
  Uuid attempt{};
  std::filesystem::path path;
  store::FileHandle file;  // closed once finished
  bool finished = false;
  // Bytes copied so far, which is also the offset of the next stored part to read. It moves
  // together with the running digest below.
  std::uint64_t written = 0;
  crypto_hash_sha256_state digest{};
};
// Survives between commands, which is how a copy of many parts goes on from one step to the next.
// It has no lock of its own and relies on commands running one at a time.
std::optional<PreparedInput> g_prepared;

// Anything but an attachment is named as audio here, so a notes job has to be turned away before
// this is asked.
std::string_view extension_of(const Input& input) {
  if (const auto* attachment = std::get_if<AttachmentInput>(&input)) return attachment->pdf ? "pdf" : "image";
  return "wav";
}

EngineResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  if (!core::platform::write_all(fd, bytes)) return engine_failure(EngineError::Io, "prepared input cannot be written");
  return {};
}

// The path stays null until the file is finished, so a caller never gets the name of a file that
// is half copied or whose digest has not been compared.
Value step_answer(const PreparedInput& prepared) {
  Object o;
  o.push_back({"done", Value(prepared.finished)});
  o.push_back({"next", Value(prepared.written)});
  o.push_back({"path", prepared.finished ? Value(prepared.path.string()) : Value()});
  return Value(std::move(o));
}

// Copies the next stored part into the prepared file (steps after the file
// is held). Any failure here lets go of the file.
EngineResult<void> copy_next_part(NotebookStore& store, const StoredJob& job, PreparedInput& prepared) {
  const std::uint64_t bytes = data_bytes_of(job.input);
  ZV_TRY(store::require_free_space(store));
  ZV_TRY_ASSIGN(const core::text::SecureBytes part, read_part(store, job.key, prepared.written));
  // The header sits in the first part, so it is checked once, before anything is written. Its data
  // length is worked out from the job's declared size: a 70000-byte file must open with the header
  // for 69956 data bytes, at rate 16000 with one channel.
  if (std::holds_alternative<AudioInput>(job.input) && prepared.written == 0) {
    const auto header = wav::wav_header(static_cast<std::uint32_t>(bytes - wav::kWavHeaderBytes), 16000, 1);
    // The size is compared first so that the comparison of bytes cannot run past a short part.
    if (part.size() < header.size() || !std::equal(header.begin(), header.end(), part.begin())) {
      return engine_failure(EngineError::InvalidAudio, "not the canonical WAV header");
    }
  }
  // Every part but the last is full. For 70000 bytes the parts are 32768, 32768 and 4464, and
  // another size would shift all later offsets.
  if (part.size() != std::min(bytes - prepared.written, kPartBytes)) {
    return engine_failure(EngineError::InvalidAudio, "stored part of the wrong size");
  }
  // The digest takes the bytes as they are read, in file order, so the file need not be read again
  // at the end. If the write below fails, digest and file disagree, which is why the caller drops
  // the whole prepared input on failure.
  crypto_hash_sha256_update(&prepared.digest, part.data(), part.size());
  ZV_TRY(write_all(prepared.file.fd(), part));
  prepared.written += part.size();
  // The last part has been written. The digest of the whole is compared before the file is
  // flushed, closed and marked finished, so a mismatch never yields a path.
  if (prepared.written == bytes) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&prepared.digest, digest.data());
    // Only the two kinds with data reach this point. With a notes input the second std::get would
    // throw, and run_audio_step refuses that kind beforehand.
    const auto* sha256 = std::get_if<AudioInput>(&job.input) != nullptr
                             ? &std::get<AudioInput>(job.input).sha256
                             : &std::get<AttachmentInput>(job.input).sha256;
    if (core::text::to_hex(digest) != *sha256) {
      return engine_failure(EngineError::AuthenticationFailed, "uploaded data does not match its digest");
    }
    if (::fsync(prepared.file.fd()) != 0) return engine_failure(EngineError::Io, "prepared input cannot be flushed");
    prepared.file.close();
    // Set last, after the digest matched and the flush succeeded, since this flag is what releases
    // the path to the caller.
    prepared.finished = true;
  }
  return {};
}

// Copies at most one part for each call, and the caller repeats it until "done" is true: 40000
// bytes take two calls. Despite the name it serves attachment jobs too, through attachment_step.
JsonResult run_audio_step(NotebookStore& store, const Uuid& attempt) {
  // Asked again for each part, so a recording that takes priority halts the copy between two
  // steps.
  ZV_TRY(transcription_jobs::pass_capture_gate(store));
  ZV_TRY_ASSIGN(const auto loaded, load_attempt(store, attempt));
  const StoredJob& job = loaded.second;
  if (!runs_attempt(job, attempt)) return engine_failure(EngineError::AuthenticationFailed, "stale attempt");
  ZV_TRY(require_trusted(store, job.peer));
  // Has to come before the size and the file extension are asked for, because both apply to inputs
  // with data.
  if (kind_of(job.input) == JobKind::Notes) return engine_failure(EngineError::InvalidConfig, "a notes job has no data");
  if (job.received != data_bytes_of(job.input)) {
    return engine_failure(EngineError::InvalidAudio, "data not completely received");
  }
  // A file left from another notebook is not this one's.
  if (g_prepared && g_prepared->root != store.root) g_prepared.reset();
  if (!g_prepared) {
    ZV_TRY_ASSIGN(store::ScratchFile file, store::new_scratch_path(store.root, "", extension_of(job.input)));
    PreparedInput prepared;
    prepared.root = store.root;
    prepared.attempt = attempt;
    prepared.path = std::move(file.path);
    prepared.file = std::move(file.handle);
    // The digest state must be initialised before the first part is added to it.
    crypto_hash_sha256_init(&prepared.digest);
    g_prepared = std::move(prepared);
  } else if (g_prepared->attempt != attempt) {
    // A restart of the same job counts as another attempt as well, so the old attempt has to be
    // ended before the new one can prepare its file.
    return engine_failure(EngineError::Conflict, "another attempt holds the prepared input");
  }
  // A finished file is answered again without copying, so repeating the step after the end is
  // harmless.
  if (!g_prepared->finished) {
    auto copied = copy_next_part(store, job, *g_prepared);
    if (!copied) {
      // Neither the digest state nor the file is wound back after a failure. Letting both go makes
      // the next step begin a new file at offset 0.
      g_prepared.reset();
      return core::fail(std::move(copied).error());
    }
  }
  return step_answer(*g_prepared);
}

// ---- page extraction -------------------------------------------------------------------

bool is_extraction_language(std::string_view language) {
  // Takes 1 to 64 ASCII letters, digits, plus signs and underscores: "eng+fra" passes, while
  // "en-US" fails on its hyphen.
  if (language.empty() || language.size() > 64) return false;
  return std::all_of(language.begin(), language.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '_';
  });
}

// No page extractor is available on this platform: every page it would
// take is answered as unavailable.
JsonResult extract_page(std::string_view language, std::uint64_t page) {
  if (!is_extraction_language(language) || page < 1 || page > kMaxExtractedPages) {
    return engine_failure(EngineError::InvalidConfig, "page or language not taken by the extractor");
  }
  Object o;
  o.push_back({"state", Value("unavailable")});
  o.push_back({"reason", Value("platform_unavailable")});
  return Value(std::move(o));
}

// Comparing with the maximum less b keeps the test itself from wrapping. With a one below the
// maximum and b = 5 the result is the maximum, not a small wrapped number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// ---- actions --------------------------------------------------------------------------

JsonResult checkpoint(NotebookStore& store, const actions::Checkpoint& c) {
  // A checkpoint carries the whole output so far, not just the new piece. It passes neither the
  // capture gate nor the trust check, so finished work can still be stored during a recording.
  ZV_TRY_ASSIGN(auto loaded, load_attempt(store, c.attempt));
  // Named references, not a structured binding: the transaction below captures them.
  auto& draft = loaded.first;
  auto& job = loaded.second;
  if (c.raw.size() > output_limit(kind_of(job.input))) {
    return engine_failure(EngineError::ObjectTooLarge, "output over the limit of its kind");
  }
  // A complete draft is final. Later text is answered as saved but not stored, so a repeated last
  // checkpoint does no harm.
  if (draft.complete) return saved();
  // The new text must begin with the stored text. After "   abc", the text "   abcd" is taken,
  // while "   ab" and "xxxabcd" are refused. Equal text passes too, so a repeat may still set the
  // complete flag. Readers rely on this, since bytes they have already collected must not change.
  if (c.raw.size() < draft.raw.size() || c.raw.compare(0, draft.raw.size(), draft.raw) != 0) {
    return engine_failure(EngineError::Conflict, "output does not extend the stored output");
  }
  draft.raw = c.raw;
  // Output of white space alone cannot complete an attempt; the text is stored and the attempt
  // stays open.
  draft.complete = c.complete && !core::text::trim_white_space(draft.raw).empty();
  // Draft and job change in one transaction, so a failure cannot leave a complete draft beside a
  // job that still counts as running.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(save_draft(store, draft));
    // An attempt that was replaced or paused still gets its text stored, but it no longer
    // completes the job.
    if (draft.complete && runs_attempt(job, c.attempt)) {
      job.state = JobState::Complete;
      ZV_TRY(save_job(store, job));
    }
    return {};
  }));
  return saved();
}

// One call either copies a part of the input or takes a single page. The caller repeats it until
// "done" is true, and a "failure" member tells that the attempt ended without a result.
JsonResult attachment_step(NotebookStore& store, const Uuid& attempt) {
  ZV_TRY_ASSIGN(const CaptureGate gate, transcription_jobs::pass_capture_gate(store));
  ZV_TRY_ASSIGN(const auto loaded, load_attempt(store, attempt));
  const auto& [draft, job] = loaded;
  const auto* input = std::get_if<AttachmentInput>(&job.input);
  if (input == nullptr) return engine_failure(EngineError::InvalidConfig, "not an extraction job");
  Object answer;
  // Must come before the check for the current attempt: completing the draft also moves the job
  // out of running, so a repeated call would otherwise be refused as stale.
  if (draft.complete) {
    answer.push_back({"done", Value(true)});
    return Value(std::move(answer));
  }
  if (!runs_attempt(job, attempt)) return engine_failure(EngineError::AuthenticationFailed, "stale attempt");
  ZV_TRY(require_trusted(store, job.peer));
  ZV_TRY_ASSIGN(const Value step, run_audio_step(store, attempt));
  if (!step.find("done")->as_bool()) {
    answer.push_back({"done", Value(false)});
    answer.push_back({"preparing", Value(true)});
    return Value(std::move(answer));
  }
  if (!step.find("path")->is_string()) return engine_failure(EngineError::InvalidConfig, "no prepared file");

  // append_page ends each stored page with one newline, and a newline inside page text is escaped
  // in JSON. Counting newlines therefore counts pages: two stored pages make this page 3.
  const auto page = static_cast<std::uint32_t>(std::count(draft.raw.begin(), draft.raw.end(), '\n') + 1);
  ZV_TRY_ASSIGN(Value result, extract_page(input->language, page));
  // The gate taken at the start is checked again after the page work, before the result is used or
  // stored.
  ZV_TRY(gate.check());
  const Value* state = result.find("state");
  // A missing or malformed state is handled like a refusal. The job itself is left running here;
  // ending it takes a separate pause.
  if (state == nullptr || !state->is_string() || state->as_string() != "ready") {
    const Value* reason = result.find("reason");
    answer.push_back({"done", Value(true)});
    answer.push_back({"failure", reason != nullptr ? *reason : Value()});
    return Value(std::move(answer));
  }
  ZV_TRY_ASSIGN(auto appended, append_page(draft.raw, std::move(result), page));
  // Goes through checkpoint so that the output limit, the rule that output only grows and the
  // completion of the job hold for pages as well.
  ZV_TRY(checkpoint(store, actions::Checkpoint{attempt, std::move(appended.first), appended.second}));
  answer.push_back({"done", Value(appended.second)});
  answer.push_back({"page", Value(page)});
  return Value(std::move(answer));
}

JsonResult start(NotebookStore& store, const actions::Start& c) {
  ZV_TRY(pass_capture_gate());
  ZV_TRY(require_trusted(store, c.peer));
  ZV_TRY_ASSIGN(StoredJob job, require_job(store, job_key(c.peer, c.job_id, c.index)));
  // A running job may be started again, which replaces its attempt, for example when the earlier
  // run was lost. Uploading, paused and complete jobs are refused.
  if (job.state != JobState::Queued && job.state != JobState::Running) {
    return engine_failure(EngineError::Conflict, "job is not ready to start");
  }
  ZV_TRY_ASSIGN(const Uuid attempt, new_attempt_id());
  // The empty draft gives the attempt a row from the beginning; without it the first step or
  // checkpoint could not find its job.
  const Draft draft{attempt, job.key, "", false};
  job.state = JobState::Running;
  job.attempt = attempt;
  job.reason.reset();
  // Saved together, so that a job never names an attempt without a draft, which build_reply would
  // fail to load.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(save_draft(store, draft));
    return save_job(store, job);
  }));
  Object o;
  o.push_back({"attempt", Value(format_uuid(attempt))});
  o.push_back({"input", input_to_value(job.input)});
  o.push_back({"kind", Value(kind_word(kind_of(job.input)))});
  return Value(std::move(o));
}

JsonResult pause(NotebookStore& store, const actions::Pause& c) {
  ZV_TRY_ASSIGN(auto loaded, load_attempt(store, c.attempt));
  StoredJob& job = loaded.second;
  // A pause from an attempt that no longer runs the job is answered as saved and changes nothing,
  // so it cannot stop the newer attempt.
  if (runs_attempt(job, c.attempt)) {
    job.state = JobState::Paused;
    job.reason = pause_reason(c.reason);
    ZV_TRY(save_job(store, job));
  }
  return saved();
}

JsonResult audio_end(const Uuid& attempt) {
  // Another attempt's file is left alone. Ending an attempt that holds nothing is no error.
  if (g_prepared && g_prepared->attempt == attempt) g_prepared.reset();
  return Value();
}

// ---- peer requests ----------------------------------------------------------------------

JsonResult submit(NotebookStore& store, const peers::PeerScope& peer, Input input) {
  // The key is made from the peer, the job id and the index, so two peers may use the same job id
  // without meeting.
  if (!input_acceptable(input)) return engine_failure(EngineError::InvalidConfig, "input not acceptable");
  const std::string key = job_key(peer, job_id_of(input), index_of(input));
  ZV_TRY_ASSIGN(std::optional<StoredJob> stored, load_job(store, key));
  StoredJob job;
  if (!stored) {
    // The limit counts for new jobs alone; a job already stored can be submitted again when the
    // table is full.
    ZV_TRY_ASSIGN(const std::uint64_t count, count_jobs(store));
    if (count >= kMaxStoredJobs) return engine_failure(EngineError::StoragePressure, "too many desktop jobs");
    job.key = key;
    job.peer = peer;
    // A notes job carries its whole input in the request and can start at once, while the other
    // kinds wait for their data.
    job.state = kind_of(input) == JobKind::Notes ? JobState::Queued : JobState::Uploading;
    job.input = std::move(input);
  } else {
    job = std::move(*stored);
    // Submitting again is allowed just with an identical input. It is how a peer resumes a job or
    // asks again after a lost reply.
    if (job.input != input || job.peer != peer) {
      return engine_failure(EngineError::Conflict, "another job under this key");
    }
    // A paused job returns to the state its data allows. An upload cancelled after 32768 of 70000
    // bytes goes back to uploading and continues there; other states stay as they are.
    if (job.state == JobState::Paused) {
      const bool all_in = kind_of(job.input) == JobKind::Notes || job.received >= data_bytes_of(job.input);
      job.state = all_in ? JobState::Queued : JobState::Uploading;
    }
  }
  job.reason.reset();
  ZV_TRY(save_job(store, job));
  return build_reply(store, job, 0, std::nullopt);
}

// Shared by audio and attachment parts, whose requests have the same members; `kind` keeps a part
// of one sort out of a job of the other.
template <class P>
JsonResult part(NotebookStore& store, const peers::PeerScope& peer, const P& request, JobKind kind) {
  // Checked before decoding, so an oversized text costs no decoding. The limit fits one full part
  // exactly: 32768 bytes make 10923 groups of four characters, which is 43692.
  if (request.data_base64.size() > kMaxPartBase64) {
    return engine_failure(EngineError::ObjectTooLarge, "part text too long");
  }
  const auto data = core::text::decode_base64_secure(request.data_base64);
  if (!data) return engine_failure(EngineError::InvalidAudio, "part is not base64");
  ZV_TRY_ASSIGN(StoredJob job, require_job(store, job_key(peer, request.job_id, request.index)));
  if (kind_of(job.input) != kind) return engine_failure(EngineError::InvalidConfig, "part for another kind of job");
  const std::uint64_t bytes = data_bytes_of(job.input);
  const std::uint64_t offset = request.offset;
  // For 70000 bytes the valid offsets are 0, 32768 and 65536, the last with 4464 bytes. The offset
  // is compared with the total before the subtraction, which would otherwise wrap.
  if (offset % kPartBytes != 0 || offset >= bytes || data->size() != std::min(bytes - offset, kPartBytes)) {
    return engine_failure(EngineError::InvalidAudio, "part out of place or of the wrong size");
  }
  // Parts arrive without gaps, so `received` always means that all bytes before it are stored.
  if (offset > job.received) return engine_failure(EngineError::Conflict, "part ahead of the upload");
  if (offset == job.received) {
    if (job.state != JobState::Uploading) return engine_failure(EngineError::Conflict, "job is not uploading");
    ZV_TRY(store::require_free_space(store));
    ZV_TRY_ASSIGN(const sql::Bytes sealed, vault::seal_payload(*store.vault, part_record_key(job.key, offset), *data));
    // The part and the new count are saved together; a count without its part, or a part without
    // its count, would break the upload at that offset.
    ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
      ZV_TRY(insert_part(store, job.key, offset, sealed));
      job.received += data->size();
      if (job.received == bytes) job.state = JobState::Queued;
      return save_job(store, job);
    }));
  } else {
    // A part sent again is compared with the stored one. The same bytes get the normal reply and
    // change nothing, which lets a peer repeat a part after a lost answer.
    ZV_TRY_ASSIGN(const core::text::SecureBytes stored, read_part(store, job.key, offset));
    if (stored != *data) return engine_failure(EngineError::Conflict, "part differs from the stored one");
  }
  return build_reply(store, job, 0, std::nullopt);
}

JsonResult incoming(NotebookStore& store, const actions::Incoming& c) {
  // Both checks stand before the choice of request, so reads and releases are bound by them just
  // like uploads.
  ZV_TRY(pass_capture_gate());
  ZV_TRY(require_trusted(store, c.peer));
  return std::visit(
      [&](const auto& r) -> JsonResult {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Capabilities>) {
          return engine_failure(EngineError::InvalidConfig, "the user interface answers capabilities");
        } else if constexpr (std::is_same_v<T, Submit> || std::is_same_v<T, SubmitAudio> ||
                             std::is_same_v<T, SubmitAttachment>) {
          return submit(store, c.peer, Input(r.input));
        } else if constexpr (std::is_same_v<T, job_request::AudioPart>) {
          return part(store, c.peer, r, JobKind::Transcription);
        } else if constexpr (std::is_same_v<T, job_request::AttachmentPart>) {
          return part(store, c.peer, r, JobKind::Extraction);
        } else if constexpr (std::is_same_v<T, Read>) {
          ZV_TRY_ASSIGN(const StoredJob job, require_job(store, job_key(c.peer, r.job_id, r.index)));
          return build_reply(store, job, r.offset, r.attempt);
        } else if constexpr (std::is_same_v<T, Cancel>) {
          ZV_TRY_ASSIGN(StoredJob job, require_job(store, job_key(c.peer, r.job_id, r.index)));
          // A complete job keeps its result. When a running job is cancelled, its attempt can
          // still store text but can no longer complete the job.
          if (job.state != JobState::Complete) {
            job.state = JobState::Paused;
            job.reason = "cancelled";
            ZV_TRY(save_job(store, job));
          }
          return build_reply(store, job, 0, std::nullopt);
        } else {
          // The last branch takes whatever type is left, which is the release. A new request type
          // with a job id and an index would land here and delete the job unless it gets its own
          // branch above.
          const std::string key = job_key(c.peer, r.job_id, r.index);
          ZV_TRY_ASSIGN(const std::optional<StoredJob> job, load_job(store, key));
          // A running job has to be cancelled or paused first. An unknown key passes, so releasing
          // twice is acknowledged both times.
          if (job && job->state == JobState::Running) {
            return engine_failure(EngineError::Conflict, "a running job cannot be released");
          }
          ZV_TRY(delete_job(store, key));
          return core::processing_devices::job_reply_to_value(core::processing_devices::job_reply::Ack{});
        }
      },
      c.command);
}

}  // namespace

JsonResult build_reply(NotebookStore& store, const StoredJob& job, std::uint64_t start,
                       const std::optional<Uuid>& named) {
  namespace reply = core::processing_devices::job_reply;
  using core::processing_devices::job_reply_to_value;
  if (job.state == JobState::Uploading) {
    return job_reply_to_value(reply::Upload{job_id_of(job.input), index_of(job.input), job.received});
  }
  std::string raw;
  if (job.attempt) {
    ZV_TRY_ASSIGN(Draft draft, load_draft(store, *job.attempt));
    raw = std::move(draft.raw);
  }
  // An offset has a meaning only within the output it was read from. If the job was restarted
  // since, the reader is sent back to 0 of the new output.
  const bool named_current = named && job.attempt && *named == *job.attempt;
  const std::uint64_t from = named_current ? start : 0;
  // The size is tested first because is_char_boundary must not be asked beyond the end. Starting
  // exactly at the end is allowed and gives an empty window.
  if (from > raw.size() || !is_char_boundary(raw, from)) {
    return engine_failure(EngineError::InvalidConfig, "read start outside the output");
  }
  // The window may end inside a character, so the loop below moves it back: with 4095 one-byte
  // characters and then a two-byte one, it ends at 4095, not 4096. It cannot pass `from`, which is
  // a boundary itself.
  std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(raw.size(), from + kReplyWindowBytes));
  while (!is_char_boundary(raw, end)) --end;
  return job_reply_to_value(reply::Snapshot{job_id_of(job.input), index_of(job.input), job.state, job.attempt,
                                            raw.substr(from, end - from), from, static_cast<std::uint64_t>(end),
                                            end < raw.size(), job.reason});
}

std::string pause_reason(std::string_view reason) {
  static constexpr std::string_view kKept[] = {
      "cancelled",          "provider_key",         "invalid_audio",       "provider_http",
      "provider_error",     "memory_pressure",      "provider_failed",     "provider_paused",
      "capture_priority",   "provider_timeout",     "model_unavailable",   "extraction_failed",
      "generation_timeout", "extraction_timeout",   "engine_unavailable",  "provider_truncated",
      "insufficient_memory", "provider_connection", "provider_incomplete", "transcription_failed",
      "provider_output_limit"};
  // Only an exact match is kept, so free text from the caller never gets into the job or the
  // reply.
  for (std::string_view word : kKept) {
    if (word == reason) return std::string(word);
  }
  return "generation_failed";
}

EngineResult<std::pair<std::string, bool>> append_page(const std::string& raw, Value result, std::uint32_t page) {
  if (!result.is_object()) return engine_failure(EngineError::InvalidEvidence, "page result is not an object");
  Value* text = result.find("text");
  if (text == nullptr || !text->is_string()) return engine_failure(EngineError::InvalidEvidence, "page without text");
  std::string cleaned;
  for (char ch : text->as_string()) {
    if (ch != '\f' && ch != '\0') cleaned.push_back(ch);
  }
  cleaned = std::string(core::text::trim_white_space(cleaned));
  // Counted after cleaning and before the text is moved into the result on the next line.
  std::uint64_t text_bytes = cleaned.size();
  result.set("text", Value(std::move(cleaned)));

  std::size_t begin = 0;
  // Reads the stored pages again to add up their text, so no running total has to be stored. The
  // limit counts page text, not the JSON around it.
  while (begin < raw.size()) {
    std::size_t end = raw.find('\n', begin);
    if (end == std::string::npos) end = raw.size();
    auto line = core::json::parse(std::string_view(raw).substr(begin, end - begin), core::json::kRecordDepth);
    if (!line) return engine_failure(EngineError::Json, "extracted page is not JSON");
    const Value* line_text = line->is_object() ? line->find("text") : nullptr;
    if (line_text == nullptr || !line_text->is_string()) {
      return engine_failure(EngineError::InvalidEvidence, "extracted page without text");
    }
    text_bytes = saturating_add(text_bytes, line_text->as_string().size());
    begin = end + 1;
  }
  const Value* total = result.find("total_pages");
  const auto total_pages = total != nullptr && total->is_integer() ? total->to_u64() : std::nullopt;
  if (!total_pages) return engine_failure(EngineError::InvalidEvidence, "page result without a page count");

  auto line = core::json::write(result, core::json::MemberOrder::Sorted);
  if (!line) return engine_failure(EngineError::Json, "page result cannot be written");
  // Page 3 of 3 completes the output, as does page 200 of 500. Text over the limit ends it after
  // the page that crossed it, and that page is kept.
  const bool complete = page >= *total_pages || page >= kMaxExtractedPages || text_bytes > kMaxExtractedTextBytes;
  return std::pair(raw + *line + "\n", complete);
}

void drop_prepared_input() { g_prepared.reset(); }

// The chain of branches must name each action. A type added to the variant without a branch falls
// to pause, which does not take it, so the build stops.
JsonResult run_command(NotebookStore& store, const DesktopJobCommand& command) {
  return std::visit(
      [&](const auto& c) -> JsonResult {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, actions::AttachmentInput>) {
          return attachment_input(store, c);
        } else if constexpr (std::is_same_v<T, actions::AttachmentPart>) {
          return attachment_part(store, c);
        } else if constexpr (std::is_same_v<T, actions::AttachmentStep>) {
          return attachment_step(store, c.attempt);
        } else if constexpr (std::is_same_v<T, actions::AudioStep>) {
          return run_audio_step(store, c.attempt);
        } else if constexpr (std::is_same_v<T, actions::AudioEnd>) {
          return audio_end(c.attempt);
        } else if constexpr (std::is_same_v<T, actions::Incoming>) {
          return incoming(store, c);
        } else if constexpr (std::is_same_v<T, actions::Start>) {
          return start(store, c);
        } else if constexpr (std::is_same_v<T, actions::Checkpoint>) {
          return checkpoint(store, c);
        } else {
          return pause(store, c);
        }
      },
      command);
}

}  // namespace zelvan::desktop_jobs
