// One version of a notebook's overview: the generated (or edited) overview
// text with its sources, the inputs it was made from, what was left out,
// the notebook's task states when it was made, the changes since the
// version before, and its place in the line of versions. Versions are
// never changed once stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/engine_error.h"
#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"
#include "note_record/note_record.h"

namespace zelvan::notebook_overview {

using core::domain::Uuid;

inline constexpr std::string_view kOriginModel = "model";
inline constexpr std::string_view kOriginUser = "user";

// Fifteen fields, written in this order, every one always (the parent as
// null when none). Objects inside `inputs`, `omissions`, `sources` and
// `changes` are written with their keys in ascending byte order.
struct Overview {
  Uuid id{};
  Uuid notebook_id{};
  Uuid job_id{};
  std::uint64_t version = 0;
  std::int64_t created_at_unix_ms = 0;
  std::string origin;
  std::string model_id;
  core::json::Array inputs;
  note_record::DraftNotes draft;
  core::json::Value sources = core::json::Value::object();
  core::json::Array omissions;
  core::json::Value changes;
  std::map<std::string, std::string> task_states;
  std::string after_title;
  std::optional<Uuid> parent_revision_id;
  bool operator==(const Overview&) const = default;
};

// The JSON object of the record. Keys it does not name are not kept.
core::json::Value overview_record_to_json(const Overview& overview);
// Its compact text, as sealed into the store; invalid_request when a value
// does not write (a number that is not finite).
EngineResult<std::string> write_overview_record(const Overview& overview);

// The stored form: one object, keys in any order, each once; only
// `parent_revision_id` may be missing. Other keys are passed over.
// invalid_request for anything else.
EngineResult<Overview> read_overview_record(std::string_view text);
// The object above, or an array of exactly fifteen values in field order.
EngineResult<Overview> overview_from_value(const core::json::Value& value);

}  // namespace zelvan::notebook_overview
