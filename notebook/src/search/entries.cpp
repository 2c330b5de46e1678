/*
 * Works off the search_dirty queue one source at a time, and moves the scan on by a batch when the
 * queue is empty. index_step deletes the source's old entries in a cache transaction and calls
 * index_source, which picks the builder for the kind; the builder loads the record from the store
 * and passes its texts to insert_entry, which cuts them into overlapping pieces. The queue row is
 * removed only after that transaction has succeeded, so an interrupted source is built again. A
 * record that cannot be read is noted in search_errors and leaves the queue, while other failures
 * keep it there.
 */
#include "search/entries.h"

#include <string>
#include <utility>

#include "attachments/attachment_text.h"
#include "change_tracking/change_tracking.h"
#include "document_generation/document_generation.h"
#include "documents/documents.h"
#include "domain/ids.h"
#include "json/write.h"
#include "mind_maps/map_store.h"
#include "recordings/notes.h"
#include "speakers/speakers.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "tasks/task_store.h"
#include "text/secure.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text_forms/text_filters.h"

namespace zelvan::entries {
namespace {

using core::domain::format_uuid;
using core::domain::parse_uuid;
using core::domain::Uuid;
using note_record::DraftNotes;

// Limits the title column of the cache's documents table; the searchable title entry is written
// from the whole title.
constexpr std::size_t kTitleCharacters = 512;

// Leaves the two times unset; among the builders here only index_note fills them, for transcript
// segments and speaker turns.
EntrySpec spec_of(std::string_view source_kind, std::string_view source_id,
                  std::optional<std::string_view> document_id, std::optional<std::string_view> anchor,
                  EntryKind kind) {
  EntrySpec spec;
  spec.source_kind = source_kind;
  spec.source_id = source_id;
  spec.document_id = document_id;
  spec.anchor = anchor;
  spec.kind = kind;
  return spec;
}

// True when the text holds a character other than white space.
bool has_visible(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto c = core::text::next_code_point(text, offset);
    // A code point that does not decode counts as visible, so such a piece is stored and not
    // dropped as blank.
    if (!c || !core::text::is_white_space(*c)) return true;
  }
  return false;
}

// Missing rows count as a source that no longer exists.
bool is_gone(const EngineError& error) { return error.variant == EngineError::NotFound; }

// InvalidIdentifier is one of the failures is_unreadable accepts, so a malformed id is recorded as
// an error and does not hold up the queue.
EngineResult<Uuid> parse_id(std::string_view text) {
  const std::optional<Uuid> id = parse_uuid(text);
  if (!id) return engine_failure(EngineError::InvalidIdentifier);
  return *id;
}

// The first `count` characters of a text.

std::string joined(const std::vector<std::string_view>& parts) {
  // An empty part still gets its separator: "Call", "" and "Friday" become "Call  Friday" with two
  // spaces.
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

// Generated notes as summary entries, in their reading order. An action is
// its task alone, or its task, owner and due date joined by spaces.
EngineResult<void> insert_draft(const EntrySpec& spec, sql::Connection& cache, const DraftNotes& draft,
                                bool with_action_details, const CaptureGate& token) {
  ZV_TRY(insert_entry(spec, cache, draft.title, token));
  for (const auto* list : {&draft.summary, &draft.decisions, &draft.questions, &draft.unstructured}) {
    for (const auto& item : *list) ZV_TRY(insert_entry(spec, cache, item.text, token));
  }
  for (const auto& action : draft.actions) {
    const std::string body =
        with_action_details ? joined({action.task, action.owner.value_or(""), action.due_date.value_or("")}) : action.task;
    ZV_TRY(insert_entry(spec, cache, body, token));
  }
  // Only a topic and its direct children are written, each as an entry of its own.
  for (const auto& topic : draft.outline) {
    ZV_TRY(insert_entry(spec, cache, topic.text, token));
    for (const auto& child : topic.children) ZV_TRY(insert_entry(spec, cache, child.text, token));
  }
  return {};
}

// ---- recordings ----

EngineResult<void> index_note(NotebookStore& store, sql::Connection& cache, std::string_view id,
                              const CaptureGate& token) {
  ZV_TRY_ASSIGN(const auto link,
                sql::optional(sql::query_row<std::string>(
                    store.db, "SELECT document_id FROM document_recordings WHERE recording_id=?1", {id})));
  // A recording linked to no document has no entries. The old ones were deleted by index_step
  // before this call, so returning here is enough to take an unlinked recording out of the search.
  if (!link) return {};
  const std::string& document_id = std::get<0>(*link);
  ZV_TRY_ASSIGN(const auto note, load_note(store, id));
  if (!note) return {};
  EntrySpec spec = spec_of("notes", id, document_id, std::nullopt, EntryKind::Transcript);

  if (!note->transcripts.empty()) {
    spec.kind = EntryKind::Transcript;
    // Only the last transcript is searchable. Each segment is an entry with its own anchor and
    // times, so a hit leads to a place in the recording.
    for (const auto& segment : note->transcripts.back().segments) {
      ZV_TRY(token.check());
      const std::string anchor = format_uuid(segment.id);
      spec.anchor = anchor;
      spec.start_ms = static_cast<std::int64_t>(segment.start_ms);
      spec.end_ms = static_cast<std::int64_t>(segment.end_ms);
      ZV_TRY(insert_entry(spec, cache, segment.text, token));
    }
    // The spec is reused for the kinds below; without the reset, summary and personal entries
    // would carry the times of the last segment.
    spec.start_ms.reset();
    spec.end_ms.reset();
  }

  auto revision = speakers::current_revision(store, id);
  // NotFound means that there is no speaker revision and the remaining kinds are still indexed;
  // any other failure ends the build.
  if (!revision && !is_gone(revision.error())) return core::fail(std::move(revision).error());
  if (revision && *revision) {
    spec.kind = EntryKind::Speaker;
    for (const auto& turn : (*revision)->turns) {
      ZV_TRY(token.check());
      const auto name = (*revision)->speakers.find(turn.speaker_id);
      // A turn whose speaker has no name in this revision offers nothing to search for.
      if (name == (*revision)->speakers.end()) continue;
      const std::string anchor = "speaker:" + (*revision)->id + ":" + turn.id + ":" + turn.speaker_id;
      spec.anchor = anchor;
      spec.start_ms = static_cast<std::int64_t>(turn.start_ms);
      spec.end_ms = static_cast<std::int64_t>(turn.end_ms);
      // The body is the speaker's name, not the words spoken, so a search for a name finds every
      // turn of that speaker. Revision r1, turn t2 and speaker s3 give the anchor
      // "speaker:r1:t2:s3".
      ZV_TRY(insert_entry(spec, cache, name->second, token));
    }
    spec.start_ms.reset();
    spec.end_ms.reset();
  }

  if (!note->generations.empty()) {
    // As with transcripts, the last generation alone counts, and below it the last edit.
    const auto& generation = note->generations.back();
    const std::string anchor = format_uuid(generation.id);
    spec.kind = EntryKind::Summary;
    spec.anchor = anchor;
    ZV_TRY(insert_draft(spec, cache, generation.draft, /*with_action_details=*/true, token));
  }

  if (!note->edits.empty()) {
    const auto& edit = note->edits.back();
    const std::string anchor = format_uuid(edit.id);
    spec.kind = EntryKind::Personal;
    spec.anchor = anchor;
    ZV_TRY(insert_entry(spec, cache, edit.body_markdown, token));
  }
  return {};
}

// ---- note blocks ----

const std::string* string_member(const core::json::Value& object, std::string_view name) {
  // Gives null for a value that is no object, a missing member or one that is not a string. The
  // pointer leads into the object and is valid only as long as that object is.
  if (!object.is_object()) return nullptr;
  const core::json::Value* member = object.find(name);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

// Changes A to Z only; all bytes of multi-byte characters stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_plain_text(const documents::Attachment& attachment) {
  if (attachment.media_type.starts_with("text/")) return true;
  const std::size_t dot = attachment.file_name.rfind('.');
  // Without a dot the whole name is taken as the extension, so a file named "txt" counts as plain
  // text, as does "Notes.MD" after lower-casing.
  const std::string extension =
      ascii_lower(dot == std::string::npos ? std::string_view(attachment.file_name)
                                           : std::string_view(attachment.file_name).substr(dot + 1));
  return extension == "md" || extension == "txt" || extension == "csv" || extension == "tsv";
}

// Whether the bytes are the start of one UTF-8 character cut short.
bool is_cut_character(std::string_view rest) {
  // The longest UTF-8 character has four bytes, so a cut one has three at most.
  if (rest.empty() || rest.size() > 3) return false;
  const auto lead = static_cast<unsigned char>(rest[0]);
  const std::size_t needed = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                                            : 0;
  // The bytes E2 82 need a third one and count as cut; C3 A9 is already complete and does not. A
  // byte that cannot start a character has needed 0 and is refused, which makes the text damaged.
  if (needed == 0 || rest.size() >= needed) return false;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (!core::text::is_utf8_continuation(rest[i])) return false;
  }
  return true;
}

// Streams a text attachment chunk by chunk: each decoded part is written
// with the overlap kept from the one before.
EngineResult<void> index_text_chunks(NotebookStore& store, sql::Connection& cache, const EntrySpec& spec,
                                     const documents::Attachment& attachment, std::string_view asset_text,
                                     const CaptureGate& token) {
  ZV_TRY_ASSIGN(const auto stored,
                sql::query_row<std::uint64_t>(
                    store.db,
                    "SELECT COUNT(*) FROM attachment_chunks WHERE asset_id=?1 AND sequence>=0 AND sequence<?2",
                    {asset_text, attachment.chunks}));
  // With chunks still absent the text is passed over without an error; the entry for the file
  // name, written by index_block, remains.
  if (std::get<0>(stored) != attachment.chunks) return {};
  core::text::SecureString buffer;
  std::uint64_t total = 0;
  const auto broken = [] { return engine_failure(EngineError::AuthenticationFailed, "text attachment damaged"); };
  for (std::uint64_t sequence = 0; sequence < attachment.chunks; ++sequence) {
    ZV_TRY(token.check());
    ZV_TRY_ASSIGN(const core::text::SecureBytes chunk, documents::read_attachment_chunk(store, attachment.id, sequence));
    total += chunk.size();
    // Checked before the chunk is appended, so the buffer never takes in more than the recorded
    // size.
    if (total > attachment.received_bytes) return broken();
    buffer.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    const std::string_view all(buffer.data(), buffer.size());
    const std::size_t decoded = core::text::valid_utf8_prefix(all);
    // A character may be split between two chunks: the C3 of "é" stays in the buffer until the
    // next chunk brings A9. Any other undecodable rest is damage.
    if (decoded < all.size() && !is_cut_character(all.substr(decoded))) return broken();
    const std::string_view text = all.substr(0, decoded);
    // A NUL byte marks the content as something other than text. The failure fails the whole
    // build, including entries written for earlier chunks.
    if (text.find('\0') != std::string_view::npos) return broken();
    ZV_TRY(insert_entry(spec, cache, text, token));
    // Keeps the last kOverlapBytes of decoded text, so that words across a chunk border stand
    // together in one entry. If five bytes more than that were decoded, keep is 5, and it then
    // moves forward to the start of a character. It never passes decoded, so a cut character at
    // the end survives the erase.
    std::size_t keep = decoded > kOverlapBytes ? decoded - kOverlapBytes : 0;
    while (keep < decoded && core::text::is_utf8_continuation(all[keep])) ++keep;
    buffer.erase(0, keep);
  }
  const std::string_view rest(buffer.data(), buffer.size());
  // After the last chunk no cut character may be left over, and the chunks must add up to exactly
  // the recorded size.
  if (total != attachment.received_bytes || core::text::valid_utf8_prefix(rest) != rest.size()) return broken();
  return {};
}

EngineResult<void> index_attachment_text(NotebookStore& store, sql::Connection& cache, const EntrySpec& spec,
                                         const documents::NoteBlock& block, const std::string& asset_text,
                                         const CaptureGate& token) {
  ZV_TRY_ASSIGN(const Uuid asset_id, parse_id(asset_text));
  auto loaded = documents::load_attachment(store, asset_id);
  if (!loaded && is_gone(loaded.error())) return {};
  if (!loaded) return core::fail(std::move(loaded).error());
  const documents::Attachment& attachment = *loaded;
  // The block's data only names an asset; the attachment record itself must name the same block
  // and document, or its text would appear under a block it does not belong to.
  if (attachment.block_id != block.id || attachment.document_id != block.document_id) {
    return engine_failure(EngineError::AuthenticationFailed, "attachment of another block");
  }
  if (is_plain_text(attachment)) {
    // An unfinished or cancelled import is no error, it merely has no text to offer.
    if (!attachment.complete || attachment.import_cancelled) return {};
    return index_text_chunks(store, cache, spec, attachment, asset_text, token);
  }
  ZV_TRY_ASSIGN(const auto text, attachment_extraction::load_attachment_text(store, asset_id));
  // Other file types depend on extracted text; until there is some, the block is found by its file
  // name only.
  if (!text) return {};
  if (text->block_id != block.id || text->document_id != block.document_id) {
    return engine_failure(EngineError::AuthenticationFailed, "attachment text of another block");
  }
  EntrySpec page_spec = spec;
  for (const auto& page : text->pages) {
    ZV_TRY(token.check());
    const std::string anchor = "attachment:" + asset_text + ":" + std::to_string(page.page);
    // The copied spec takes a new anchor for each page, such as "attachment:<asset id>:3", so a
    // hit names the page.
    page_spec.anchor = anchor;
    ZV_TRY(insert_entry(page_spec, cache, page.text, token));
  }
  return {};
}

EngineResult<void> index_block(NotebookStore& store, sql::Connection& cache, std::string_view id,
                               const CaptureGate& token) {
  // Deleted before the block is loaded, so that a block that no longer exists leaves no link
  // behind.
  ZV_TRY(sql::execute(cache, "DELETE FROM media_links WHERE block_id=?1", {id}));
  ZV_TRY_ASSIGN(const Uuid block_id, parse_id(id));
  auto loaded = documents::load_note_block(store, block_id);
  if (!loaded && is_gone(loaded.error())) return {};
  if (!loaded) return core::fail(std::move(loaded).error());
  const documents::NoteBlock& block = *loaded;
  const std::string document_id = format_uuid(block.document_id);
  if (block.kind == documents::kAudioKind) {
    // The link is written even for a removed block, with 0 in the last column, and therefore has
    // to come before the return for removed blocks.
    if (const std::string* recording = string_member(block.data, "recording_id")) {
      ZV_TRY(sql::execute(cache, "INSERT INTO media_links VALUES(?1,?2,?3,?4)",
                          {id, document_id, *recording, block.removed ? 0 : 1}));
    }
  }
  if (block.removed) return {};
  const EntrySpec spec =
      spec_of("note_blocks", id, document_id, id, block.kind == "text" ? EntryKind::Text : EntryKind::File);
  if (block.kind == "text") {
    const std::string* text = string_member(block.data, "text");
    // A missing text is passed on as an empty one, for which insert_entry writes nothing.
    return insert_entry(spec, cache, text != nullptr ? *text : std::string(), token);
  }
  // Audio blocks end here with their media link alone; their words are indexed under the
  // recording, by index_note.
  if (block.kind != "image" && block.kind != "file") return {};
  const std::string* file_name = string_member(block.data, "file_name");
  ZV_TRY(insert_entry(spec, cache, file_name != nullptr ? *file_name : std::string(), token));
  if (const std::string* asset = string_member(block.data, "asset_id")) {
    return index_attachment_text(store, cache, spec, block, *asset, token);
  }
  return {};
}

// ---- documents, tasks, generations, attachments ----

EngineResult<void> index_document(NotebookStore& store, sql::Connection& cache, std::string_view id,
                                  const CaptureGate& token) {
  // Comes first for the same reason as in index_block, and it also makes room for the insert
  // below, which uses the same id.
  ZV_TRY(sql::execute(cache, "DELETE FROM documents WHERE id=?1", {id}));
  ZV_TRY_ASSIGN(const Uuid document_id, parse_id(id));
  auto loaded = documents::load_document(store, document_id);
  if (!loaded && is_gone(loaded.error())) return {};
  if (!loaded) return core::fail(std::move(loaded).error());
  const documents::Document& document = *loaded;
  std::string title = document.title;
  // Until the user's own title overrides it, a document made from a recording shows the
  // recording's title. If that note is gone, the document's title stays.
  if (document.legacy_recording_id && !document.title_overridden) {
    ZV_TRY_ASSIGN(const auto note, load_note(store, format_uuid(*document.legacy_recording_id)));
    if (note) title = note->title;
  }
  // Tags are compared lower-cased by every filter, so the cache keeps them so.
  core::json::Value tags = core::json::Value::array();
  // These keep the tags as they were typed, for the searchable text; the views point into
  // document, which outlives them.
  std::vector<std::string_view> tag_words;
  for (const std::string& tag : document.organization.tags) {
    tags.push(core::text::lower_case(tag));
    tag_words.push_back(tag);
  }
  const std::optional<std::string> tags_text = core::json::write(tags);
  if (!tags_text) return engine_failure(EngineError::Json, "tags not writable");
  std::optional<std::string> endpoint;
  for (const core::json::Member& member : document.extra) {
    if (member.name == "source_endpoint_id" && member.value.is_string()) {
      endpoint = search::hex32_filter(member.value.as_string());
    }
  }
  // The values go by position and must follow the column order of the cache's documents table.
  ZV_TRY(sql::execute(cache, "INSERT INTO documents VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                      {id, search::first_characters(title, kTitleCharacters), document.created_at_unix_ms,
                       document.updated_at_unix_ms, document.organization.pinned ? 1 : 0,
                       document.organization.archived ? 1 : 0, document.organization.trashed ? 1 : 0, *tags_text,
                       endpoint}));
  const EntrySpec spec = spec_of("documents", id, id, std::nullopt, EntryKind::Title);
  // The title "Budget" with the tags work and q3 becomes "Budget\nwork q3", so tags are found by
  // text search too. With neither title nor tags only the line break is left, and insert_entry
  // drops it as blank.
  return insert_entry(spec, cache, title + "\n" + joined(tag_words), token);
}

EngineResult<void> index_task(NotebookStore& store, sql::Connection& cache, std::string_view id,
                              const CaptureGate& token) {
  // Two levels of optional: the outer one is empty when the task row is missing, the inner one
  // when the task belongs to no document.
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::optional<std::string>>(
                                    store.db, "SELECT document_id FROM tasks WHERE id=?1", {id})));
  if (!row) return {};
  // A task record always names itself by a UUID; a row keyed otherwise is not its own.
  const std::optional<Uuid> task_id = parse_uuid(id);
  if (!task_id || format_uuid(*task_id) != id) {
    return engine_failure(EngineError::AuthenticationFailed, "task row of another id");
  }
  auto task = tasks::load_task(store, *task_id);
  if (!task && is_gone(task.error())) return {};
  if (!task) return core::fail(std::move(task).error());
  // An archived task is left without entries, the old ones having been deleted by index_step.
  if (task->archived) return {};
  const std::optional<std::string>& document_id = std::get<0>(*row);
  const EntrySpec spec =
      spec_of("tasks", id, document_id ? std::optional<std::string_view>(*document_id) : std::nullopt, id,
              EntryKind::Task);
  return insert_entry(spec, cache, joined({task->title, task->owner.value_or(""), task->due_date.value_or("")}),
                      token);
}

EngineResult<void> index_generation(NotebookStore& store, sql::Connection& cache, std::string_view id,
                                    const CaptureGate& token) {
  ZV_TRY_ASSIGN(const Uuid generation_id, parse_id(id));
  auto generation = document_generation::load_generation(store, generation_id);
  if (!generation && is_gone(generation.error())) return {};
  if (!generation) return core::fail(std::move(generation).error());
  const std::string document_id = format_uuid(generation->document_id);
  const EntrySpec spec = spec_of("document_generations", id, document_id, id, EntryKind::Summary);
  // Actions are written as the task alone here, without the owner and due date that index_note
  // adds for recordings.
  return insert_draft(spec, cache, generation->draft, /*with_action_details=*/false, token);
}

EngineResult<void> index_map_node(NotebookStore& store, sql::Connection& cache, std::string_view id,
                                  const CaptureGate& token) {
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::string, sql::Bytes>(
                                    store.db, "SELECT document_id,payload FROM map_nodes WHERE id=?1", {id})));
  if (!row) return {};
  const auto& [document_text, payload] = *row;
  // A topic record names itself and its document by UUIDs; a row keyed
  // otherwise cannot be its own.
  const std::optional<Uuid> node_id = parse_uuid(id);
  const std::optional<Uuid> document_id = parse_uuid(document_text);
  if (!node_id || !document_id) return engine_failure(EngineError::AuthenticationFailed, "map row of another id");
  ZV_TRY_ASSIGN(const auto node, mindmap::open_node_payload(*store.vault, *node_id, *document_id, payload));
  // A topic in an archive group drops out of the search just as an archived task does.
  if (node.archive_group) return {};
  return insert_entry(spec_of("map_nodes", id, document_text, id, EntryKind::MindMap), cache, node.text, token);
}

// An attachment's text is indexed with its block: the block is queued.
EngineResult<void> index_attachment(NotebookStore& store, std::string_view id) {
  ZV_TRY_ASSIGN(const Uuid asset_id, parse_id(id));
  auto attachment = documents::load_attachment(store, asset_id);
  if (!attachment && is_gone(attachment.error())) return {};
  if (!attachment) return core::fail(std::move(attachment).error());
  // Success here lets index_step take the attachment out of the queue, while the block waits there
  // under its own row. A vanished attachment queues nothing.
  return search::mark_source(store.db, "note_blocks", format_uuid(attachment->block_id));
}

// Separates failures that lie in the record, where another try would read the same data, from
// passing ones. CapturePriority is not listed, so a step stopped by capture stays queued.
bool is_unreadable(const EngineError& error) {
  switch (error.variant) {
    case EngineError::UnsupportedVersion:
    case EngineError::AuthenticationFailed:
    case EngineError::ObjectTooLarge:
    case EngineError::Json:
    case EngineError::InvalidIdentifier:
      return true;
    default:
      return false;
  }
}

EngineResult<void> record_unreadable(NotebookStore& store, sql::Connection& cache, std::string_view kind,
                                     std::string_view id) {
  // Repeated here because the delete in index_step belonged to the transaction that failed;
  // otherwise the entries of the last good build could still be found.
  ZV_TRY(sql::execute(cache, "DELETE FROM entries WHERE source_kind=?1 AND source_id=?2", {kind, id}));
  if (kind == "documents") ZV_TRY(sql::execute(cache, "DELETE FROM documents WHERE id=?1", {id}));
  if (kind == "note_blocks") ZV_TRY(sql::execute(cache, "DELETE FROM media_links WHERE block_id=?1", {id}));
  ZV_TRY(sql::execute(store.db, "INSERT OR REPLACE INTO search_errors VALUES(?1,?2,'unreadable')", {kind, id}));
  // Last on purpose: if a statement above fails, the source is still queued, and the whole
  // sequence can run again without harm.
  ZV_TRY(sql::execute(store.db, "DELETE FROM search_dirty WHERE kind=?1 AND id=?2", {kind, id}));
  return {};
}

}  // namespace

EngineResult<void> insert_entry(const EntrySpec& spec, sql::Connection& cache, std::string_view body,
                                const CaptureGate& token) {
  // The enum value is the index, so kEntryKindNames must list the names in the order of EntryKind.
  const std::string_view kind = kEntryKindNames[static_cast<std::size_t>(spec.kind)];
  std::size_t start = 0;
  while (start < body.size()) {
    ZV_TRY(token.check());
    // A piece ends at kPieceBytes or up to three bytes earlier, so that no character is cut. An
    // end inside "é" moves back to before its first byte.
    std::size_t end = std::min(start + kPieceBytes, body.size());
    while (end < body.size() && end > start && core::text::is_utf8_continuation(body[end])) --end;
    const std::string_view piece = body.substr(start, end - start);
    // A blank piece is not stored, but the loop goes on, since visible text may follow it.
    if (has_visible(piece)) {
      ZV_TRY(sql::execute(cache,
                          "INSERT INTO entries(source_kind,source_id,document_id,kind,anchor,start_ms,end_ms,body) "
                          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                          {spec.source_kind, spec.source_id, spec.document_id, kind, spec.anchor,
                           spec.start_ms ? sql::Param(*spec.start_ms) : sql::Param(std::nullopt),
                           spec.end_ms ? sql::Param(*spec.end_ms) : sql::Param(std::nullopt), piece}));
    }
    // Leaving here keeps the overlap from being cut off as one more piece, again and again, and
    // keeps the subtraction below away from bodies shorter than the overlap.
    if (end == body.size()) break;
    // The next piece starts kOverlapBytes before the end of this one, so a phrase across the
    // border is whole in one of them if it fits into the overlap. For start to advance,
    // kPieceBytes must exceed kOverlapBytes by more than the three bytes an end may move back.
    std::size_t next = end - kOverlapBytes;
    while (next < body.size() && core::text::is_utf8_continuation(body[next])) ++next;
    start = next;
  }
  return {};
}

// Turns NotFound into an empty optional, so callers can tell a note that is gone from one that
// failed to load.
EngineResult<std::optional<note_record::NotebookNote>> load_note(NotebookStore& store, std::string_view recording_id) {
  auto note = recordings::load_note(store, recording_id);
  if (!note && is_gone(note.error())) return std::optional<note_record::NotebookNote>();
  if (!note) return core::fail(std::move(note).error());
  return std::optional<note_record::NotebookNote>(std::move(*note));
}

// The caller must have deleted the source's entries, since most builders only add. A new source
// kind needs a line here, or it fails with InvalidConfig.
EngineResult<void> index_source(NotebookStore& store, sql::Connection& cache, std::string_view kind,
                                std::string_view id, const CaptureGate& token) {
  if (kind == "documents") return index_document(store, cache, id, token);
  if (kind == "note_blocks") return index_block(store, cache, id, token);
  if (kind == "notes") return index_note(store, cache, id, token);
  if (kind == "tasks") return index_task(store, cache, id, token);
  if (kind == "document_generations") return index_generation(store, cache, id, token);
  if (kind == "attachments") return index_attachment(store, id);
  if (kind == "map_nodes") return index_map_node(store, cache, id, token);
  return engine_failure(EngineError::InvalidConfig, "unknown search source kind");
}

EngineResult<void> index_step(NotebookStore& store, sql::Connection& cache) {
  // Taken before anything is read, so that a capture beginning later is noticed by the checks made
  // with this token.
  ZV_TRY_ASSIGN(const CaptureGate token, CaptureGate::begin(/*deferrable=*/true));
  ZV_TRY_ASSIGN(const auto head, sql::optional(sql::query_row<std::string, std::string>(
                                     store.db, "SELECT kind,id FROM search_dirty ORDER BY rowid LIMIT 1", {})));
  if (!head) return search::scan_batch(store.db);
  const std::string kind = std::get<0>(*head);
  const std::string id = std::get<1>(*head);
  // Deleting and rebuilding share one transaction, so the old entries are not lost when a build
  // stops half-way.
  auto built = sql::in_transaction(cache, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(cache, "DELETE FROM entries WHERE source_kind=?1 AND source_id=?2", {kind, id}));
    ZV_TRY(index_source(store, cache, kind, id, token));
    // Catches a capture that began after the last insert, while the transaction can still be given
    // up.
    return token.check();
  });
  if (built) {
    // The queue is in another database and cannot share the transaction. If this delete does not
    // happen, the source is built once more, which replaces its entries and does not double them.
    ZV_TRY(sql::execute(store.db, "DELETE FROM search_dirty WHERE kind=?1 AND id=?2", {kind, id}));
    return {};
  }
  if (!is_unreadable(built.error())) return built;
  return record_unreadable(store, cache, kind, id);
}

}  // namespace zelvan::entries
