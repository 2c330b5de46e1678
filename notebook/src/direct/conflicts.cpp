/*
 * Answers the three conflict actions over the stored revisions of synced records: "list" pages
 * through records with several versions, "get" describes the versions of one record, and "resolve"
 * hands a chosen revision on to resolve_record. Commands are decoded into a ConflictCommand and
 * dispatched by run_conflicts_command, which first obtains a capture gate. A record is named by
 * its kind and a key array; the key's JSON text is what the direct_* tables are queried by.
 * Revision payloads pass through row_json, and what a person gets to read is gathered as labelled
 * text in a FieldCollector with a byte and a count limit.
 */
#include "direct/conflicts.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "capture_gate/capture_gate.h"
#include "direct/direct_store.h"
#include "direct/flush.h"
#include "direct/ingest.h"
#include "direct/rows.h"
#include "direct/settle.h"
#include "document_generation/document_generation.h"
#include "domain/ids.h"
#include "generation_store/overview_store.h"
#include "identity/device_identity.h"
#include "json/parse.h"
#include "json/record.h"
#include "json/tagged.h"
#include "note_record/note_record.h"
#include "sql/run.h"
#include "text/base64.h"
#include "text/utf8.h"
#include "text_forms/text_filters.h"
#include "trust/peer_roster.h"

namespace zelvan::direct {
namespace {

using core::json::Decoded;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;
namespace actions = conflict_actions;

// Same order as the readers given to read_chosen in decode_conflict_command; a new action has to
// take the same place in both.
constexpr std::string_view kActionNames[] = {"list", "get", "resolve"};
// Members that no reader names are passed over, so a sender with extra members is still
// understood.
constexpr core::json::Form kForm{.shapes = core::json::Shapes::ObjectOnly, .unknown = core::json::Unknown::Ignore};

// Takes elements of any type; check_record later narrows a key to one UUID string.
Decoded<core::json::Array> read_values(const Value& value) {
  if (!value.is_array()) return core::json::decode_failure("expected an array");
  return value.as_array();
}
constexpr auto kValues = kind::Reader<core::json::Array>{read_values};

// "after" is the rowid that a previous answer gave as "next"; "history" switches from competing
// heads to the whole log.
constexpr auto kList = core::json::record<actions::List>(
    kForm, field::optional("after", &actions::List::after, kind::i64),
    field::defaulted("history", &actions::List::history, kind::boolean));
// "before" is a log sequence and is exclusive, so the "next" of one answer can be sent back
// unchanged.
constexpr auto kGet = core::json::record<actions::Get>(
    kForm, field::required("kind", &actions::Get::kind, kind::text),
    field::required("key", &actions::Get::key, kValues),
    field::optional("before", &actions::Get::before, kind::i64),
    field::defaulted("history", &actions::Get::history, kind::boolean));
// "expected" carries the head ids that "get" answered under the same name; they are passed to
// resolve_record together with the chosen revision.
constexpr auto kResolve = core::json::record<actions::Resolve>(
    kForm, field::required("kind", &actions::Resolve::kind, kind::text),
    field::required("key", &actions::Resolve::key, kValues),
    field::required("expected", &actions::Resolve::expected, kind::texts),
    field::required("chosen", &actions::Resolve::chosen, kind::text),
    field::defaulted("restore", &actions::Resolve::restore, kind::boolean));

// One kind of record, the name shown for it, and whether "get" and "resolve" accept it.
struct Label {
  std::string_view kind;
  std::string_view label;
  bool reviewable;
};
// A kind missing here is still listed, under the general label of kind_label, but counts as not
// reviewable. An entry with false, such as "notebook_outputs", has its own label and is refused by
// check_record just the same.
constexpr Label kLabels[] = {
    {"notes", "Recording", true},
    {"tasks", "Task", true},
    {"documents", "Note details", true},
    {"map_nodes", "Mind map topic", true},
    {"map_edges", "Mind map connection", true},
    {"note_blocks", "Note content", true},
    {"task_columns", "Task column", true},
    {"notebook_folders", "Notebook", true},
    {"recording_markers", "Recording marker", true},
    {"document_output_choices", "Selected note output", true},
    {"notebook_output_choices", "Selected notebook overview", true},
    {"notebook_outputs", "Notebook overview version", false},
};

// A member of a payload record and the label it is shown under.
struct Labelled {
  std::string_view name;
  std::string_view label;
};
// Tried on records of every kind, in this order, which is also the order the fields are shown in.
// They come before the fields of kind_fields, so they get first use of the collector's limits.
constexpr Labelled kTextMembers[] = {{"title", "Title"}, {"name", "Name"},         {"text", "Text"},
                                     {"label", "Label"}, {"owner", "Owner"},       {"due_date", "Due date"},
                                     {"status", "Status"}};
constexpr Labelled kFlagMembers[] = {
    {"archived", "Archived"}, {"removed", "Removed"}, {"deleted", "Deleted"}, {"collapsed", "Collapsed"}};
// Looked up in the "data" object of a note block, not in the record itself.
constexpr Labelled kBlockMembers[] = {{"text", "Content"}, {"file_name", "File"}, {"caption", "Content"}};

// The pointer is into the static table and stays valid; null means an unknown kind, which each
// caller has to handle.
const Label* label_of(std::string_view kind) {
  for (const Label& label : kLabels) {
    if (label.kind == kind) return &label;
  }
  return nullptr;
}

// The limit counts characters, not bytes, unlike the byte limit of the field collector.
std::string cut_title(std::string_view text) {
  return std::string(search::first_characters(text, conflicts::kMaxTitleCharacters));
}

// A string member, or none.
const std::string* string_member(const Value& record, std::string_view name) {
  // The result points into `record`, so it may be used only while that value lives unchanged. A
  // null record, as row_json gives for a deletion, ends here with no member.
  if (!record.is_object()) return nullptr;
  const Value* member = record.find(name);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

// Gives a copy, with null for a missing member, an explicit null and a record that is no object
// alike. Lookups can therefore be chained, as with "organization" and then "tags", without a check
// at each step.
Value member_or_null(const Value& record, std::string_view name) {
  const Value* member = record.is_object() ? record.find(name) : nullptr;
  return member != nullptr ? *member : Value();
}

// The first of "title", "name", "text" (and, when asked, "text" of "data")
// that is a string.
const std::string* naming_member(const Value& record, bool inside_data) {
  for (std::string_view name : {"title", "name", "text"}) {
    if (const std::string* text = string_member(record, name)) return text;
  }
  // Reached only when the record has no string title, name or text of its own; a note block whose
  // text sits in "data" gets its title this way.
  if (inside_data && record.is_object()) {
    if (const Value* data = record.find("data")) return string_member(*data, "text");
  }
  return nullptr;
}

// The query has to yield one row whatever it finds, which SELECT EXISTS(...) does; a query that
// can come back empty does not fit here.
EngineResult<bool> exists(NotebookStore& store, sql::Sql query, sql::Params params) {
  ZV_TRY_ASSIGN(const auto row, sql::query_row<bool>(store.db, query, params));
  return std::get<0>(row);
}

// The name of the local record of `kind` keyed by the one value `id`.
EngineResult<std::string> linked_name(NotebookStore& store, std::string_view kind, const Value& id,
                                      std::string_view fallback) {
  // A null link is a normal state, such as a document in no notebook, and shows the fallback:
  // "Unfiled" there, "Root topic" for a map node without parent.
  if (id.is_null()) return std::string(fallback);
  const rows::SyncedKind* synced = rows::kind_by_table(kind);
  if (synced == nullptr) return engine_failure(EngineError::InvalidConfig, "linked kind not synced");
  ZV_TRY_ASSIGN(auto row, rows::read_row(store, *synced, {id}));
  // A link to a record that is not stored here is no error; the version is still described, with
  // this text in place of the name.
  if (!row) return std::string("Unavailable saved item");
  auto record = conflicts::row_json(row);
  // The wipe stands before the check of `record`, so the encoded payload is cleared even when it
  // could not be parsed.
  if (row->payload) core::text::wipe(*row->payload);
  ZV_TRY(record);
  const std::string* name = naming_member(*record, false);
  return cut_title(name != nullptr ? std::string_view(*name) : fallback);
}

// Reviewable kinds are named from the revision's own content, the others by their label alone. A
// deleted revision has a null record, so it too ends at a fallback text.
EngineResult<std::string> item_title(NotebookStore& store, std::string_view kind, const RecordRevision& revision) {
  const Label* label = label_of(kind);
  if (label == nullptr || !label->reviewable) return std::string(conflicts::kind_label(kind));
  ZV_TRY_ASSIGN(const Value record, conflicts::row_json(revision.row));
  // A choice record holds ids and no name, so its title is that of the document or notebook it
  // belongs to, as stored locally now rather than when the revision was made.
  if (kind == "document_output_choices") {
    return linked_name(store, "documents", member_or_null(record, "document_id"), "Selected note output");
  }
  if (kind == "notebook_output_choices") {
    return linked_name(store, "notebook_folders", member_or_null(record, "notebook_id"), "Selected notebook overview");
  }
  const std::string* title = naming_member(record, true);
  return cut_title(title != nullptr ? std::string_view(*title) : label->label);
}

// The title of a listed record from its selected revision.
EngineResult<std::string> titled(NotebookStore& store, std::string_view kind, const std::string& selected) {
  // Only the parsed revision is needed for a title, so the loaded bytes are dropped before
  // item_title reads further records.
  ZV_TRY_ASSIGN(LoadedRecord loaded, load_record(store, selected));
  loaded.bytes = {};
  return item_title(store, kind, loaded.revision);
}

// The common checks of "get" and "resolve".
EngineResult<void> check_record(std::string_view kind, const core::json::Array& key) {
  // The order of the tests matters: key[0] is read only once the size is known to be 1, and
  // as_string only once it is known to be a string. Later code, such as check_choice, relies on
  // this when it uses key[0].as_string() directly.
  if (!conflicts::is_reviewable(kind) || key.size() != 1 || !key[0].is_string() ||
      !core::domain::parse_uuid(key[0].as_string())) {
    return engine_failure(EngineError::InvalidConfig, "record");
  }
  return {};
}

// The generation a saved-notes choice names.
EngineResult<document_generation::DocumentGeneration> check_saved_notes(NotebookStore& store, const Value& choice) {
  const Value revision = member_or_null(choice, "revision_id");
  if (!revision.is_string()) return engine_failure(EngineError::InvalidConfig, "revision_id");
  const auto id = core::domain::parse_uuid(revision.as_string());
  if (!id) return engine_failure(EngineError::InvalidIdentifier, "revision_id");
  ZV_TRY_ASSIGN(auto generation, document_generation::load_generation(store, *id));
  const std::string* document = string_member(choice, "document_id");
  // The ids are compared as text, so "document_id" has to be written exactly as format_uuid writes
  // it. The match keeps a choice for one document from taking up the notes of another.
  if (document == nullptr || core::domain::format_uuid(generation.document_id) != *document) {
    return engine_failure(EngineError::InvalidEvidence, "saved notes of another document");
  }
  return generation;
}

// The saved overview a choice names, checked to be of its notebook.
EngineResult<notebook_overview::Overview> check_saved_overview(NotebookStore& store, const Value& choice) {
  const Value revision = member_or_null(choice, "revision_id");
  // A revision_id that is not a string and one that is no UUID both end as an empty id and get the
  // same error.
  const auto id = revision.is_string() ? core::domain::parse_uuid(revision.as_string()) : std::nullopt;
  if (!id) return engine_failure(EngineError::Json, "revision_id");
  ZV_TRY_ASSIGN(auto overview, notebook_overview::load_output(store, *id));
  const std::string* notebook = string_member(choice, "notebook_id");
  if (notebook == nullptr || core::domain::format_uuid(overview.notebook_id) != *notebook) {
    return engine_failure(EngineError::AuthenticationFailed, "saved overview of another notebook");
  }
  return overview;
}

std::string yes_no(bool value) { return value ? "Yes" : "No"; }

// Minutes and two-digit seconds, with fractions dropped: 65900000000 ns gives 65 whole seconds, 65
// % 60 = 5 and 1 whole minute, so "1:05". Minutes are not folded into hours; 75 minutes shows as
// "75:00".
std::string marker_time(std::uint64_t at_ns) {
  const std::uint64_t seconds = (at_ns / 1000000000) % 60;
  return std::to_string(at_ns / 60000000000) + ":" + (seconds < 10 ? "0" : "") + std::to_string(seconds);
}

// The fields of a kind beyond the text and flag members.
EngineResult<void> kind_fields(NotebookStore& store, std::string_view kind, const Value& record,
                               conflicts::FieldCollector& fields, bool& unavailable) {
  if (kind == "notes") {
    const Value transcripts = member_or_null(record, "transcripts");
    if (transcripts.is_array()) {
      for (const Value& transcript : transcripts.as_array()) {
        std::string text;
        const Value segments = member_or_null(transcript, "segments");
        if (segments.is_array()) {
          // A flag rather than a test for empty text, so an empty first segment still gets its
          // line break: "" and "hi" become "\nhi".
          bool first = true;
          for (const Value& segment : segments.as_array()) {
            const std::string* piece = string_member(segment, "text");
            if (piece == nullptr) continue;
            if (!first) text += '\n';
            text += *piece;
            first = false;
          }
        }
        fields.add("Saved transcript", text);
      }
    }
    for (std::string_view name : {"generations", "edits"}) {
      // Generations and edits share one label, and each element becomes a field of its own,
      // generations first.
      const Value list = member_or_null(record, name);
      if (!list.is_array()) continue;
      for (const Value& element : list.as_array()) fields.add("Saved notes", conflicts::render_text(element));
    }
  } else if (kind == "documents") {
    // A missing "organization" reads as null all the way down: the three flags show "No", no tags
    // are added and the notebook shows as "Unfiled".
    const Value organization = member_or_null(record, "organization");
    const auto flag = [&](std::string_view name) {
      const Value value = member_or_null(organization, name);
      return yes_no(value.is_bool() && value.as_bool());
    };
    fields.add("Starred", flag("pinned"));
    fields.add("Archived", flag("archived"));
    fields.add("In trash", flag("trashed"));
    const Value tags = member_or_null(organization, "tags");
    if (tags.is_array()) {
      std::string text;
      bool first = true;
      for (const Value& tag : tags.as_array()) {
        if (!tag.is_string()) continue;
        if (!first) text += ", ";
        text += tag.as_string();
        first = false;
      }
      fields.add("Tags", text);
    }
    ZV_TRY_ASSIGN(const std::string notebook,
                  linked_name(store, "notebook_folders", member_or_null(organization, "notebook_id"), "Unfiled"));
    fields.add("Notebook", notebook);
  } else if (kind == "map_nodes") {
    ZV_TRY_ASSIGN(const std::string parent,
                  linked_name(store, "map_nodes", member_or_null(record, "parent_id"), "Root topic"));
    fields.add("Parent topic", parent);
    // Archived state is derived here: any value in "archive_group" other than null counts as
    // archived.
    fields.add("Archived", yes_no(!member_or_null(record, "archive_group").is_null()));
    const Value position = member_or_null(record, "position");
    if (position.is_object()) {
      ZV_TRY_ASSIGN(const std::string x, write_free(member_or_null(position, "x")));
      ZV_TRY_ASSIGN(const std::string y, write_free(member_or_null(position, "y")));
      fields.add("Position", x + ", " + y);
    }
  } else if (kind == "map_edges") {
    ZV_TRY_ASSIGN(const std::string from, linked_name(store, "map_nodes", member_or_null(record, "from_id"), "Topic"));
    fields.add("From", from);
    ZV_TRY_ASSIGN(const std::string to, linked_name(store, "map_nodes", member_or_null(record, "to_id"), "Topic"));
    fields.add("To", to);
  } else if (kind == "note_blocks") {
    const std::string* type = string_member(record, "kind");
    // The stored type name is shown as it is; "Content" stands in when it is missing.
    fields.add("Content type", type != nullptr ? std::string_view(*type) : "Content");
    const Value data = member_or_null(record, "data");
    for (const Labelled& member : kBlockMembers) {
      if (const std::string* text = string_member(data, member.name)) fields.add(member.label, *text);
    }
  } else if (kind == "recording_markers") {
    const Value at = member_or_null(record, "at_ns");
    // The sign test comes first because to_u64 is dereferenced without a check; a negative or
    // non-integer time adds no field.
    if (at.is_integer() && !at.as_integer().negative) fields.add("Time", marker_time(*at.to_u64()));
  } else if (kind == "document_output_choices" || kind == "notebook_output_choices") {
    const bool notes = kind == "document_output_choices";
    // A choice without a revision follows the latest output, so there is nothing to load and the
    // fixed text is the whole description.
    if (member_or_null(record, "revision_id").is_null()) {
      fields.add("Selection", notes ? "Automatic latest output" : "Automatic latest overview");
      return {};
    }
    std::optional<note_record::DraftNotes> draft;
    std::optional<EngineError> failure;
    if (notes) {
      auto generation = check_saved_notes(store, record);
      if (generation) {
        draft = std::move(generation->draft);
      } else {
        failure = std::move(generation).error();
      }
    } else {
      auto overview = check_saved_overview(store, record);
      if (overview) {
        draft = std::move(overview->draft);
      } else {
        failure = std::move(overview).error();
      }
    }
    if (failure) {
      // Only NotFound is turned into the flag; a mismatched document or notebook or a store
      // failure still ends the whole "get". In check_choice the same NotFound is not softened and
      // refuses the "resolve".
      if (failure->variant != EngineError::NotFound) return core::fail(std::move(*failure));
      unavailable = true;  // the saved output is not stored on this device
      return {};
    }
    fields.add(notes ? "Saved notes" : "Saved overview",
               conflicts::render_text(note_record::draft_notes_to_value(*draft)));
  }
  return {};
}

// Reads one page in rowid order. Without history a record qualifies when its heads differ in
// content; with history, when its log holds at least two revisions.
JsonResult list(NotebookStore& store, const CaptureGate& gate, const actions::List& command) {
  // One row more than is examined, so that a further page is known without another query.
  constexpr std::int64_t kRead = 21;
  constexpr std::size_t kExamined = 20;
  if (command.after && *command.after < 0) return engine_failure(EngineError::InvalidConfig, "after");
  // Runs ahead of the queries below, so they see what this step stored; its `more` flag is
  // answered as "preparing".
  ZV_TRY_ASSIGN(const FlushStep flushed, flush_step(store));
  // OFFSET 1 asks for a second log row without counting them all. The other form takes the content
  // hash of one head and looks for a head with a different one, so two heads with equal content
  // are no conflict.
  const std::string condition =
      command.history
          ? "EXISTS(SELECT 1 FROM direct_log l WHERE l.kind=s.kind AND l.key=s.key LIMIT 1 OFFSET 1)"
          : "EXISTS(SELECT 1 FROM direct_heads h JOIN direct_log l ON l.id=h.id WHERE h.kind=s.kind AND h.key=s.key "
            "AND l.content_hash<>(SELECT first.content_hash FROM direct_heads h0 JOIN direct_log first ON "
            "first.id=h0.id WHERE h0.kind=s.kind AND h0.key=s.key LIMIT 1))";
  const std::string query =
      "SELECT s.rowid,s.kind,s.key,s.id FROM direct_selected s WHERE s.rowid>?1 AND " + condition +
      " ORDER BY s.rowid LIMIT ?2";
  // The assembled text consists of fixed strings alone; the position and the limit are bound as
  // parameters.
  ZV_TRY_ASSIGN(const auto rows, (sql::query_rows<std::int64_t, std::string, std::string, std::string>(
                                     store.db, sql::Sql::assembled(query), {command.after.value_or(0), kRead})));
  // Counts log rows with history and distinct head contents without. The inner LIMIT bounds the
  // work, so 257 means 257 or more.
  const sql::Sql count = command.history
                             ? sql::Sql("SELECT count(*) FROM (SELECT id FROM direct_log WHERE kind=?1 AND key=?2 "
                                        "LIMIT 257)")
                             : sql::Sql("SELECT count(*) FROM (SELECT DISTINCT l.content_hash FROM direct_heads h JOIN "
                                        "direct_log l ON l.id=h.id WHERE h.kind=?1 AND h.key=?2 LIMIT 257)");
  Value items = Value::array();
  Value next;
  for (std::size_t i = 0; i < rows.size() && i < kExamined; ++i) {
    const auto& [position, kind_name, key_text, selected] = rows[i];
    // Checked again for every row, since a page can load many revisions; a failed check ends the
    // page with its error.
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const auto versions, sql::query_row<std::int64_t>(store.db, count, {kind_name, key_text}));
    if (std::get<0>(versions) >= 2) {
      auto key = core::json::parse(key_text);
      if (!key) return engine_failure(EngineError::Json, "key text");
      std::string title(conflicts::kind_label(kind_name));
      if (conflicts::is_reviewable(kind_name)) {
        // A damaged revision shows the record under its label; "get" answers its error.
        auto named = titled(store, kind_name, selected);
        // Database and Io errors concern the store rather than this one revision, so they end the
        // page instead of hiding behind a label.
        if (named) {
          title = std::move(*named);
        } else if (named.error().variant == EngineError::Database || named.error().variant == EngineError::Io) {
          return core::fail(std::move(named).error());
        }
      }
      Value item = Value::object();
      item.set("kind", kind_name);
      item.set("key", std::move(*key));
      item.set("title", std::move(title));
      item.set("label", conflicts::kind_label(kind_name));
      item.set("versions", std::get<0>(versions));
      item.set("reviewable", conflicts::is_reviewable(kind_name));
      items.push(std::move(item));
    }
    // Set for every examined row, listed or not, so the page position always moves on. With 21
    // rows read, the 20th row has i + 1 = 20 < 21 and its rowid becomes "next"; with 5 rows, the
    // fifth leaves null, the end.
    next = i + 1 < rows.size() ? Value(position) : Value();
  }
  Value answer = Value::object();
  answer.set("items", std::move(items));
  answer.set("next", std::move(next));
  answer.set("preparing", flushed.more);
  return answer;
}

// Answers up to eight versions, newest first by log sequence, with the current heads and the dirty
// state of the record.
JsonResult get(NotebookStore& store, const CaptureGate& gate, const actions::Get& command) {
  ZV_TRY(check_record(command.kind, command.key));
  if (command.before && *command.before < 0) return engine_failure(EngineError::InvalidConfig, "before");
  // Writes the key array back to JSON text, the form in which the key columns hold it; every query
  // below compares against this text.
  ZV_TRY_ASSIGN(const std::string key, write_free(Value(command.key)));
  ZV_TRY_ASSIGN(const std::vector<std::string> heads, list_heads(store, command.kind, key));
  ZV_TRY_ASSIGN(const auto selected,
                sql::optional(sql::query_row<std::string>(
                    store.db, sql::Sql("SELECT id FROM direct_selected WHERE kind=?1 AND key=?2"), {command.kind, key})));
  const sql::Sql query =
      command.history
          ? sql::Sql("SELECT sequence,id FROM direct_log WHERE kind=?1 AND key=?2 AND sequence<?3 ORDER BY sequence "
                     "DESC LIMIT 9")
          : sql::Sql("SELECT l.sequence,h.id FROM direct_heads h JOIN direct_log l ON l.id=h.id WHERE h.kind=?1 AND "
                     "h.key=?2 AND l.sequence<?3 ORDER BY l.sequence DESC LIMIT 9");
  ZV_TRY_ASSIGN(const auto rows,
                (sql::query_rows<std::int64_t, std::string>(
                    store.db, query,
                    {command.kind, key, command.before.value_or(std::numeric_limits<std::int64_t>::max())})));
  // Without a selected row this stays empty, and no version is marked "current".
  const std::optional<std::string> selected_id =
      selected ? std::optional<std::string>(std::get<0>(*selected)) : std::nullopt;
  Value versions = Value::array();
  for (std::size_t i = 0; i < rows.size() && i < 8; ++i) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(Value version, conflicts::describe_version(store, std::get<1>(rows[i]), selected_id));
    versions.push(std::move(version));
  }
  ZV_TRY_ASSIGN(const bool dirty, is_dirty(store, command.kind, key));
  Value expected = Value::array();
  for (const std::string& head : heads) expected.push(head);
  Value answer = Value::object();
  answer.set("expected", std::move(expected));
  answer.set("versions", std::move(versions));
  // Nine rows are read and eight shown. A ninth means there is more, and the sequence of the
  // eighth is the cursor, since the next query asks for sequences below it and so starts with the
  // ninth.
  answer.set("next", rows.size() > 8 ? Value(std::get<0>(rows[7])) : Value());
  answer.set("dirty", dirty);
  return answer;
}

// The checks of the chosen content that its kind asks for.
EngineResult<void> check_choice(NotebookStore& store, const actions::Resolve& command) {
  const bool notes = command.kind == "notes";
  // Only these three kinds depend on something outside the record: the stored recording or a saved
  // output. Any other choice passes without being loaded.
  if (!notes && command.kind != "document_output_choices" && command.kind != "notebook_output_choices") return {};
  ZV_TRY_ASSIGN(LoadedRecord loaded, load_record(store, command.chosen));
  loaded.bytes = {};
  if (notes) {
    // Choosing a deletion needs no recording here; choosing content does, and fails with NotFound
    // when the notes row is absent.
    if (!loaded.revision.row) return {};
    ZV_TRY_ASSIGN(const bool here,
                  exists(store, sql::Sql("SELECT EXISTS(SELECT 1 FROM notes WHERE id=?1)"), {command.key[0].as_string()}));
    if (!here) return engine_failure(EngineError::NotFound, "recording");
    return {};
  }
  ZV_TRY_ASSIGN(const Value choice, conflicts::row_json(loaded.revision.row));
  // An automatic selection names no saved output, so there is nothing to verify; a deletion, read
  // as null, passes here too.
  if (member_or_null(choice, "revision_id").is_null()) return {};
  if (command.kind == "document_output_choices") {
    ZV_TRY(check_saved_notes(store, choice));
  } else {
    ZV_TRY(check_saved_overview(store, choice));
  }
  return {};
}

// The checks run from cheap to costly and all before resolve_record, so a refused choice returns
// without calling it. The answer names the revision that call returned, which is not taken to be
// the chosen one.
JsonResult resolve(NotebookStore& store, const actions::Resolve& command) {
  ZV_TRY(check_record(command.kind, command.key));
  if (!is_revision_id(command.chosen)) return engine_failure(EngineError::InvalidConfig, "chosen");
  ZV_TRY(check_choice(store, command));
  ZV_TRY_ASSIGN(const RevisionInfo entry,
                resolve_record(store, command.kind, command.key, command.expected, command.chosen, command.restore));
  Value answer = Value::object();
  answer.set("resolved", true);
  answer.set("revision", entry.id);
  return answer;
}

}  // namespace

Decoded<ConflictCommand> decode_conflict_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kActionNames, /*by_index=*/false,
                                          core::json::Shapes::ObjectOnly));
  // Each reader parses its own action's members; `tagged` says which of the three applies, by its
  // place in kActionNames.
  return core::json::read_chosen<ConflictCommand>(tagged, kList, kGet, kResolve);
}

// Type-erased form of the same decoding; the std::any holds a ConflictCommand, the type to ask for
// when taking it out.
Decoded<std::any> read_conflict_command(const Value& command) {
  ZV_TRY_ASSIGN(ConflictCommand typed, decode_conflict_command(command));
  return std::any(std::move(typed));
}

// The gate has to be obtained before any action runs, "resolve" included. "list" and "get" test it
// again between items, while "resolve" gets no further check. The last line relies on the two
// tests above leaving Resolve as the remaining alternative.
JsonResult run_conflicts_command(NotebookStore& store, const ConflictCommand& command) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  if (const auto* list_command = std::get_if<actions::List>(&command)) return list(store, gate, *list_command);
  if (const auto* get_command = std::get_if<actions::Get>(&command)) return get(store, gate, *get_command);
  return resolve(store, std::get<actions::Resolve>(command));
}

namespace conflicts {

std::string_view kind_label(std::string_view kind) {
  const Label* label = label_of(kind);
  return label != nullptr ? label->label : "Saved sync change";
}

bool is_reviewable(std::string_view kind) {
  const Label* label = label_of(kind);
  return label != nullptr && label->reviewable;
}

// No row means a deleted record and gives JSON null, not an error; a row that is there but lacks a
// payload is an error. Callers can therefore pass the result straight to the member lookups.
JsonResult row_json(const std::optional<PlainRow>& row) {
  if (!row) return Value();
  if (!row->payload) return engine_failure(EngineError::AuthenticationFailed, "row without payload");
  auto bytes = core::text::decode_base64_secure(*row->payload);
  if (!bytes) return engine_failure(EngineError::AuthenticationFailed, "payload base64");
  auto value = core::json::parse({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
  if (!value) return engine_failure(EngineError::Json, "payload record");
  return std::move(*value);
}

// Adds a field while keeping two limits: total text bytes and number of fields. With 10 bytes
// left, a text of 25 is cut to at most 10 and marks the result truncated; labels do not count.
// Empty text is skipped and marks nothing.
void FieldCollector::add(std::string_view label, std::string_view text) {
  if (text.empty()) return;
  if (bytes > kMaxFieldBytes - 1) {
    truncated = true;
    return;
  }
  const std::size_t n = core::text::utf8_cut(text, kMaxFieldBytes - bytes);
  // Nothing is kept when not even the first character fits, which avoids a field with empty text.
  if (n == 0) {
    truncated = true;
    return;
  }
  if (n < text.size()) truncated = true;
  if (fields.as_array().size() >= kMaxFields) {
    truncated = true;
    return;
  }
  Value field = Value::object();
  field.set("label", label);
  field.set("text", text.substr(0, n));
  fields.push(std::move(field));
  bytes += n;
}

// Flattens a value to its strings, one per line; numbers, booleans and nulls add nothing, and
// neither do member names. {"b":"two","a":["one",3]} gives "one" and then "two". Nesting below
// depth 12 is dropped, which bounds the recursion.
std::string render_text(const Value& value, unsigned depth) {
  if (depth > 12) return {};
  if (value.is_string()) return value.as_string();
  std::vector<std::string> parts;
  if (value.is_array()) {
    for (const Value& element : value.as_array()) parts.push_back(render_text(element, depth + 1));
  } else if (value.is_object()) {
    std::vector<const core::json::Member*> members;
    for (const core::json::Member& member : value.as_object()) members.push_back(&member);
    // Sorting by name makes the text independent of the order the members were stored in; the
    // stable sort keeps members of equal name in their stored order.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->name < b->name; });
    for (const core::json::Member* member : members) parts.push_back(render_text(member->value, depth + 1));
  }
  std::string out;
  for (const std::string& part : parts) {
    // Skipped before the separator is added, so values without text leave no blank lines.
    if (part.empty()) continue;
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

JsonResult describe_version(NotebookStore& store, std::string_view id, const std::optional<std::string>& selected) {
  ZV_TRY_ASSIGN(LoadedRecord loaded, load_record(store, id));
  loaded.bytes = {};
  const RecordRevision& revision = loaded.revision;
  ZV_TRY_ASSIGN(const Value record, row_json(revision.row));
  FieldCollector fields;
  bool unavailable = false;
  // A deleted version has no content to describe and gets an empty field list, but still its
  // device and flags.
  if (revision.row) {
    for (const Labelled& member : kTextMembers) {
      if (const std::string* text = string_member(record, member.name)) fields.add(member.label, *text);
    }
    for (const Labelled& member : kFlagMembers) {
      const Value flag = member_or_null(record, member.name);
      if (flag.is_bool()) fields.add(member.label, yes_no(flag.as_bool()));
    }
    ZV_TRY(kind_fields(store, revision.kind, record, fields, unavailable));
    if (revision.kind == "notes") {
      // The key comes from the stored revision, not from the checked command, so its shape is
      // tested before key[0] is used.
      if (revision.key.empty() || !revision.key[0].is_string()) {
        return engine_failure(EngineError::AuthenticationFailed, "note key");
      }
      ZV_TRY_ASSIGN(const bool here, exists(store, sql::Sql("SELECT EXISTS(SELECT 1 FROM notes WHERE id=?1)"),
                                            {revision.key[0].as_string()}));
      // A recording's revision can be present while its notes row is not; such a version is still
      // described but marked, and check_choice would refuse it.
      unavailable = !here;
    }
  }
  ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
  std::string device = "This device";
  // The author is compared with this device's own endpoint id first, so a peer lookup happens only
  // for other authors. A peer that is unknown or has no name shows as "Another device".
  if (revision.author != identity.endpoint_id()) {
    ZV_TRY_ASSIGN(const auto peer, peers::load_peer(store, revision.author));
    device = peer && !peer->name.empty() ? peer->name : "Another device";
  }
  Value answer = Value::object();
  answer.set("id", std::string(id));
  answer.set("current", selected && *selected == id);
  answer.set("deleted", !revision.row);
  answer.set("device", std::move(device));
  answer.set("fields", std::move(fields.fields));
  answer.set("truncated", fields.truncated);
  answer.set("unavailable", unavailable);
  return answer;
}

}  // namespace conflicts
}  // namespace zelvan::direct
