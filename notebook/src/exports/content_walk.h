// The content walk every export format shares: it reads one document (or a
// notebook's overview and optionally its notes), decides which pieces the
// selection admits and in which order, and hands each to the writer as an
// ExportBlock. It never writes bytes itself, and it checks the cancel token
// between pieces so that a recording that takes priority stops it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exports/export_records.h"
#include "exports/export_sink.h"
#include "generation_store/overview_record.h"
#include "mindmap/layout.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"

namespace zelvan::exports {

// Answers how many transcript segments a subtitle export left out (always 0
// for other formats and for notebook exports). `title_note`, when given, is
// the recording note the same command loaded for the export's title: the
// walk takes that note from it instead of reading and decoding it again.
EngineResult<std::uint64_t> collect_document_content(NotebookStore& store, const ExportSelection& selection,
                                                     const ExportCancel& cancel, ExportSink& sink,
                                                     const note_record::NotebookNote* title_note = nullptr);

// A document's mind map as exports see it: every topic un-collapsed, the
// connections, and the tree layout with 280 x 156 boxes.
struct ExportMap {
  std::vector<core::mindmap::MapNode> nodes;
  std::vector<core::mindmap::MapEdge> edges;
  core::mindmap::MapLayout layout;
};

// authentication_failed when any row of the map does not open (a map is
// never exported in part); object_too_large past 10,000 topics or 20,000
// connections.
EngineResult<ExportMap> load_map_for_export(NotebookStore& store, const Uuid& document_id, const ExportCancel& cancel);
// The placed topics as indented "map_node" lines, then the live
// connections between placed topics as "map_edge" lines.
EngineResult<void> emit_map_outline(NotebookStore& store, const Uuid& document_id, const ExportCancel& cancel,
                                    ExportSink& sink);

// The sources of an overview item as "title (document id)" texts; a
// reference the sources map does not hold is left out.
std::vector<std::string> format_overview_sources(const std::vector<std::string>& references,
                                                 const core::json::Value& sources);

}  // namespace zelvan::exports
