/*
 * Describes the binding, device and snapshot records and reads and writes them through those
 * descriptions. The nesting runs through the public functions: a snapshot reads its devices with
 * read_trust_device, which reads each binding with read_trust_binding, so one bad binding fails
 * the whole snapshot.
 */
#include "account_trust/trust_snapshot.h"

#include "json/record.h"

namespace core::account_trust {

using namespace core::json;

namespace {

// Shared by the three records below, so an undeclared member is refused in each of them. It does
// not reach into "own": the scope has its own record, which passes over members it does not know.
constexpr Form kStrict{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse};

constexpr auto kBindingRecord = record<TrustBinding>(
    kStrict, field::required("device_id", &TrustBinding::device_id, kind::text),
    field::required("endpoint_id", &TrustBinding::endpoint_id, kind::text),
    field::required("generation", &TrustBinding::generation, kind::u64));

constexpr auto kDeviceRecord = record<TrustDevice>(
    kStrict,
    field::required("binding", &TrustDevice::binding, kind::custom<TrustBinding>(&read_trust_binding, &trust_binding_value)),
    field::required("revoked", &TrustDevice::revoked, kind::boolean));

// Only the shape is settled here. The version is not compared with kSnapshotVersion, and two
// devices with the same id both stay in the list, so code that relies on either has to check it
// after reading.
constexpr auto kSnapshotRecord = record<AccountTrustSnapshot>(
    kStrict, field::required("version", &AccountTrustSnapshot::version, kind::unsigned_int<std::uint8_t>),
    field::required("service", &AccountTrustSnapshot::service, kind::text),
    field::required("account_id", &AccountTrustSnapshot::account_id, kind::text),
    field::required("own", &AccountTrustSnapshot::own, kPeerScopeKind),
    field::required("devices", &AccountTrustSnapshot::devices,
                    kind::list(kind::custom<TrustDevice>(&read_trust_device, &trust_device_value))));

}  // namespace

Decoded<TrustBinding> read_trust_binding(const Value& value) { return kBindingRecord.read(value); }
Value trust_binding_value(const TrustBinding& binding) { return kBindingRecord.write(binding); }
Decoded<TrustDevice> read_trust_device(const Value& value) { return kDeviceRecord.read(value); }
Value trust_device_value(const TrustDevice& device) { return kDeviceRecord.write(device); }
Decoded<AccountTrustSnapshot> read_account_trust_snapshot(const Value& value) { return kSnapshotRecord.read(value); }
Value account_trust_snapshot_value(const AccountTrustSnapshot& snapshot) { return kSnapshotRecord.write(snapshot); }

}  // namespace core::account_trust
