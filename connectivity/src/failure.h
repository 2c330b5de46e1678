// The failure kinds of the connectivity library, and the texts the host
// sees for them.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/expected.h"

namespace quadrel {

enum class FailureKind : std::uint8_t {
  Configuration,
  AccountUnavailable,
  Authorization,
  AccountInactive,
  DeviceIdentityUnavailable,
  Identity,
  Protocol,
  Unreachable,
  Closed,
  Deferred,
  Storage,
};

// Success, or the kind a handler or check refused with.
using Outcome = core::Expected<void, FailureKind>;
inline core::Unexpected<FailureKind> refuse(FailureKind kind) { return core::Unexpected<FailureKind>{kind}; }

// The kind's own word ("configuration", "account_unavailable", ...): the
// error of a processing reply entry.
std::string_view failure_word(FailureKind kind);
// The status error code of the kind: "invalid_config", "service_unavailable",
// "not_authorized", "account_inactive", "device_identity_unavailable", and
// "connection_unavailable" for every later kind.
std::string_view status_code(FailureKind kind);

}  // namespace quadrel
