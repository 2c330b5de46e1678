// The failures of all cloud work: `TransferFailure`, one kind of 22 with a
// small payload, and `AccountCloudError`, the account service's cloud
// failures carried in kind 16; and the one error code text the user
// interface sees for each.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quadrel::cloud {

enum class AccountCloudKind : std::uint8_t {
  RetryAfter,
  ServiceUnavailable,
  Invalid,
  PeerOrProviderUnavailable,
  Account,
  ReauthorizationRequired,
  LinkExpired,
  ConsentNotCompleted,
  ProviderNotConfigured,
  ProviderUnavailable,
  GrantNotApplicable,
  LeaseExpired,
  GrantLimit,
};

enum class AccountSubKind : std::uint8_t { SignedOut, Inactive, RegisterDeviceFirst, AuthorizationChanged, Rejected };

struct AccountCloudError {
  AccountCloudKind kind = AccountCloudKind::Invalid;
  AccountSubKind account = AccountSubKind::Rejected;  // for `Account`
  std::uint32_t retry_after_s = 0;                     // for `RetryAfter`: 1 to 3600
  bool operator==(const AccountCloudError&) const = default;
};

inline AccountCloudError account_error(AccountCloudKind kind) { return {kind, AccountSubKind::Rejected, 0}; }
inline AccountCloudError account_refusal(AccountSubKind sub) { return {AccountCloudKind::Account, sub, 0}; }
// A busy service's delay, kept within 1 to 3600 seconds.
AccountCloudError retry_after(std::uint64_t seconds);

// The kinds by number, as the cloud Parts raise them.
namespace kind {
inline constexpr std::uint16_t kProviderUnavailable = 0;
inline constexpr std::uint16_t kReauthorization = 1;
inline constexpr std::uint16_t kStop = 2;
inline constexpr std::uint16_t kCancelled = 3;
inline constexpr std::uint16_t kProviderRetry = 4;
inline constexpr std::uint16_t kMalformed = 11;
inline constexpr std::uint16_t kDriveBusy = 13;
inline constexpr std::uint16_t kClientUnavailable = 14;
inline constexpr std::uint16_t kAccountCloud = 16;
inline constexpr std::uint16_t kHostAnswered = 18;
inline constexpr std::uint16_t kNotWanted = 19;
inline constexpr std::uint16_t kProtocol = 20;
inline constexpr std::uint16_t kLinkUnknown = 21;
inline constexpr std::uint16_t kCount = 22;
}  // namespace kind

struct TransferFailure {
  std::uint16_t kind = kind::kProtocol;  // 0 to 21
  bool flag = false;  // kind 18: the host refused (set) or deferred (clear)
  std::optional<std::uint32_t> retry_after_s;  // kinds 4 and 13
  AccountCloudError account;                   // kind 16
  bool operator==(const TransferFailure&) const = default;
};

inline TransferFailure failure(std::uint16_t kind) { return TransferFailure{kind, false, std::nullopt, {}}; }
inline TransferFailure account_failure(AccountCloudError error) {
  return TransferFailure{kind::kAccountCloud, false, std::nullopt, error};
}
inline TransferFailure host_failure(bool refused) {
  return TransferFailure{kind::kHostAnswered, refused, std::nullopt, {}};
}

std::string_view error_code(const AccountCloudError& error);
// "paused", "invalid_cloud_data", ...: the code of the kind, and of the
// account service's failure for kind 16.
std::string_view error_code(const TransferFailure& failure);

}  // namespace quadrel::cloud
