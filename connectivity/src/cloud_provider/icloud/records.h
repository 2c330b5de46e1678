// Objects stored in iCloud as CloudKit records of the type
// "QuadrelCiphertext": picking the one record of an answer, judging a
// record and reading its object, checking an object named by a caller, and
// checking the address CloudKit hands out for an asset's bytes. No I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cloud_provider/provider.h"
#include "json/value.h"
#include "url/url.h"

namespace quadrel::cloud_provider::icloud {

inline constexpr std::string_view kRecordType = "QuadrelCiphertext";
inline constexpr std::size_t kMaxChangeTagBytes = 1024;

// The one element of the answer's "records" whose "recordName" is the
// object name; InvalidData otherwise.
ProviderResult<core::json::Value> select_record(const core::json::Value& answer, std::string_view object_name);

// The object a record of the namespace holds, its checks in this order:
// the type and "deleted" (Conflict), the namespace field (Conflict), the
// digest (InvalidData), the record name against namespace and digest
// (Conflict), "bytes" as an unsigned integer (InvalidData) of 1..1048576
// (LimitExceeded), the asset's size against it (ContentMismatch), the
// change tag (InvalidData).
ProviderResult<StoredObject> read_record(std::string_view name_space, const core::json::Value& record);

// An object a caller names: namespace, digest, provider, name, id and
// change tag (InvalidData), then its size (LimitExceeded).
ProviderDone validate_object(const StoredObject& object);

// An asset address: at most 16384 bytes, absolute, no user, password or
// fragment, a host strictly below one of the domains, https on 443; else
// Redirect.
ProviderResult<core::url::Url> check_asset_url(std::string_view address, const std::vector<std::string>& domains);

}  // namespace quadrel::cloud_provider::icloud
