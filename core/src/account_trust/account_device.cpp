#include "account_trust/account_device.h"

#include "json/record.h"

namespace core::account_trust {

using namespace core::json;

namespace {

constexpr auto kAccountDeviceRecord = record<AccountDevice>(
    {.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore},
    field::required("id", &AccountDevice::id, kind::text),
    field::required("endpoint_id", &AccountDevice::endpoint_id, kind::text),
    field::required("name", &AccountDevice::name, kind::text),
    field::required("platform", &AccountDevice::platform, kind::text),
    field::required("revoked", &AccountDevice::revoked, kind::boolean),
    field::optional("revocation_generation", &AccountDevice::revocation_generation, kind::u64, Write::OmitWhenNone),
    field::required("online", &AccountDevice::online, kind::boolean),
    field::required("sync_enabled", &AccountDevice::sync_enabled, kind::boolean),
    field::required("desktop_ai", &AccountDevice::desktop_ai, kind::boolean),
    field::optional("sync_token", &AccountDevice::sync_token, kind::text, Write::OmitWhenNone));

}  // namespace

Decoded<AccountDevice> read_account_device(const Value& value) { return kAccountDeviceRecord.read(value); }
Value account_device_value(const AccountDevice& device) { return kAccountDeviceRecord.write(device); }

std::vector<AccountDevice> read_account_devices(const Value* devices) {
  if (devices == nullptr) return {};
  auto read = read_list<AccountDevice>(*devices, read_account_device);
  if (!read) return {};
  return std::move(read).value();
}

}  // namespace core::account_trust
