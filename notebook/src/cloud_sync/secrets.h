// The sealed record of the signed-in account's cloud integrations: every
// integration with its credential and its CloudKit state, and the cloud
// links this device keeps with the account's other devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_sync/control_records.h"
#include "domain/ids.h"
#include "json/fields.h"
#include "text/secure.h"
#include "trust/peer_scope.h"

namespace zelvan::cloud_sync {

inline constexpr std::size_t kMaxIntegrations = 32;
inline constexpr std::size_t kMaxLinks = 256;
inline constexpr std::size_t kMaxCompletedReservations = 32;
inline constexpr std::size_t kMaxAlternates = 4;
inline constexpr std::size_t kMaxRejectedTokens = 64;

// The running CloudKit reservation of an integration.
struct CloudKitPending {
  Uuid request_id{};
  std::uint64_t generation = 0;
  std::string grant_id;
  std::uint64_t credential_version = 0;
  std::uint64_t lease_until_ms = 0;
  std::string binding;  // the credential digest when it was granted
  bool operator==(const CloudKitPending&) const = default;
};

// A finished reservation: settled (with an outcome hash) or abandoned.
struct CloudKitCompleted {
  CloudKitPending pending;
  std::optional<std::string> outcome_hash;
  std::uint64_t settled_version = 0;
  std::string settled_binding;
  bool rejected = false;
  bool operator==(const CloudKitCompleted&) const = default;
};

struct CloudKitJournal {
  std::uint64_t next_generation = 0;
  std::optional<CloudKitPending> pending;
  std::vector<CloudKitCompleted> completed;  // oldest first, at most 32
  bool operator==(const CloudKitJournal&) const = default;
};

// The device that supplied a CloudKit token, with its revocation count then.
struct CloudKitGrantor {
  peers::PeerScope device;
  std::uint64_t revocation_epoch = 0;
  bool operator==(const CloudKitGrantor&) const = default;
};

// A spare web auth token another device offered. The token is secret.
struct CloudKitAlternate {
  std::string token;
  CloudKitGrantor grantor;
  bool operator==(const CloudKitAlternate&) const = default;
  CloudKitAlternate() = default;
  CloudKitAlternate(const CloudKitAlternate&) = default;
  CloudKitAlternate(CloudKitAlternate&&) noexcept = default;
  CloudKitAlternate& operator=(const CloudKitAlternate&) = default;
  CloudKitAlternate& operator=(CloudKitAlternate&&) noexcept = default;
  ~CloudKitAlternate();
};

struct CloudKitRecovery {
  std::vector<CloudKitAlternate> alternates;  // oldest first, at most 4
  std::vector<std::string> rejected;          // token fingerprints, ascending, each once
  bool saturated = false;
  bool operator==(const CloudKitRecovery&) const = default;
};

// One integration of the account.
struct Config {
  CloudIntegration integration;
  CloudCredential credential;
  std::optional<CloudKitJournal> cloudkit_journal;
  std::optional<CloudKitGrantor> cloudkit_grantor;
  CloudKitRecovery cloudkit_recovery;
};

// A file as it was read: its sealed bytes, the associated data they were
// opened under and the plaintext they opened to. Bytes equal to `sealed`
// open under `associated_data` to exactly `plain`.
struct OpenedFile {
  std::vector<std::uint8_t> sealed;
  std::string associated_data;
  core::text::SecureBytes plain;
};

// The whole record. Maps are keyed by hyphenated lower-case UUID text, so
// their order is the ids' order.
struct Secrets {
  std::optional<peers::PeerScope> scope;
  std::optional<std::string> service;
  std::map<std::string, Config> integrations;
  std::map<std::string, Link> links;
  // The file the record was read from, when it was: storing the record
  // again compares against it instead of opening the file a second time
  // while the file still holds those very bytes. Not part of the record.
  std::shared_ptr<const OpenedFile> read_from;
};

// Undeclared members passed over, declared ones once; map keys in any UUID
// text form (a repeated key keeps its later entry); also the array forms.
// Written with every member in declared order ("cloudkit_journal" and
// "cloudkit_grantor" left out when none). The value holds secrets: wipe its
// strings once written out.
core::json::Decoded<Secrets> read_secrets(const core::json::Value& value);
core::json::Value secrets_to_value(const Secrets& secrets);
// The same record read straight from a stored text and written straight to
// text, without a parsed tree: read_secrets_text takes exactly the texts that
// parsing and read_secrets take, to the same record (a text the direct
// reading does not take goes through the tree); secrets_text is the compact
// text of secrets_to_value, or none when that has none. Wipe it once used.
core::json::Decoded<Secrets> read_secrets_text(std::string_view text);
// The direct reading alone, into a value-initialised `out`: false leaves the
// text to the tree (`out` is then unspecified).
bool read_secrets_directly(std::string_view text, Secrets& out);
// `expected_size` is room reserved for the text at once (a record's text
// grows by doubling otherwise, each step a fresh block to fill).
std::optional<std::string> secrets_text(const Secrets& secrets, std::size_t expected_size = 0);
core::json::Decoded<Config> read_config(const core::json::Value& value);
core::json::Value config_to_value(const Config& config);

// Appends `entry`, dropping the oldest past 32.
void push_completed(CloudKitJournal& journal, CloudKitCompleted entry);
// Moves a pending reservation, if any, to the completed list as abandoned.
void complete_pending(CloudKitJournal& journal);
// Drops the pending reservation and every completed one; "next_generation"
// stays. Answers whether anything was dropped.
bool reset_journal(CloudKitJournal& journal);

}  // namespace zelvan::cloud_sync
