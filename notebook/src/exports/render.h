// The render entry: checks that a selection suits its format, hands PDF and
// ENEX to their own writers, and writes the text formats (Markdown, JSON,
// SRT, WebVTT) through TextBody, the one writer of those formats, fed by the
// content walk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "exports/export_records.h"
#include "exports/export_sink.h"
#include "exports/text_output.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"

namespace zelvan::exports {

// A block as a JSON object: its present fields in declared order.
core::json::Value block_to_value(const ExportBlock& block);
// The compact JSON text of block_to_value(block), written member by member
// without building the value.
std::string block_json(const ExportBlock& block);
// The same text appended to `text`.
void append_block_json(std::string& text, const ExportBlock& block);

// The heading of a block kind's section, the same words in every format.
std::string_view section_title(std::string_view kind);

// invalid_config for the first rule a selection breaks.
EngineResult<void> check_selection(const ExportSelection& selection);

// The text formats' ExportSink. `blocks_written` numbers the subtitle cues.
class TextBody final : public ExportSink {
 public:
  TextBody(BufferedOutput& output, ExportFormat format) : output_(output), format_(format) {}
  EngineResult<void> write_block(ExportBlock block) override;
  std::uint64_t blocks_written() const override { return blocks_written_; }

 private:
  EngineResult<void> write_markdown(const ExportBlock& block);
  EngineResult<void> write_cue(const ExportBlock& block);
  EngineResult<void> write_json(const ExportBlock& block);

  BufferedOutput& output_;
  ExportFormat format_;
  std::string previous_kind_;
  std::string line_;  // the text of one write, kept for its capacity
  std::uint64_t blocks_written_ = 0;
};

// Renders the selection into `destination`: the preamble, the walk, the
// closing, the flush, then a last test of the token. Answers the number of
// transcript segments a subtitle export left out (0 for other formats).
// `title_note` as for collect_document_content.
EngineResult<std::uint64_t> render_text_export(NotebookStore& store, const ExportSelection& selection,
                                               std::string_view title, ExportDestination& destination,
                                               const ExportCancel& cancel,
                                               const note_record::NotebookNote* title_note = nullptr);

}  // namespace zelvan::exports
