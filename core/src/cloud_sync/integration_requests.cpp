/*
 * Turns cloud integration commands into JSON and back, and reads the engine's replies into one
 * object form. Each action has a single record description that serves both reading and writing,
 * so the two directions agree on names, kinds and order. Commands and replies are chosen by
 * position: the name tables, the alternatives of CloudIntegrationCommand, the arguments of
 * read_chosen and the cases of the switches have to keep the same order. Replies are decoded to a
 * record and written out again, which is how an array reply becomes an object.
 */
#include "cloud_sync/integration_requests.h"

#include "json/record.h"
#include "json/tagged.h"
#include "text/secure.h"

namespace core::cloud_sync {

using namespace core::json;

namespace {

namespace a = integration_actions;

// A command may come as an object or as an array, and a member its description does not name makes
// the read fail.
constexpr json::Form kStrict{.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Refuse};

constexpr auto kScope = account_trust::kPeerScopeKind;
constexpr auto kIntegration = kIntegrationKind;
constexpr auto kCredential = kCredentialKind;
// Read through read_environment_word but kept as a plain string, which is written back just as it
// is held.
constexpr auto kEnvironment = kind::custom<std::string>(read_environment_word,
                                                        [](const std::string& word) { return Value(word); });
constexpr auto kOutcome = kind::custom<CloudKitOutcome>(read_outcome, outcome_to_value);

// Fits an action struct whose sole member is `scope`; an action that gains a member needs a
// description of its own.
template <class A>
constexpr auto scope_only() {
  return json::record_exact<A>(kStrict, field::required("scope", &A::scope, kScope));
}
template <class A>
constexpr auto scope_and_integration() {
  return json::record_exact<A>(kStrict, field::required("scope", &A::scope, kScope),
                               field::required("integration_id", &A::integration_id, kind::uuid));
}

constexpr auto kCleanupRevoked = scope_only<a::CleanupRevoked>();
constexpr auto kList = scope_only<a::List>();
// The order of the fields is part of the format: it is the order written, and the order in which
// the array form is read.
constexpr auto kConfigure = json::record_exact<a::Configure>(
    kStrict, field::required("scope", &a::Configure::scope, kScope),
    field::required("integration", &a::Configure::integration, kIntegration),
    field::required("credential", &a::Configure::credential, kCredential));
constexpr auto kDisable = scope_and_integration<a::Disable>();
constexpr auto kCredentials = scope_and_integration<a::Credentials>();
constexpr auto kUpdateCredential = json::record_exact<a::UpdateCredential>(
    kStrict, field::required("scope", &a::UpdateCredential::scope, kScope),
    field::required("integration_id", &a::UpdateCredential::integration_id, kind::uuid),
    field::required("credential", &a::UpdateCredential::credential, kCredential));
// Here integration_id comes straight after the scope, while kSettle and kReject put generation
// between them. Aligning the three would change the array form of the ones moved.
constexpr auto kReserve = json::record_exact<CloudKitReserve>(
    kStrict, field::required("scope", &CloudKitReserve::scope, kScope),
    field::required("integration_id", &CloudKitReserve::integration_id, kind::uuid),
    field::required("grant_id", &CloudKitReserve::grant_id, kind::text),
    field::required("credential_version", &CloudKitReserve::credential_version, kind::u64),
    field::required("request_id", &CloudKitReserve::request_id, kind::uuid),
    field::required("container", &CloudKitReserve::container, kind::text),
    field::required("environment", &CloudKitReserve::environment, kEnvironment),
    field::required("api_token_sha256", &CloudKitReserve::api_token_sha256, kind::text),
    field::required("now_ms", &CloudKitReserve::now_ms, kind::u64));
constexpr auto kSettle = json::record_exact<CloudKitSettle>(
    kStrict, field::required("scope", &CloudKitSettle::scope, kScope),
    field::required("generation", &CloudKitSettle::generation, kind::u64),
    field::required("integration_id", &CloudKitSettle::integration_id, kind::uuid),
    field::required("request_id", &CloudKitSettle::request_id, kind::uuid),
    field::required("grant_id", &CloudKitSettle::grant_id, kind::text),
    field::required("credential_version", &CloudKitSettle::credential_version, kind::u64),
    field::required("outcome", &CloudKitSettle::outcome, kOutcome));
// The members of kSettle in the same order, without the outcome at the end.
constexpr auto kReject = json::record_exact<CloudKitReject>(
    kStrict, field::required("scope", &CloudKitReject::scope, kScope),
    field::required("generation", &CloudKitReject::generation, kind::u64),
    field::required("integration_id", &CloudKitReject::integration_id, kind::uuid),
    field::required("request_id", &CloudKitReject::request_id, kind::uuid),
    field::required("grant_id", &CloudKitReject::grant_id, kind::text),
    field::required("credential_version", &CloudKitReject::credential_version, kind::u64));

// Calls `with` on the description of the action at `index`.
template <class With>
decltype(auto) with_action(std::size_t index, With&& with) {
  // The descriptions have different types, so `with` is instantiated once for each of them and
  // must return the same type every time. The index is that of the variant: 7 is CloudKitSettle
  // and gives kSettle, and 8, the last, takes the default.
  switch (index) {
    case 0: return with(kCleanupRevoked);
    case 1: return with(kList);
    case 2: return with(kConfigure);
    case 3: return with(kDisable);
    case 4: return with(kCredentials);
    case 5: return with(kUpdateCredential);
    case 6: return with(kReserve);
    case 7: return with(kSettle);
    default: return with(kReject);
  }
}

// The engine's answers: an object, or the array of the result and its
// members in declared order.
constexpr Form kClosed{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Refuse};

struct Busy {
  std::uint64_t retry_after_ms = 0;
};
struct Settled {
  std::uint64_t credential_version = 0;
  bool available = false;
};
struct Step {
  bool more = false;
};
struct Integrations {
  std::vector<CloudIntegration> integrations;
};
struct Credential {
  CloudIntegration integration;
  CloudCredential credential;
};
struct Ack {};

// Reads straight into the public CloudKitReservation, so read_cloudkit_reservation can return the
// record without copying it field by field.
constexpr auto kReserved = record<CloudKitReservation>(
    kClosed, field::required("request_id", &CloudKitReservation::request_id, kind::uuid),
    field::required("generation", &CloudKitReservation::generation, kind::u64),
    field::required("credential_version", &CloudKitReservation::credential_version, kind::u64),
    field::required("web_auth_token", &CloudKitReservation::web_auth_token, kind::text),
    field::required("lease_until_ms", &CloudKitReservation::lease_until_ms, kind::u64));
constexpr auto kBusy = record<Busy>(kClosed, field::required("retry_after_ms", &Busy::retry_after_ms, kind::u64));
constexpr auto kSettled =
    record<Settled>(kClosed, field::required("credential_version", &Settled::credential_version, kind::u64),
                    field::required("available", &Settled::available, kind::boolean));
constexpr auto kStep = record<Step>(kClosed, field::required("more", &Step::more, kind::boolean));
constexpr auto kIntegrations = record<Integrations>(
    kClosed, field::required("integrations", &Integrations::integrations, kind::list(kIntegrationKind)));
constexpr auto kCredentialReply =
    record<Credential>(kClosed, field::required("integration", &Credential::integration, kIntegrationKind),
                       field::required("credential", &Credential::credential, kCredentialKind));
// Members beside an "ack" are ignored on reading and, as the record has no fields, are missing
// from the normalised reply.
constexpr auto kAck = record<Ack>({.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore});

// The reply in its object form: "result", then the members in declared
// order.
template <class Description>
Decoded<Value> normalised_reply(const Tagged& tagged, const Description& description) {
  // A missing, extra or wrongly typed member stops here, before anything is built. With
  // ["cloudkit_busy",1500], the read gives retry_after_ms = 1500 and the steps below build
  // {"result":"cloudkit_busy","retry_after_ms":1500}.
  ZV_TRY_ASSIGN(auto record, description.read(tagged));
  Object out;
  // Pushed first so that "result" leads the object.
  out.push_back({"result", Value(kIntegrationReplyResults[tagged.variant])});
  Value fields = description.write(record);
  // The members are moved out, so `fields` must not be used for its contents afterwards.
  for (Member& member : fields.as_object()) out.push_back(std::move(member));
  // A reply can carry a web_auth_token or a credential, so the strings left in `fields` are wiped
  // before it is released. The returned object still holds the values.
  json::wipe_strings(fields);
  return Value(std::move(out));
}

}  // namespace

// Runs for each copy as well. A moved-from outcome is covered too, because moving from an optional
// leaves it engaged and its string is still wiped.
CloudKitOutcome::~CloudKitOutcome() {
  if (successor) core::wipe_text(*successor);
}

// Collects the members first and judges them afterwards, because "kind" may stand anywhere in the
// object and decides whether the others matter.
Decoded<CloudKitOutcome> read_outcome(const Value& value) {
  if (!value.is_object()) return decode_failure("expected an outcome object");
  const Value* kind = nullptr;
  const Value* successor = nullptr;
  bool repeated_successor = false;
  bool foreign = false;
  for (const Member& member : value.as_object()) {
    if (member.name == "kind") {
      // A second "kind" fails whatever the kind is, since there would be no telling which one
      // rules.
      if (kind) return decode_failure("kind: given twice");
      kind = &member.value;
    } else if (member.name == "successor") {
      // Noted but not refused yet: a repeat is an error for a "response" alone. The flag stays
      // true for a third one, as `successor` is already set by then.
      repeated_successor = successor != nullptr;
      successor = &member.value;
    } else {
      // Also held back until the kind is known.
      foreign = true;
    }
  }
  if (!kind) return decode_failure("kind: missing");
  // The kind is its word alone, not the one-member object other names take.
  if (!kind->is_string()) return decode_failure("kind: expected a word");
  auto position = read_enum(*kind, kOutcomeKindWords);
  if (!position) return core::fail(std::move(position).error());
  CloudKitOutcome outcome;
  // The cast relies on OutcomeKind and kOutcomeKindWords having the same order: "not_sent" is at
  // position 2, which is OutcomeKind::NotSent.
  outcome.kind = static_cast<OutcomeKind>(*position);
  // The other kinds leave before the member checks, so {"kind":"not_sent","successor":"x"} reads
  // and its successor is dropped.
  if (outcome.kind != OutcomeKind::Response) return outcome;
  if (foreign || repeated_successor) return decode_failure("a response holds only its successor");
  // A missing successor and a null one both leave the field unset. An empty string is different:
  // it is kept as a set successor and written back as "".
  if (successor && !successor->is_null()) {
    if (!successor->is_string()) return decode_failure("successor: expected a string or null");
    outcome.successor = successor->as_string();
  }
  return outcome;
}

Value outcome_to_value(const CloudKitOutcome& outcome) {
  // The order of the two set calls matters, since the outcome's hash depends on "kind" coming
  // first.
  Value value = Value::object();
  value.set("kind", kOutcomeKindWords[static_cast<std::size_t>(outcome.kind)]);
  if (outcome.kind == OutcomeKind::Response) {
    // An unset successor is written as null rather than left out, so {"kind":"response"} and the
    // same with a null successor produce one text, and so one hash.
    value.set("successor", outcome.successor ? Value(*outcome.successor) : Value(nullptr));
  }
  return value;
}

Decoded<CloudIntegrationCommand> read_integrations_command(const Value& command) {
  // The action may be its text or its position: 7 selects the same description as
  // "cloudkit_settle".
  ZV_TRY_ASSIGN(const Tagged tagged,
                split_variant(command, "action", kIntegrationActionNames, /*by_index=*/true, Shapes::ObjectOrArray));
  // The descriptions are listed in the order of kIntegrationActionNames, because `tagged` carries
  // a position: 7 has to find kSettle eighth in the list.
  return read_chosen<CloudIntegrationCommand>(tagged, kCleanupRevoked, kList, kConfigure, kDisable, kCredentials,
                                              kUpdateCredential, kReserve, kSettle, kReject);
}

Value integration_command_to_value(const CloudIntegrationCommand& command) {
  Object out;
  out.push_back({"action", Value(kIntegrationActionNames[command.index()])});
  with_action(command.index(), [&](const auto& description) {
    using R = typename std::decay_t<decltype(description)>::record_type;
    Value fields = description.write(std::get<R>(command));
    // Appended after "action" in the order the description wrote them, which makes the members lie
    // flat beside the action rather than in a nested object.
    for (Member& member : fields.as_object()) out.push_back(std::move(member));
  });
  return Value(std::move(out));
}

Decoded<Value> check_integration_reply(const Value& value) {
  ZV_TRY_ASSIGN(const Tagged tagged,
                split_variant(value, "result", kIntegrationReplyResults, false, Shapes::ObjectOrArray));
  // Positions in kIntegrationReplyResults again; "ack", at 6, takes the default. Unlike an action,
  // a result is matched by its text alone, as split_variant gets false for that option.
  switch (tagged.variant) {
    case 0: return normalised_reply(tagged, kReserved);
    case 1: return normalised_reply(tagged, kBusy);
    case 2: return normalised_reply(tagged, kSettled);
    case 3: return normalised_reply(tagged, kStep);
    case 4: return normalised_reply(tagged, kIntegrations);
    case 5: return normalised_reply(tagged, kCredentialReply);
    default: return normalised_reply(tagged, kAck);
  }
}

Decoded<CloudKitReservation> read_cloudkit_reservation(const Value& value) {
  ZV_TRY_ASSIGN(const Tagged tagged,
                split_variant(value, "result", kIntegrationReplyResults, false, Shapes::ObjectOrArray));
  // Position 0 is "cloudkit_reserved". Another valid result, such as "cloudkit_busy", is refused
  // here even if its own members are in order.
  if (tagged.variant != 0) return decode_failure("expected a cloudkit_reserved answer");
  return kReserved.read(tagged);
}

}  // namespace core::cloud_sync
