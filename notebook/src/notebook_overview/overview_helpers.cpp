/*
 * Gives the notebook overview its stable ids, comparable labels, answer schema, merged drafts and
 * version pages. The routines keep no shared state; label_keys runs each text through
 * normalize_label, and the schema builder uses one entry schema for both summary items and topic
 * children. Routines that can fail return an EngineResult, while the others rely on their callers
 * for well-formed input.
 */
#include "notebook_overview/overview_helpers.h"

#include "document_edits/document_edits.h"
#include "generation/note_content.h"
#include "sql/run.h"
#include "text/unicode.h"

namespace zelvan::notebook_overview {
namespace {

using core::json::Member;
using core::json::Object;
using core::json::Value;

Value entry_schema() {
  return Value(Object{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", Value(core::json::Array{"text"})},
      {"properties", Value(Object{{"text", Value(Object{{"type", "string"}})}})},
  });
}

}  // namespace

EngineResult<std::string> content_id_text(const Value& value) {
  const auto id = core::domain::derive_content_id(value);
  if (!id) return engine_failure(EngineError::Json, "content id of a value that does not write");
  return core::domain::format_uuid(*id);
}

EngineResult<std::string> normalize_label(std::string_view text) { return document_edits::normalize_tag(text); }

EngineResult<std::vector<std::string>> label_keys(std::span<const std::string> texts) {
  std::vector<std::string> keys;
  keys.reserve(texts.size());
  for (const std::string& text : texts) {
    ZV_TRY_ASSIGN(const std::string label, normalize_label(text));
    // Lower-casing comes after normalizing, so the key follows the cleaned label: "  Big   Plan "
    // becomes "Big Plan" and then "big plan".
    keys.push_back(core::text::lower_case(label));
  }
  return keys;
}

Value overview_output_schema() {
  const Value topic(Object{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", Value(core::json::Array{"text", "children"})},
      {"properties", Value(Object{{"text", Value(Object{{"type", "string"}})},
                                  {"children", Value(Object{{"type", "array"}, {"items", entry_schema()}})}})},
  });
  // Only "summary" is required, so the one-entry answer of a question check, which carries no
  // outline, fits this schema too.
  return Value(Object{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", Value(core::json::Array{"summary"})},
      {"properties", Value(Object{{"summary", Value(Object{{"type", "array"}, {"items", entry_schema()}})},
                                  {"outline", Value(Object{{"type", "array"}, {"items", topic}})}})},
  });
}

std::string item_text(const Value& item) {
  // The order gives "text" precedence, and only the type is tested: an empty "text" still wins
  // over a filled "task", while {"text": 5, "task": "Call"} gives "Call".
  for (const char* key : {"text", "task"}) {
    const Value* text = item.is_object() ? item.find(key) : nullptr;
    if (text != nullptr && text->is_string()) return text->as_string();
  }
  return {};
}

note_record::DraftNotes merge_draft_parts(std::span<const note_record::DraftNotes> parts) {
  note_record::DraftNotes merged;
  for (const note_record::DraftNotes& part : parts) {
    notes::append_draft_items(merged, part);
  }
  // Runs once over the joined lists, so that equal entries from different parts meet; the order of
  // the parts decides which copy counts as the earliest.
  notes::normalize_draft_notes(merged);
  return merged;
}

EngineResult<std::vector<std::pair<std::int64_t, std::string>>> read_version_rows(
    NotebookStore& store, const core::domain::Uuid& notebook_id, std::optional<std::int64_t> before) {
  // The NULL test lets one statement serve both the first page and later ones. The bound is
  // strict, so passing the last row id of one page as `before` continues below it without
  // repeating that row.
  ZV_TRY_ASSIGN(sql::Statement statement,
                sql::prepare(store.db, sql::Sql("SELECT rowid,id FROM notebook_outputs WHERE notebook_id=?1 AND "
                                                "(?2 IS NULL OR rowid<?2) ORDER BY rowid DESC LIMIT 21")));
  const std::string notebook = core::domain::format_uuid(notebook_id);
  ZV_TRY(sql::bind_parameters(statement, {notebook, before ? sql::Param(*before) : sql::Param(std::nullopt)}));
  std::vector<std::pair<std::int64_t, std::string>> rows;
  for (;;) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) break;
    // Both columns are read out before the next step moves the statement to another row.
    const sql::Row row(statement.handle());
    ZV_TRY_ASSIGN(const std::int64_t rowid, row.integer(0));
    ZV_TRY_ASSIGN(std::string id, row.text(1));
    rows.emplace_back(rowid, std::move(id));
  }
  return rows;
}

std::vector<std::string> pick_by_positions(std::span<const std::string> texts, std::span<const std::size_t> positions) {
  std::vector<std::string> picked;
  picked.reserve(positions.size());
  // Positions may repeat or run backwards: {2, 0, 2} over {"a", "b", "c"} gives {"c", "a", "c"}.
  for (const std::size_t position : positions) picked.push_back(texts[position]);
  return picked;
}

}  // namespace zelvan::notebook_overview
