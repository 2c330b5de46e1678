// The outgoing objects of a run, one after another: each read from the
// host in parts of 32768 bytes, stored at the provider, and only once the
// provider answered with its stored record acknowledged to the host. The
// library keeps no copy beyond the object in hand.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "cloud_sync/cloud_objects.h"
#include "cloud_transfer/transfer_run.h"

namespace quadrel::cloud_transfer {

inline constexpr std::size_t kPartBytes = 32768;
inline constexpr std::size_t kMaxPartText = 43692;  // the base64 text of a part

// The provider's upload of one object's bytes: its stored record, or the
// failure.
using StoreObject = std::function<asio::awaitable<std::variant<cloud_provider::StoredObject, cloud::TransferFailure>>(
    const RunScope&, const core::cloud_sync::CloudObject&, std::string bytes)>;

// At most `limit` of `objects`, in order. A record of another integration
// or of 0 or more than 1048576 bytes, a part that is not the next one
// (its length, its "eof") or an answer of the wrong kind ends the call
// with kind 20; any other failure ends it with its kind, and the objects
// after it wait for a later run. Done, `changed` when one was uploaded.
asio::awaitable<TransferOutcome> upload_outgoing_objects(const RunScope& scope,
                                                         std::vector<core::cloud_sync::CloudObject> objects,
                                                         std::size_t limit, StoreObject store);

}  // namespace quadrel::cloud_transfer
