/*
 * Converts pair grants and their signed envelopes to and from JSON values through compile-time
 * record descriptions. Two templates build each description twice, once for the Stored form and
 * once for the Carried one, and the readers pick by `form`. Writing has no form: grants and
 * envelopes go out through the stored descriptions.
 */
#include "account_trust/pair_grant.h"

#include "json/record.h"

namespace core::account_trust {

using namespace core::json;

namespace {

constexpr Form kExact{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse};

constexpr auto kBinding = kind::custom<TrustBinding>(&read_trust_binding, &trust_binding_value);

// The engine's stored grants take a scope in either of its forms; a grant a
// command carries, objects only.
template <Unknown kUnknown, class Scope>
constexpr auto grant_record(Scope kScope) {
  // kUnknown governs the grant's own members only. Entries of "generations" go through
  // read_trust_binding, which refuses undeclared members, so an extra member inside one binding
  // fails the read even in the carried form.
  return record<PairGrant>(
      {.shapes = Shapes::ObjectOnly, .unknown = kUnknown}, field::required("id", &PairGrant::id, kind::text),
      field::required("service", &PairGrant::service, kind::text),
      field::required("issuer", &PairGrant::issuer, kScope), field::required("left", &PairGrant::left, kScope),
      field::required("right", &PairGrant::right, kScope),
      field::required("issued_at_ms", &PairGrant::issued_at_ms, kind::u64),
      field::required("expires_at_ms", &PairGrant::expires_at_ms, kind::u64),
      field::optional("generations", &PairGrant::generations, kind::list(kBinding), Write::OmitWhenNone));
}
// An issuer given as ["a","d","e"] reads here and is refused by kCarriedGrant below.
constexpr auto kGrant = grant_record<Unknown::Refuse>(kPeerScopeKind);
constexpr auto kCarriedGrant = grant_record<Unknown::Ignore>(kPeerScopeObjectKind);

// These two give signed_grant_record a plain function of one value to take as its template
// argument; read_grant has a second parameter and so another type.
Decoded<PairGrant> read_stored_grant(const Value& value) { return kGrant.read(value); }
Decoded<PairGrant> read_carried_grant(const Value& value) { return kCarriedGrant.read(value); }

template <Decoded<PairGrant> (*kRead)(const Value&)>
constexpr auto signed_grant_record() {
  // kExact holds for both envelopes; only the reader of the inner grant differs between them.
  return record<SignedPairGrant>(
      kExact, field::required("grant", &SignedPairGrant::grant, kind::custom<PairGrant>(kRead, &grant_to_value)),
      field::required("signature", &SignedPairGrant::signature, kind::text));
}
constexpr auto kSignedGrant = signed_grant_record<&read_stored_grant>();
constexpr auto kCarriedSignedGrant = signed_grant_record<&read_carried_grant>();

}  // namespace


Decoded<PairGrant> read_grant(const Value& value, GrantForm form) {
  return form == GrantForm::Stored ? kGrant.read(value) : kCarriedGrant.read(value);
}
Decoded<SignedPairGrant> read_signed_grant(const Value& value, GrantForm form) {
  return form == GrantForm::Stored ? kSignedGrant.read(value) : kCarriedSignedGrant.read(value);
}
Value grant_to_value(const PairGrant& grant) { return kGrant.write(grant); }
Value signed_grant_to_value(const SignedPairGrant& signed_grant) { return kSignedGrant.write(signed_grant); }

}  // namespace core::account_trust
