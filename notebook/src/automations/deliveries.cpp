/*
 * Loads a stored delivery, decides whether it may still go out, and renders or reads back the
 * bytes it carries. load_delivery opens the sealed record and compares it with the plain columns
 * beside it; check_rule and source_is_current then judge the result against the rule and the
 * notebook as they are now. render_payload collects the export in a bounded memory buffer and
 * stores nothing; read_part later opens a stored part under a live lease. Results of a source
 * check differ in meaning: NotFound asks the caller to wait, while false says the delivery is out
 * of date.
 */
#include "automations/deliveries.h"

#include <algorithm>

#include "automations/automation_store.h"
#include "automations/ready_events.h"
#include "document_generation/document_generation.h"
#include "documents/documents.h"
#include "exports/export_guard.h"
#include "exports/render.h"
#include "json/write.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "text/base64.h"
#include "text/secure.h"
#include "transcription_jobs/transcript_revision.h"
#include "vault/sealed_json.h"

namespace zelvan::automations {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// The payload buffer: every byte of a payload enters through it, and a
// write that would pass the limit is refused whole and remembered.
class PayloadBuffer final : public exports::ExportDestination {
 public:
  explicit PayloadBuffer(std::uint64_t limit) : limit_(limit) {}
  EngineResult<std::size_t> write(std::span<const char> bytes) override {
    // The room left is found by subtraction, so a huge chunk cannot wrap a sum, and the min keeps
    // it from going below zero. With a limit of 10 and 8 bytes held, 2 more fit and 3 are refused.
    if (bytes.size() > limit_ - std::min<std::uint64_t>(limit_, bytes_.size())) {
      overflow_ = true;
      return engine_failure(EngineError::Io, "webhook_payload_too_large");
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  EngineResult<void> write_text(std::string_view text) {
    ZV_TRY(write(std::span<const char>(text.data(), text.size())));
    return {};
  }
  bool overflow() const { return overflow_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::uint64_t limit_;
  std::vector<std::uint8_t> bytes_;
  bool overflow_ = false;
};

std::string json_text(const Value& value) { return core::json::write(value).value_or(std::string("null")); }

// The envelope's keys up to and including "note" and its colon.
std::string envelope_head(const Delivery& delivery) {
  std::string head = "{\"id\":" + json_text(Value(format_uuid(delivery.id)));
  head += ",\"event_id\":" + json_text(Value(delivery.event.id));
  head += ",\"event\":" + json_text(Value(name_of(delivery.event.trigger)));
  head += ",\"source_revision_id\":" + json_text(Value(format_uuid(delivery.event.revision_id)));
  head += ",\"created_at_ms\":" + std::to_string(delivery.event.created_at_ms);
  head += ",\"note\":";
  return head;
}

// A delivery row: the sealed record, the rule id and the progress, whose
// record-side copies (revision, bytes, parts) are compared on load.
struct DeliveryRow {
  sql::Bytes payload;
  std::string rule_id;
  LoadedDelivery loaded;
};

bool hidden(const documents::Document& document) {
  return document.organization.trashed || document.organization.archived;
}

// Turns a missing document into an empty optional, because a NotFound passed on from a source
// check would be read as content that is still to come.
EngineResult<std::optional<documents::Document>> document_if_any(NotebookStore& store, const Uuid& id) {
  auto document = documents::load_document(store, id);
  if (!document) {
    if (document.error() == EngineError::NotFound) return std::optional<documents::Document>();
    return core::fail(std::move(document).error());
  }
  return std::optional<documents::Document>(std::move(*document));
}

// Needs event.recording_id to be set, which source_is_current has tested. A missing note, a
// replaced revision, a hidden document or a removed block answers false.
EngineResult<bool> recording_source_current(NotebookStore& store, const ReadyEvent& event, const CaptureGate& gate) {
  auto note = recordings::load_note(store, format_uuid(*event.recording_id));
  if (!note) {
    if (note.error() == EngineError::NotFound) return false;
    return core::fail(std::move(note).error());
  }
  // A transcript event is compared with the current transcript revision, other triggers with the
  // last generation, which must also be finished. The empty test comes first because back() on an
  // empty container is undefined.
  if (event.trigger == Trigger::TranscriptReady) {
    if (transcription_jobs::current_revision(*note) != event.revision_id) return false;
  } else if (note->generations.empty() || note->generations.back().id != event.revision_id ||
             !generation_finished(note->generations.back())) {
    return false;
  }
  ZV_TRY_ASSIGN(const auto document, document_if_any(store, event.document_id));
  if (!document || hidden(*document)) return false;
  ZV_TRY_ASSIGN(const std::vector<Uuid> blocks, documents::list_block_ids(store, event.document_id));
  const std::string recording = format_uuid(*event.recording_id);
  for (const Uuid& block_id : blocks) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const documents::NoteBlock block, documents::load_note_block(store, block_id));
    if (block.kind != documents::kAudioKind) continue;
    const Value* named = block.data.find("recording_id");
    if (named == nullptr || !named->is_string() || named->as_string() != recording) continue;
    return !block.removed;
  }
  // next_delivery answers this by putting the row in retry 15000 ms later instead of cancelling
  // it.
  return engine_failure(EngineError::NotFound, "the recording is not in its document yet");
}

EngineResult<bool> output_source_current(NotebookStore& store, const ReadyEvent& event, const CaptureGate& gate) {
  if (event.trigger == Trigger::TranscriptReady) return false;
  ZV_TRY_ASSIGN(const documents::Document document, documents::load_document(store, event.document_id));
  if (hidden(document)) return false;
  ZV_TRY_ASSIGN(const auto in_force, document_generation::current_generation(store, event.document_id));
  if (!in_force || in_force->id != event.revision_id) return false;
  // A total of zero is refused on its own, since 0 of 0 chunks would otherwise pass as complete.
  if (in_force->total_chunks == 0 || in_force->completed_chunks != in_force->total_chunks) return false;
  // An entry without a block_id that parses as a UUID is an error, not a false. The block must
  // still belong to the event's document, so moving a cited block elsewhere makes the output
  // stale.
  const auto check_source = [&](const Value& source) -> EngineResult<bool> {
    ZV_TRY(gate.check());
    const Value* block_id = source.is_object() ? source.find("block_id") : nullptr;
    if (block_id == nullptr || !block_id->is_string()) return engine_failure(EngineError::InvalidEvidence);
    const auto id = core::domain::parse_uuid(block_id->as_string());
    if (!id) return engine_failure(EngineError::InvalidIdentifier, "source block id");
    ZV_TRY_ASSIGN(const documents::NoteBlock block, documents::load_note_block(store, *id));
    return block.document_id == event.document_id && !block.removed;
  };
  // Sources are kept as an object of entries (or a list of them).
  const Value& sources = in_force->sources;
  if (sources.is_object()) {
    for (const core::json::Member& member : sources.as_object()) {
      ZV_TRY_ASSIGN(const bool ok, check_source(member.value));
      if (!ok) return false;
    }
  } else if (sources.is_array()) {
    for (const Value& entry : sources.as_array()) {
      ZV_TRY_ASSIGN(const bool ok, check_source(entry));
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

std::string delivery_key(const Uuid& id) { return "automation-delivery:" + format_uuid(id); }
std::string part_key(const Uuid& id, std::uint64_t sequence) {
  return "automation-part:" + format_uuid(id) + ":" + std::to_string(sequence);
}

std::uint64_t payload_limit(const NotebookStore& store) {
  return std::min<std::uint64_t>(kLongestPayload, store.vault->max_object_bytes());
}

EngineResult<LoadedDelivery> load_delivery(NotebookStore& store, const Uuid& id) {
  const std::string text = format_uuid(id);
  // The lambda reads columns by position, so the SELECT list and the indexes 0 to 11 must change
  // together.
  ZV_TRY_ASSIGN(const auto row,
                sql::optional(sql::query_row(
                    store.db,
                    sql::Sql("SELECT payload,rule_id,rule_revision,state,attempts,due,attempt_id,status,error,updated,"
                             "bytes,parts FROM automation_deliveries WHERE id=?1"),
                    {text}, [](const sql::Row& r) -> sql::SqlResult<DeliveryRow> {
                      DeliveryRow row;
                      LoadedDelivery& loaded = row.loaded;
                      ZV_TRY_ASSIGN(row.payload, r.get<sql::Bytes>(0));
                      ZV_TRY_ASSIGN(row.rule_id, r.get<std::string>(1));
                      ZV_TRY_ASSIGN(loaded.record.rule_revision, r.get<std::uint64_t>(2));
                      ZV_TRY_ASSIGN(loaded.state, r.get<std::string>(3));
                      ZV_TRY_ASSIGN(loaded.attempts, r.get<std::uint64_t>(4));
                      ZV_TRY_ASSIGN(loaded.due, r.get<std::int64_t>(5));
                      ZV_TRY_ASSIGN(loaded.attempt_id, r.get<std::optional<std::string>>(6));
                      ZV_TRY_ASSIGN(loaded.status, r.get<std::optional<std::int64_t>>(7));
                      ZV_TRY_ASSIGN(loaded.error, r.get<std::optional<std::string>>(8));
                      ZV_TRY_ASSIGN(loaded.updated, r.get<std::int64_t>(9));
                      ZV_TRY_ASSIGN(loaded.record.bytes, r.get<std::uint64_t>(10));
                      ZV_TRY_ASSIGN(loaded.record.parts, r.get<std::uint64_t>(11));
                      return row;
                    })));
  if (!row) return engine_failure(EngineError::NotFound);
  LoadedDelivery loaded = std::move(row->loaded);
  ZV_TRY_ASSIGN(Value value, vault::open_json(*store.vault, delivery_key(id), row->payload));
  auto record = read_delivery(value);
  // Wiped before the result is looked at, so that it also happens when reading the record failed.
  core::json::wipe_strings(value);
  if (!record) return engine_failure(EngineError::Json, "invalid JSON contract");
  // The sealed id ties the payload to the row it was found in, and the other fields catch a column
  // changed on its own. Code that updates bytes or parts must therefore reseal the record in the
  // same transaction, as store_payload does inside its caller's.
  if (record->id != id || format_uuid(record->rule_id) != row->rule_id ||
      record->rule_revision != loaded.record.rule_revision || record->bytes != loaded.record.bytes ||
      record->parts != loaded.record.parts) {
    return engine_failure(EngineError::AuthenticationFailed, "delivery disagrees with its row");
  }
  loaded.record = std::move(*record);
  ZV_TRY_ASSIGN(const auto removed, load_removed_rule(store, loaded.record.rule_id));
  // This changes the returned copy alone; the row keeps its stored state.
  if (removed && loaded.state != "delivered" && loaded.state != "cancelled") {
    loaded.state = "cancelled";
    loaded.error = "rule_removed";
  }
  return loaded;
}

EngineResult<AutomationRule> check_rule(NotebookStore& store, const LoadedDelivery& delivery) {
  ZV_TRY_ASSIGN(AutomationRule rule, load_rule(store, delivery.record.rule_id));
  // A delivery made under revision 3 is refused once the rule is at 4, whatever the new settings
  // say.
  if (!rule.enabled || rule.revision != delivery.record.rule_revision ||
      !core::scope_allows(rule.config.scope, delivery.record.event.document_id)) {
    return engine_failure(EngineError::AuthenticationFailed, "the rule no longer takes the delivery");
  }
  return rule;
}

EngineResult<bool> source_is_current(NotebookStore& store, const ReadyEvent& event, const CaptureGate& gate) {
  return event.recording_id ? recording_source_current(store, event, gate) : output_source_current(store, event, gate);
}

EngineResult<std::vector<std::uint8_t>> render_payload(NotebookStore& store, const LoadedDelivery& delivery,
                                                       const CaptureGate& gate) {
  const Delivery& record = delivery.record;
  ZV_TRY_ASSIGN(const documents::Document document, documents::load_document(store, record.event.document_id));
  // For a document with a legacy recording, the title comes from the recording's note until the
  // document's own title overrides it.
  std::string title = document.title;
  if (document.legacy_recording_id && !document.title_overridden) {
    ZV_TRY_ASSIGN(const note_record::NotebookNote note, recordings::load_note(store, format_uuid(*document.legacy_recording_id)));
    title = note.title;
  }
  PayloadBuffer buffer(payload_limit(store));
  const bool webhook = record.destination_kind == DestinationKind::Webhook;
  // The rendering lands as the value of "note", between the head and the closing brace, so for a
  // web hook the limit counts the envelope bytes as well.
  auto rendered = [&]() -> EngineResult<void> {
    if (webhook) ZV_TRY(buffer.write_text(envelope_head(record)));
    ZV_TRY(exports::render_text_export(store, record.selection, title, buffer, gate));
    if (webhook) ZV_TRY(buffer.write_text("}"));
    return {};
  }();
  // The order matters. Capture priority is reported ahead of a render error, so that next_delivery
  // leaves the row alone, and overflow is tested before the render result because a refused write
  // would otherwise surface as a plain Io failure.
  ZV_TRY(gate.check());
  if (buffer.overflow()) return engine_failure(EngineError::ObjectTooLarge);
  if (!rendered) return core::fail(std::move(rendered).error());
  return buffer.take();
}

EngineResult<core::text::SecureBytes> read_stored_part(NotebookStore& store, const Delivery& record,
                                                       std::uint64_t sequence) {
  if (sequence >= record.parts) return engine_failure(EngineError::Conflict);
  ZV_TRY_ASSIGN(const auto row, sql::query_row<sql::Bytes>(
                                    store.db, sql::Sql("SELECT payload FROM automation_parts WHERE id=?1 AND sequence=?2"),
                                    {format_uuid(record.id), sequence}));
  ZV_TRY_ASSIGN(core::text::SecureBytes plain,
                vault::open_payload(*store.vault, part_key(record.id, sequence), std::get<0>(row)));
  // Full parts hold 32768 bytes and the last one the rest: for 32769 bytes, part 0 must have 32768
  // and part 1 must have 1. The sequence test above keeps the subtraction from wrapping.
  const std::uint64_t expected = std::min(kPartBytes, record.bytes - sequence * kPartBytes);
  if (plain.size() != expected) return engine_failure(EngineError::AuthenticationFailed, "part of the wrong length");
  return plain;
}

JsonResult read_part(NotebookStore& store, const Uuid& id, const Uuid& attempt_id, std::uint64_t sequence,
                     std::int64_t now_ms) {
  ZV_TRY(exports::require_export_allowed(store));
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  ZV_TRY_ASSIGN(const LoadedDelivery delivery, load_delivery(store, id));
  // Asked again for each part, so disabling the rule stops an attempt that is already under way.
  ZV_TRY(check_rule(store, delivery));
  // While sending, due is the end of the lease. A lease ending at 61000 still serves parts at
  // 60999 and refuses them at 61000, the moment from which next_delivery may hand the row to a new
  // attempt.
  if (delivery.state != "sending" || delivery.attempt_id != format_uuid(attempt_id) || now_ms >= delivery.due) {
    return engine_failure(EngineError::Conflict);
  }
  ZV_TRY_ASSIGN(const core::text::SecureBytes plain, read_stored_part(store, delivery.record, sequence));
  ZV_TRY(gate.check());
  Value out = Value::object();
  out.set("data", Value(core::text::encode_base64(plain)));
  return out;
}

// due_ms depends on the state: the end of the lease while sending, the earliest next handout while
// queued or in retry. Absent values become null, so their keys are still present.
Value delivery_view(const LoadedDelivery& delivery) {
  Value view = delivery_to_value(delivery.record);
  const auto text_or_null = [](const std::optional<std::string>& text) { return text ? Value(*text) : Value(); };
  view.set("state", Value(delivery.state));
  view.set("attempts", Value(delivery.attempts));
  view.set("due_ms", Value(delivery.due));
  view.set("attempt_id", text_or_null(delivery.attempt_id));
  view.set("http_status", delivery.status ? Value(*delivery.status) : Value());
  view.set("error", text_or_null(delivery.error));
  view.set("updated_at_ms", Value(delivery.updated));
  return view;
}

}  // namespace zelvan::automations
