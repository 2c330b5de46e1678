// The library listing with a query that matches nothing, so that every
// block is read: 1,000 recording documents whose recordings hold one-hour
// transcripts (720 segments) and 1,000 typed documents of 20 text blocks.
// Beside it, the bare cost of selecting, opening and decoding the same
// document, block and note rows, without the listing's rules.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "document_edits/document_actions.h"
#include "documents/documents.h"
#include "domain/ids.h"
#include "json/parse.h"
#include "json/write.h"
#include "note_record/note_record.h"
#include "schema/open.h"
#include "sql/run.h"
#include "store/notebook_store.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;

constexpr int kRecordings = 1000;
constexpr int kTyped = 1000;
// 720 * 5 s = 3,600 s. Over all recordings this makes 720,000 segments.
constexpr int kSegments = 720;  // 5 s each: an hour
constexpr int kTextBlocks = 20;

// The notebook is created once and then opened again by each benchmark, so the key has to be the
// same every time.
NotebookKey bench_key() {
  NotebookKey key;
  key.fill(7);
  return key;
}

// None of the words in BM_ListMatchingNothing's query may appear here or in the titles "Meeting N"
// and "Page N", or the listing would find something.
const char* const kWords[] = {"we",      "should", "review", "the",     "release", "plan",   "before",
                              "friday",  "and",    "check",  "numbers", "with",    "design", "team",
                              "because", "users",  "asked",  "for",     "faster",  "export"};

// The same seed gives the same text on every run. The word is picked from the upper bits, as the
// low bits of this generator repeat quickly.
std::string sentence(std::uint64_t seed, int words) {
  std::string out;
  for (int w = 0; w < words; ++w) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    if (!out.empty()) out += ' ';
    out += kWords[(seed >> 33) % std::size(kWords)];
  }
  return out;
}

core::domain::Uuid new_uuid() { return *core::domain::parse_uuid(*core::new_id()); }

// The span only points into the string, so the string has to outlive its use; callers pass a named
// local.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Writes only the note row. The id in the capture, in the seal's "note:" binding and in the row
// must be one and the same, since the row is later opened by a key built from its id.
void insert_recording(NotebookStore& store, int index) {
  note_record::NotebookNote note;
  note.capture.recording_id = new_uuid();
  note.capture.state = note_record::ManifestState::Ready;
  note.title = "Meeting " + std::to_string(index);
  note.created_at_unix_ms = 1700000000000 + index;
  note_record::TranscriptBundle bundle;
  bundle.revision.id = new_uuid();
  bundle.revision.recording_id = note.capture.recording_id;
  bundle.model_id = "speech-small";
  for (int s = 0; s < kSegments; ++s) {
    note_record::TranscriptSegment segment;
    segment.id = new_uuid();
    // Segments refer to their bundle by revision id, and the bundle to the note by recording id,
    // so both ids are set before the segments are built.
    segment.transcript_revision_id = bundle.revision.id;
    // Segment 719 runs from 3,595,000 to 3,599,800 ms; each leaves a gap of 200 ms before the
    // next.
    segment.start_ms = static_cast<std::uint64_t>(s) * 5000;
    segment.end_ms = segment.start_ms + 4800;
    // Segment numbers stay below 100,000, so no two segments share a seed: recording 2, segment 5
    // gets 200005.
    segment.text = sentence(static_cast<std::uint64_t>(index) * 100000 + static_cast<std::uint64_t>(s), 14);
    segment.speaker_cluster_id = "spk_" + std::to_string(s % 3);
    segment.timing_confidence = 0.9f;
    bundle.segments.push_back(std::move(segment));
  }
  note.transcripts.push_back(std::move(bundle));
  const std::string id = core::domain::format_uuid(note.capture.recording_id);
  const std::string text = *note_record::encode_note(note);
  auto sealed = vault::seal_payload(*store.vault, "note:" + id, bytes_of(text));
  if (!sealed) throw std::runtime_error("cannot seal a note");
  (void)sql::execute(store.db, sql::Sql("INSERT INTO notes VALUES (?1,1,?2)"), {id, *sealed});
}

// A typed document sets no legacy_recording_id, which is how BM_BareRowsOpenedAndDecoded tells
// that there is no note to load for it.
void insert_typed(NotebookStore& store, int index) {
  documents::Document document;
  document.id = new_uuid();
  document.title = "Page " + std::to_string(index);
  document.created_at_unix_ms = document.updated_at_unix_ms = 1700000000000 + index;
  document.title_overridden = true;
  const std::string text = *core::json::write(documents::document_to_value(document));
  // The bare benchmark opens this row with "document:" + id, so that string has to equal what
  // document_associated_data returns.
  auto sealed = vault::seal_payload(*store.vault, documents::document_associated_data(document.id), bytes_of(text));
  if (!sealed) throw std::runtime_error("cannot seal a document");
  (void)sql::execute(store.db, sql::Sql("INSERT INTO documents VALUES (?1,1,?2)"),
                     {core::domain::format_uuid(document.id), *sealed});
  for (int b = 0; b < kTextBlocks; ++b) {
    documents::NoteBlock block;
    block.id = new_uuid();
    block.document_id = document.id;
    // Positions rise with b, so reading the blocks by position gives them in the order written.
    block.position = b * documents::kPositionStep;
    block.kind = "text";
    block.data = core::json::Value::object();
    // With 20 blocks to a document, index * 100 + b never repeats: document 3, block 7 gets 307.
    block.data.set("text", sentence(static_cast<std::uint64_t>(index) * 100 + static_cast<std::uint64_t>(b), 60));
    auto block_sealed = documents::seal_note_block(store, block);
    if (!block_sealed) throw std::runtime_error("cannot seal a block");
    (void)documents::insert_note_block_row(store.db, block, *block_sealed);
  }
}

fs::path notebook() {
  const fs::path root = fs::temp_directory_path() / "zelvan-bench-documents";
  // Starts from an empty folder, so rows left by an earlier run cannot add to the counts.
  fs::remove_all(root);
  auto store = schema::open_notebook(root.string(), bench_key(), NotebookConfig{});
  if (!store) throw std::runtime_error("cannot create the notebook");
  (void)sql::execute_batch((*store)->db, sql::Sql("BEGIN"));
  // The two loops insert 22,000 rows (1,000 notes, 1,000 documents, 20,000 blocks) between one
  // BEGIN and one COMMIT; otherwise each insert would be a commit of its own.
  for (int i = 0; i < kRecordings; ++i) insert_recording(**store, i);
  for (int i = 0; i < kTyped; ++i) insert_typed(**store, i);
  (void)sql::execute_batch((*store)->db, sql::Sql("COMMIT"));
  // Only the path is returned. The store closes as the function ends, before a benchmark opens the
  // folder again.
  return root;  // the next open gives every recording its document
}

// Called ahead of the timed loops, so the work of opening, including making the recordings'
// documents the first time, stays out of both results.
std::unique_ptr<NotebookStore> open_bench(const fs::path& root) {
  auto store = schema::open_notebook(root.string(), bench_key(), NotebookConfig{});
  if (!store) throw std::runtime_error("cannot open the notebook");
  // The pointer sits inside the result and cannot be copied, so it has to be moved out explicitly.
  return std::move(*store);
}

const fs::path& shared_notebook() {
  // Filled once, by whichever benchmark runs first, so both read the same rows and either can run
  // alone.
  static const fs::path root = notebook();
  return root;
}

// Opens one sealed row and decodes its JSON with the record's reader.
template <class Decode>
bool open_and_decode(NotebookStore& store, const std::string& key, const sql::Bytes& payload, Decode decode) {
  // The key has to be the string the payload was sealed under. A failed open or parse answers
  // false without calling decode.
  auto plain = vault::open_payload(*store.vault, key, payload);
  if (!plain) return false;
  auto value = core::json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  return value && decode(*value);
}

void BM_ListMatchingNothing(benchmark::State& state) {
  auto store = open_bench(shared_notebook());
  // The text shares no word with kWords or the titles, so no document can be settled early by a
  // match.
  documents::DocumentCommand command{documents::document_action::List{"no such words anywhere", {}}};
  std::size_t listed = 0;
  for (auto _ : state) {
    auto answer = documents::run_command(*store, command);
    if (!answer) state.SkipWithError("list failed");
    // Reported as a counter and expected to be 0; any other value means the query matched and the
    // time no longer stands for a full read.
    listed = answer ? answer->as_array().size() : 0;
    benchmark::DoNotOptimize(answer);
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListMatchingNothing)->Unit(benchmark::kMillisecond)->Iterations(5);

// Walks each document, then its note if it has one, then its blocks, with one select per payload
// as well as the selects that list the ids.
void BM_BareRowsOpenedAndDecoded(benchmark::State& state) {
  auto store = open_bench(shared_notebook());
  std::size_t rows = 0;
  for (auto _ : state) {
    // Reset on every pass, so the counter shows the rows of one pass, not of all five.
    rows = 0;
    auto ids = sql::query_texts(store->db, sql::Sql("SELECT id FROM documents"));
    for (const std::string& id : *ids) {
      auto document =
          sql::query_row<sql::Bytes>(store->db, sql::Sql("SELECT payload FROM documents WHERE id=?1"), {id});
      // Kept outside the lambda because the next step needs the decoded document to know whether a
      // recording stands behind it.
      std::optional<documents::Document> decoded;
      open_and_decode(*store, "document:" + id, std::get<0>(*document), [&](const core::json::Value& v) {
        auto d = documents::decode_document(v);
        if (d) decoded = std::move(*d);
        return bool(d);
      });
      ++rows;
      if (decoded && decoded->legacy_recording_id) {
        // The note is looked up by the document's own id, so this relies on a recording's document
        // carrying the recording's id.
        auto note = sql::query_row<sql::Bytes>(store->db, sql::Sql("SELECT payload FROM notes WHERE id=?1"), {id});
        auto plain = vault::open_payload(*store->vault, "note:" + id, std::get<0>(*note));
        // decode_note takes the JSON text itself, so this row does not go through open_and_decode,
        // which hands its reader a parsed value.
        auto read = note_record::decode_note(
            std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        benchmark::DoNotOptimize(read);
        ++rows;
      }
      auto blocks = sql::query_texts(
          store->db, sql::Sql("SELECT id FROM note_blocks WHERE document_id=?1 ORDER BY position,id"), {id});
      for (const std::string& block : *blocks) {
        auto row =
            sql::query_row<sql::Bytes>(store->db, sql::Sql("SELECT payload FROM note_blocks WHERE id=?1"), {block});
        open_and_decode(*store, "block:" + block, std::get<0>(*row),
                        [](const core::json::Value& v) { return bool(documents::decode_note_block(v)); });
        ++rows;
      }
    }
  }
  // At least 23,000 when every recording has its document: 2,000 documents, 1,000 notes and 20,000
  // typed blocks, plus any blocks in the recordings' documents.
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BareRowsOpenedAndDecoded)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
