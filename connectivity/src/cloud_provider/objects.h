// Objects in Google Drive's application data space and in OneDrive's
// application folder: found by name, downloaded with their size and
// digest proved, verified after an upload; and the item operations of the
// cloud garbage collection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "cloud_provider/provider.h"
#include "json/value.h"
#include "url/url.h"

namespace quadrel::cloud_provider {

using QueryPairs = std::vector<std::pair<std::string_view, std::string>>;
// Appends the pairs form-encoded, in their order, after any query the
// address has.
void append_query(core::url::Url& url, const QueryPairs& pairs);

// Well-formed before a download: namespace and digest of 64 lowercase
// hexadecimal digits, the client's provider, the name they make, a usable
// id and a size of 1..1048576 bytes.
ProviderDone validate_object(const ProviderClient& client, const StoredObject& object);

// "drive/v3/files/<id>" on the API base.
ProviderResult<core::url::Url> drive_file_url(const ProviderClient& client, std::string_view id);
// "v1.0/me/drive/special/approot:/<name>", with ":/<action>" when an action
// is given. The name must be an object name: a dot segment or a "/" would
// move the item path.
ProviderResult<core::url::Url> graph_item_path(const ProviderClient& client, std::string_view name,
                                               std::string_view action);
// An address OneDrive hands out for content: at most 16384 bytes, absolute,
// no credentials or fragment, a host below one of the content domains,
// https on port 443. Else Redirect.
ProviderResult<core::url::Url> check_download_url(std::string_view address, const std::vector<std::string>& domains);

// The objects stored under the name of `digest` in `name_space`.
asio::awaitable<ProviderResult<std::vector<StoredObject>>> drive_find_objects(const ProviderSession& session,
                                                                               const StopCheck& stop,
                                                                               std::string name_space,
                                                                               std::string digest);
// The object's bytes, once their length and SHA-256 match the object.
asio::awaitable<ProviderResult<std::string>> drive_download_object(const ProviderSession& session,
                                                                   const StopCheck& stop, StoredObject object);
// Downloads every copy a find answered, one after another; each must hold
// exactly `uploaded`. Answers the first.
asio::awaitable<ProviderResult<StoredObject>> verify_upload(const ProviderSession& session, const StopCheck& stop,
                                                            std::vector<StoredObject> found, std::string uploaded);

namespace garbage {

struct DrivePage {
  std::vector<core::json::Value> files;  // at most two, unparsed
  std::optional<std::string> next;
};

// One page of the Drive files that carry the object name.
asio::awaitable<ProviderResult<DrivePage>> drive_list_named(const ProviderSession& session, const StopCheck& stop,
                                                            std::string name_space, std::string digest,
                                                            std::optional<std::string> cursor);
// One Drive file's metadata; none when the file is absent.
asio::awaitable<ProviderResult<std::optional<core::json::Value>>> drive_file_metadata(const ProviderSession& session,
                                                                                      const StopCheck& stop,
                                                                                      std::string id);
// The OneDrive item under the object name; none when absent.
asio::awaitable<ProviderResult<std::optional<StoredObject>>> onedrive_lookup_named(const ProviderSession& session,
                                                                                   const StopCheck& stop,
                                                                                   std::string name_space,
                                                                                   std::string digest,
                                                                                   std::uint64_t expected_size);

}  // namespace garbage

}  // namespace quadrel::cloud_provider
