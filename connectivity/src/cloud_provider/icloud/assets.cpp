/*
 * Fetches a stored object's bytes from its CloudKit asset address and returns them only when they
 * match what the caller holds. download_object checks the object, looks up its record and compares
 * the two, then hands the record to download_asset, which takes the address from it, sends the
 * GET, judges the status and lastly proves the body. The stop check is asked before the lookup and
 * again before the GET, and goes along into both. The first step to fail ends the chain with its
 * error.
 */
#include "cloud_provider/icloud/assets.h"

#include <utility>

#include "cloud_provider/icloud/answers.h"
#include "cloud_provider/icloud/lookup.h"
#include "cloud_provider/icloud/records.h"
#include "cloud_provider/requests.h"
#include "text/digest.h"

namespace quadrel::cloud_provider::icloud {

namespace {

// The record's "/fields/ciphertext/value/downloadURL", when it is a text.
const std::string* download_address(const core::json::Value& record) {
  // A level that is missing or not an object turns the rest of the chain into null, so no shape of
  // record needs its own case. The result points into `record` and lives no longer than it.
  const core::json::Value* fields = record.is_object() ? record.find("fields") : nullptr;
  const core::json::Value* field = fields != nullptr && fields->is_object() ? fields->find("ciphertext") : nullptr;
  const core::json::Value* value = field != nullptr && field->is_object() ? field->find("value") : nullptr;
  const core::json::Value* address = value != nullptr && value->is_object() ? value->find("downloadURL") : nullptr;
  return address != nullptr && address->is_string() ? &address->as_string() : nullptr;
}

// Steps after a 200: exactly the object's bytes.
ProviderResult<std::string> proved_content(http::Response response, const StopCheck& stop,
                                           const StoredObject& object) {
  // The expected size is also the read limit. For an object of 12 bytes, 13 end as LimitExceeded
  // while reading; 11 are read and fail below as ContentMismatch.
  ProviderResult<std::string> body = read_body(std::move(response), stop, static_cast<std::size_t>(object.size));
  if (!body) return body;
  // The digest is computed only once the length fits.
  if (body->size() != object.size || core::text::sha256_hex(*body) != object.digest) {
    return fail_with(ProviderErrorKind::ContentMismatch);
  }
  return body;
}

}  // namespace

ProviderDone classify_asset_status(const http::Response& response) {
  const long status = response.status;
  const std::optional<std::uint32_t> delay = retry_after(response.headers);
  // The header's delay travels only with ServerError and RateLimited: a 401 with "retry-after: 7"
  // gives ServerError, 7, status 0.
  const auto with_delay = [delay](ProviderErrorKind kind) { return core::fail(ProviderError{kind, delay, 0}); };
  if (status == 200) return {};
  if (status == 401 || status == 403) return with_delay(ProviderErrorKind::ServerError);
  if (status == 409 || status == 412) return fail_with(ProviderErrorKind::Conflict);
  if (status == 413 || status == 507) return fail_with(ProviderErrorKind::StorageFull);
  if (status == 421) return fail_with(ProviderErrorKind::Unauthorized);
  if (status == 429) return with_delay(ProviderErrorKind::RateLimited);
  if (status >= 500 && status <= 599) return with_delay(ProviderErrorKind::ServerError);
  if (status >= 300 && status <= 399) return fail_with(ProviderErrorKind::Redirect);
  // The only kind here that keeps the HTTP status, as its name alone would not tell a 404 from a
  // 204.
  return core::fail(ProviderError{ProviderErrorKind::HttpStatus, std::nullopt, status});
}

// `session` is held by reference and must outlive the awaitable; the other parameters live in the
// coroutine's frame.
asio::awaitable<ProviderResult<std::string>> download_asset(const cloud_transfer::CloudKitSession& session,
                                                            core::json::Value record, StoredObject object,
                                                            StopCheck stop) {
  const std::string* address = download_address(record);
  if (address == nullptr) co_return fail_with(ProviderErrorKind::InvalidData);
  // The address comes out of an answer, so it is checked against the session's domains before
  // anything is sent.
  ProviderResult<core::url::Url> url = check_asset_url(*address, session.download_domains);
  if (!url) co_return core::fail(url.error());
  const ProviderDone go_on = may_continue(stop);
  if (!go_on) co_return core::fail(go_on.error());
  // The address alone grants access: no token, no header.
  asio::awaitable<StepResult> exchange =
      send_download_request(std::move(url).value(), session.http, content_limit(object.size));
  ProviderResult<http::Response> response = co_await send_watched(std::move(exchange), stop);
  if (!response) co_return core::fail(response.error());
  // Judged before the body is read, so an error page is never measured against the object.
  const ProviderDone verdict = classify_asset_status(*response);
  if (!verdict) co_return core::fail(verdict.error());
  co_return proved_content(std::move(response).value(), stop, object);
}

asio::awaitable<ProviderResult<std::string>> download_object(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    StoredObject object, StopCheck stop) {
  // Comes before the lookup, so an object of another provider or of size 0 costs no request.
  const ProviderDone valid = validate_object(object);
  if (!valid) co_return core::fail(valid.error());
  const ProviderDone go_on = may_continue(stop);
  if (!go_on) co_return core::fail(go_on.error());
  auto record = co_await lookup_record(session, std::move(broker), object.name_space, object.digest, stop);
  if (!record) co_return core::fail(record.error());
  // A lookup can succeed and still find no record.
  if (!*record) co_return fail_with(ProviderErrorKind::NotFound);
  ProviderResult<StoredObject> current = read_record(object.name_space, **record);
  if (!current) co_return core::fail(current.error());
  // The etag counts too: a record whose tag changed is a Conflict even if its content is the same.
  if (*current != object) co_return fail_with(ProviderErrorKind::Conflict);
  // `object` may be moved only now, after the lookup and the comparison have used it.
  co_return co_await download_asset(session, std::move(**record), std::move(object), std::move(stop));
}

}  // namespace quadrel::cloud_provider::icloud
