// A notebook of 500 documents shared with another account. Each document
// holds two typed paragraphs and one recording with a transcript of 12
// segments and generated notes.
// - BM_BuildSharedDocuments: the shared entries of the notebook, alone.
// - BM_BuildAndOpen: the same, beside one open of the stored snapshot (the
//   bare cost of serving a part).
// - BM_Part: the owner's "part" step (admission, the stored snapshot
//   opened, the entries built again and compared, the part cut).
// - BM_WholeMove: "snapshot" (unchanged: compared, nothing written), then
//   every part carried to the recipient's "begin", "receive" and "finish";
//   the recipient's copy is removed between iterations.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "account_session/session_store.h"
#include "bench_notebook.h"
#include "bench_sharing.h"
#include "capture_gate/capture_gate.h"
#include "documents/capture_sources.h"
#include "documents/documents.h"
#include "identity/device_identity.h"
#include "notebooks/notebook_command.h"
#include "recordings/notes.h"
#include "sharing/shared_documents.h"
#include "sharing/shared_transfer.h"
#include "sharing/sharing_command.h"
#include "sql/run.h"
#include "vault/vault.h"

namespace {

using namespace zelvan;
using namespace zelvan::bench;
using core::json::Value;
using core::domain::Uuid;

// Four benchmarks measure the steps that carry a shared notebook folder from its owner to a
// recipient, with both ends in one process. They work on one fixture, built on first use: it signs
// both notebooks in, fills the owner's folder, opens the share and runs the owner's snapshot step
// once. The benchmarks that open the stored snapshot or ask for a part depend on that last step.
// Commands go straight to the transfer code as typed values, so no command text is parsed or
// written here.
constexpr int kDocuments = 500;

// The document has to exist first, because its id is handed to both text blocks and to the
// recording. The transcript and the generated notes are then built in memory on the finished note,
// and reach the store in the single save at the end.
void fill_document(NotebookStore& store, const Uuid& folder, int n) {
  auto document = documents::create_document(store, "Meeting " + std::to_string(n), 10, folder);
  check(bool(document), "document");
  for (int p = 0; p < 2; ++p) {
    std::string paragraph;
    // The argument differs for every paragraph sentence in the notebook: document 3, paragraph 1,
    // sentence 5 gives 300 + 10 + 5 = 315. This holds while a paragraph has at most ten sentences
    // and a document at most ten paragraphs.
    for (int s = 0; s < 6; ++s) paragraph += bench::sentence(n * 100 + p * 10 + s) + ". ";
    check(bool(documents::add_text_block(store, document->id, paragraph, 20)), "block");
  }
  auto created = capture_sources::create_note(store, "Call", 30, document->id);
  check(bool(created), "recording");
  auto note = recordings::finish_recording(store, core::domain::format_uuid(created->capture.recording_id));
  check(bool(note), "finish");
  note_record::TranscriptBundle bundle;
  // Set before the segment loop, since every segment and later the generation copy this id to name
  // the transcript they belong to.
  bundle.revision.id = documents::new_uuid().value();
  bundle.revision.recording_id = note->capture.recording_id;
  bundle.model_id = "model-a";
  for (int s = 0; s < 12; ++s) {
    note_record::TranscriptSegment segment;
    segment.id = documents::new_uuid().value();
    segment.transcript_revision_id = bundle.revision.id;
    // Segments start 4,000 apart and last 3,500, so segment 2 runs from 8,000 to 11,500 and a gap
    // of 500 follows. They are therefore in order and never overlap.
    segment.start_ms = s * 4000;
    segment.end_ms = s * 4000 + 3500;
    segment.text = bench::sentence(n * 1000 + s, 18);
    segment.speaker_cluster_id = "S" + std::to_string(s % 2);
    segment.timing_confidence = 0.9f;
    bundle.segments.push_back(std::move(segment));
  }
  // Copied, not moved: the summary below still reads the segment ids from the local bundle.
  note->transcripts.push_back(bundle);
  note_record::Generation generation;
  generation.id = documents::new_uuid().value();
  generation.transcript_revision_id = bundle.revision.id;
  generation.model_id = "model-a";
  generation.draft.title = "Notes " + std::to_string(n);
  for (int s = 0; s < 4; ++s) {
    // Summary sentence s names segment s as its source, so the transcript needs at least as many
    // segments as this loop has turns (4 of the 12).
    generation.draft.summary.push_back({bench::sentence(n * 7 + s), {core::domain::format_uuid(bundle.segments[s].id)}, {}});
  }
  note->generations.push_back(std::move(generation));
  check(bool(recordings::save_note(store, *note, false, false)), "save note");
}

// The owner's notebook shared with the recipient's, both signed in.
struct Share {
  // The order matters: the folder is saved before the documents that name it, and the share is
  // opened once the folder is full. The snapshot step comes last because it needs the scope and
  // the recipient's peer identity, and its reply describes the finished content.
  Share() : owner("sharing-owner"), recipient("sharing-recipient") {
    const auto owner_session = sign_in(*owner.store, kOwnerAccount, kOwnerDevice);
    const auto recipient_session = sign_in(*recipient.store, kRecipientAccount, kRecipientDevice);
    const notebooks::NotebookFolder folder{Uuid{6}, 1, "Team", false, 0, 0, {}};
    check(bool(notebooks::save_folder(*owner.store, folder, true, 0, CaptureGate::begin(false).value())), "folder");
    for (int n = 0; n < kDocuments; ++n) fill_document(*owner.store, folder.id, n);
    scope = open_share(*owner.store, *recipient.store, owner_session, recipient_session, false, "notebook",
                       folder.id);
    owner_peer = {owner_session.account_id, owner_session.device_id, owner_session.endpoint_id};
    recipient_peer = {recipient_session.account_id, recipient_session.device_id, recipient_session.endpoint_id};
    offered = step_owner(sharing::transfer::Snapshot{});
  }
  // Runs on the owner's store, with the recipient as the peer who asks. Each side is given the
  // identity of the other one, so swapping the two peers would present a notebook to itself.
  Value step_owner(const sharing::SharedTransfer& transfer) {
    auto reply = sharing::run_transfer(*owner.store, recipient_peer, scope, transfer);
    check(bool(reply), "owner step");
    return *reply;
  }
  Value step_recipient(const sharing::SharedTransfer& transfer) {
    auto reply = sharing::run_transfer(*recipient.store, owner_peer, scope, transfer);
    check(bool(reply), "recipient step");
    return *reply;
  }
  // Reads the size announced by the constructor's snapshot step. It stays right for the whole run
  // because no benchmark changes the owner's documents.
  std::uint64_t bytes() const { return offered.find("bytes")->to_u64().value(); }

  bench::TempNotebook owner;
  bench::TempNotebook recipient;
  sharing::SharedScope scope;
  peers::PeerScope owner_peer;
  peers::PeerScope recipient_peer;
  Value offered;
};

// The library may call a benchmark function several times while it settles the iteration count.
// The static keeps the costly setup to once per process, and the callers fetch it before their
// timed loop.
Share& share() {
  static Share made;
  return made;
}

void BM_BuildSharedDocuments(benchmark::State& state) {
  Share& s = share();
  for (auto _ : state) {
    auto documents = sharing::build_shared_documents(*s.owner.store, s.scope);
    check(documents && documents->size() == kDocuments, "build");
    benchmark::DoNotOptimize(documents);
  }
  state.counters["snapshot_bytes"] = static_cast<double>(s.bytes());
}

void BM_BuildAndOpen(benchmark::State& state) {
  Share& s = share();
  for (auto _ : state) {
    auto documents = sharing::build_shared_documents(*s.owner.store, s.scope);
    check(bool(documents), "build");
    auto row = sql::query_row<sql::Bytes>(s.owner.store->db, sql::Sql("SELECT payload FROM shared_outgoing WHERE id=?1"),
                                          {std::string(kShare)});
    check(bool(row), "row");
    auto plain = vault::open_payload(*s.owner.store->vault, "shared-outgoing:" + std::string(kShare), std::get<0>(*row));
    // The opened payload must be exactly as long as the size the snapshot step announced, which
    // shows that the row belongs to the snapshot being measured.
    check(plain && plain->size() == s.bytes(), "open");
    benchmark::DoNotOptimize(documents);
    benchmark::DoNotOptimize(plain);
  }
}

void BM_Part(benchmark::State& state) {
  Share& s = share();
  for (auto _ : state) {
    // Asks for part 0 of version 1, the version the fixture's snapshot step is expected to have
    // stored. Later snapshot steps find the documents unchanged, so the number also holds after
    // the whole move has run.
    benchmark::DoNotOptimize(s.step_owner(sharing::transfer::Part{1, 0}));
  }
}

void BM_WholeMove(benchmark::State& state) {
  Share& s = share();
  std::uint64_t parts = 0;
  for (auto _ : state) {
    const Value offered = s.step_owner(sharing::transfer::Snapshot{});
    const std::uint64_t version = offered.find("version")->to_u64().value();
    const std::uint64_t bytes = offered.find("bytes")->to_u64().value();
    s.step_recipient(sharing::transfer::Begin{version, bytes, offered.find("digest")->as_string()});
    // Reset for each iteration, so the counter reports the parts of one move and not the sum of
    // all.
    parts = 0;
    // The recipient's reply decides how far the move has come. With a snapshot of two and a half
    // parts, held is 0, then one and two times kPartBytes, which asks for parts 0, 1 and 2; the
    // third reply equals bytes and ends the loop with parts at 3. The division is right because
    // every part but the last is full.
    for (std::uint64_t held = 0; held < bytes; ++parts) {
      const Value part = s.step_owner(sharing::transfer::Part{version, held / sharing::kPartBytes});
      held = s.step_recipient(sharing::transfer::Receive{version, held, part.find("data")->as_string()})
                 .find("bytes")
                 ->to_u64()
                 .value();
    }
    s.step_recipient(sharing::transfer::Finish{version});
    state.PauseTiming();
    // Gives the next iteration a recipient without a copy again, outside the measured time.
    check(bool(sql::execute(s.recipient.store->db, sql::Sql("DELETE FROM shared_copies"))), "reset");
    state.ResumeTiming();
  }
  state.counters["parts"] = static_cast<double>(parts);
}

// Process CPU time includes work done on other threads, which the CPU time of the calling thread
// alone would miss.
BENCHMARK(BM_BuildSharedDocuments)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_BuildAndOpen)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Part)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_WholeMove)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
