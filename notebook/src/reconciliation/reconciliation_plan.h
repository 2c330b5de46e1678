// The records of the source-ordered reconciliation that travel in
// generation commands: the plan of operations decided so far and the
// model's responses to one step. Every key of a record is required, any
// other key and a repeated key fail the read; numbers are unsigned 64-bit
// integers written without fraction or exponent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.h"
#include "json/value.h"

namespace zelvan::reconciliation {

enum class OperationKind : std::uint8_t { Withdraw, Supersede, Reinstate, Resolve };
inline constexpr std::string_view kOperationKindNames[] = {"withdraw", "supersede", "reinstate", "resolve"};

// Tagged by "op"; "replacement" belongs to a supersession alone.
struct ReconciliationOperation {
  OperationKind kind = OperationKind::Withdraw;
  std::uint64_t target = 0;
  std::optional<std::uint64_t> replacement;
  std::vector<std::uint64_t> sources;
  bool operator==(const ReconciliationOperation&) const = default;
};

struct ReconciliationPlan {
  std::string snapshot;
  std::vector<ReconciliationOperation> operations;
  bool operator==(const ReconciliationPlan&) const = default;
};

struct ReconciliationResponse {
  std::uint64_t target = 0;
  std::string raw;
  bool operator==(const ReconciliationResponse&) const = default;
};

core::json::Decoded<ReconciliationOperation> read_operation(const core::json::Value& value);
core::json::Decoded<ReconciliationPlan> read_plan(const core::json::Value& value);
core::json::Decoded<ReconciliationResponse> read_response(const core::json::Value& value);

}  // namespace zelvan::reconciliation
