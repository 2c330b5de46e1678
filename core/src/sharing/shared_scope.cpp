/*
 * Reads and writes a share scope through one field table, so both directions agree on names, kinds
 * and order. The two readers differ just in whether the caller can keep arrays from reaching that
 * table.
 */
#include "sharing/shared_scope.h"

#include "json/record.h"

namespace core::sharing {
namespace {

using namespace json;

// The order of the fields is part of the format: it gives the place of each value in the array
// form and the order of written members, so moving a line changes both.
constexpr auto kScope = record<SharedScope>(
    {.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Refuse},
    field::defaulted("include_media", &SharedScope::include_media, kind::boolean, omit_default),
    field::required("recipient_email", &SharedScope::recipient_email, kind::text),
    field::required("share_id", &SharedScope::share_id, kind::text),
    field::required("owner_account", &SharedScope::owner_account, kind::text),
    field::required("recipient_account", &SharedScope::recipient_account, kind::text),
    field::required("resource_kind", &SharedScope::resource_kind, kind::text),
    field::required("resource_id", &SharedScope::resource_id, kind::uuid),
    field::required("generation", &SharedScope::generation, kind::u64),
    field::required("owner_device", &SharedScope::owner_device, kind::text),
    field::required("owner_endpoint", &SharedScope::owner_endpoint, kind::text),
    field::required("recipient_device", &SharedScope::recipient_device, kind::text),
    field::required("recipient_endpoint", &SharedScope::recipient_endpoint, kind::text));

}  // namespace

Decoded<SharedScope> read_shared_scope(const Value& value, ScopeForm form) {
  // Checked here because kScope itself accepts arrays; a null, text or number also stops at this
  // test.
  if (form == ScopeForm::ObjectOnly && !value.is_object()) return decode_failure("a share scope is an object");
  return kScope.read(value);
}

Decoded<SharedScope> read_shared_scope(const Value& value) { return read_shared_scope(value, ScopeForm::ObjectOrArray); }

Value shared_scope_value(const SharedScope& scope) { return kScope.write(scope); }

}  // namespace core::sharing
