// Storing one object in iCloud: the checks before anything is sent, an
// existing record accepted only when it holds exactly the bytes, and for
// a new record the upload address reserved, the bytes posted to it and
// the record saved with the post's receipt. A record is never replaced or
// deleted here.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "cloud_provider/provider.h"
#include "cloud_provider/requests.h"
#include "cloud_transfer/cloudkit_session.h"
#include "cloudkit_credentials.h"
#include "url/url.h"

namespace quadrel::cloud_provider::icloud {

// The record now stored under the object name of namespace and digest:
// the existing one when it holds exactly `bytes`, else the one saved.
asio::awaitable<ProviderResult<StoredObject>> upload_asset(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    std::string name_space, std::string digest, std::string bytes, StopCheck stop);

// The existing record's object when its size and downloaded content are
// exactly `bytes`; Conflict otherwise.
asio::awaitable<ProviderResult<StoredObject>> verify_existing_record(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    StoredObject existing, const std::string& bytes, StopCheck stop);

// The bytes posted to an upload address with "content-type"
// "application/octet-stream" alone, no token: the answer, its body read
// up to the answer limit, or Transport.
asio::awaitable<StepResult> post_asset_bytes(core::url::Url url, const cloud_transfer::CloudKitSession& session,
                                             std::string bytes);

}  // namespace quadrel::cloud_provider::icloud
