// Looking an object's CloudKit record up by its name, and finding the
// object stored under a namespace and digest.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "cloud_provider/provider.h"
#include "cloud_transfer/cloudkit_session.h"
#include "cloudkit_credentials.h"
#include "json/value.h"

namespace quadrel::cloud_provider::icloud {

// The record named by the namespace and digest (each 64 lowercase
// hexadecimal digits, else InvalidData and nothing sent), read and
// accepted; none when CloudKit reports it not found; a record-level error
// as its kind.
asio::awaitable<ProviderResult<std::optional<core::json::Value>>> lookup_record(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    std::string name_space, std::string digest, StopCheck stop);

// The object of that record, or none.
asio::awaitable<ProviderResult<std::optional<StoredObject>>> find_object(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    std::string name_space, std::string digest, StopCheck stop);

}  // namespace quadrel::cloud_provider::icloud
