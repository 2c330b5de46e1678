/*
 * Builds the JSON entries a share hands over, by loading each document, picking the parts that may
 * travel and writing them as objects with sorted keys. build_shared_documents turns the scope into
 * document ids and each id into an entry or nothing, and for a notebook adds the overview last,
 * because the overview is tested against the entries already built. An empty optional means there
 * is nothing to share and a failed result stops the build; the two are kept apart all the way up.
 * Translations are looked up only once an entry's own content is in place, since that lookup is
 * given the entry.
 */
#include "sharing/shared_documents.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "capture_gate/capture_gate.h"
#include "documents/document_view.h"
#include "documents/folders.h"
#include "generation_store/overview_store.h"
#include "sharing/owner_media.h"
#include "sql/run.h"
#include "translations/translation_store.h"

namespace zelvan::sharing {
namespace {

using core::domain::format_uuid;
using core::json::Value;
namespace nr = note_record;

// The match is exact and case-sensitive, so "Markdown" and "image" are left out. A new block kind
// stays on the device until it is named here.
bool is_shared_block_kind(std::string_view kind) { return kind == "markdown" || kind == "heading" || kind == "text"; }

Value block_entry(const documents::NoteBlock& block) {
  // Block data may be something other than an object, and its text something other than a string.
  // Such a block still travels, with empty text: {"text":5} gives "". Other keys, such as a
  // heading's level, are not copied.
  const Value* text = block.data.is_object() ? block.data.find("text") : nullptr;
  Value entry = Value::object();
  entry.set("id", format_uuid(block.id));
  entry.set("kind", block.kind);
  entry.set("position", block.position);
  entry.set("text", text != nullptr && text->is_string() ? text->as_string() : std::string());
  return entry;
}

Value texts(const std::vector<std::string>& list) {
  Value out = Value::array();
  for (const std::string& text : list) out.push(text);
  return out;
}

// A missing text becomes null and its key stays, so a reader finds the same keys in each entry.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

Value cited(const nr::CitedText& item) {
  Value out = Value::object();
  out.set("evidence", texts(item.evidence));
  out.set("text", item.text);
  return out;
}

Value cited_list(const std::vector<nr::CitedText>& items) {
  Value out = Value::array();
  for (const nr::CitedText& item : items) out.push(cited(item));
  return out;
}

// Copies the draft field by field, so a field added to DraftNotes does not travel until it is set
// here. Empty lists are written as [], not left out.
Value draft_entry(const nr::DraftNotes& draft) {
  Value actions = Value::array();
  for (const nr::DraftAction& action : draft.actions) {
    Value item = Value::object();
    item.set("due_date", optional_text(action.due_date));
    item.set("evidence", texts(action.evidence));
    item.set("owner", optional_text(action.owner));
    item.set("task", action.task);
    actions.push(std::move(item));
  }
  Value outline = Value::array();
  for (const nr::OutlineTopic& topic : draft.outline) {
    Value item = Value::object();
    // Children are plain cited texts with no children of their own, so the outline is at most two
    // levels deep.
    item.set("children", cited_list(topic.children));
    item.set("evidence", texts(topic.evidence));
    item.set("text", topic.text);
    outline.push(std::move(item));
  }
  Value out = Value::object();
  out.set("actions", std::move(actions));
  out.set("decisions", cited_list(draft.decisions));
  out.set("outline", std::move(outline));
  out.set("questions", cited_list(draft.questions));
  out.set("summary", cited_list(draft.summary));
  out.set("title", draft.title);
  out.set("unstructured", cited_list(draft.unstructured));
  return out;
}

// The revision a recipient reads: the user's last edit, else the last one.
const nr::TranscriptBundle* chosen_transcript(const nr::NotebookNote& note) {
  // The search runs from the back, so "last" means place in the list, not creation time. With
  // Model, UserEdit, Model the second revision is picked although a newer one follows. The pointer
  // returned points into the note and is good only while the note's transcripts stay as they are.
  const auto edited = std::find_if(note.transcripts.rbegin(), note.transcripts.rend(),
                                   [](const nr::TranscriptBundle& bundle) {
                                     return bundle.revision.source == nr::RevisionSource::UserEdit;
                                   });
  if (edited != note.transcripts.rend()) return &*edited;
  return note.transcripts.empty() ? nullptr : &note.transcripts.back();
}

// Only the revision's id, time and source go out with the segments. The bundle's model_id and the
// revision's recording_id are not written.
Value transcript_entry(const nr::TranscriptBundle& bundle) {
  Value revision = Value::object();
  revision.set("created_at_unix_ms", bundle.revision.created_at_unix_ms);
  revision.set("id", format_uuid(bundle.revision.id));
  revision.set("source", std::string(nr::name_of(bundle.revision.source)));
  Value segments = Value::array();
  for (const nr::TranscriptSegment& segment : bundle.segments) {
    segments.push(nr::transcript_segment_to_value(segment));
  }
  Value out = Value::object();
  out.set("revision", std::move(revision));
  out.set("segments", std::move(segments));
  return out;
}

// The revision's recording_id is left out; recording_entry decides whether the recording's id goes
// out.
Value notes_entry(const nr::UserNoteRevision& revision) {
  Value out = Value::object();
  out.set("body_markdown", revision.body_markdown);
  out.set("created_at_unix_ms", revision.created_at_unix_ms);
  out.set("id", format_uuid(revision.id));
  out.set("title", optional_text(revision.title));
  return out;
}

// The user's own notes when there are any, else the newest generation made
// from the chosen transcript.
Value recording_entry(const documents::RecordingNote& recording, bool include_media) {
  const nr::NotebookNote& note = recording.note;
  const nr::TranscriptBundle* transcript = chosen_transcript(note);
  // Stays null when the user has notes, when there is no transcript, or when no generation was
  // made from the chosen one.
  Value generated;
  if (note.edits.empty() && transcript != nullptr) {
    // A generation of another revision is no substitute, as it would describe a text the recipient
    // does not get. With generations made from revisions 2, 2 and 1 and revision 2 chosen, the
    // search skips the third and takes the second.
    const auto made_from = std::find_if(
        note.generations.rbegin(), note.generations.rend(),
        [&](const nr::Generation& generation) { return generation.transcript_revision_id == transcript->revision.id; });
    if (made_from != note.generations.rend()) {
      generated = Value::object();
      generated.set("draft", draft_entry(made_from->draft));
      generated.set("transcript_revision_id", format_uuid(made_from->transcript_revision_id));
    }
  }
  Value out = Value::object();
  out.set("generated", std::move(generated));
  out.set("media_shared", include_media);
  out.set("notes", note.edits.empty() ? Value() : notes_entry(note.edits.back()));
  // Without media the key is absent, not null.
  if (include_media) out.set("recording_id", format_uuid(note.capture.recording_id));
  out.set("transcript", transcript != nullptr ? transcript_entry(*transcript) : Value());
  return out;
}

// The entry of one document; none when it is gone or trashed.
EngineResult<std::optional<Value>> document_entry(NotebookStore& store, const Uuid& id, const SharedScope& scope) {
  auto loaded = documents::load_document_view(store, id);
  if (!loaded) {
    // Only NotFound counts as "nothing to share". Any other load error is passed on and fails the
    // whole share, so a damaged document is not silently dropped.
    if (loaded.error().variant == EngineError::NotFound) return std::optional<Value>();
    return core::fail(std::move(loaded).error());
  }
  documents::DocumentView& view = *loaded;
  // Only the trashed flag is tested, so an archived document is still shared.
  if (view.document.organization.trashed) return std::optional<Value>();
  Value entry = Value::object();
  if (scope.include_media) {
    ZV_TRY_ASSIGN(std::vector<Value> sources, shared_media::document_media_sources(store, view));
    entry.set("media_sources", Value(std::move(sources)));
  }
  Value blocks = Value::array();
  for (const documents::NoteBlock& block : view.blocks) {
    if (is_shared_block_kind(block.kind)) blocks.push(block_entry(block));
  }
  // Recordings are put in id order so that the entry does not depend on the order in which the
  // view lists them; an unchanged document must give an equal entry.
  std::sort(view.recordings.begin(), view.recordings.end(),
            [](const documents::RecordingNote& a, const documents::RecordingNote& b) { return a.id < b.id; });
  Value recordings = Value::array();
  for (const documents::RecordingNote& recording : view.recordings) {
    recordings.push(recording_entry(recording, scope.include_media));
  }
  entry.set("blocks", std::move(blocks));
  entry.set("id", format_uuid(view.document.id));
  entry.set("media_shared", scope.include_media);
  entry.set("recordings", std::move(recordings));
  entry.set("title", view.document.title);
  entry.set("updated_at_unix_ms", view.document.updated_at_unix_ms);
  entry.set("version", view.document.version);
  // The lookup is given the entry with its title, blocks and recordings already set, and a
  // translation whose source is not among the entry's text does not travel. Content set after this
  // call would go out without its translations.
  ZV_TRY_ASSIGN(Value translations,
                translations::shared_translations(store, translations::TranslationScope::Document, id, entry));
  entry.set("translations", std::move(translations));
  // Must follow the last set, or a key added later would break the byte order.
  core::json::sort_members(entry);
  return std::optional<Value>(std::move(entry));
}

// The documents filed in the notebook, by id text; none for a folder that
// is missing or deleted.
EngineResult<std::optional<std::vector<Uuid>>> notebook_documents(NotebookStore& store, const Uuid& notebook_id,
                                                   const CaptureGate& gate) {
  auto folder = notebooks::load_folder(store, notebook_id);
  if (!folder) {
    if (folder.error().variant == EngineError::NotFound) return std::optional<std::vector<Uuid>>();
    return core::fail(std::move(folder).error());
  }
  // Documents can still name a deleted folder, so without this test they would go on being shared.
  if (folder->deleted) return std::optional<std::vector<Uuid>>();
  // Every document's id is read and each document loaded to learn where it is filed, so the work
  // grows with the whole store, not with the folder. The ORDER BY gives the share its order.
  ZV_TRY_ASSIGN(const auto rows, sql::query_texts(store.db, sql::Sql("SELECT id FROM documents ORDER BY id"), {}));
  std::vector<Uuid> chosen;
  for (const std::string& row : rows) {
    ZV_TRY(gate.check());
    const auto id = core::domain::parse_uuid(row);
    // Fails the scan even if the row belongs to another notebook, since its folder is not known
    // before the document is loaded.
    if (!id) return engine_failure(EngineError::AuthenticationFailed, "a document row id that is not an id");
    ZV_TRY_ASSIGN(const documents::Document document, documents::load_document(store, *id));
    if (document.organization.notebook_id == notebook_id) chosen.push_back(*id);
  }
  return std::optional<std::vector<Uuid>>(std::move(chosen));
}

// The overview travels when each of its inputs names a shared document.
bool inputs_shared(const core::json::Array& inputs, const std::vector<Value>& entries) {
  std::set<std::string_view> shared;
  // The views point into the strings of the entries, so the entries must not change while this set
  // is in use.
  for (const Value& entry : entries) shared.insert(entry.find("id")->as_string());
  // An overview without inputs passes, because all_of is true for an empty list. An input that is
  // not an object, or has no text document_id, holds the overview back, as does one naming a
  // trashed document, which has no entry.
  return std::all_of(inputs.begin(), inputs.end(), [&](const Value& input) {
    const Value* document = input.is_object() ? input.find("document_id") : nullptr;
    return document != nullptr && document->is_string() && shared.contains(document->as_string());
  });
}

// Gives the overview the shape of a document entry, with empty blocks and recordings and the
// notebook's own id in place of a document's.
EngineResult<std::optional<Value>> overview_entry(NotebookStore& store, const SharedScope& scope,
                                                  const std::vector<Value>& entries) {
  ZV_TRY_ASSIGN(const auto overview, notebook_overview::selected_output(store, scope.resource_id));
  if (!overview || !inputs_shared(overview->inputs, entries)) return std::optional<Value>();
  Value record = notebook_overview::overview_record_to_json(*overview);
  // Without media each source that is an object gets an empty passages list, even if it had none:
  // {"kind":"note"} becomes {"kind":"note","passages":[]}. The other keys of a source are kept.
  if (!scope.include_media) {
    if (Value* sources = record.find("sources"); sources != nullptr && sources->is_object()) {
      for (core::json::Member& source : sources->as_object()) {
        if (source.value.is_object()) source.value.set("passages", Value::array());
      }
    }
  }
  Value entry = Value::object();
  entry.set("blocks", Value::array());
  entry.set("id", format_uuid(scope.resource_id));
  // False even when the scope includes media, as this entry carries no media_sources.
  entry.set("media_shared", false);
  entry.set("notebook_overview", std::move(record));
  entry.set("recordings", Value::array());
  entry.set("title", overview->draft.title);
  entry.set("updated_at_unix_ms", overview->created_at_unix_ms);
  entry.set("version", overview->version);
  ZV_TRY_ASSIGN(Value translations, translations::shared_translations(store, translations::TranslationScope::Notebook,
                                                                      scope.resource_id, entry));
  entry.set("translations", std::move(translations));
  core::json::sort_members(entry);
  return std::optional<Value>(std::move(entry));
}

}  // namespace

EngineResult<std::vector<Value>> build_shared_documents(NotebookStore& store, const SharedScope& scope) {
  // One gate serves the whole build. Both loops check it before each load, so a recording that
  // takes priority waits for about one document at most.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  std::vector<Uuid> ids;
  if (scope.resource_kind == "note") {
    ids.push_back(scope.resource_id);
  } else {
    // Any kind other than "note" is read as a folder of documents, while only "notebook" gets the
    // overview below.
    ZV_TRY_ASSIGN(auto filed, notebook_documents(store, scope.resource_id, gate));
    // Returns before the overview step, so a deleted notebook does not share its overview either.
    // The result is a success with no entries.
    if (!filed) return std::vector<Value>();
    ids = std::move(*filed);
  }
  std::vector<Value> entries;
  entries.reserve(ids.size() + 1);
  for (const Uuid& id : ids) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(auto entry, document_entry(store, id, scope));
    // A missing or trashed document is skipped and the rest still go.
    if (entry) entries.push_back(std::move(*entry));
  }
  if (scope.resource_kind == "notebook") {
    // Has to come after the loop: the overview's inputs are compared with the documents that
    // really got an entry, not with the ids asked for.
    ZV_TRY_ASSIGN(auto overview, overview_entry(store, scope, entries));
    if (overview) entries.push_back(std::move(*overview));
  }
  return entries;
}

}  // namespace zelvan::sharing
