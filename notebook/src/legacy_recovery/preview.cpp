/*
 * Builds the size-limited text preview of a note and translates old ids to new ones in evidence
 * lists. note_preview_fields visits the note's parts in a fixed order and hands each text to
 * Preview::push, which charges the budget and marks what was cut or left out. remap_evidence_ids
 * checks which revision owns a segment before remap_id looks up its new id. Both ask the capture
 * gate first, so a closed gate is reported ahead of a bad id.
 */
#include "legacy_recovery/preview.h"

#include "text/utf8.h"

namespace zelvan::legacy_recovery {
namespace {

using core::json::Value;
using note_record::NotebookNote;
using note_record::RevisionSource;

// The transcript shown: the last one the user edited, else the last one.
const note_record::TranscriptBundle* chosen_transcript(const NotebookNote& note) {
  // The result points into the note, so it holds only while the note lives and its transcripts
  // stay unchanged.
  for (auto it = note.transcripts.rbegin(); it != note.transcripts.rend(); ++it) {
    if (it->revision.source == RevisionSource::UserEdit) return &*it;
  }
  return note.transcripts.empty() ? nullptr : &note.transcripts.back();
}

void push_cited(Preview& preview, std::string_view label, const std::vector<note_record::CitedText>& items) {
  for (const auto& item : items) preview.push(label, item.text);
}

}  // namespace

Value archive_summary(std::string_view id, const Archive& archive) {
  Value out = Value::object();
  // copy_id is written as null when there is no copy, so the set of keys is the same for each
  // archive.
  out.set("copy_id", archive.copy_id ? Value(core::domain::format_uuid(*archive.copy_id)) : Value(nullptr));
  out.set("created_at_unix_ms", Value(archive.created_at_unix_ms));
  out.set("id", Value(std::string(id)));
  out.set("original_id", Value(archive.head.id));
  out.set("status", Value(status_text(archive.status)));
  out.set("title", Value(archive.title));
  return out;
}

void Preview::push(std::string_view label, std::string_view text) {
  if (text.empty()) return;
  // The comparison is <= so that at least one byte is left for the text: with 5 bytes left,
  // "Title" is left out. It also keeps the subtraction below from wrapping.
  if (entries.size() >= kPreviewMaxEntries || remaining <= label.size()) {
    truncated = true;
    return;
  }
  remaining -= label.size();
  // n is 0 when the first character needs more bytes than are left; the entry is then added with
  // an empty text.
  const std::size_t n = core::text::utf8_cut(text, remaining);
  if (n < text.size()) truncated = true;
  remaining -= n;
  Value entry = Value::object();
  entry.set("label", Value(label));
  entry.set("text", Value(std::string(text.substr(0, n))));
  entries.push_back(std::move(entry));
}

Preview note_preview_fields(const NotebookNote& note, std::size_t budget) {
  Preview preview;
  preview.remaining = budget;
  preview.push("Title", note.title);
  if (!note.edits.empty()) preview.push("Your notes", note.edits.back().body_markdown);
  if (!note.generations.empty()) {
    const auto& draft = note.generations.back().draft;
    push_cited(preview, "Summary", draft.summary);
    push_cited(preview, "Decision", draft.decisions);
    for (const auto& action : draft.actions) preview.push("Action", action.task);
    push_cited(preview, "Question", draft.questions);
    for (const auto& topic : draft.outline) {
      preview.push("Outline", topic.text);
      push_cited(preview, "Outline", topic.children);
    }
    push_cited(preview, "Generated draft", draft.unstructured);
  }
  if (const auto* transcript = chosen_transcript(note)) {
    for (const auto& segment : transcript->segments) preview.push("Transcript", segment.text);
  }
  return preview;
}

EngineResult<core::domain::Uuid> remap_id(const CaptureGate& gate, const IdMap& ids, const core::domain::Uuid& old_id) {
  ZV_TRY(gate.check());
  const auto found = ids.find(old_id);
  if (found == ids.end()) return engine_failure(EngineError::InvalidEvidence, "unknown id");
  return found->second;
}

EngineResult<void> remap_evidence_ids(const RemapContext& context, std::vector<std::string>& evidence) {
  ZV_TRY(context.gate.check());
  for (std::string& text : evidence) {
    // Only the 36-character form goes on to the parser; 32 hex digits without hyphens stop here.
    const auto id = text.size() == 36 ? core::domain::parse_uuid(text) : std::nullopt;
    if (!id) return engine_failure(EngineError::InvalidEvidence, "evidence not a UUID");
    const auto owner = context.owners.find(*id);
    if (owner == context.owners.end() || owner->second != context.expected_revision)
      return engine_failure(EngineError::InvalidEvidence, "evidence of another revision");
    // remap_id asks the gate again for each string, so a gate that closes midway ends the loop.
    ZV_TRY_ASSIGN(const core::domain::Uuid fresh, remap_id(context.gate, context.ids, *id));
    text = core::domain::format_uuid(fresh);
  }
  return {};
}

}  // namespace zelvan::legacy_recovery
