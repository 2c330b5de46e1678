// The provider operations a transfer run moves objects with, each on the
// session its provider access opened: Google Drive and OneDrive over
// their HTTP APIs, iCloud through CloudKit with the credential's broker.
// Every operation asks the run's provider guard, which stops it once the
// lease or the access has run out, and hands the provider's failure on as
// the run's kind.
#pragma once

#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "cloud_sync/cloud_objects.h"
#include "cloud_transfer/cloud_check.h"
#include "cloud_transfer/run_steps.h"

namespace quadrel::cloud_transfer {

// The object stored under its name with exactly `bytes`: the provider's
// record of it, or why not.
asio::awaitable<std::variant<cloud_provider::StoredObject, cloud::TransferFailure>> upload_object(
    const RunScope& scope, const core::cloud_sync::CloudObject& object, std::string bytes);

// Listing, download, upload and garbage deletion on the run's provider.
ProviderOperations provider_operations();

// The cloud check task the session loop starts: its run moves the peer's
// objects through these operations.
CloudCheckTask transfer_check_task();

}  // namespace quadrel::cloud_transfer
