// One device of the account as the account service lists it: the roster
// the engine keeps in the account trust and the connectivity library shows
// in its status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/fields.h"
#include "json/value.h"

namespace core::account_trust {

struct AccountDevice {
  std::string id;
  std::string endpoint_id;
  std::string name;
  std::string platform;
  bool revoked = false;
  std::optional<std::uint64_t> revocation_generation;
  bool online = false;
  bool sync_enabled = false;
  bool desktop_ai = false;
  std::optional<std::string> sync_token;
  bool operator==(const AccountDevice&) const = default;
};

// Required members as declared; "revocation_generation" and "sync_token"
// absent or null are none; unknown members passed over, repeated ones
// refused; an object only.
json::Decoded<AccountDevice> read_account_device(const json::Value& value);
// Members in declared order, the optional ones left out when none.
json::Value account_device_value(const AccountDevice& device);
// The devices of a list that may be absent: empty for anything that is not
// an array of devices.
std::vector<AccountDevice> read_account_devices(const json::Value* devices);

}  // namespace core::account_trust
