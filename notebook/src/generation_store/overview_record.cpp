/*
 * Maps an Overview to and from its stored JSON through one field table, so reading and writing
 * share the same names, order and kinds. Stored text passes the parser and an object check before
 * it reaches the table; an already parsed value goes straight to it and may also be an array.
 * Failures of the parser, the table and the writer all leave as EngineError::Json.
 */
#include "generation_store/overview_record.h"

#include "generation/job_records/job_records.h"
#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"

namespace zelvan::notebook_overview {
namespace {

namespace field = core::json::field;
namespace kind = core::json::kind;
using core::json::Decoded;
using core::json::Value;

Decoded<core::json::Array> read_array(const Value& value) {
  if (!value.is_array()) return core::json::decode_failure("expected an array");
  return value.as_array();
}
// Applied on writing only: reading keeps the members as parsed, so an input stored as title,
// document_id goes out as document_id, title.
Value sorted_array(const core::json::Array& items) { return generation_jobs::sorted_members(Value(items)); }
Decoded<Value> read_object(const Value& value) {
  if (!value.is_object()) return core::json::decode_failure("expected an object");
  return value;
}
// Takes a value of whatever kind, null included, so `changes` only has to be there.
Decoded<Value> read_any(const Value& value) { return value; }
Value sorted(const Value& value) { return generation_jobs::sorted_members(value); }

// The order of the fields is both the written key order and the position in the array form, so
// moving one changes what an array means. min_elements counts all fifteen: an array must fill the
// parent's slot, with null when there is none, while an object may leave that key out.
constexpr auto kOverviewRecord = core::json::record<Overview>(
    core::json::Form{.shapes = core::json::Shapes::ObjectOrArray,
                     .unknown = core::json::Unknown::Ignore,
                     .min_elements = 15},
    field::required("id", &Overview::id, kind::uuid),
    field::required("notebook_id", &Overview::notebook_id, kind::uuid),
    field::required("job_id", &Overview::job_id, kind::uuid),
    field::required("version", &Overview::version, kind::u64),
    field::required("created_at_unix_ms", &Overview::created_at_unix_ms, kind::i64),
    field::required("origin", &Overview::origin, kind::text),
    field::required("model_id", &Overview::model_id, kind::text),
    field::required("inputs", &Overview::inputs, kind::custom<core::json::Array>(read_array, sorted_array)),
    field::required("draft", &Overview::draft,
                    kind::custom(note_record::read_draft_notes, note_record::draft_notes_to_value)),
    field::required("sources", &Overview::sources, kind::custom<Value>(read_object, sorted)),
    field::required("omissions", &Overview::omissions, kind::custom<core::json::Array>(read_array, sorted_array)),
    field::present("changes", &Overview::changes, kind::custom<Value>(read_any, sorted)),
    field::required("task_states", &Overview::task_states, kind::map_of(kind::text)),
    field::required("after_title", &Overview::after_title, kind::text),
    field::optional("parent_revision_id", &Overview::parent_revision_id, kind::uuid));

EngineResult<Overview> decoded(Decoded<Overview> read) {
  if (!read) return engine_failure(EngineError::Json, read.error().detail);
  return std::move(*read);
}

}  // namespace

Value overview_record_to_json(const Overview& overview) { return kOverviewRecord.write(overview); }

EngineResult<std::string> write_overview_record(const Overview& overview) {
  auto text = core::json::write(overview_record_to_json(overview));
  if (!text) return engine_failure(EngineError::Json, "overview does not write");
  return std::move(*text);
}

EngineResult<Overview> read_overview_record(std::string_view text) {
  auto value = core::json::parse(text, core::json::kRecordDepth);
  if (!value) return engine_failure(EngineError::Json, value.error().detail);
  // The table would accept an array as well; this check holds stored text to the object form.
  if (!value->is_object()) return engine_failure(EngineError::Json, "overview is not an object");
  return decoded(kOverviewRecord.read(*value));
}

EngineResult<Overview> overview_from_value(const Value& value) { return decoded(kOverviewRecord.read(value)); }

}  // namespace zelvan::notebook_overview
