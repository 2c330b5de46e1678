// Events requests: model requests whose purpose is "events" and whose answer
// format is "notes-events-v1", an events ledger. The prompt, the question and
// the source text they carry, the tests that tell events requests and cut-off
// answers apart, and the filter that drops answer lines copied from the
// prompt's own examples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "events_contract/ledger_format.h"
#include "json/value.h"

namespace zelvan::events_contract {

inline constexpr std::string_view kEventsPurpose = "events";
inline constexpr std::string_view kEventsContract = "notes-events-v1";
inline constexpr std::string_view kEventsQuestion =
    "List the work people will do, the decisions and the open questions.";

// The system prompt of every events request (6184 bytes).
std::string_view events_prompt();

bool is_events_request(const core::json::Value& request);
// Events requests among the first `limit` requests.
std::uint64_t count_events_requests(const core::json::Array& requests, std::uint64_t limit);
// An events answer without a "NONE" or "END" line: it was cut off.
bool answer_unterminated(std::string_view answer, const core::json::Value& request);
// Below `limit`, present, neither an events nor a reconcile request.
bool is_plain_request(std::uint64_t limit, const core::json::Array& requests, std::uint64_t index);

// Prepares a request's model input for its input contract ("model_input"
// with its "excerpts"), given the title flag: the note text preparation.
using PrepareContractInput = std::function<EngineResult<void>(core::json::Value& request, bool title_needed)>;

// Fills an events request's source context, prompt and question from its
// excerpts; other requests stay unchanged. On failure the request keeps the
// changes made before the failing step.
EngineResult<void> prepare_events_request(core::json::Value& request, const PrepareContractInput& prepare);
// Turns every text note request of a plan with segments and no images into
// an events request and marks the plan.
EngineResult<void> convert_to_events_requests(core::json::Value& plan, const PrepareContractInput& prepare);
// The form of an events request that is stored as a template or hashed.
void make_request_self_contained(core::json::Value& request);

// The normal forms of the descriptions in the prompt's example answers.
const std::set<std::string>& example_descriptions();
// Removes entries that repeat an example description the source never
// says; `padded_source` is " " + normalize_text(source) + " ". Answers the
// number removed.
std::size_t drop_echoed_entries(std::vector<LedgerEntry>& entries, std::string_view padded_source);

}  // namespace zelvan::events_contract
