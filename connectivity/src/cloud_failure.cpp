#include "cloud_failure.h"

#include <algorithm>

namespace quadrel::cloud {

AccountCloudError retry_after(std::uint64_t seconds) {
  AccountCloudError error = account_error(AccountCloudKind::RetryAfter);
  error.retry_after_s = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(seconds, 1, 3600));
  return error;
}

std::string_view error_code(const AccountCloudError& error) {
  switch (error.kind) {
    case AccountCloudKind::RetryAfter: return "retry_later";
    case AccountCloudKind::Account:
    case AccountCloudKind::LeaseExpired: return "account_unavailable";
    case AccountCloudKind::ReauthorizationRequired: return "reauthorization_required";
    case AccountCloudKind::LinkExpired: return "link_expired";
    case AccountCloudKind::ConsentNotCompleted: return "consent_denied";
    case AccountCloudKind::ProviderNotConfigured:
    case AccountCloudKind::GrantNotApplicable: return "provider_unavailable";
    case AccountCloudKind::ServiceUnavailable:
    case AccountCloudKind::Invalid:
    case AccountCloudKind::PeerOrProviderUnavailable:
    case AccountCloudKind::ProviderUnavailable:
    case AccountCloudKind::GrantLimit: return "service_unavailable";
  }
  return "service_unavailable";
}

std::string_view error_code(const TransferFailure& failure) {
  static constexpr std::string_view kCodes[kind::kCount] = {
      "provider_unavailable", "reauthorization_required", "paused",           "paused",
      "retry_later",          "drive_full",               "drive_unavailable", "drive_unavailable",
      "drive_unavailable",    "drive_unavailable",        "invalid_cloud_data", "invalid_cloud_data",
      "drive_unavailable",    "drive_unavailable",        "drive_unavailable", "drive_unavailable",
      "",                     "drive_unavailable",        "",                  "paused",
      "invalid_cloud_data",   "link_expired"};
  if (failure.kind == kind::kAccountCloud) return error_code(failure.account);
  if (failure.kind == kind::kHostAnswered) return failure.flag ? "invalid_cloud_data" : "paused";
  if (failure.kind >= kind::kCount) return "invalid_cloud_data";
  return kCodes[failure.kind];
}

}  // namespace quadrel::cloud
