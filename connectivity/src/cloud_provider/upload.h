// Storing one object on Google Drive or OneDrive under its name. Every
// check runs before the first request; a copy already stored under the
// name is taken only once it holds exactly the bytes, before any create
// and again after a create the provider refused as a conflict, so that
// nothing is stored twice and nothing different is ever replaced.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cloud_provider/provider.h"

namespace quadrel::cloud_provider {

// The multipart boundary of a Drive upload: "qd-" + the digest, with one
// "x" more for as long as the payload holds it.
std::string drive_upload_boundary(std::string_view digest, std::string_view payload);

// The Drive multipart body: the metadata part naming the object in the
// application data space, then the payload.
std::string drive_upload_body(std::string_view boundary, std::string_view name, std::string_view payload);

// The object of `name_space` and `digest` stored with exactly `payload`:
// InvalidData for a namespace or digest that is not 64 lower-case
// hexadecimal digits, LimitExceeded for more than 1048576 bytes,
// ContentMismatch for none or bytes of another digest, all before any
// request; Conflict when a stored copy differs; ServerError without a
// delay when the provider accepted the bytes without storing them yet;
// Unsupported on an iCloud client. The stored record is checked to name
// the digest and the size sent.
asio::awaitable<ProviderResult<StoredObject>> upload_object(const ProviderSession& session, const StopCheck& stop,
                                                            std::string name_space, std::string digest,
                                                            std::string payload);

}  // namespace quadrel::cloud_provider
