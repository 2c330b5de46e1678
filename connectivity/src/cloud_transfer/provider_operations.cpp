/*
 * Binds listing, download, upload and garbage deletion to the storage a run has opened. Each
 * operation builds a stop check from the run's scope, picks the HTTP session or the CloudKit
 * session out of the access variant, awaits the provider's call and turns its result into a
 * variant of value or run failure. provider_operations puts the four functions into one table;
 * run_with_providers makes run steps of that table and drives a run with them; transfer_check_task
 * returns the coroutine that gives this run function to the cloud check. Nothing is kept between
 * calls.
 */
#include "cloud_transfer/provider_operations.h"

#include <utility>

#include "cloud_provider/garbage/delete_objects.h"
#include "cloud_provider/icloud/assets.h"
#include "cloud_provider/icloud/upload.h"
#include "cloud_provider/listing.h"
#include "cloud_provider/objects.h"
#include "cloud_provider/upload.h"

namespace quadrel::cloud_transfer {

namespace {

using cloud_provider::ProviderResult;
using cloud_provider::StoredObject;
using PageResult = std::variant<ListedPage, cloud::TransferFailure>;
using DownloadResult = std::variant<std::string, cloud::TransferFailure>;
using StoreResult = std::variant<StoredObject, cloud::TransferFailure>;
using DeletionResult = std::variant<GarbageDeletion, cloud::TransferFailure>;

// The access expiry serves as the deadline, so the guard says no at whichever comes first, that or
// the lease's expiry. With access ending at second 300 and the lease at second 120, work stops at
// 120 unless the lease is renewed before then.
cloud_provider::StopCheck run_guard(const RunScope& scope) {
  return provider_guard(scope.lease.context(), scope.access.expires);
}

// Null means that the run holds a CloudKit session; the operations branch on this. The pointer
// leads into the scope and is valid no longer than the scope's access.
const cloud_provider::ProviderSession* http_session(const RunScope& scope) {
  return std::get_if<cloud_provider::ProviderSession>(&scope.access.session);
}
// Call only after http_session gave null: std::get throws std::bad_variant_access when the variant
// holds the other kind.
const CloudKitSession& run_cloudkit(const RunScope& scope) { return std::get<CloudKitSession>(scope.access.session); }

PageResult page_of(ProviderResult<ListedPage> listed) {
  if (!listed) return transfer_failure(listed.error());
  return std::move(listed).value();
}

// An empty object is still a success, because the test is on the result and not on the length of
// the bytes.
DownloadResult bytes_of(ProviderResult<std::string> downloaded) {
  if (!downloaded) return transfer_failure(downloaded.error());
  return std::move(downloaded).value();
}

StoreResult record_of(ProviderResult<StoredObject> stored) {
  if (!stored) return transfer_failure(stored.error());
  return std::move(stored).value();
}

// The deletion call's resumption text is the target kept for the object;
// the object is deleted once it was found gone, and a version tag that
// could not be trusted stands against the deletion.
DeletionResult deletion_of(ProviderResult<cloud_provider::garbage::DeleteOutcome> outcome) {
  if (!outcome) return transfer_failure(outcome.error());
  // Only the presence of an unusable tag is passed on, not the tag itself.
  return GarbageDeletion{std::move(outcome->cursor), outcome->absent, outcome->unusable_tag.has_value()};
}

// The name and page are taken by value, so the coroutine frame owns them across the awaits. The
// scope is only referenced and must outlive the operation.
asio::awaitable<PageResult> list_run_page(const RunScope& scope, std::string name_space, std::optional<std::string> page) {
  const cloud_provider::StopCheck stop = run_guard(scope);
  if (const auto* session = http_session(scope)) {
    co_return page_of(co_await cloud_provider::list_objects(*session, std::move(name_space), stop, std::move(page)));
  }
  co_return page_of(co_await cloud_provider::icloud::list_objects(run_cloudkit(scope), scope.access.cloudkit,
                                                                  std::move(name_space), stop, std::move(page)));
}

asio::awaitable<DownloadResult> download_run_object(const RunScope& scope, StoredObject object) {
  const cloud_provider::StopCheck stop = run_guard(scope);
  if (const auto* session = http_session(scope)) {
    // Taken for any HTTP session; there is no further branch by provider here.
    co_return bytes_of(co_await cloud_provider::drive_download_object(*session, stop, std::move(object)));
  }
  co_return bytes_of(co_await cloud_provider::icloud::download_object(run_cloudkit(scope), scope.access.cloudkit,
                                                                      std::move(object), stop));
}

// Both the scope and the object are references read inside the coroutine, so the caller keeps them
// alive until the deletion has ended.
asio::awaitable<DeletionResult> remove_run_garbage(const RunScope& scope, const core::cloud_sync::CloudGcObject& object,
                                       std::optional<std::string> target) {
  const cloud_provider::StopCheck stop = run_guard(scope);
  if (const auto* session = http_session(scope)) {
    co_return deletion_of(co_await cloud_provider::garbage::delete_objects(
        *session, object.name_space, object.object_id, stop, object.bytes, std::move(target)));
  }
  co_return deletion_of(co_await cloud_provider::garbage::delete_objects(
      run_cloudkit(scope), scope.access.cloudkit, object.name_space, object.object_id, stop, object.bytes,
      std::move(target)));
}

// The operations table and the steps are built anew for each run, so two runs share no table
// through here.
asio::awaitable<TransferOutcome> run_with_providers(TransferRun run) {
  RunSteps steps = transfer_steps(provider_operations());
  cloud_provider::ProviderSettings settings;
  const TransferOutcome outcome = co_await run_transfer(std::move(run), std::move(steps), std::move(settings));
  co_return outcome;
}

asio::awaitable<void> check_with_providers(CloudCheckStart start) {
  RunTransfer run = run_with_providers;
  co_await run_check_task(std::move(start), std::move(run));
}

}  // namespace

asio::awaitable<StoreResult> upload_object(const RunScope& scope, const core::cloud_sync::CloudObject& object,
                                           std::string bytes) {
  const cloud_provider::StopCheck stop = run_guard(scope);
  if (const auto* session = http_session(scope)) {
    // The bytes are moved in whichever branch runs. This one returns, so the CloudKit call below
    // never gets a moved-from string.
    co_return record_of(
        co_await cloud_provider::upload_object(*session, stop, object.name_space, object.object_id, std::move(bytes)));
  }
  co_return record_of(co_await cloud_provider::icloud::upload_asset(run_cloudkit(scope), scope.access.cloudkit,
                                                                    object.name_space, object.object_id,
                                                                    std::move(bytes), stop));
}

ProviderOperations provider_operations() {
  ProviderOperations operations;
  operations.receive.list_page = list_run_page;
  operations.receive.download = download_run_object;
  operations.store = upload_object;
  operations.remove = remove_run_garbage;
  return operations;
}

CloudCheckTask transfer_check_task() { return check_with_providers; }

}  // namespace quadrel::cloud_transfer
