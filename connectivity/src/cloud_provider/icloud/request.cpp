#include "cloud_provider/icloud/request.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "cloud_provider/icloud/answers.h"
#include "cloud_provider/requests.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/secure.h"

namespace quadrel::cloud_provider::icloud {

using namespace asio::experimental::awaitable_operators;
using core::cloud_sync::CloudKitOutcome;
using core::cloud_sync::OutcomeKind;

// Held by the request's coroutine frame: a type of a named namespace.
namespace lending {

// One lease of one request, settled once.
struct LentToken {
  std::shared_ptr<cloudkit_credentials::CloudKitContext> broker;
  cloudkit_credentials::Reservation reservation;

  asio::awaitable<ProviderDone> settle(CloudKitOutcome outcome) {
    auto closed = co_await cloudkit_credentials::settle(broker, reservation, std::move(outcome));
    if (!closed) co_return core::fail(from_transfer_failure(closed.error()));
    co_return ProviderDone{};
  }
  asio::awaitable<ProviderDone> reject() {
    auto closed = co_await cloudkit_credentials::reject(broker, reservation);
    if (!closed) co_return core::fail(from_transfer_failure(closed.error()));
    co_return ProviderDone{};
  }
};

}  // namespace lending

using lending::LentToken;

namespace {

bool is_authentication_status(long status) { return status == 401 || status == 403 || status == 421; }
bool is_redirect_status(long status) { return status >= 300 && status <= 399; }

// The body or one of its "records" names an authentication failure.
bool names_authentication_failure(const core::json::Value& value) {
  if (is_authentication_error(value)) return true;
  const core::json::Value* records = value.is_object() ? value.find("records") : nullptr;
  if (records == nullptr || !records->is_array()) return false;
  for (const core::json::Value& record : records->as_array()) {
    if (is_authentication_error(record)) return true;
  }
  return false;
}

asio::awaitable<void> run_exchange(PreparedRequest prepared, std::optional<StepResult>* out) {
  *out = co_await send_prepared_request(std::move(prepared));
}


CloudKitOutcome outcome_of(OutcomeKind kind) {
  CloudKitOutcome outcome;
  outcome.kind = kind;
  return outcome;
}

// Settles with `kind` and answers `failure`, or the settle's own failure.
asio::awaitable<ProviderResult<core::json::Value>> settle_and_fail(LentToken& lent, OutcomeKind kind,
                                                                   ProviderError failure) {
  const ProviderDone settled = co_await lent.settle(outcome_of(kind));
  if (!settled) co_return core::fail(settled.error());
  co_return core::fail(failure);
}

std::string token_query(const core::text::SecureString& api_token, const core::text::SecureString& web_token) {
  std::string query = "ckAPIToken=";
  query += core::url::form_encode(std::string_view(api_token.data(), api_token.size()));
  query += "&ckWebAuthToken=";
  query += core::url::form_encode(std::string_view(web_token.data(), web_token.size()));
  return query;
}

// The POST as it goes out, both tokens in its query; the lease's token
// is wiped once copied there. None when the body cannot be written.
std::optional<http::Request> database_request(core::url::Url url, const core::text::SecureString& api_token,
                                              cloudkit_credentials::CloudKitLease& lease,
                                              const core::json::Value& body) {
  url.query = token_query(api_token, lease.web_auth_token);
  core::text::wipe(lease.web_auth_token.data(), lease.web_auth_token.size());
  std::optional<std::string> text = core::json::write(body);
  if (!text) {
    core::text::wipe(*url.query);
    return std::nullopt;
  }
  http::Request request;
  request.method = http::Method::Post;
  request.url = std::move(url);
  request.headers.push_back(http::Header{"content-type", core::text::SecureString("application/json")});
  request.body = std::move(*text);
  request.body_limit = [](long) { return kAnswerLimit; };
  return request;
}

cloudkit_credentials::Reservation reservation_of(const cloud_transfer::CloudKitSession& session,
                                                 const core::domain::Uuid& request_id) {
  cloudkit_credentials::Reservation reservation;
  reservation.request_id = request_id;
  reservation.container = session.container;
  reservation.api_token_sha256 = session.api_token_sha256;
  reservation.environment = session.environment;
  return reservation;
}

}  // namespace

ProviderError from_transfer_failure(const cloud::TransferFailure& failure) {
  if (failure.kind > static_cast<std::uint16_t>(ProviderErrorKind::HttpStatus)) {
    return provider_error(ProviderErrorKind::InvalidData);
  }
  return ProviderError{static_cast<ProviderErrorKind>(failure.kind), failure.retry_after_s, 0};
}

asio::awaitable<ProviderResult<core::json::Value>> send_request(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    std::string_view operation, core::json::Value body, StopCheck stop) {
  const ProviderDone before = may_continue(stop);
  if (!before) co_return core::fail(before.error());
  std::optional<core::url::Url> url = core::url::parse(database_path(session.environment, operation), session.root);
  if (!url || !url->same_origin(session.root)) co_return fail_with(ProviderErrorKind::InvalidData);
  cloudkit_credentials::CredentialScope scope;
  scope.container = session.container;
  scope.api_token_sha256 = session.api_token_sha256;
  scope.environment = session.environment;
  auto lease = co_await cloudkit_credentials::reserve(broker, std::move(scope));
  if (!lease) co_return core::fail(from_transfer_failure(lease.error()));
  LentToken lent{broker, reservation_of(session, lease->request_id)};
  std::optional<http::Request> request = database_request(std::move(*url), session.api_token, *lease, body);
  const ProviderDone lent_and_built = request ? may_continue(stop) : fail_with(ProviderErrorKind::InvalidData);
  if (!lent_and_built) {
    if (request) core::text::wipe(*request->url.query);
    const ProviderError failure = lent_and_built.error();
    co_return co_await settle_and_fail(lent, OutcomeKind::NotSent, failure);
  }
  // From here on the request may have reached the service.
  std::optional<StepResult> answered;
  ProviderError stopped;
  PreparedRequest prepared{session.http, std::move(*request)};
  const auto race = co_await (run_exchange(std::move(prepared), &answered) || watch_for_stop(stop, &stopped));
  if (race.index() == 1 || !answered) co_return co_await settle_and_fail(lent, OutcomeKind::Uncertain, stopped);
  if (!*answered) {
    const ProviderError failure = provider_error(ProviderErrorKind::Transport);
    co_return co_await settle_and_fail(lent, OutcomeKind::Uncertain, failure);
  }
  http::Response response = std::move(*answered).value();
  const long status = response.status;
  const std::optional<std::uint32_t> delay = retry_after(response.headers);

  CloudKitOutcome outcome = outcome_of(OutcomeKind::Response);
  if (is_authentication_status(status)) {
    outcome.kind = OutcomeKind::AuthenticationRejected;
  } else if (is_redirect_status(status)) {
    outcome.kind = OutcomeKind::Uncertain;
  } else {
    auto successor = next_web_auth_token(response.headers);
    if (!successor) {
      const ProviderError failure = successor.error();
      co_return co_await settle_and_fail(lent, OutcomeKind::Uncertain, failure);
    }
    if (*successor) outcome.successor = std::string((*successor)->begin(), (*successor)->end());
  }
  const ProviderDone settled = co_await lent.settle(std::move(outcome));
  if (!settled) co_return core::fail(settled.error());
  const ProviderDone after = may_continue(stop);
  if (!after) co_return core::fail(after.error());
  if (is_redirect_status(status))
    co_return core::fail(ProviderError{ProviderErrorKind::Redirect, std::nullopt, status});
  ProviderResult<std::string> answer = read_body(std::move(response), stop, kAnswerLimit);
  if (!answer) co_return core::fail(answer.error());
  if (!is_authentication_status(status)) {
    auto parsed = core::json::parse(*answer);
    if (parsed && names_authentication_failure(*parsed)) {
      const ProviderDone rejected = co_await lent.reject();
      if (!rejected) co_return core::fail(rejected.error());
      co_return fail_with(ProviderErrorKind::Unauthorized);
    }
  }
  co_return classify_answer(status, delay, *answer);
}

}  // namespace quadrel::cloud_provider::icloud
