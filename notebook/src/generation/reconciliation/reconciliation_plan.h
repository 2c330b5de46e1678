// The records of the source-ordered reconciliation that travel in
// generation commands: the plan of operations decided so far and the
// model's responses to one step. Every key of a record is required, any
// other key and a repeated key fail the read; numbers are unsigned 64-bit
// integers written without fraction or exponent.
//
// A plan is written in two forms: as a value (members in ascending order,
// the form answers and stored notes carry) and as the compact text its
// digest is taken over, whose member order is fixed ("snapshot" before
// "operations"; "op", "target", "replacement", "sources").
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

std::string_view name_of(OperationKind kind);
// {"op", "replacement" (supersession only), "sources", "target"}.
core::json::Value operation_to_value(const ReconciliationOperation& operation);
// {"operations", "snapshot"}.
core::json::Value plan_to_value(const ReconciliationPlan& plan);
// The digest's input: key order fixed, no white space, only '"', '\\' and
// control characters escaped.
std::string plan_compact_text(const ReconciliationPlan& plan);
// SHA-256 of the compact text, 64 lower-case hexadecimal digits.
std::string plan_digest(const ReconciliationPlan& plan);

}  // namespace zelvan::reconciliation
