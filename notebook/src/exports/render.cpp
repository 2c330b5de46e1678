/*
 * Checks export selections and turns export blocks into Markdown, JSON, SRT or WebVTT bytes.
 * render_text_export writes a format's opening and passes a TextBody to collect_document_content;
 * a block given to write_block goes to the writer of its format and on into the shared
 * BufferedOutput. The previous kind and the block count carry state from block to block, deciding
 * Markdown headings, JSON separators and cue numbers, so they change only after a block's write
 * has succeeded. PDF and ENEX exports return before a buffer is made here.
 */
#include "exports/render.h"

#include <charconv>
#include <limits>

#include "exports/content_walk.h"
#include "exports/enex.h"
#include "exports/pdf.h"
#include "json/value.h"
#include "json/write.h"
#include "text/unicode.h"

namespace zelvan::exports {
namespace {

using core::json::Value;

// The limit counts entries, not distinct sections: ten copies of one section pass, eleven do not.
constexpr std::size_t kMaxSections = 10;

// List-like kinds get a bullet. A task's box is ticked only for Done, so InProgress and a missing
// status both leave it empty. Other kinds, unknown ones included, get no prefix and read as
// paragraphs.
std::string_view line_prefix(const ExportBlock& block) {
  const std::string_view kind = block.kind;
  if (kind == "summary" || kind == "decision" || kind == "question" || kind == "action" || kind == "attachment") {
    return "- ";
  }
  if (kind == "task") return block.status == core::tasks::TaskStatus::Done ? "- [x] " : "- [ ] ";
  return {};
}

// The largest 64-bit value has 20 digits, so 24 bytes suffice and the error code of to_chars needs
// no test. No terminator is written, hence the append up to `end`.
void append_decimal(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// The words of a text joined by single blanks, appended to `out`; for
// WebVTT & < > escaped.
void append_cue_text(std::string& out, std::string_view text, bool escape) {
  // `text` may be pointed at this string below, so it has to outlive the if block.
  std::string collapsed;
  // Blank lines end a cue in SRT and WebVTT, so line breaks kept from the text could cut it short.
  // Text already in collapsed form skips the copy.
  if (!core::text::is_collapsed_ascii(text)) {
    collapsed = core::text::collapse_spacing(text);
    text = collapsed;
  }
  if (!escape || text.find_first_of("&<>") == std::string_view::npos) {
    out.append(text);
    return;
  }
  // Each source character is looked at once, so the ampersand of an inserted entity is not escaped
  // a second time.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
}

EngineResult<std::string> json_text(const Value& value) {
  std::optional<std::string> text = core::json::write(value);
  if (!text) return engine_failure(EngineError::Json, "export value does not write");
  return std::move(*text);
}

// A JSON string's own write fails as the JSON layer's failure.
EngineResult<void> write_json_string(BufferedOutput& output, std::string_view text) {
  ZV_TRY_ASSIGN(const std::string quoted, json_text(Value(std::string(text))));
  if (!output.write(quoted)) return engine_failure(EngineError::Json, "export JSON write failed");
  return {};
}

}  // namespace

// Absent optionals leave their key out, while a present but empty speakers list still gives an
// empty array. append_block_json repeats this key order by hand, so a member added or moved here
// has to change there too.
Value block_to_value(const ExportBlock& block) {
  Value object = Value::object();
  object.set("kind", block.kind);
  object.set("text", block.text);
  if (block.start_ms) object.set("start_ms", *block.start_ms);
  if (block.end_ms) object.set("end_ms", *block.end_ms);
  if (block.speakers) {
    Value names = Value::array();
    for (const std::string& name : *block.speakers) names.push(Value(name));
    object.set("speakers", std::move(names));
  }
  if (block.owner) object.set("owner", *block.owner);
  if (block.due_date) object.set("due_date", *block.due_date);
  if (block.status) object.set("status", core::tasks::status_word(*block.status));
  if (block.media_type) object.set("media_type", *block.media_type);
  if (block.bytes) object.set("bytes", *block.bytes);
  if (block.source_id) object.set("source_id", *block.source_id);
  return object;
}

void append_block_json(std::string& text, const ExportBlock& block) {
  // Pieces go to the end of `text`; what it already holds stays in place.
  core::json::PieceWriter json([&text](std::string_view piece) { text.append(piece); },
                               std::numeric_limits<std::size_t>::max());
  // `opening` is emitted unescaped, so it must be finished JSON: comma, quoted key and colon. Only
  // the value is quoted and escaped.
  const auto member = [&json](std::string_view opening, std::string_view value) {
    json.punctuation(opening);
    json.string(value);
  };
  const auto number = [&json](std::string_view opening, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    json.punctuation(opening);
    json.punctuation(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  };
  // `kind` is written unconditionally and brings the opening brace, so every later member can
  // start with a comma without asking whether it is the first.
  member("{\"kind\":", block.kind);
  member(",\"text\":", block.text);
  if (block.start_ms) number(",\"start_ms\":", *block.start_ms);
  if (block.end_ms) number(",\"end_ms\":", *block.end_ms);
  if (block.speakers) {
    json.punctuation(",\"speakers\":[");
    for (std::size_t i = 0; i < block.speakers->size(); ++i) {
      if (i > 0) json.punctuation(",");
      json.string((*block.speakers)[i]);
    }
    json.punctuation("]");
  }
  if (block.owner) member(",\"owner\":", *block.owner);
  if (block.due_date) member(",\"due_date\":", *block.due_date);
  if (block.status) member(",\"status\":", core::tasks::status_word(*block.status));
  if (block.media_type) member(",\"media_type\":", *block.media_type);
  if (block.bytes) number(",\"bytes\":", *block.bytes);
  if (block.source_id) member(",\"source_id\":", *block.source_id);
  json.punctuation("}");
  // Hands over what the writer still holds, so it has to follow the closing brace.
  json.flush();
}

std::string block_json(const ExportBlock& block) {
  std::string text;
  append_block_json(text, block);
  return text;
}

// Unknown kinds fall back to "Recording". map_node and map_edge share a title but stay different
// kinds, so Markdown, which compares kinds, repeats the heading between them.
std::string_view section_title(std::string_view kind) {
  struct Title {
    std::string_view kind;
    std::string_view title;
  };
  static constexpr Title kTitles[] = {
      {"text", "Text"},           {"summary", "Summary"},          {"decision", "Decisions"},
      {"question", "Questions"},  {"action", "Generated actions"}, {"personal", "Your notes"},
      {"transcript", "Transcript"}, {"recording", "Recording"},    {"attachment", "Attachments"},
      {"task", "Tasks"},          {"map_node", "Mind map"},        {"map_edge", "Mind map"},
  };
  for (const Title& title : kTitles) {
    if (title.kind == kind) return title.title;
  }
  return "Recording";
}

// The rules run in order and the first broken one gives the message; every refusal is
// InvalidConfig. Moving a rule changes which message a selection with several faults gets.
EngineResult<void> check_selection(const ExportSelection& selection) {
  const ExportFormat format = selection.format;
  const bool own_writer = format == ExportFormat::Pdf || format == ExportFormat::Enex;
  const auto refuse = [](const char* rule) { return engine_failure(EngineError::InvalidConfig, rule); };
  if (selection.notebook_id) {
    if ((format != ExportFormat::Markdown && format != ExportFormat::Pdf) || !selection.attachment_ids.empty() ||
        !selection.audio_resources.empty() || selection.map_style != MapStyle::Outline) {
      return refuse("notebook exports are Markdown or PDF outlines without attachments");
    }
  } else if (selection.map_style == MapStyle::Diagram &&
             (format != ExportFormat::Pdf || !selection.has(ExportSection::MindMap))) {
    return refuse("a map diagram needs PDF and the mind map section");
  }
  if (selection.sections.size() > kMaxSections) return refuse("too many sections");
  // An empty section list also fails here, so subtitles never reach the "nothing selected" rule.
  if (core::is_subtitle_format(format) &&
      (selection.sections.size() != 1 || selection.sections.front() != ExportSection::Transcript)) {
    return refuse("subtitles take the transcript alone");
  }
  if (!own_writer && !selection.attachment_ids.empty()) return refuse("attachments need PDF or ENEX");
  // Without sections something else must fill the export: an attachment for PDF or ENEX, or audio
  // alone for ENEX. A PDF with one attachment has audio_only false but own_writer true and a
  // non-empty id list, so it passes.
  if (selection.sections.empty()) {
    const bool audio_only = format == ExportFormat::Enex && selection.attachment_ids.empty() &&
                            !selection.audio_resources.empty();
    if (!audio_only && (!own_writer || selection.attachment_ids.empty())) return refuse("nothing selected");
  }
  if (format != ExportFormat::Enex && !selection.audio_resources.empty()) return refuse("audio needs ENEX");
  return {};
}

EngineResult<void> TextBody::write_block(ExportBlock block) {
  switch (format_) {
    case ExportFormat::Markdown: ZV_TRY(write_markdown(block)); break;
    case ExportFormat::Json: ZV_TRY(write_json(block)); break;
    case ExportFormat::Srt:
    case ExportFormat::Vtt: ZV_TRY(write_cue(block)); break;
    default: return engine_failure(EngineError::InvalidConfig, "no text writer for this format");
  }
  // Reached only when the writer succeeded, so a refused block neither uses up a cue number nor
  // counts as the previous kind. The kind can be moved out because `block` is this call's own
  // copy.
  previous_kind_ = std::move(block.kind);
  ++blocks_written_;
  return {};
}

// Writes in three steps: prefix, text, tail. The text goes straight from the block to the output,
// unescaped, so a long one is not copied into line_ and Markdown marks in it stay active.
EngineResult<void> TextBody::write_markdown(const ExportBlock& block) {
  std::string& out = line_;
  out.clear();
  // Only the neighbouring block is compared, so the kinds summary, decision, summary give three
  // headings. previous_kind_ starts empty, which gives the first block its heading.
  if (block.kind != previous_kind_) out.append("\n## ").append(section_title(block.kind)).append("\n\n");
  out.append(line_prefix(block));
  if (block.start_ms) {
    out.push_back('[');
    core::append_timecode(out, *block.start_ms, false);
    out.append("] ");
  }
  if (block.speakers && !block.speakers->empty()) {
    for (std::size_t i = 0; i < block.speakers->size(); ++i) {
      if (i > 0) out.append(", ");
      out.append((*block.speakers)[i]);
    }
    out.append(": ");
  }
  ZV_TRY(output_.write(out));
  out.clear();
  ZV_TRY(output_.write(block.text));
  // The checkbox cannot tell InProgress from an open task, so the state is spelled out after the
  // text.
  if (block.status == core::tasks::TaskStatus::InProgress) out.append(" (in progress)");
  if (block.owner) out.append(" \u2014 ").append(*block.owner);
  if (block.due_date) out.append(" \u2014 ").append(*block.due_date);
  out.append("\n\n");
  if (block.source_id) out.append("Source: `").append(*block.source_id).append("`\n\n");
  return output_.write(out);
}

EngineResult<void> TextBody::write_cue(const ExportBlock& block) {
  if (block.kind != "transcript") return engine_failure(EngineError::InvalidConfig, "a cue is a transcript segment");
  // Equal times are refused as well. Both checks come before any output, so a refused block leaves
  // no partial cue.
  if (!block.start_ms || !block.end_ms || *block.end_ms <= *block.start_ms) {
    return engine_failure(EngineError::InvalidEvidence, "a cue needs a start before its end");
  }
  const bool vtt = format_ == ExportFormat::Vtt;
  std::string& out = line_;
  out.clear();
  // The count is raised only after the write, so the first cue is number 1.
  append_decimal(out, blocks_written_ + 1);
  out.push_back('\n');
  // The flag picks the decimal mark: 3723004 ms gives 01:02:03,004 in SRT and 01:02:03.004 in
  // WebVTT.
  core::append_timecode(out, *block.start_ms, !vtt);
  out.append(" --> ");
  core::append_timecode(out, *block.end_ms, !vtt);
  out.push_back('\n');
  // Names are collapsed one by one. A name of blanks shrinks to nothing but keeps its comma.
  if (block.speakers && !block.speakers->empty()) {
    for (std::size_t i = 0; i < block.speakers->size(); ++i) {
      if (i > 0) out.append(", ");
      append_cue_text(out, (*block.speakers)[i], vtt);
    }
    out.append(": ");
  }
  append_cue_text(out, block.text, vtt);
  out.append("\n\n");
  return output_.write(out);
}

EngineResult<void> TextBody::write_json(const ExportBlock& block) {
  // Writing the separator before every block but the first means no comma trails the last one.
  if (blocks_written_ > 0) ZV_TRY(output_.write(",\n"));
  line_.clear();
  append_block_json(line_, block);
  // The output's own error is replaced by Json here, while a failed separator above keeps its
  // error.
  if (!output_.write(line_)) return engine_failure(EngineError::Json, "export JSON write failed");
  return {};
}

EngineResult<std::uint64_t> render_text_export(NotebookStore& store, const ExportSelection& selection,
                                               std::string_view title, ExportDestination& destination,
                                               const ExportCancel& cancel, const note_record::NotebookNote* title_note) {
  ZV_TRY(check_selection(selection));
  if (selection.format == ExportFormat::Pdf) {
    ZV_TRY(pdf::export_document(store, selection, title, destination, cancel, title_note));
    return 0;
  }
  if (selection.format == ExportFormat::Enex) {
    ZV_TRY(enex::write_enex(store, selection, title, destination, cancel, title_note));
    return 0;
  }
  BufferedOutput output{CancellableWriter(cancel, destination)};
  TextBody body(output, selection.format);
  switch (selection.format) {
    case ExportFormat::Markdown: {
      std::string line = "# ";
      // A line break would end the heading early. "\r\n" becomes two blanks, since each character
      // is replaced on its own.
      for (const char c : title) line.push_back(c == '\r' || c == '\n' ? ' ' : c);
      line.push_back('\n');
      ZV_TRY(output.write(line));
      break;
    }
    case ExportFormat::Json:
      // The object is opened by hand, piece by piece; the brackets left open here are closed after
      // the walk and must match that closing text.
      ZV_TRY(output.write("{\"title\":"));
      ZV_TRY(write_json_string(output, title));
      if (selection.source_links) {
        ZV_TRY(output.write(",\"document_id\":\"" + core::domain::format_uuid(selection.document_id) + "\""));
      }
      ZV_TRY(output.write(",\"content\":[\n"));
      break;
    // WebVTT requires a blank line between its header and the first cue.
    case ExportFormat::Vtt: ZV_TRY(output.write("WEBVTT\n\n")); break;
    default: break;
  }
  ZV_TRY_ASSIGN(const std::uint64_t skipped, collect_document_content(store, selection, cancel, body, title_note));
  if (selection.format == ExportFormat::Json) ZV_TRY(output.write("\n]}\n"));
  ZV_TRY(output.flush());
  // Even when all bytes went out, a token that has lapsed by now fails the export instead of
  // returning a count.
  ZV_TRY(cancel.check());
  return skipped;
}

}  // namespace zelvan::exports
