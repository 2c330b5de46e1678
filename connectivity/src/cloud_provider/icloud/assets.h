// The bytes of CloudKit assets: the verdict on an answer of an asset
// address, downloading a record's asset with its size and digest proved,
// and downloading an object a caller names once its record is still the
// one the caller holds.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "cloud_provider/provider.h"
#include "cloud_transfer/cloudkit_session.h"
#include "cloudkit_credentials.h"
#include "http/http_client.h"
#include "json/value.h"

namespace quadrel::cloud_provider::icloud {

// An asset address answers for itself: 200 goes on; 401 and 403 are
// ServerError (the address, not a token, was refused), 421 Unauthorized,
// 409 and 412 Conflict, 413 and 507 StorageFull, 429 RateLimited, 5xx
// ServerError, 3xx Redirect (never followed), anything else HttpStatus.
ProviderDone classify_asset_status(const http::Response& response);

// The bytes of the record's "ciphertext" asset: a GET of its download
// address, which must pass the asset address check, with neither token
// nor header; exactly the object's size and SHA-256.
asio::awaitable<ProviderResult<std::string>> download_asset(const cloud_transfer::CloudKitSession& session,
                                                            core::json::Value record, StoredObject object,
                                                            StopCheck stop);

// The object's bytes: its record looked up, which must read as the very
// object the caller holds (Conflict otherwise, and nothing is
// downloaded), then its asset. NotFound when no record is there.
asio::awaitable<ProviderResult<std::string>> download_object(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    StoredObject object, StopCheck stop);

}  // namespace quadrel::cloud_provider::icloud
