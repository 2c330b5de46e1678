#include "direct/rows.h"

#include <array>
#include <limits>

#include "automations/ready_events.h"
#include "document_generation/output_choice.h"
#include "documents/documents.h"
#include "documents/folders.h"
#include "domain/ids.h"
#include "generation_store/overview_record.h"
#include "json/parse.h"
#include "json/write.h"
#include "note_record/note_record.h"
#include "recording_controls/recording_controls.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "tasks/task_column.h"
#include "text/base64.h"
#include "text/secure.h"
#include "translations/preferences.h"
#include "translations/translation_records.h"
#include "vault/vault.h"

namespace zelvan::rows {
namespace {

using core::domain::Uuid;
using core::json::Array;
using core::json::Value;


constexpr std::uint64_t kSizeChecksOff = std::uint64_t{1} << 63;

SyncedKind make(std::string_view table, std::vector<std::string_view> columns, std::size_t key_columns,
                RecordKeyForm form, std::string_view prefix, std::optional<Touch> touch = std::nullopt) {
  return SyncedKind{RowTable{table, std::move(columns), key_columns, form != RecordKeyForm::None}, form, prefix,
                    touch};
}

const std::vector<SyncedKind>& kinds() {
  using F = RecordKeyForm;
  static const std::vector<SyncedKind> list = {
      make("translation_language_choices", {"id"}, 1, F::First, "translation-language:"),
      make("documents", {"id", "version"}, 1, F::First, "document:"),
      make("notebook_folders", {"id", "version"}, 1, F::First, "notebook-folder:"),
      make("document_translations", {"id", "document_id"}, 1, F::TableSecond, ""),
      make("notebook_translations", {"id", "notebook_id"}, 1, F::TableSecond, ""),
      make("notebook_outputs", {"id", "notebook_id"}, 1, F::SecondFirst, "notebook-output:"),
      make("notebook_output_choices", {"notebook_id"}, 1, F::First, "notebook-output-choice:"),
      make("notes", {"id", "version"}, 1, F::First, "note:"),
      make("note_blocks", {"id", "document_id", "position", "version"}, 1, F::First, "block:",
           Touch{"documents", "document_id"}),
      make("document_recordings", {"recording_id", "document_id"}, 1, F::None, ""),
      make("attachments", {"id"}, 1, F::First, "attachment:"),
      make("attachment_chunks", {"asset_id", "sequence"}, 2, F::FirstSecond, "attachment:"),
      make("audio", {"note_id", "sequence"}, 2, F::FirstSecond, "audio:"),
      make("recording_markers", {"id", "note_id"}, 1, F::SecondFirst, "recording-marker:"),
      make("tasks", {"id", "document_id"}, 1, F::First, "task:", Touch{"documents", "document_id"}),
      make("task_columns", {"id"}, 1, F::First, "task-column:"),
      make("map_nodes", {"id", "document_id"}, 1, F::SecondFirst, "map-node:", Touch{"documents", "document_id"}),
      make("map_edges", {"id", "document_id"}, 1, F::SecondFirst, "map-edge:", Touch{"documents", "document_id"}),
      make("speaker_revisions", {"id", "note_id"}, 1, F::SecondFirst, "speakers:"),
      make("speaker_choices", {"note_id"}, 1, F::First, "speaker-choice:", Touch{"notes", "note_id"}),
      make("audio_tracks", {"id", "note_id"}, 1, F::SecondFirst, "audio-track:"),
      make("audio_track_chunks", {"track_id", "sequence"}, 2, F::TrackChunk, "audio-track-chunk:"),
      make("audio_preferences", {"note_id"}, 1, F::First, "audio-choice:", Touch{"notes", "note_id"}),
      make("generation_jobs", {"id", "recording_id"}, 1, F::FirstSecond, "generation-job:"),
      make("generation_attempts", {"id", "job_id"}, 1, F::SecondFirst, "generation-attempt:"),
      make("document_generation_jobs", {"id", "document_id"}, 1, F::FirstSecond, "document-generation-job:"),
      make("document_generation_attempts", {"id", "job_id"}, 1, F::SecondFirst, "document-generation-attempt:"),
      make("document_generations", {"id", "document_id"}, 1, F::SecondFirst, "document-generation:"),
      make("document_output_choices", {"document_id"}, 1, F::First, "document-output-choice:"),
  };
  return list;
}

core::Unexpected<EngineError> invalid_config(std::string detail) {
  return engine_failure(EngineError::InvalidConfig, std::move(detail));
}
core::Unexpected<EngineError> mismatch(std::string detail) {
  return engine_failure(EngineError::AuthenticationFailed, std::move(detail));
}
core::Unexpected<EngineError> not_json(std::string detail) {
  return engine_failure(EngineError::Json, std::move(detail));
}

// A column value as record key text: a string's characters, else compact JSON.
std::string key_text(const Value& value) {
  if (value.is_string()) return value.as_string();
  return core::json::write(value).value_or(std::string());
}

std::string key_condition(const SyncedKind& kind) {
  std::string out;
  for (std::size_t i = 0; i < kind.table.key_columns; ++i) {
    if (i > 0) out += " AND ";
    out += std::string(kind.table.columns[i]) + "=?" + std::to_string(i + 1);
  }
  return out;
}

std::string upsert_text(const SyncedKind& kind) {
  std::vector<std::string_view> names = kind.table.columns;
  if (kind.table.has_payload) names.emplace_back("payload");
  std::string out = "INSERT INTO " + std::string(kind.table.name) + " (";
  std::string values;
  std::string updates;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string separator = i > 0 ? "," : "";
    out += separator + std::string(names[i]);
    values += separator + "?" + std::to_string(i + 1);
    updates += separator + std::string(names[i]) + "=excluded." + std::string(names[i]);
  }
  out += ") VALUES (" + values + ") ON CONFLICT(";
  for (std::size_t i = 0; i < kind.table.key_columns; ++i) {
    if (i > 0) out += ',';
    out += kind.table.columns[i];
  }
  return out + ") DO UPDATE SET " + updates;
}

EngineResult<void> check_count(const SyncedKind& kind, const Array& values, bool key_only) {
  const std::size_t expected = key_only ? kind.table.key_columns : kind.table.columns.size();
  if (values.size() != expected) return invalid_config("wrong number of values");
  return {};
}

// Field `name` of the payload object equals column `index`.
EngineResult<void> field_equals(const Value& payload, std::string_view name, const Array& columns, std::size_t index) {
  if (!payload.is_object()) return mismatch("payload is not an object");
  const Value* member = payload.find(name);
  if (member == nullptr || index >= columns.size()) return mismatch("missing field");
  const Value& column = columns[index];
  if (member->is_number() && column.is_number() && (member->is_float() || column.is_float())) {
    if (member->to_double() != column.to_double()) return mismatch("field differs");
    return {};
  }
  if (!(*member == column)) return mismatch("field differs");
  return {};
}

EngineResult<void> fields_equal(const Value& payload, std::initializer_list<std::string_view> names,
                                const Array& columns) {
  std::size_t index = 0;
  for (const std::string_view name : names) ZV_TRY(field_equals(payload, name, columns, index++));
  return {};
}

bool bounded_text(const Value* text, std::size_t limit) {
  return text != nullptr && text->is_string() && text->as_string().size() <= limit;
}

// The content checks of one kind on a parsed payload.
EngineResult<void> check_content(const SyncedKind& kind, const Array& columns, const Value& payload,
                                 std::string_view plaintext) {
  const std::string_view table = kind.table.name;
  if (table == "notes") {
    auto note = note_record::decode_note(plaintext);
    if (!note) return not_json("note record");
    const Value* id = columns.empty() ? nullptr : &columns[0];
    if (id == nullptr || !id->is_string() || core::domain::format_uuid(note->capture.recording_id) != id->as_string()) {
      return mismatch("note id");
    }
    if (columns.size() < 2 || columns[1].to_u64() != note->version) return mismatch("note version");
    const auto state = note->capture.state;
    if (state == note_record::ManifestState::Recording || state == note_record::ManifestState::Paused ||
        state == note_record::ManifestState::Finalizing) {
      return engine_failure(EngineError::Conflict, "note still recording");
    }
    return {};
  }
  if (table == "documents") {
    ZV_TRY(fields_equal(payload, {"id", "version"}, columns));
    if (!documents::decode_document(payload)) return not_json("document");
    return {};
  }
  if (table == "notebook_folders") {
    ZV_TRY(fields_equal(payload, {"id", "version"}, columns));
    auto folder = notebooks::decode_folder(payload);
    if (!folder) return not_json("folder");
    const bool valid = notebooks::folder_is_valid(*folder);
    core::text::wipe(folder->name);
    if (!valid) return invalid_config("folder version or name");
    return {};
  }
  if (table == "notebook_outputs") {
    ZV_TRY(fields_equal(payload, {"id", "notebook_id"}, columns));
    if (!notebook_overview::read_overview_record(plaintext)) return not_json("notebook output");
    return {};
  }
  if (table == "note_blocks") return fields_equal(payload, {"id", "document_id", "position", "version"}, columns);
  if (table == "attachments") return fields_equal(payload, {"id"}, columns);
  if (table == "task_columns") {
    ZV_TRY(fields_equal(payload, {"id"}, columns));
    auto column = core::tasks::read_column(payload);
    if (!column) return not_json("task column");
    if (!core::tasks::column_is_valid(*column)) return invalid_config("task column");
    return {};
  }
  if (table == "audio_tracks" || table == "speaker_revisions" || table == "generation_jobs") {
    return fields_equal(payload, {"id", "recording_id"}, columns);
  }
  if (table == "recording_markers") {
    ZV_TRY(fields_equal(payload, {"id", "recording_id"}, columns));
    if (!recording_controls::read_marker(payload)) return not_json("marker");
    const Value* version = payload.find("version");
    if (version == nullptr || !version->to_u64() || *version->to_u64() == 0) return mismatch("marker version");
    if (!bounded_text(payload.find("label"), 1024)) return mismatch("marker label");
    return {};
  }
  if (table == "speaker_choices") {
    const Value* pinned = payload.is_object() ? payload.find("pinned") : nullptr;
    if (pinned == nullptr || !pinned->is_bool()) return mismatch("speaker choice");
    return {};
  }
  if (table == "audio_preferences") {
    if (payload.is_null()) return {};
    if (!payload.is_string()) return mismatch("audio preference");
    if (!core::domain::parse_uuid(payload.as_string())) return engine_failure(EngineError::InvalidIdentifier);
    return {};
  }
  if (table == "generation_attempts" || table == "document_generation_attempts") {
    return fields_equal(payload, {"id", "job_id"}, columns);
  }
  if (table == "document_translations" || table == "notebook_translations") {
    ZV_TRY(fields_equal(payload, {"id", "scope_id"}, columns));
    auto translation = translations::read_translation(payload);
    if (!translation) return not_json("translation");
    const bool valid = translations::validate_language_pair(*translation);
    core::text::wipe(translation->source);
    core::text::wipe(translation->text);
    if (!valid) return mismatch("translation languages or texts");
    return {};
  }
  if (table == "translation_language_choices") {
    ZV_TRY(fields_equal(payload, {"id"}, columns));
    // A negative revision is a wrong value, not a wrong shape.
    const Value* revision = payload.find("revision");
    if (revision != nullptr && revision->is_integer() && revision->to_i64() && *revision->to_i64() < 0) {
      return invalid_config("revision");
    }
    auto choice = translations::decode_language_choice(plaintext);
    if (!choice) return not_json("language choice");
    return translations::check_choice(*choice);
  }
  if (table == "notebook_output_choices") {
    ZV_TRY(fields_equal(payload, {"notebook_id"}, columns));
    const Value* revision = payload.find("revision_id");
    if (revision != nullptr && !revision->is_null() &&
        !(revision->is_string() && core::domain::parse_uuid(revision->as_string()))) {
      return not_json("revision_id");
    }
    return {};
  }
  if (table == "document_output_choices") {
    ZV_TRY(fields_equal(payload, {"document_id"}, columns));
    if (!output_edits::read_output_choice(payload)) return not_json("output choice");
    return {};
  }
  if (table == "tasks" || table == "map_nodes" || table == "map_edges" || table == "document_generation_jobs" ||
      table == "document_generations") {
    return fields_equal(payload, {"id", "document_id"}, columns);
  }
  return {};
}

// An attempt whose "order" is not a positive integer takes its rowid.
EngineResult<void> fill_attempt_order(NotebookStore& store, const Array& columns, core::text::SecureBytes& plaintext) {
  auto parsed = core::json::parse(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  if (!parsed) return not_json("attempt");
  const Value* order = parsed->is_object() ? parsed->find("order") : nullptr;
  if (order != nullptr && order->to_u64() && *order->to_u64() > 0) {
    core::json::wipe_strings(*parsed);
    return {};
  }
  if (!parsed->is_object()) return not_json("attempt");
  if (columns.empty() || !columns[0].is_string()) return invalid_config("attempt id");
  ZV_TRY_ASSIGN(const auto row, sql::query_row<std::int64_t>(store.db, sql::Sql("SELECT rowid FROM generation_attempts WHERE id=?1"),
                                                             {columns[0].as_string()}));
  parsed->set("order", std::get<0>(row));
  auto text = core::json::write(*parsed, core::json::MemberOrder::Sorted);
  core::json::wipe_strings(*parsed);
  if (!text) return not_json("attempt");
  core::text::wipe(plaintext.data(), plaintext.size());
  plaintext.assign(text->begin(), text->end());
  core::text::wipe(*text);
  return {};
}

// The first key value as an id: invalid_config when it is no string,
// "invalid identifier" when the string is no UUID.
EngineResult<Uuid> key_id(const Array& key) {
  if (key.empty() || !key[0].is_string()) return invalid_config("first key value");
  auto id = core::domain::parse_uuid(key[0].as_string());
  if (!id) return engine_failure(EngineError::InvalidIdentifier, "first key value");
  return *id;
}

// The automation events a written row may complete: a note's (also when a
// recording joins a document), a document output's, and the output in
// force of a document whose choice changed.
EngineResult<void> queue_follow_up(NotebookStore& store, const SyncedKind& kind, const Array& key) {
  const std::string_view table = kind.table.name;
  if (table == "notes" || table == "document_recordings") {
    ZV_TRY_ASSIGN(const Uuid note, key_id(key));
    return automations::queue_note_events(store, note);
  }
  if (table == "document_generations") {
    ZV_TRY_ASSIGN(const Uuid generation, key_id(key));
    return automations::queue_document_output_event(store, generation);
  }
  if (table == "document_output_choices") {
    ZV_TRY_ASSIGN(const Uuid document, key_id(key));
    return automations::queue_output_in_force(store, document);
  }
  return {};
}

}  // namespace

std::span<const SyncedKind> synced_kinds() { return kinds(); }

const SyncedKind* kind_by_table(std::string_view table) {
  for (const SyncedKind& kind : kinds()) {
    if (kind.table.name == table) return &kind;
  }
  return nullptr;
}

std::string key_expression(const SyncedKind& kind, std::string_view prefix) {
  std::string out = "json_array(";
  for (std::size_t i = 0; i < kind.table.key_columns; ++i) {
    if (i > 0) out += ',';
    out += std::string(prefix) + std::string(kind.table.columns[i]);
  }
  return out + ")";
}

EngineResult<sql::SqlValue> column_value(const SyncedKind& kind, std::string_view column, const Value& value) {
  if (column == "sequence" || column == "version") {
    const auto number = value.is_integer() ? value.to_i64() : std::nullopt;
    if (!number || *number < 0) return invalid_config("unsigned column");
    return sql::SqlValue::integer(*number);
  }
  if (column == "position") {
    const auto number = value.is_integer() ? value.to_i64() : std::nullopt;
    if (!number) return invalid_config("position");
    return sql::SqlValue::integer(*number);
  }
  if (value.is_null() && column == "document_id" && kind.table.name == "tasks") return sql::SqlValue::null();
  if (!value.is_string()) return invalid_config("id column");
  if (!core::domain::parse_uuid(value.as_string())) {
    return engine_failure(EngineError::InvalidIdentifier, "id column");
  }
  return sql::SqlValue::text(value.as_string());
}

EngineResult<std::vector<sql::SqlValue>> column_params(const SyncedKind& kind, const Array& values, bool key_only) {
  ZV_TRY(check_count(kind, values, key_only));
  std::vector<sql::SqlValue> out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ZV_TRY_ASSIGN(sql::SqlValue converted, column_value(kind, kind.table.columns[i], values[i]));
    out.push_back(std::move(converted));
  }
  return out;
}

EngineResult<std::string> record_key(NotebookStore& store, const SyncedKind& kind, const Array& columns) {
  if (kind.key_form == RecordKeyForm::None) return invalid_config("no record key");
  const std::string first = columns.empty() ? std::string() : key_text(columns[0]);
  const std::string second = columns.size() < 2 ? std::string() : key_text(columns[1]);
  switch (kind.key_form) {
    case RecordKeyForm::First: return std::string(kind.prefix) + first;
    case RecordKeyForm::FirstSecond: return std::string(kind.prefix) + first + ":" + second;
    case RecordKeyForm::SecondFirst: return std::string(kind.prefix) + second + ":" + first;
    case RecordKeyForm::TableSecond: return std::string(kind.table.name) + ":" + second + ":" + first;
    case RecordKeyForm::TrackChunk: {
      auto note = sql::query_row<std::string>(store.db, sql::Sql("SELECT note_id FROM audio_tracks WHERE id=?1"),
                                              {first});
      if (!note && note.error().is_no_row()) return engine_failure(EngineError::NotFound, "track");
      if (!note) return core::fail(EngineError(note.error()));
      return std::string(kind.prefix) + std::get<0>(*note) + ":" + first + ":" + second;
    }
    case RecordKeyForm::None: break;
  }
  return invalid_config("no record key");
}

EngineResult<std::optional<direct::PlainRow>> read_row(NotebookStore& store, const SyncedKind& kind, const Array& key) {
  ZV_TRY_ASSIGN(std::vector<sql::SqlValue> params, column_params(kind, key, true));
  ZV_TRY_ASSIGN(sql::Statement statement, prepare_plain_row(store.db, kind.table));
  auto read = read_plain_row(statement, std::move(params), kind.table);
  if (!read && read.error().is_no_row()) return std::optional<direct::PlainRow>();
  if (!read) return core::fail(EngineError(read.error()));
  direct::PlainRow row;
  row.columns = std::move(read->columns);
  if (!kind.table.has_payload) return std::optional<direct::PlainRow>(std::move(row));
  ZV_TRY_ASSIGN(const std::string binding, record_key(store, kind, row.columns));
  ZV_TRY_ASSIGN(core::text::SecureBytes plaintext, vault::open_payload(*store.vault, binding, *read->payload));
  if (kind.table.name == "generation_attempts") ZV_TRY(fill_attempt_order(store, row.columns, plaintext));
  row.payload = core::text::encode_base64(plaintext);
  return std::optional<direct::PlainRow>(std::move(row));
}

EngineResult<void> validate_row(const SyncedKind& kind, const Array& key, const direct::PlainRow& row,
                                std::uint64_t max_plaintext) {
  ZV_TRY(column_params(kind, key, true));
  ZV_TRY(column_params(kind, row.columns, false));
  for (std::size_t i = 0; i < kind.table.key_columns; ++i) {
    if (!(row.columns[i] == key[i])) return mismatch("key columns differ");
  }
  if (row.payload.has_value() != kind.table.has_payload) return mismatch("payload presence");
  if (!row.payload) return {};
  const bool sized = max_plaintext < kSizeChecksOff;
  if (sized && row.payload->size() > 2 * max_plaintext) return engine_failure(EngineError::ObjectTooLarge);
  auto plaintext = core::text::decode_base64_secure(*row.payload);
  if (!plaintext) return mismatch("payload base64");
  if (sized && plaintext->size() > max_plaintext) return engine_failure(EngineError::ObjectTooLarge);
  const std::string_view table = kind.table.name;
  if (table == "audio" || table == "audio_track_chunks" || table == "attachment_chunks") return {};
  const std::string_view text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
  auto payload = core::json::parse(text);
  if (!payload) return not_json("payload");
  auto checked = check_content(kind, row.columns, *payload, text);
  core::json::wipe_strings(*payload);
  return checked;
}

EngineResult<void> write_row(NotebookStore& store, const SyncedKind& kind, const Array& key,
                             const std::optional<direct::PlainRow>& row) {
  if (!row) {
    ZV_TRY_ASSIGN(const std::vector<sql::SqlValue> params, column_params(kind, key, true));
    const std::vector<sql::Param> bound(params.begin(), params.end());
    const std::string text = "DELETE FROM " + std::string(kind.table.name) + " WHERE " + key_condition(kind);
    ZV_TRY(sql::execute(store.db, sql::Sql::assembled(text), bound));
    return {};
  }
  ZV_TRY(validate_row(kind, key, *row, store.vault->max_object_bytes()));
  ZV_TRY_ASSIGN(std::vector<sql::SqlValue> params, column_params(kind, row->columns, false));
  if (row->payload) {
    auto plaintext = core::text::decode_base64_secure(*row->payload);
    if (!plaintext) return mismatch("payload base64");
    ZV_TRY_ASSIGN(const std::string binding, record_key(store, kind, row->columns));
    ZV_TRY_ASSIGN(sql::Bytes sealed, vault::seal_payload(*store.vault, binding, *plaintext));
    params.push_back(sql::SqlValue::blob(std::move(sealed)));
  }
  const std::vector<sql::Param> bound(params.begin(), params.end());
  ZV_TRY(sql::execute(store.db, sql::Sql::assembled(upsert_text(kind)), bound));
  return queue_follow_up(store, kind, key);
}

EngineResult<bool> may_publish(const SyncedKind& kind, NotebookStore& store, const Array& key) {
  ZV_TRY(column_params(kind, key, true));
  if (!key[0].is_string()) return invalid_config("first key value");
  const std::string_view table = kind.table.name;
  if (table == "notes") {
    auto note = recordings::get_note(store, key[0].as_string());
    if (!note && note.error() == EngineError::NotFound) return true;  // its deletion is published
    if (!note) return core::fail(std::move(note).error());
    using State = note_record::ManifestState;
    using Processing = note_record::ProcessingState;
    const State state = note->capture.state;
    if (state == State::Recording || state == State::Paused || state == State::Finalizing) return false;
    return note->processing != Processing::Transcribing && note->processing != Processing::Generating;
  }
  if (table == "audio_tracks" || table == "audio_track_chunks") {
    const SyncedKind* tracks = kind_by_table("audio_tracks");
    ZV_TRY_ASSIGN(const auto track, read_row(store, *tracks, Array{key[0]}));
    if (!track || !track->payload) return true;
    auto plaintext = core::text::decode_base64_secure(*track->payload);
    if (!plaintext) return mismatch("track payload");
    auto parsed = core::json::parse(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
    if (!parsed) return not_json("track payload");
    const Value* ready = parsed->is_object() ? parsed->find("ready") : nullptr;
    const bool is_ready = ready != nullptr && ready->is_bool() && ready->as_bool();
    core::json::wipe_strings(*parsed);
    return is_ready;
  }
  return true;
}

}  // namespace zelvan::rows
