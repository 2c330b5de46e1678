/*
 * Reads plans, operations and responses from JSON and writes plans back in a sorted value form and
 * a fixed compact form. An operation is read in two steps: its "op" picks the record that lists
 * the allowed keys, and the kind is filled in afterwards. The digest is taken over the compact
 * text rebuilt from the parsed plan, so the key order and white space of the JSON that was read do
 * not affect it.
 */
#include "generation/reconciliation/reconciliation_plan.h"

#include "json/record.h"
#include "json/tagged.h"
#include "json/write.h"
#include "text/digest.h"

namespace zelvan::reconciliation {
namespace {

namespace field = core::json::field;
namespace kind = core::json::kind;
using core::json::Decoded;
using core::json::Value;

// Shared by all records here: only objects are accepted, and a key that a record does not list
// fails the read.
constexpr core::json::Form kStrict{.shapes = core::json::Shapes::ObjectOnly, .unknown = core::json::Unknown::Refuse};

constexpr auto kSources = kind::list(kind::u64);

// "replacement" is not listed, so a withdrawal, reinstatement or resolution that carries one is
// refused.
constexpr auto kPlainOperation = core::json::record<ReconciliationOperation>(
    kStrict, field::required("target", &ReconciliationOperation::target, kind::u64),
    field::required("sources", &ReconciliationOperation::sources, kSources));

constexpr auto kSupersession = core::json::record<ReconciliationOperation>(
    kStrict, field::required("target", &ReconciliationOperation::target, kind::u64),
    field::required("replacement", &ReconciliationOperation::replacement, kind::u64),
    field::required("sources", &ReconciliationOperation::sources, kSources));

// The operations go through read_operation because their allowed keys depend on "op", which a
// single record cannot express.
constexpr auto kPlan = core::json::record<ReconciliationPlan>(
    kStrict, field::required("snapshot", &ReconciliationPlan::snapshot, kind::text),
    field::required("operations", &ReconciliationPlan::operations, kind::list(kind::reader(read_operation))));

constexpr auto kResponse = core::json::record<ReconciliationResponse>(
    kStrict, field::required("target", &ReconciliationResponse::target, kind::u64),
    field::required("raw", &ReconciliationResponse::raw, kind::text));

}  // namespace

Decoded<ReconciliationOperation> read_operation(const Value& value) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(value, "op", kOperationKindNames, false, core::json::Shapes::ObjectOnly));
  // The variant is an index into kOperationKindNames, so the enum and the names must keep the same
  // order.
  const auto operation_kind = static_cast<OperationKind>(tagged.variant);
  auto read = operation_kind == OperationKind::Supersede ? kSupersession.read(tagged) : kPlainOperation.read(tagged);
  if (!read) return read;
  // The records do not set the kind. Without this line each operation would keep the default,
  // Withdraw.
  read->kind = operation_kind;
  return read;
}

Decoded<ReconciliationPlan> read_plan(const Value& value) { return kPlan.read(value); }
Decoded<ReconciliationResponse> read_response(const Value& value) { return kResponse.read(value); }

std::string_view name_of(OperationKind kind) { return kOperationKindNames[static_cast<std::size_t>(kind)]; }

namespace {

Value sources_value(const std::vector<std::uint64_t>& sources) {
  core::json::Array list;
  list.reserve(sources.size());
  for (const std::uint64_t source : sources) list.emplace_back(source);
  return Value(std::move(list));
}

// The members in the compact form's fixed order.
Value compact_operation(const ReconciliationOperation& operation) {
  // This order goes into the digest; moving a member would change the digest of plans that have
  // operations. Here "target" comes before "sources", while operation_to_value puts it last.
  core::json::Object members{{"op", Value(name_of(operation.kind))}, {"target", Value(operation.target)}};
  if (operation.kind == OperationKind::Supersede) {
    members.push_back({"replacement", Value(operation.replacement.value_or(0))});
  }
  members.push_back({"sources", sources_value(operation.sources)});
  return Value(std::move(members));
}

}  // namespace

Value operation_to_value(const ReconciliationOperation& operation) {
  core::json::Object members{{"op", Value(name_of(operation.kind))}};
  // The key is written for a supersession alone, since read_operation would refuse it on any other
  // kind and the value could not be read back.
  if (operation.kind == OperationKind::Supersede) {
    members.push_back({"replacement", Value(operation.replacement.value_or(0))});
  }
  members.push_back({"sources", sources_value(operation.sources)});
  members.push_back({"target", Value(operation.target)});
  return Value(std::move(members));
}

Value plan_to_value(const ReconciliationPlan& plan) {
  core::json::Array operations;
  operations.reserve(plan.operations.size());
  for (const auto& operation : plan.operations) operations.push_back(operation_to_value(operation));
  return Value(core::json::Object{{"operations", Value(std::move(operations))}, {"snapshot", Value(plan.snapshot)}});
}

std::string plan_compact_text(const ReconciliationPlan& plan) {
  core::json::Array operations;
  operations.reserve(plan.operations.size());
  for (const auto& operation : plan.operations) operations.push_back(compact_operation(operation));
  const Value compact(core::json::Object{{"snapshot", Value(plan.snapshot)}, {"operations", Value(std::move(operations))}});
  // Only texts and integers: the writer cannot fail.
  return core::json::write(compact, core::json::MemberOrder::Declared).value_or(std::string());
}

// The order of operations and of the sources within one still counts: sources 0, 2 and 2, 0 give
// different digests.
std::string plan_digest(const ReconciliationPlan& plan) { return core::text::sha256_hex(plan_compact_text(plan)); }

}  // namespace zelvan::reconciliation
