// The commands of op "search": the action named by "action" beside its own
// members (an object only). Members an action does not name are passed
// over. The handler owns the cache slot, the capture-priority gates and
// the memory budget every action runs under.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/fields.h"
#include "json/value.h"
#include "processing_devices/resources.h"
#include "search/search_filter.h"
#include "store/notebook_store.h"

namespace zelvan::search {

using core::processing_devices::InferenceResources;

inline constexpr std::string_view kSearchActionNames[] = {
    "status", "step", "query", "devices", "semantic_next", "semantic_commit", "semantic_query", "rebuild", "close"};

// One embedded span of an entry's text: bytes [start_byte, end_byte).
struct SemanticChunk {
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::vector<float> vector;
};

// Why an entry has no vectors; the stored state is the name.
enum class SemanticFailure : std::uint8_t { InferenceFailed, Unsupported };
inline constexpr std::string_view kSemanticFailureNames[] = {"inference_failed", "unsupported"};

namespace search_action {

struct Status {};
struct Step {
  std::optional<InferenceResources> resources;
};
struct Query {
  std::string text;
  query::SearchFilter filter;
  std::uint64_t limit = 40;
  std::uint64_t offset = 0;
  std::optional<InferenceResources> resources;
};
struct Devices {
  query::SearchFilter filter;
  std::uint64_t offset = 0;
};
struct SemanticNext {
  std::string model_id;
  std::optional<InferenceResources> resources;
};
struct SemanticCommit {
  std::string model_id;
  std::string ticket;
  std::vector<SemanticChunk> chunks;
  std::optional<SemanticFailure> failure;
  std::optional<InferenceResources> resources;
};
struct SemanticQuery {
  std::string model_id;
  std::string text;
  std::vector<float> vector;
  query::SearchFilter filter;
  std::uint64_t limit = 40;
  std::uint64_t offset = 0;
  std::optional<std::string> snapshot;
  std::optional<InferenceResources> resources;
};
struct Rebuild {};
struct Close {};

}  // namespace search_action

struct SearchCommand {
  // Alternatives in the order of the action names.
  std::variant<search_action::Status, search_action::Step, search_action::Query, search_action::Devices,
               search_action::SemanticNext, search_action::SemanticCommit, search_action::SemanticQuery,
               search_action::Rebuild, search_action::Close>
      action;
  std::string_view action_name() const { return kSearchActionNames[action.index()]; }
};

core::json::Decoded<SearchCommand> decode_search_command(const core::json::Value& command);
// The same for the engine's family table: the std::any holds a SearchCommand.
core::json::Decoded<std::any> read_search_command(const core::json::Value& command);

// The handler of op "search".
JsonResult run_command(NotebookStore& store, const SearchCommand& command);

}  // namespace zelvan::search
