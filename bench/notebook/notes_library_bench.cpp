// Notes preparation and the folder list, each beside its reference in the
// same run:
// - prepare_notes on a one-hour recording (720 transcript segments, 720
//   speaker turns) beside loading and decoding that note alone;
// - the notebooks "list" over 10,000 documents in 100 folders beside the
//   bare select, open and decode of the same folder and document rows.
#include <benchmark/benchmark.h>
#include <string>

#include "bench_notebook.h"

#include "documents/documents.h"
#include "documents/folders.h"
#include "domain/ids.h"
#include "json/parse.h"
#include "note_record/note_record.h"
#include "notebooks/notebook_command.h"
#include "notes/notes_ops.h"
#include "speakers/speakers.h"
#include "sql/run.h"
#include "store/notebook_store.h"
#include "vault/vault.h"

namespace {

using namespace zelvan;
using core::domain::format_uuid;

note_record::Uuid new_uuid() { return *core::domain::parse_uuid(*core::new_id()); }

// ---- prepare_notes ----------------------------------------------------------------

constexpr int kSegments = 720;  // 5 s each: an hour

// Holds one sealed note and one speaker revision in a notebook of its own. Each benchmark function
// makes its fixture before its loop, so the setup is untimed, but it is repeated whenever the
// library calls the function again to settle on an iteration count.
struct HourLongNote : bench::TempNotebook {
  std::string id;

  HourLongNote() : TempNotebook("prepare") {
    note_record::NotebookNote note;
    note.capture.recording_id = new_uuid();
    note.capture.state = note_record::ManifestState::Ready;
    note.title = "Weekly meeting";
    note.created_at_unix_ms = 1700000000000;
    note_record::TranscriptBundle bundle;
    bundle.revision.id = new_uuid();
    bundle.revision.recording_id = note.capture.recording_id;
    bundle.model_id = "speech-small";
    for (int s = 0; s < kSegments; ++s) {
      note_record::TranscriptSegment segment;
      segment.id = new_uuid();
      segment.transcript_revision_id = bundle.revision.id;
      // Segments start every 5,000 ms and last 4,800, which leaves a 200 ms gap. Segment 719 runs
      // from 3,595,000 to 3,599,800 ms, just inside the hour.
      segment.start_ms = static_cast<std::uint64_t>(s) * 5000;
      segment.end_ms = segment.start_ms + 4800;
      segment.text = bench::sentence(static_cast<std::uint64_t>(s));
      segment.timing_confidence = 0.9f;
      bundle.segments.push_back(std::move(segment));
    }
    note.transcripts.push_back(std::move(bundle));
    id = format_uuid(note.capture.recording_id);
    const std::string text = *note_record::encode_note(note);
    // The label is built from the same id that keys the row; BM_BareLoadNote rebuilds it from
    // note.id to open the payload.
    auto sealed = vault::seal_payload(*store->vault, "note:" + id,
                                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    // The check on sealed comes first, so a failed seal aborts before the insert dereferences it.
    if (!sealed || !sql::execute(store->db, sql::Sql("INSERT INTO notes VALUES (?1,1,?2)"), {id, *sealed})) {
      std::abort();
    }

    // Turns of 5 s shifted by 2.5 s: every line names two speakers.
    speakers::SpeakerRevision revision;
    revision.id = format_uuid(new_uuid());
    revision.recording_id = id;
    revision.source = "model";
    revision.model_id = "diarizer";
    revision.created_at_unix_ms = 1700000000000;
    revision.speakers = {{"spk_0", "Ana"}, {"spk_1", "Ben"}, {"spk_2", "Chloe"}};
    for (int t = 0; t < kSegments; ++t) {
      // Turn t runs from 5000t + 2500 to 5000t + 7500. Segment 1 (5000 to 9800) therefore meets
      // turn 0 until 7500 and turn 1 after it, while segment 0 (0 to 4800) meets turn 0 alone.
      // Taking the speaker from t % 3 gives neighbouring turns different speakers.
      const std::uint64_t start = static_cast<std::uint64_t>(t) * 5000 + 2500;
      revision.turns.push_back({format_uuid(new_uuid()), start, start + 5000, "spk_" + std::to_string(t % 3), 0.8f});
    }
    if (!speakers::save_revision(*store, revision, true, false)) std::abort();
  }
};

// Each pass runs the whole preparation again from the stored rows. Set against BM_BareLoadNote,
// the difference shows what preparation costs beyond reading the note.
void BM_PrepareNotes(benchmark::State& state) {
  HourLongNote note;
  for (auto _ : state) {
    auto request = notes::prepare_notes(*note.store, note.id, std::nullopt);
    if (!request) state.SkipWithError("prepare_notes failed");
    benchmark::DoNotOptimize(request);
  }
}

// Reads the note's row by id, opens it and decodes it. The fixture's speaker turns are stored here
// too but are not read, so this is the cost of the note alone.
void BM_BareLoadNote(benchmark::State& state) {
  HourLongNote note;
  for (auto _ : state) {
    auto row = sql::query_row<sql::Bytes>(note.store->db, sql::Sql("SELECT payload FROM notes WHERE id=?1"), {note.id});
    auto plain = vault::open_payload(*note.store->vault, "note:" + note.id, std::get<0>(*row));
    auto decoded = note_record::decode_note(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
}

// No iteration count is fixed for these two, so the library picks one from the measured time.
BENCHMARK(BM_PrepareNotes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLoadNote)->Unit(benchmark::kMillisecond);

// ---- notebooks "list" ---------------------------------------------------------------

constexpr int kFolders = 100;
constexpr int kDocuments = 10000;

// Fills the notebook through the ordinary create calls, so its rows have the form that the list
// and the bare pass read back. A failed create aborts, because a partly filled library would break
// the counts checked later.
struct Library : bench::TempNotebook {
  Library() : TempNotebook("folders") {
    // Durability is not what is measured while filling the library.
    (void)sql::execute_batch(store->db, sql::Sql("PRAGMA synchronous=OFF"));
    std::vector<documents::Uuid> folders;
    for (int f = 0; f < kFolders; ++f) {
      notebooks::NotebookCommand create{notebooks::notebook_action::Create{"Folder " + std::to_string(f), 1}};
      auto made = notebooks::run_command(*store, create);
      if (!made) std::abort();
      // The create command answers with the new folder's id as text; it is parsed so that the
      // documents below can refer to the folder.
      folders.push_back(*core::domain::parse_uuid(made->find("id")->as_string()));
    }
    for (int d = 0; d < kDocuments; ++d) {
      // Documents are dealt out in turn: 0, 100, 200 and so on go to folder 0, which gives each
      // folder exactly 100.
      if (!documents::create_document(*store, "Document " + std::to_string(d), 2, folders[d % kFolders])) std::abort();
    }
    (void)sql::execute_batch(store->db, sql::Sql("PRAGMA synchronous=FULL"));
  }
};

// Whichever benchmark runs first builds the library, before its loop starts, and the other reuses
// it. The const does not reach through the store pointer, so callers can still take a mutable
// store.
const Library& library() {
  static const Library built;
  return built;
}

void BM_ListFolders(benchmark::State& state) {
  NotebookStore& store = *library().store;
  for (auto _ : state) {
    auto listed = notebooks::run_command(store, {notebooks::notebook_action::List{}});
    // The answer must have one top-level entry per folder, 100 in all; any other size marks the
    // run as failed.
    if (!listed || listed->as_array().size() != kFolders) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(listed);
  }
}

// Every folder and document id selected, then each row read, opened and
// decoded, as the list reads them.
template <class Decode>
std::size_t open_and_decode_rows(NotebookStore& store, sql::Sql select_ids, sql::Sql select_payload,
                                 std::string (*associated_data)(const documents::Uuid&), Decode decode) {
  // The ids are all collected first, then each payload is fetched with a select of its own. The
  // caller passes in the label builder and the decoder, so one loop serves both folders and
  // documents.
  std::size_t decoded = 0;
  auto ids = sql::query_texts(store.db, select_ids);
  for (const std::string& id : *ids) {
    auto row = sql::query_row<sql::Bytes>(store.db, select_payload, {id});
    auto plain = vault::open_payload(*store.vault, associated_data(*core::domain::parse_uuid(id)), std::get<0>(*row));
    auto value = core::json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    // Adds 1 for a row that decodes and 0 for one that does not, so a bad row shows up as a short
    // count.
    decoded += decode(*value).has_value();
  }
  return decoded;
}

void BM_BareFolderAndDocumentRows(benchmark::State& state) {
  NotebookStore& store = *library().store;
  for (auto _ : state) {
    // The two passes together must decode 100 folders and 10,000 documents, 10,100 rows in all.
    const std::size_t decoded =
        open_and_decode_rows(store, "SELECT id FROM notebook_folders", "SELECT payload FROM notebook_folders WHERE id=?1",
                             notebooks::folder_associated_data, notebooks::decode_folder) +
        open_and_decode_rows(store, "SELECT id FROM documents", "SELECT payload FROM documents WHERE id=?1",
                             documents::document_associated_data, documents::decode_document);
    if (decoded != kFolders + kDocuments) state.SkipWithError("rows did not decode");
  }
}

// Both run exactly five passes, so the list and its reference are averaged over the same number of
// iterations.
BENCHMARK(BM_ListFolders)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareFolderAndDocumentRows)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
