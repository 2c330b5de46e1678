/*
 * Checks a reply object tagged by "result" against the members its result calls for and, when they
 * fit, returns the same value. split_variant turns the result's text into a position, and the
 * switch reads the remaining members with the record description for that position. The decoded
 * record is dropped, so the structs serve just to give the descriptions typed fields to read into.
 */
#include "cloud_sync/integration_reply.h"

#include "cloud_sync/credential.h"
#include "json/record.h"
#include "json/tagged.h"

namespace core::cloud_sync {

using namespace core::json;

namespace {

// The array form is refused here, as is a member the description does not name.
constexpr Form kClosed{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse};

struct Reserved {
  domain::Uuid request_id{};
  std::uint64_t generation = 0;
  std::uint64_t credential_version = 0;
  std::string web_auth_token;
  std::uint64_t lease_until_ms = 0;
};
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

constexpr auto kReserved = record<Reserved>(
    kClosed, field::required("request_id", &Reserved::request_id, kind::uuid),
    field::required("generation", &Reserved::generation, kind::u64),
    field::required("credential_version", &Reserved::credential_version, kind::u64),
    field::required("web_auth_token", &Reserved::web_auth_token, kind::text),
    field::required("lease_until_ms", &Reserved::lease_until_ms, kind::u64));
constexpr auto kBusy = record<Busy>(kClosed, field::required("retry_after_ms", &Busy::retry_after_ms, kind::u64));
constexpr auto kSettled =
    record<Settled>(kClosed, field::required("credential_version", &Settled::credential_version, kind::u64),
                    field::required("available", &Settled::available, kind::boolean));
constexpr auto kStep = record<Step>(kClosed, field::required("more", &Step::more, kind::boolean));
constexpr auto kIntegrations = record<Integrations>(
    kClosed, field::required("integrations", &Integrations::integrations, kind::list(kIntegrationKind)));
constexpr auto kCredential =
    record<Credential>(kClosed, field::required("integration", &Credential::integration, kIntegrationKind),
                       field::required("credential", &Credential::credential, kCredentialKind));
constexpr auto kAck = record<Ack>({.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore});

}  // namespace

Decoded<Value> check_integration_reply(const Value& value) {
  ZV_TRY_ASSIGN(const Tagged tagged,
                split_variant(value, "result", kIntegrationReplyResults, false, Shapes::ObjectOnly));
  // The case numbers are positions in kIntegrationReplyResults, so reordering that table means
  // reordering the cases: "step" stands at 3 and must reach kStep.
  switch (tagged.variant) {
    case 0: ZV_TRY(kReserved.read(tagged)); break;
    case 1: ZV_TRY(kBusy.read(tagged)); break;
    case 2: ZV_TRY(kSettled.read(tagged)); break;
    case 3: ZV_TRY(kStep.read(tagged)); break;
    case 4: ZV_TRY(kIntegrations.read(tagged)); break;
    case 5: ZV_TRY(kCredential.read(tagged)); break;
    // Position 6, "ack", lands here; its description names no members and passes over those it
    // finds.
    default: ZV_TRY(kAck.read(tagged)); break;
  }
  // The input itself goes back, not a rebuilt record, so member order and the spelling of ids stay
  // as they came.
  return value;
}

}  // namespace core::cloud_sync
