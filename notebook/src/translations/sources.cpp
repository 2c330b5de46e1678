/*
 * Collects translatable texts by reading stored records and walking their JSON into one sorted
 * set. gather_units starts a capture gate and hands over to the document or the notebook walk; the
 * gate is checked again between records, so a capture ends the walk with an error. Generated
 * drafts, block data, tasks and map rows pass through collect_texts, which picks strings by key,
 * while titles, transcripts and user notes go straight to add_unit. Since add_unit filters and the
 * set sorts and removes repeats, the order of gathering does not affect the result.
 */
#include "translations/sources.h"

#include <algorithm>
#include <array>

#include "capture_gate/capture_gate.h"
#include "document_generation/document_generation.h"
#include "documents/documents.h"
#include "documents/folders.h"
#include "generation_store/overview_store.h"
#include "note_record/note_record.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/unicode.h"
#include "translations/translation_store.h"
#include "vault/sealed_json.h"

namespace zelvan::translations {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// Keys whose string value is a text.
constexpr std::array<std::string_view, 5> kTextKeys = {"text", "task", "title", "label", "body_markdown"};
// Keys whose value is a text or is walked further.
constexpr std::array<std::string_view, 15> kWalkedKeys = {
    "draft",    "notes",      "blocks",       "summary",   "actions",  "outline",
    "children", "segments",   "decisions",    "questions", "generated", "recordings",
    "transcript", "unstructured", "notebook_overview"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Turning the typed draft into JSON puts it under the same key lists as stored records. A draft
// field is gathered only if its key stands in one of those lists.
void walk_draft(const note_record::DraftNotes& draft, UnitSet& units) {
  collect_texts(note_record::draft_notes_to_value(draft), units);
}

// The blocks of the three kinds that hold typed text give their data's texts.
bool is_text_block(const Value& block) {
  const Value* kind = block.is_object() ? block.find("kind") : nullptr;
  // A block without a string "kind" is skipped, not reported as an error.
  if (kind == nullptr || !kind->is_string()) return false;
  const std::string& name = kind->as_string();
  return name == "markdown" || name == "heading" || name == "text";
}

// A note's current transcript (the last the user edited, else the last),
// its last user note and its last generation.
void add_note(const note_record::NotebookNote& note, UnitSet& units) {
  // Null when the note has no transcripts; the user note and the generation are still added then.
  const note_record::TranscriptBundle* current = current_transcript(note);
  if (current != nullptr) {
    for (const note_record::TranscriptSegment& segment : current->segments) add_unit(units, segment.text);
  }
  if (!note.edits.empty()) add_unit(units, note.edits.back().body_markdown);
  if (!note.generations.empty()) walk_draft(note.generations.back().draft, units);
}

EngineResult<void> add_output_in_force(NotebookStore& store, const Uuid& document_id, UnitSet& units) {
  ZV_TRY_ASSIGN(const auto output, document_generation::current_generation(store, document_id));
  // A document without a current generation adds nothing and still succeeds.
  if (output) walk_draft(output->draft, units);
  return {};
}

EngineResult<void> gather_document(NotebookStore& store, const Uuid& document_id, const CaptureGate& gate,
                                   UnitSet& units) {
  ZV_TRY(gate.check());
  ZV_TRY_ASSIGN(Value view, documents::load_document_recordings(store, document_id));
  const Value* document = view.find("document");
  // A missing "document" member is turned into a decode failure, so the one check below covers
  // both a missing and a malformed document.
  auto decoded = document != nullptr ? documents::decode_document(*document)
                                     : core::json::Decoded<documents::Document>(core::json::decode_failure("document"));
  if (!decoded) return engine_failure(EngineError::Json, "document view");
  // A trashed document succeeds with no units, before its blocks or recordings are looked at.
  if (decoded->organization.trashed) return {};
  add_unit(units, decoded->title);
  if (const Value* blocks = view.find("blocks"); blocks != nullptr && blocks->is_array()) {
    for (const Value& block : blocks->as_array()) {
      const Value* data = block.is_object() ? block.find("data") : nullptr;
      if (data != nullptr && is_text_block(block)) collect_texts(*data, units);
    }
  }
  if (const Value* recordings = view.find("recordings"); recordings != nullptr && recordings->is_object()) {
    for (const core::json::Member& member : recordings->as_object()) {
      ZV_TRY(gate.check());
      auto note = note_record::read_note(member.value);
      // One unreadable note fails the whole gathering, so the caller never takes a partial set for
      // the full one.
      if (!note) return engine_failure(EngineError::Json, "note of the document");
      add_note(*note, units);
    }
  }
  ZV_TRY(add_output_in_force(store, document_id, units));
  return gather_document_items(store, document_id, units);
}

EngineResult<void> gather_notebook(NotebookStore& store, const Uuid& notebook_id, const CaptureGate& gate,
                                   UnitSet& units) {
  ZV_TRY(gate.check());
  // Comes before any content is read, so a folder that is refused contributes nothing.
  ZV_TRY(notebooks::require_open_folder(store, notebook_id));
  ZV_TRY_ASSIGN(const auto overview, notebook_overview::selected_output(store, notebook_id));
  if (overview) walk_draft(overview->draft, units);
  ZV_TRY_ASSIGN(const auto documents, notebook_overview::share_folder_documents(store, notebook_id));
  // Found once for every filed document: the documents that have outputs,
  // tasks or a mind map; the others give their titles alone.
  ZV_TRY_ASSIGN(const auto outputs, document_generation::OutputsInForce::read(store));
  // UNION drops repeats across the three tables. The set spares documents without such rows the
  // three item queries each would otherwise cost.
  ZV_TRY_ASSIGN(const auto with_items,
                documents::listed_document_ids(store, sql::Sql("SELECT document_id FROM tasks UNION "
                                                               "SELECT document_id FROM map_nodes UNION "
                                                               "SELECT document_id FROM map_edges")));
  // Reads less than the document scope does: title, output and items, but neither blocks nor
  // recordings.
  for (const auto& document : documents) {
    ZV_TRY(gate.check());
    add_unit(units, document->title);
    ZV_TRY_ASSIGN(const auto output, outputs.of(store, document->id));
    if (output) walk_draft(output->draft, units);
    if (with_items.contains(format_uuid(document->id))) {
      ZV_TRY(gather_document_items(store, document->id, units));
    } else {
      // What the item walk of a document without rows does: let start.
      ZV_TRY(CaptureGate::begin(true));
    }
  }
  return {};
}

// The statements of the three row kinds of a document.
struct ItemTable {
  // Must take the document id as ?1 and return the id and the payload as columns 0 and 1, which
  // the row walk reads by position.
  sql::Sql select;
  std::string_view prefix;
  bool keyed_by_document;  // the associated data names the document too
};

}  // namespace

const note_record::TranscriptBundle* current_transcript(const note_record::NotebookNote& note) {
  const note_record::TranscriptBundle* current = nullptr;
  for (const note_record::TranscriptBundle& bundle : note.transcripts) {
    // Keeps overwriting, so the last edited bundle wins: edits A and B followed by an unedited C
    // give B, and without any edit C is taken. The result points into the note and is valid only
    // while its transcripts stay unchanged.
    if (bundle.revision.source == note_record::RevisionSource::UserEdit) current = &bundle;
  }
  if (current == nullptr && !note.transcripts.empty()) current = &note.transcripts.back();
  return current;
}

void add_unit(UnitSet& units, std::string_view text) {
  std::size_t offset = 0;
  // Scans only up to the first letter: "12:30" runs to the end and adds nothing, while "12 kg"
  // stops at the "k" and is added whole.
  while (offset < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[offset]);
    bool letter = false;
    if (byte < 0x80) {
      letter = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
      ++offset;
    } else {
      // Here the decoder moves the offset past the character, where the ASCII branch steps by one
      // byte. Bytes that do not decode count as no letter.
      const auto code_point = core::text::next_code_point(text, offset);
      letter = code_point && core::text::is_alphabetic(*code_point);
    }
    if (letter) {
      units.emplace(text);
      return;
    }
  }
}

// The key decides, not the value: {"id":"x1","blocks":[{"kind":"note","text":"Hi"}]} adds only
// "Hi". Strings passed in directly, or standing in a walked array, are taken without a key of
// their own.
void collect_texts(const Value& value, UnitSet& units) {
  if (value.is_string()) {
    add_unit(units, value.as_string());
  } else if (value.is_array()) {
    for (const Value& element : value.as_array()) collect_texts(element, units);
  } else if (value.is_object()) {
    for (const core::json::Member& member : value.as_object()) {
      if (listed(kTextKeys, member.name)) {
        // A text key is never walked further, so an object or array under "title" adds nothing.
        if (member.value.is_string()) add_unit(units, member.value.as_string());
      } else if (listed(kWalkedKeys, member.name)) {
        // Recursion lets a key such as "summary" hold either a plain string or a nested structure.
        collect_texts(member.value, units);
      }
    }
  }
}

EngineResult<UnitSet> gather_units(NotebookStore& store, TranslationScope scope, const Uuid& scope_id) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  // Filled by reference but returned only on success; after an error or a capture, the partly
  // filled set is discarded.
  UnitSet units;
  if (scope == TranslationScope::Document) {
    ZV_TRY(gather_document(store, scope_id, gate, units));
  } else {
    // Every filed document is read: in one read transaction, not one for
    // each statement.
    ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred,
                               [&]() { return gather_notebook(store, scope_id, gate, units); }));
  }
  return units;
}

EngineResult<void> gather_document_items(NotebookStore& store, const Uuid& document_id, UnitSet& units) {
  // Starts its own gate because it takes none from its caller.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  static const ItemTable kTables[] = {
      {sql::Sql("SELECT id,payload FROM tasks WHERE document_id=?1"), "task:", false},
      {sql::Sql("SELECT id,payload FROM map_nodes WHERE document_id=?1"), "map-node:", true},
      {sql::Sql("SELECT id,payload FROM map_edges WHERE document_id=?1"), "map-edge:", true},
  };
  const std::string document_text = format_uuid(document_id);
  for (const ItemTable& table : kTables) {
    ZV_TRY(walk_rows(store.db, table.select, {document_text}, [&](const sql::Row& row) -> EngineResult<void> {
      ZV_TRY(gate.check());
      ZV_TRY_ASSIGN(const std::string id, row.text(0));
      ZV_TRY_ASSIGN(const sql::Bytes payload, row.bytes(1));
      // Has to equal the text the row was sealed under, or opening fails. A task uses "task:" and
      // its id; a map row puts the document id and a colon between prefix and row id.
      const std::string key =
          std::string(table.prefix) + (table.keyed_by_document ? document_text + ":" : std::string()) + id;
      ZV_TRY_ASSIGN(Value record, vault::open_json(*store.vault, key, payload));
      const Value* archived = record.is_object() ? record.find("archived") : nullptr;
      // Only a literal true leaves the record out; a missing or non-boolean "archived" counts as
      // not archived.
      if (archived == nullptr || !archived->is_bool() || !archived->as_bool()) collect_texts(record, units);
      // The set holds its own copies of the texts, so the opened record can be wiped before the
      // next row.
      core::json::wipe_strings(record);
      return {};
    }));
  }
  return {};
}

}  // namespace zelvan::translations
