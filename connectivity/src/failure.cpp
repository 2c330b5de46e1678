/*
 * Turns a failure kind into one of two texts for the host: its own word by table lookup, or a
 * status code by a switch.
 */
#include "failure.h"

namespace quadrel {

// The table follows FailureKind's declared order, so Storage, value 10, picks the eleventh word; a
// new kind needs its word at the same place.
std::string_view failure_word(FailureKind kind) {
  static constexpr std::string_view kWords[] = {
      "configuration", "account_unavailable", "authorization", "account_inactive",
      "device_identity_unavailable", "identity", "protocol", "unreachable", "closed", "deferred", "storage"};
  return kWords[static_cast<std::size_t>(kind)];
}

std::string_view status_code(FailureKind kind) {
  switch (kind) {
    case FailureKind::Configuration: return "invalid_config";
    case FailureKind::AccountUnavailable: return "service_unavailable";
    case FailureKind::Authorization: return "not_authorized";
    case FailureKind::AccountInactive: return "account_inactive";
    case FailureKind::DeviceIdentityUnavailable: return "device_identity_unavailable";
    default: return "connection_unavailable";
  }
}

}  // namespace quadrel
