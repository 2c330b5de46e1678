// Garbage collection of one cloud object: removing the copies stored under
// its name, and only copies whose content was downloaded and proved to be
// the object. A copy that changed while it was looked at stays: Drive by
// its version read again just before the delete, OneDrive by a delete on
// the item's eTag, CloudKit by the record's change tag. Drive's work may
// span calls, carried by the delete cursor a call answers.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cloud_provider/provider.h"
#include "cloud_transfer/cloudkit_session.h"
#include "cloudkit_credentials.h"
#include "json/value.h"

namespace quadrel::cloud_provider::garbage {

enum class UnusableTag : std::uint8_t { DriveVersion, OneDriveETag };

struct DeleteOutcome {
  // Handed back on the next call for the object; none when nothing is left
  // to resume.
  std::optional<std::string> cursor;
  std::uint64_t verified = 0;  // copies downloaded and proved before their delete
  std::uint64_t deleted = 0;   // deletes the provider confirmed
  bool absent = false;         // the object was found gone at the end
  // A copy's version tag could not be trusted; the call stopped there.
  std::optional<UnusableTag> unusable_tag;

  bool operator==(const DeleteOutcome&) const = default;
};

// One listed Drive file the call may delete, with its listed version.
struct DriveEntry {
  StoredObject object;
  std::string version;
};

// The continuation a delete cursor carries for this provider, object and
// size; none without a cursor or with a null one. Gone for anything else:
// over 16384 bytes, not exactly the cursor's five members, another
// provider, namespace, object or size, a continuation outside 1..8192 bytes.
ProviderResult<std::optional<std::string>> decode_delete_cursor(CloudProvider provider, std::string_view name_space,
                                                                std::string_view object_id, std::uint64_t bytes,
                                                                const std::optional<std::string>& cursor);
// {"provider","namespace","object_id","bytes","continuation"}, compact.
std::string encode_delete_cursor(CloudProvider provider, std::string_view name_space, std::string_view object_id,
                                 std::uint64_t bytes, const std::optional<std::string>& continuation);

// A Drive file's metadata names this object: an octet-stream in the
// application data space (Conflict otherwise), then match_drive_file.
ProviderResult<StoredObject> check_drive_file(const ProviderClient& client, std::string_view name_space,
                                              std::string_view object_id, std::uint64_t bytes,
                                              const core::json::Value& metadata);
// The file read as an object of the namespace with this digest and size;
// Conflict otherwise.
ProviderResult<StoredObject> match_drive_file(const ProviderClient& client, std::string_view name_space,
                                              std::string_view object_id, std::uint64_t bytes,
                                              const core::json::Value& metadata);
// The checked file as an entry, its id not among `taken` (Conflict).
ProviderResult<DriveEntry> drive_entry(const ProviderClient& client, std::string_view name_space,
                                       std::string_view object_id, std::uint64_t bytes,
                                       const core::json::Value& metadata, std::set<std::string>& taken);
// "version" as 1 to 20 ASCII digits of a value in 1..2^64-1; none else.
std::optional<std::string> drive_version(const core::json::Value& metadata);
// A strong, quoted eTag of 3 to 1024 bytes: "!" or 0x23..0x7E between the
// quotes.
bool is_quoted_etag(std::string_view etag);

// One call on Google Drive or OneDrive.
asio::awaitable<ProviderResult<DeleteOutcome>> delete_objects(const ProviderSession& session, std::string name_space,
                                                              std::string object_id, StopCheck stop,
                                                              std::uint64_t bytes, std::optional<std::string> cursor);

// One call on iCloud; it never takes or leaves a cursor.
asio::awaitable<ProviderResult<DeleteOutcome>> delete_objects(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    std::string name_space, std::string object_id, StopCheck stop, std::uint64_t bytes,
    std::optional<std::string> cursor);

}  // namespace quadrel::cloud_provider::garbage
