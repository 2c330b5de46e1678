/*
 * Reads source ids, output contracts and text sizes out of model requests given as JSON values.
 * The id collectors are lenient, passing over entries of the wrong form and adding to whatever the
 * set already holds. The byte count is strict and fails at the first segment without a text.
 */
#include "generation/job_records/request_sources.h"

namespace zelvan::generation_jobs {
namespace {

using core::json::Value;

// Shared by segments and images, which differ only in the key that holds the id. An entry that is
// no object, or whose id is no text, is passed over.
void add_texts(std::set<std::string>& ids, const Value* list, std::string_view key) {
  if (list == nullptr || !list->is_array()) return;
  for (const Value& entry : list->as_array()) {
    const Value* id = entry.is_object() ? entry.find(key) : nullptr;
    if (id != nullptr && id->is_string()) ids.insert(id->as_string());
  }
}

}  // namespace

void add_request_source_ids(std::set<std::string>& ids, const Value* segments, const Value* images) {
  add_texts(ids, segments, "id");
  add_texts(ids, images, "source_id");
}

void request_source_ids(std::set<std::string>& ids, std::span<const Value> requests) {
  for (const Value& request : requests) {
    if (!request.is_object()) continue;
    add_request_source_ids(ids, request.find("segments"), request.find("images"));
  }
}

core::json::Array collect_output_contracts(std::span<const Value> requests) {
  core::json::Array out;
  out.reserve(requests.size());
  for (const Value& request : requests) {
    // A request without a contract, or one that is no object, still yields an entry, so position i
    // of the result belongs to request i.
    const Value* contract = request.is_object() ? request.find("output_contract") : nullptr;
    Value entry = Value::object();
    entry.set("output_contract", contract != nullptr ? *contract : Value());
    out.push_back(std::move(entry));
  }
  return out;
}

EngineResult<std::uint64_t> segment_text_bytes(const core::json::Array& segments) {
  std::uint64_t bytes = 0;
  for (const Value& segment : segments) {
    const Value* text = segment.is_object() ? segment.find("text") : nullptr;
    if (text == nullptr || !text->is_string()) return engine_failure(EngineError::InvalidEvidence, "segment without text");
    // size() counts UTF-8 bytes, so an accented letter of two bytes adds 2.
    bytes += text->as_string().size();
  }
  return bytes;
}

}  // namespace zelvan::generation_jobs
