// A one-hour recording (3,600 segments of 32,000 bytes) shared with its
// media from one account's notebook into another's.
// - BM_WholeMove: every step as the two user interfaces carry it, each
//   command read from its JSON text and its answer written: the owner's
//   inventory pages registered by the recipient, the prune, then for every
//   entry "media_begin", the owner's "media_part", "media_receive" and
//   "media_finish". The recipient's media rows are removed between
//   iterations.
// - BM_BareWork: per entry, what the steps cannot do without: the document
//   and the recording read and decoded, the audio row opened, its SHA-256,
//   and on the recipient's side the content sealed and inserted.
// The bare work decodes the recording's note once per entry; the owner's
// steps decode it once per move and check every later part against the
// kept note (its stored row unchanged). What a decode costs depends on the
// heap's state: a process that has not yet grown its heap gives memory
// back after every decode and takes it again (page faults), one run after
// the other does not. Compare them in separate runs (--benchmark_filter) as
// well as in one.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "account_session/session_store.h"
#include "bench_notebook.h"
#include "bench_sharing.h"
#include "documents/documents.h"
#include "identity/device_identity.h"
#include "json/parse.h"
#include "json/write.h"
#include "note_record/note_record.h"
#include "recordings/notes.h"
#include "sharing/media_store.h"
#include "sharing/owner_media.h"
#include "sharing/shared_library.h"
#include "sharing/shared_transfer.h"
#include "sharing/sharing_command.h"
#include "sharing/sharing_store.h"
#include "sql/run.h"
#include "text/base64.h"
#include "text/digest.h"
#include "vault/vault.h"

namespace {

using namespace zelvan;
using namespace zelvan::bench;
using core::json::Value;

constexpr std::size_t kSegments = 3600;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}


struct MediaShare {
  MediaShare() : owner("media-owner"), recipient("media-recipient") {
    const auto owner_session = sign_in(*owner.store, kOwnerAccount, kOwnerDevice);
    const auto recipient_session = sign_in(*recipient.store, kRecipientAccount, kRecipientDevice);
    auto recording = add_recording(*owner.store, kSegments, "One hour");
    check(bool(recording), "recording");
    recording_id = *recording;
    // The notebook gives the recording its document when it opens again.
    check(bool(documents::ensure_tables(*owner.store)), "documents");
    auto row = sql::query_row<std::string>(
        owner.store->db, sql::Sql("SELECT document_id FROM document_recordings WHERE recording_id=?1"),
        {recording_id});
    check(bool(row), "document");
    document = *core::domain::parse_uuid(std::get<0>(*row));
    scope = open_share(*owner.store, *recipient.store, owner_session, recipient_session, true, "note", document);
    owner_peer = {recipient_session.account_id, recipient_session.device_id, recipient_session.endpoint_id};
    recipient_peer = {owner_session.account_id, owner_session.device_id, owner_session.endpoint_id};
    scope_text = core::json::write(core::sharing::shared_scope_value(scope)).value();

    // The published snapshot, stored on both sides as the snapshot steps
    // leave it.
    auto view = documents::load_document_view(*owner.store, document);
    check(bool(view), "view");
    auto sources = shared_media::document_media_sources(*owner.store, *view);
    check(bool(sources), "sources");
    Value entry = Value::object();
    entry.set("id", core::domain::format_uuid(document));
    entry.set("media_sources", Value(*sources));
    const sharing::Snapshot snapshot{scope, 1, {entry}};
    const std::string text = sharing::snapshot_text(snapshot);
    auto outgoing = vault::seal_payload(*owner.store->vault, "shared-outgoing:" + scope.share_id, bytes_of(text));
    auto copy = vault::seal_payload(*recipient.store->vault, "shared-copy:" + scope.share_id, bytes_of(text));
    check(bool(outgoing) && bool(copy), "seal snapshot");
    check(bool(sql::execute(owner.store->db, sql::Sql("INSERT INTO shared_outgoing VALUES(?1,1,?2,?3)"),
                            {scope.share_id, core::text::sha256_hex(text), *outgoing})),
          "outgoing");
    check(bool(sql::execute(recipient.store->db, sql::Sql("INSERT INTO shared_copies VALUES(?1,1,?2)"),
                            {scope.share_id, *copy})),
          "copy");
  }

  // One step as the user interface hands it over: read from its text,
  // answered as text.
  Value call(bool on_owner, const std::string& command) {
    auto scope_value = core::json::parse(scope_text);
    auto command_value = core::json::parse(command);
    check(bool(scope_value) && bool(command_value), "parse");
    auto read_scope = core::sharing::read_shared_scope(*scope_value);
    auto transfer = sharing::read_shared_transfer(*command_value);
    check(bool(read_scope) && bool(transfer), "decode");
    auto reply = sharing::run_transfer(on_owner ? *owner.store : *recipient.store,
                                       on_owner ? owner_peer : recipient_peer, *read_scope, *transfer);
    check(bool(reply), std::string("step: ") + (reply ? "" : reply.error().detail) + " " + command.substr(0, 40));
    auto answered = core::json::parse(core::json::write(*reply).value());
    check(bool(answered), "answer");
    return std::move(*answered);
  }

  std::size_t move_everything() {
    std::uint64_t after = 0;
    std::vector<std::string> ids;
    for (;;) {
      Value page = call(true, R"({"action":"media_inventory","version":1,"after":)" + std::to_string(after) + "}");
      const std::string media = core::json::write(*page.find("media")).value();
      for (const Value& item : page.find("media")->as_array()) ids.push_back(item.find("id")->as_string());
      call(false, R"({"action":"media_register","version":1,"media":)" + media + "}");
      if (page.find("next")->is_null()) break;
      after = *page.find("next")->to_u64();
    }
    call(false, R"({"action":"media_prune","version":1})");
    for (const std::string& id : ids) {
      const std::string named = R"("version":1,"id":")" + id + "\"";
      call(false, R"({"action":"media_begin",)" + named + "}");
      Value part = call(true, R"({"action":"media_part",)" + named + R"(,"part":0})");
      call(false, R"({"action":"media_receive",)" + named + R"(,"offset":0,"data":")" +
                      part.find("data")->as_string() + "\"}");
      call(false, R"({"action":"media_finish",)" + named + "}");
    }
    return ids.size();
  }

  bench::TempNotebook owner;
  bench::TempNotebook recipient;
  std::string recording_id;
  core::domain::Uuid document{};
  sharing::SharedScope scope;
  std::string scope_text;
  peers::PeerScope owner_peer;
  peers::PeerScope recipient_peer;
};

MediaShare& share() {
  static MediaShare instance;
  return instance;
}

void BM_WholeMove(benchmark::State& state) {
  MediaShare& s = share();
  std::size_t entries = 0;
  for (auto _ : state) {
    entries = s.move_everything();
    state.PauseTiming();
    check(bool(shared_media::remove_share_media(*s.recipient.store, s.scope.share_id)), "reset");
    check(bool(shared_media::remove_share_media(*s.owner.store, s.scope.share_id)), "reset");
    state.ResumeTiming();
  }
  check(entries == kSegments, "entries");
  state.counters["per_entry"] =
      benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholeMove)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BareWork(benchmark::State& state) {
  MediaShare& s = share();
  check(bool(shared_media::ensure_tables(*s.recipient.store)), "tables");
  for (auto _ : state) {
    for (std::size_t i = 0; i < kSegments; ++i) {
      auto document = documents::load_document(*s.owner.store, s.document);
      auto note = recordings::get_note(*s.owner.store, s.recording_id);
      auto audio = recordings::load_audio_chunk(*s.owner.store, s.recording_id, i);
      check(bool(document) && bool(note) && bool(audio), "read");
      const std::string digest = core::text::sha256_hex(*audio);
      auto sealed = vault::seal_payload(*s.recipient.store->vault, "shared-media:" + s.scope.share_id + ":" + digest,
                                        *audio);
      check(bool(sealed), "seal");
      check(bool(sql::execute(s.recipient.store->db, sql::Sql("INSERT OR REPLACE INTO shared_media VALUES(?1,?2,?3)"),
                              {s.scope.share_id, digest, *sealed})),
            "insert");
    }
    state.PauseTiming();
    check(bool(shared_media::remove_share_media(*s.recipient.store, s.scope.share_id)), "reset");
    state.ResumeTiming();
  }
  state.counters["per_entry"] = benchmark::Counter(
      static_cast<double>(kSegments), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareWork)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
