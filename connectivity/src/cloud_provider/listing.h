// Listing the objects of a namespace page by page. Each call reads one
// page and answers an opaque cursor for the next, bound to the provider
// (or, on iCloud, the credential scope) and the namespace it was made for;
// nothing is kept between calls.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_provider/provider.h"
#include "cloud_transfer/cloudkit_session.h"
#include "cloudkit_credentials.h"
#include "url/url.h"

namespace quadrel::cloud_provider {

inline constexpr std::size_t kPageEntries = 100;
inline constexpr std::size_t kMaxCursorText = 16384;
inline constexpr std::size_t kMaxContinuationBytes = 8192;

struct ListingPage {
  std::vector<StoredObject> objects;
  std::optional<std::string> next;  // absent on the last page
};

// The path joined onto the API base (a path starting with "/" replaces
// the base's); InvalidData when it does not parse.
ProviderResult<core::url::Url> api_url(const core::url::Url& base, std::string_view path);

// A continuation link on the base's origin, without user, password or
// fragment, whose path is exactly `expected_path`; else Gone.
ProviderResult<core::url::Url> check_next_link(const core::url::Url& base, std::string_view link,
                                               std::string_view expected_path);

// The continuation of a Drive or OneDrive cursor made for this provider
// and namespace; none without a cursor; Gone for anything else.
ProviderResult<std::optional<std::string>> decode_cursor(const ProviderClient& client, std::string_view name_space,
                                                         const std::optional<std::string>& cursor);

// One page of the namespace's objects on Google Drive or OneDrive.
asio::awaitable<ProviderResult<ListingPage>> list_objects(const ProviderSession& session, std::string name_space,
                                                          StopCheck stop, std::optional<std::string> cursor);

namespace icloud {

// The continuation of an iCloud cursor made for this session's scope and
// namespace; none without a cursor; Gone for anything else.
ProviderResult<std::optional<std::string>> decode_page_cursor(const cloud_transfer::CloudKitSession& session,
                                                              std::string_view name_space,
                                                              const std::optional<std::string>& cursor);

// One page of the namespace's records in the private database.
asio::awaitable<ProviderResult<ListingPage>> list_objects(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    std::string name_space, StopCheck stop, std::optional<std::string> cursor);

}  // namespace icloud

}  // namespace quadrel::cloud_provider
