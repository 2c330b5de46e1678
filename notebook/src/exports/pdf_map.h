// The mind map of a PDF export drawn as diagrams: one per branch (at most
// six children each), one per lone topic and one per cross connection, then
// the complete topic text and the list of connections.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "exports/content_walk.h"
#include "exports/pdf.h"

namespace zelvan::pdf {

// The whole section; `include_topic_ids` adds a "Topic id: " line per topic.
EngineResult<void> write_mind_map_section(PdfDocument& document, const exports::ExportMap& map,
                                          bool include_topic_ids);

// A topic's text fitted into a box `inner_width` wide at 11 pt: at most three
// lines, the third ending in an ellipsis when text is left over.
EngineResult<std::vector<std::string>> wrap_box_text(const PdfDocument& document, std::string_view text,
                                                     float inner_width);

}  // namespace zelvan::pdf
