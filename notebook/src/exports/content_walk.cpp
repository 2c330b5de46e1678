/*
 * Feeds the selected content of one document or of a whole notebook to an export sink as a
 * sequence of blocks. A document walk takes the note blocks in position order, follows audio
 * blocks to their recordings, and puts tasks and the mind map at the end. A notebook walk writes
 * the notebook's overview and, on request, runs a document walk for each document in it. A
 * document walk ends early without an error when the sink is full, and both kinds check for
 * cancellation between steps.
 */
#include "exports/content_walk.h"

#include <algorithm>
#include <set>
#include <map>

#include "document_generation/document_generation.h"
#include "documents/documents.h"
#include "documents/folders.h"
#include "generation_store/overview_store.h"
#include "mind_maps/map_store.h"
#include "recordings/notes.h"
#include "speakers/overlapping_speakers.h"
#include "speakers/speakers.h"
#include "sql/run.h"
#include "text/unicode.h"
#include "vault/vault.h"

namespace zelvan::exports {
namespace {

using core::domain::format_uuid;
using core::json::Value;
using note_record::CitedText;
using note_record::DraftAction;
using note_record::DraftNotes;

constexpr std::size_t kMaxMapTopics = 10000;
constexpr std::size_t kMaxMapConnections = 20000;
constexpr double kTopicWidth = 280;
constexpr double kTopicHeight = 156;
constexpr std::size_t kMaxIndentDepth = 24;

// Whether the text is empty or white space alone. A first byte that is an
// ASCII character other than white space settles it without decoding.
bool blank(std::string_view text) {
  if (!text.empty()) {
    const auto first = static_cast<unsigned char>(text.front());
    if (first < 0x80 && first != ' ' && (first < '\t' || first > '\r')) return false;
  }
  return core::text::trim_white_space(text).empty();
}

bool any_output_section(const ExportSelection& selection) {
  return selection.has(ExportSection::Summary) || selection.has(ExportSection::Decisions) ||
         selection.has(ExportSection::Actions) || selection.has(ExportSection::Questions);
}

// An audio block is followed only when one of these sections is selected. A text-only export
// therefore loads no recording and is not refused because of one that is still being captured.
bool any_recording_section(const ExportSelection& selection) {
  return any_output_section(selection) || selection.has(ExportSection::Transcript) ||
         selection.has(ExportSection::Personal);
}

// The result points into the given object and lives only as long as it. Null stands alike for a
// value that is no object, a missing member and a member that is not a string.
const std::string* string_member(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Value* member = object.find(name);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

// The id member of a block's data: invalid_config when it is not a string,
// invalid identifier when it is not a UUID.
EngineResult<Uuid> data_id(const Value& data, std::string_view name) {
  const std::string* text = string_member(data, name);
  if (text == nullptr) return engine_failure(EngineError::InvalidConfig, "block data lacks " + std::string(name));
  const std::optional<Uuid> id = core::domain::parse_uuid(*text);
  if (!id) return engine_failure(EngineError::InvalidIdentifier, "block data " + std::string(name));
  return *id;
}

// A walk keeps references to the store, selection, cancel and sink, so these must outlive it. Its
// marks and counters are not cleared, so an instance serves for a single run.
class DocumentWalk {
 public:
  DocumentWalk(NotebookStore& store, const ExportSelection& selection, const ExportCancel& cancel, ExportSink& sink,
               const note_record::NotebookNote* title_note)
      : store_(store), selection_(selection), cancel_(cancel), sink_(sink),
        subtitles_(core::is_subtitle_format(selection.format)), title_note_(title_note) {}

  EngineResult<std::uint64_t> run() {
    const Uuid& document = selection_.document_id;
    // Only the ids are listed up front. Each block is loaded when its turn comes, so a full sink
    // or a cancel spares the remaining loads.
    ZV_TRY_ASSIGN(const std::vector<std::string> block_ids,
                  sql::query_texts(store_.db, "SELECT id FROM note_blocks WHERE document_id=?1 ORDER BY position,id",
                                   {format_uuid(document)}));
    // Notes generated for the whole document go before its blocks and take the place of the notes
    // of each recording. They are not used when one recording is selected or when subtitles are
    // written.
    if (!selection_.recording_id && !subtitles_ && any_output_section(selection_)) {
      ZV_TRY_ASSIGN(const auto notes, document_generation::current_generation(store_, document));
      if (notes) {
        ZV_TRY(emit_notes(notes->draft, notes->id));
        document_notes_used_ = true;
      }
    }
    for (const std::string& text : block_ids) {
      if (sink_.is_full()) break;
      ZV_TRY(cancel_.check());
      const std::optional<Uuid> id = core::domain::parse_uuid(text);
      if (!id) return engine_failure(EngineError::InvalidIdentifier, "stored note block id");
      ZV_TRY_ASSIGN(const documents::NoteBlock block, documents::load_note_block(store_, *id));
      if (block.removed) continue;
      ZV_TRY(walk_block(block));
    }
    // Subtitles need exactly one recording that yields output. No recording, or one whose segments
    // were all skipped, ends here; a second one has already failed inside the loop.
    if (subtitles_ && (voice_blocks_ != 1 || sink_.blocks_written() == 0)) {
      return engine_failure(EngineError::ExportEmptyTranscript);
    }
    // A full sink may have stopped the loop before the selected recording was reached, so a
    // missing mark proves nothing in that case.
    if (selection_.recording_id && !visited_.contains(*selection_.recording_id) && !sink_.is_full()) {
      return engine_failure(EngineError::NotFound, "the selected recording is not in this document");
    }
    // Tasks need no test for a full sink here, because their loop makes it before reading the
    // first row.
    if (selection_.has(ExportSection::Tasks)) ZV_TRY(emit_tasks());
    if (selection_.has(ExportSection::MindMap) && !sink_.is_full()) {
      ZV_TRY(emit_map_outline(store_, document, cancel_, sink_));
    }
    return skipped_;
  }

 private:
  // The source is dropped here unless source links are selected, so callers can pass it without
  // testing the option themselves.
  EngineResult<void> emit(ExportBlock block, const std::optional<std::string>& source) {
    if (selection_.source_links && source) block.source_id = *source;
    return sink_.write_block(std::move(block));
  }

  EngineResult<void> emit_items(const std::vector<CitedText>& items, ExportSection section, const char* kind,
                                const std::string& source) {
    if (!selection_.has(section)) return {};
    for (const CitedText& item : items) {
      if (sink_.is_full()) break;
      ZV_TRY(cancel_.check());
      ZV_TRY(emit(ExportBlock{.kind = kind, .text = item.text}, source));
    }
    return {};
  }

  // The lists of one set of notes, in their fixed order.
  EngineResult<void> emit_notes(const DraftNotes& notes, const Uuid& id) {
    const std::string source = format_uuid(id);
    ZV_TRY(emit_items(notes.summary, ExportSection::Summary, "summary", source));
    ZV_TRY(emit_items(notes.decisions, ExportSection::Decisions, "decision", source));
    ZV_TRY(emit_items(notes.questions, ExportSection::Questions, "question", source));
    // Unstructured items have no section of their own: they follow the Summary choice and go out
    // as summary blocks, but after the questions.
    ZV_TRY(emit_items(notes.unstructured, ExportSection::Summary, "summary", source));
    if (!selection_.has(ExportSection::Actions)) return {};
    for (const DraftAction& action : notes.actions) {
      if (sink_.is_full()) break;
      ZV_TRY(cancel_.check());
      ZV_TRY(emit(ExportBlock{.kind = "action", .text = action.task, .owner = action.owner,
                              .due_date = action.due_date},
                  source));
    }
    return {};
  }

  // A kind without a branch here, or whose section is not selected, is passed over without an
  // error, so it doesn't stop the rest of the document.
  EngineResult<void> walk_block(const documents::NoteBlock& block) {
    if (block.kind == "text") {
      if (!selection_.has(ExportSection::Text)) return {};
      // A text block whose data holds no string still produces a block, with empty text.
      const std::string* text = string_member(block.data, "text");
      return emit(ExportBlock{.kind = "text", .text = text != nullptr ? *text : std::string()},
                  format_uuid(block.id));
    }
    if (block.kind == "image" || block.kind == "file") {
      if (!selection_.has(ExportSection::AttachmentList)) return {};
      ZV_TRY_ASSIGN(const Uuid asset, data_id(block.data, "asset_id"));
      ZV_TRY_ASSIGN(const documents::Attachment attachment, documents::load_attachment(store_, asset));
      // An unfinished attachment is left out quietly, while one that fails to load ends the
      // export.
      if (!attachment.complete) return {};
      return emit(ExportBlock{.kind = "attachment", .text = attachment.file_name,
                              .media_type = attachment.media_type, .bytes = attachment.byte_length},
                  format_uuid(asset));
    }
    if (block.kind == documents::kAudioKind && any_recording_section(selection_)) return walk_recording(block);
    return {};
  }

  EngineResult<void> walk_recording(const documents::NoteBlock& block) {
    ZV_TRY_ASSIGN(const Uuid id, data_id(block.data, "recording_id"));
    if (selection_.recording_id && *selection_.recording_id != id) return {};
    // A recording shown by several audio blocks is exported once, at the first of them. This also
    // keeps a repeated block from counting as a second recording for subtitles.
    if (!visited_.insert(id).second) return {};
    const std::string id_text = format_uuid(id);
    std::optional<note_record::NotebookNote> loaded;
    // When the caller has already loaded the note of this recording, that copy is used and the
    // store is not read again.
    if (title_note_ == nullptr || title_note_->capture.recording_id != id) {
      auto read = recordings::load_note(store_, id_text);
      // A deleted recording leaves its voice block behind: the document
      // stays exportable without it.
      if (!read && read.error() == EngineError::NotFound) {
        // The mark is taken back so that a selected recording that no longer exists is still
        // reported as NotFound after the loop.
        visited_.erase(id);
        return {};
      }
      if (!read) return core::fail(std::move(read).error());
      loaded = std::move(*read);
    }
    // The reference points either into `loaded` or at the caller's note, so `loaded` has to stay
    // in scope until the end of the method.
    const note_record::NotebookNote& note = loaded ? *loaded : *title_note_;
    using note_record::ManifestState;
    const ManifestState state = note.capture.state;
    // A recording still being captured fails the whole export instead of being skipped like a
    // deleted one.
    if (state == ManifestState::Recording || state == ManifestState::Paused || state == ManifestState::Finalizing) {
      return engine_failure(EngineError::Conflict, "the recording is still being captured");
    }
    // Subtitles get no heading block for the recording. The first recording raises the counter to
    // 1 and goes on; a second raises it to 2 and fails.
    if (subtitles_) {
      if (++voice_blocks_ > 1) return engine_failure(EngineError::ExportRecordingRequired);
    } else {
      ZV_TRY(emit(ExportBlock{.kind = "recording", .text = note.title}, id_text));
    }
    // Only the last edit is exported, and its source is the id of that edit, not of the recording.
    if (selection_.has(ExportSection::Personal) && !note.edits.empty()) {
      ZV_TRY(emit(ExportBlock{.kind = "personal", .text = note.edits.back().body_markdown},
                  format_uuid(note.edits.back().id)));
    }
    // Only the last generation counts, and only if no notes of the whole document were written
    // before the blocks.
    if (!note.generations.empty() && !document_notes_used_) {
      ZV_TRY(emit_notes(note.generations.back().draft, note.generations.back().id));
    }
    if (selection_.has(ExportSection::Transcript)) ZV_TRY(emit_transcript(note, id_text));
    return {};
  }

  EngineResult<void> emit_transcript(const note_record::NotebookNote& note, const std::string& id_text) {
    std::optional<speakers::SpeakerRevision> labels;
    if (selection_.speakers) {
      ZV_TRY_ASSIGN(labels, speakers::current_revision(store_, id_text));
    }
    if (note.transcripts.empty()) return {};
    // Searching from the back finds the latest user edit in the list, which wins even over later
    // transcripts from other sources. For a list of machine, edit A, edit B, machine, the choice
    // is edit B. Without an edit the last transcript is taken.
    const auto user_edit = std::find_if(note.transcripts.rbegin(), note.transcripts.rend(), [](const auto& bundle) {
      return bundle.revision.source == note_record::RevisionSource::UserEdit;
    });
    const note_record::TranscriptBundle& chosen =
        user_edit != note.transcripts.rend() ? *user_edit : note.transcripts.back();
    speakers::OverlappingSpeakers speakers(labels);
    for (const note_record::TranscriptSegment& segment : chosen.segments) {
      if (sink_.is_full()) break;
      ZV_TRY(cancel_.check());
      // A subtitle needs a positive duration and visible text. A segment from 500 ms to 500 ms is
      // skipped and counted for subtitles, while other formats keep it.
      if (subtitles_ && (segment.end_ms <= segment.start_ms || blank(segment.text))) {
        ++skipped_;
        continue;
      }
      ExportBlock block{.kind = "transcript", .text = segment.text};
      // Subtitles carry times even when the timestamps option is off.
      if (selection_.timestamps || subtitles_) {
        block.start_ms = segment.start_ms;
        block.end_ms = segment.end_ms;
      }
      // With labels loaded, the speakers are set even if no name is found for the segment; without
      // labels the member is left untouched.
      if (labels) {
        const std::vector<std::string_view>& found = speakers.names(segment);
        block.speakers.emplace(found.begin(), found.end());
      }
      // Each segment is its own source, so the recording's id is not used here.
      if (selection_.source_links) block.source_id = format_uuid(segment.id);
      ZV_TRY(sink_.write_block(std::move(block)));
    }
    return {};
  }

  EngineResult<void> emit_tasks() {
    const std::string document = format_uuid(selection_.document_id);
    ZV_TRY_ASSIGN(sql::Statement statement,
                  sql::prepare(store_.db, "SELECT id,payload FROM tasks WHERE document_id=?1 ORDER BY rowid"));
    ZV_TRY(sql::bind_parameters(statement, {document}));
    for (;;) {
      // Asking before each step means that a full sink reads no further row. The statement is
      // reset because it is left before its last row.
      if (sink_.is_full()) {
        sql::reset(statement);
        break;
      }
      ZV_TRY(cancel_.check());
      ZV_TRY_ASSIGN(const bool more, sql::step(statement));
      if (!more) break;
      const sql::Row row(statement.handle());
      ZV_TRY_ASSIGN(const std::string id, row.text(0));
      ZV_TRY_ASSIGN(const sql::Bytes sealed, row.bytes(1));
      ZV_TRY_ASSIGN(const core::text::SecureBytes plain,
                    vault::open_payload(*store_.vault, "task:" + id, sealed));
      auto task = core::tasks::read_task_text(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
      if (!task) return engine_failure(EngineError::Json, task.error().detail);
      // The opened payload must name the same task and document as the row it came from, and a
      // task without a document fails as well. The id is compared as text, so the stored id has to
      // be in the form that format_uuid writes.
      if (format_uuid(task->id) != id || !task->document_id || *task->document_id != selection_.document_id) {
        return engine_failure(EngineError::AuthenticationFailed, "task disagrees with its row");
      }
      // Archived tasks are dropped only after the comparison, so one that disagrees with its row
      // still fails the export.
      if (task->archived) continue;
      ZV_TRY(emit(ExportBlock{.kind = "task", .text = task->title, .owner = task->owner,
                              .due_date = task->due_date, .status = task->status},
                  id));
    }
    return {};
  }

  NotebookStore& store_;
  const ExportSelection& selection_;
  const ExportCancel& cancel_;
  ExportSink& sink_;
  const bool subtitles_;
  const note_record::NotebookNote* title_note_;
  // Ids of recordings already taken up by this walk; one that turns out to be deleted is removed
  // again.
  std::set<Uuid> visited_;
  // Counts distinct recordings for subtitles only and stays 0 for other formats.
  std::uint64_t voice_blocks_ = 0;
  // Transcript segments left out of subtitles, which is the result of run().
  std::uint64_t skipped_ = 0;
  bool document_notes_used_ = false;
};

// The fallback covers a missing title or one that is not a string; an empty title is kept as it
// is.
std::string source_title(const Value& entry) {
  const std::string* title = string_member(entry, "title");
  return title != nullptr ? *title : std::string("Note");
}

// The selection must carry a notebook id, since it is dereferenced at once; the dispatcher tests
// this before calling. Success always gives 0, as the counts of the inner walks are not added up.
EngineResult<std::uint64_t> walk_notebook(NotebookStore& store, const ExportSelection& selection,
                                          const ExportCancel& cancel, ExportSink& sink) {
  const Uuid& notebook = *selection.notebook_id;
  ZV_TRY(notebooks::require_open_folder(store, notebook));
  ZV_TRY_ASSIGN(const std::optional<notebook_overview::Overview> overview,
                notebook_overview::selected_output(store, notebook));
  if (!overview) return engine_failure(EngineError::NotFound, "the notebook has no overview");
  const DraftNotes& notes = overview->draft;
  const Value& sources = overview->sources;
  const auto emit_items = [&](const std::vector<CitedText>& items, ExportSection section,
                              const char* kind) -> EngineResult<void> {
    if (!selection.has(section)) return {};
    for (const CitedText& item : items) {
      ZV_TRY(cancel.check());
      ExportBlock block{.kind = kind, .text = item.text};
      // The first string member named "answer_source" decides, and the search ends there even if
      // the sources have no such entry. A question "Why?" answered in a source titled "Plan"
      // becomes "Why? — Answered in Plan".
      for (const core::json::Member& member : item.other_members) {
        if (member.name != "answer_source" || !member.value.is_string()) continue;
        const Value* entry = sources.is_object() ? sources.find(member.value.as_string()) : nullptr;
        if (entry != nullptr) block.text += " \u2014 Answered in " + source_title(*entry);
        break;
      }
      if (selection.source_links) {
        std::string joined;
        for (const std::string& source : format_overview_sources(item.evidence, sources)) {
          if (!joined.empty()) joined += "; ";
          joined += source;
        }
        // If no reference resolves, the source id is set to an empty string rather than left
        // unset.
        block.source_id = std::move(joined);
      }
      ZV_TRY(sink.write_block(std::move(block)));
    }
    return {};
  };
  ZV_TRY(emit_items(notes.summary, ExportSection::Summary, "summary"));
  ZV_TRY(emit_items(notes.decisions, ExportSection::Decisions, "decision"));
  ZV_TRY(emit_items(notes.questions, ExportSection::Questions, "question"));
  if (selection.has(ExportSection::Actions)) {
    for (const DraftAction& action : notes.actions) {
      ZV_TRY(cancel.check());
      ZV_TRY(sink.write_block(
          ExportBlock{.kind = "action", .text = action.task, .owner = action.owner, .due_date = action.due_date}));
    }
  }
  if (selection.has(ExportSection::MindMap)) {
    // The outline has two levels here, and topics and children are both written without
    // indentation. One cancel check covers a topic together with its children.
    for (const note_record::OutlineTopic& topic : notes.outline) {
      ZV_TRY(cancel.check());
      ZV_TRY(sink.write_block(ExportBlock{.kind = "map_node", .text = topic.text}));
      for (const CitedText& child : topic.children) {
        ZV_TRY(sink.write_block(ExportBlock{.kind = "map_node", .text = child.text}));
      }
    }
  }
  if (!selection.note_appendices) return 0;
  ZV_TRY_ASSIGN(std::vector<documents::Document> documents,
                notebook_overview::list_folder_documents(store, notebook));
  // Oldest documents come first. Equal creation times fall back to the id, so the order doesn't
  // depend on how the listing returned them.
  std::stable_sort(documents.begin(), documents.end(), [](const documents::Document& a, const documents::Document& b) {
    if (a.created_at_unix_ms != b.created_at_unix_ms) return a.created_at_unix_ms < b.created_at_unix_ms;
    return a.id < b.id;
  });
  for (const documents::Document& document : documents) {
    ZV_TRY(cancel.check());
    ZV_TRY(sink.write_block(ExportBlock{.kind = "text", .text = document.title}));
    // The copy keeps the sections and options but names one document. Without the notebook id and
    // the appendices it describes a plain document export.
    ExportSelection inner = selection;
    inner.notebook_id.reset();
    inner.document_id = document.id;
    inner.note_appendices = false;
    // No note is passed along, so each recording is loaded from the store. A failure in one
    // document ends the whole notebook export.
    ZV_TRY(DocumentWalk(store, inner, cancel, sink, nullptr).run());
  }
  return 0;
}

}  // namespace

// A notebook id in the selection takes precedence over the document id, and title_note is then not
// used.
EngineResult<std::uint64_t> collect_document_content(NotebookStore& store, const ExportSelection& selection,
                                                     const ExportCancel& cancel, ExportSink& sink,
                                                     const note_record::NotebookNote* title_note) {
  if (selection.notebook_id) return walk_notebook(store, selection, cancel, sink);
  return DocumentWalk(store, selection, cancel, sink, title_note).run();
}

// References without an entry are dropped, so the result can be shorter than the input. A source
// titled "Plan" with document_id "d1" gives "Plan (d1)"; without a document id the parentheses
// stay empty.
std::vector<std::string> format_overview_sources(const std::vector<std::string>& references, const Value& sources) {
  std::vector<std::string> out;
  if (!sources.is_object()) return out;
  for (const std::string& reference : references) {
    const Value* entry = sources.find(reference);
    if (entry == nullptr) continue;
    const std::string* document = string_member(*entry, "document_id");
    out.push_back(source_title(*entry) + " (" + (document != nullptr ? *document : std::string()) + ")");
  }
  return out;
}

EngineResult<ExportMap> load_map_for_export(NotebookStore& store, const Uuid& document_id, const ExportCancel& cancel) {
  ZV_TRY(cancel.check());
  ZV_TRY_ASSIGN(mindmap::MapListing<core::mindmap::MapNode> nodes, mindmap::list_nodes(store, document_id));
  ZV_TRY_ASSIGN(mindmap::MapListing<core::mindmap::MapEdge> edges, mindmap::list_edges(store, document_id));
  // One unreadable row fails the whole load, so an export does not silently lack a topic or
  // connection.
  if (nodes.unreadable > 0 || edges.unreadable > 0) {
    return engine_failure(EngineError::AuthenticationFailed, "a mind map row does not open");
  }
  // The limits are inclusive: 10,000 topics pass and 10,001 fail.
  if (nodes.records.size() > kMaxMapTopics || edges.records.size() > kMaxMapConnections) {
    return engine_failure(EngineError::ObjectTooLarge, "mind map too large to export");
  }
  ExportMap map{std::move(nodes.records), std::move(edges.records), {}};
  for (core::mindmap::MapNode& node : map.nodes) {
    ZV_TRY(cancel.check());
    // The flag is cleared before the layout is computed, so the layout sees no collapsed node.
    // Only the loaded copies change; nothing is written to the store.
    node.collapsed = false;
  }
  map.layout = core::mindmap::place_subtrees(map.nodes, kTopicWidth, kTopicHeight);
  ZV_TRY(cancel.check());
  return map;
}

EngineResult<void> emit_map_outline(NotebookStore& store, const Uuid& document_id, const ExportCancel& cancel,
                                    ExportSink& sink) {
  ZV_TRY_ASSIGN(const ExportMap map, load_map_for_export(store, document_id, cancel));
  // The pointers refer to elements of map.nodes, which must stay in place while the lines are
  // built.
  std::map<Uuid, const core::mindmap::MapNode*> by_id;
  for (const core::mindmap::MapNode& node : map.nodes) by_id.emplace(node.id, &node);
  std::set<Uuid> placed;
  // The placed ids are gathered for the connections below, which are written only when both of
  // their ends have a placement.
  for (const core::mindmap::MapPlacement& placement : map.layout.placements) placed.insert(placement.id);
  for (const core::mindmap::MapPlacement& placement : map.layout.placements) {
    if (sink.is_full()) return {};
    ZV_TRY(cancel.check());
    const auto node = by_id.find(placement.id);
    if (node == by_id.end()) continue;
    // Two spaces per level, with the depth capped at 24: depth 3 indents by 6 spaces and depth 30
    // by 48.
    std::string line(2 * std::min<std::uint64_t>(placement.depth, kMaxIndentDepth), ' ');
    line += node->second->text;
    ZV_TRY(sink.write_block(ExportBlock{.kind = "map_node", .text = std::move(line)}));
  }
  for (const core::mindmap::MapEdge& edge : map.edges) {
    if (edge.archived || !placed.contains(edge.from_id) || !placed.contains(edge.to_id)) continue;
    if (sink.is_full()) return {};
    ZV_TRY(cancel.check());
    // For topics "A" and "B" and the label "leads to", the line reads "A → B — leads to"; an empty
    // label leaves just "A → B".
    std::string line = by_id.at(edge.from_id)->text + " \u2192 " + by_id.at(edge.to_id)->text;
    if (!edge.label.empty()) line += " \u2014 " + edge.label;
    ZV_TRY(sink.write_block(ExportBlock{.kind = "map_edge", .text = std::move(line)}));
  }
  return {};
}

}  // namespace zelvan::exports
