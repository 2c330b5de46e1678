/*
 * Reads the reconciliation records from JSON by way of declarative field tables. A plan reads its
 * operations through read_operation, which first splits off the "op" tag and then picks the table
 * that fits the kind. Failures come back as the Decoded result, so one bad operation fails the
 * whole plan.
 */
#include "reconciliation/reconciliation_plan.h"

#include "json/record.h"
#include "json/tagged.h"

namespace zelvan::reconciliation {
namespace {

namespace field = core::json::field;
namespace kind = core::json::kind;
using core::json::Decoded;
using core::json::Value;

// Shared by the tables below, so a member that a table does not name fails the read.
constexpr core::json::Form kStrict{.shapes = core::json::Shapes::ObjectOnly, .unknown = core::json::Unknown::Refuse};

constexpr auto kSources = kind::list(kind::u64);

constexpr auto kPlainOperation = core::json::record<ReconciliationOperation>(
    kStrict, field::required("target", &ReconciliationOperation::target, kind::u64),
    field::required("sources", &ReconciliationOperation::sources, kSources));

// Kept apart from the plain table so that "replacement" is required here and refused for the other
// kinds.
constexpr auto kSupersession = core::json::record<ReconciliationOperation>(
    kStrict, field::required("target", &ReconciliationOperation::target, kind::u64),
    field::required("replacement", &ReconciliationOperation::replacement, kind::u64),
    field::required("sources", &ReconciliationOperation::sources, kSources));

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
  // The variant is a position in kOperationKindNames, so that array and the enum must keep the
  // same order.
  const auto operation_kind = static_cast<OperationKind>(tagged.variant);
  auto read = operation_kind == OperationKind::Supersede ? kSupersession.read(tagged) : kPlainOperation.read(tagged);
  if (!read) return read;
  // Neither table names the kind, so without this line a resolve would keep the default, Withdraw.
  read->kind = operation_kind;
  return read;
}

Decoded<ReconciliationPlan> read_plan(const Value& value) { return kPlan.read(value); }
Decoded<ReconciliationResponse> read_response(const Value& value) { return kResponse.read(value); }

}  // namespace zelvan::reconciliation
