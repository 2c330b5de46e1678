// The host's commands: one JSON object whose "action" names the variant and
// whose other members are the variant's. Each is decoded in full before any
// handler runs; a command that does not decode reaches no handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account.h"
#include "account_browser.h"
#include "account_session/account_session.h"
#include "account_trust/peer_scope.h"
#include "cloud_sync/credential.h"
#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"
#include "processing_devices/job_messages.h"
#include "processing_devices/targets.h"

namespace quadrel::ffi {

using core::account_session::AccountSession;
using core::account_trust::PeerScope;
using core::json::Value;
using core::processing_devices::JobReply;
using core::processing_devices::JobRequest;
using core::processing_devices::Preferences;
using core::processing_devices::ProcessingTarget;

// A command text may be at most this long, not counting its NUL.
inline constexpr std::size_t kMaxCommandBytes = 131072;

// The options of a browser sign-in; closed.
using account_browser::BrowserLoginOptions;

using account::LoginOptions;

// A pairing operation at the account service, tagged by "op"; its records
// are closed and their members required. Kept as decoded for the pairing
// task.
struct PairingRequest {
  enum class Op : std::uint8_t { Fleet, Create, Get, Claim, Accept, Cancel };
  Op op = Op::Get;
  Value value;  // the whole request, as the host wrote it
};

// A request to the cloud-integration task, tagged by "action": "begin"
// names a provider, "claim" a link id, "disable" an integration.
struct CloudRequest {
  enum class Action : std::uint8_t { Providers, List, Begin, Claim, Disable };
  Action action = Action::List;
  core::cloud_sync::CloudProvider provider = core::cloud_sync::CloudProvider::GoogleDrive;
  std::string link_id;
  core::domain::Uuid integration_id{};
};

namespace command {
struct Sharing {
  std::uint64_t id = 0;
  std::string account_id;
  Value request;
};
struct SharingDone {
  std::uint64_t id = 0;
};
struct BrowserLogin {
  BrowserLoginOptions options;
};
struct BrowserLoginWorkspace {
  BrowserLoginOptions options;
  bool claim_unbound = false;
};
struct AdoptBrowserLogin {
  std::uint64_t source = 0;
  std::uint64_t id = 0;
  std::string account_id;
  std::string service;
};
struct BrowserCallback {
  std::uint64_t id = 0;
  std::string url;
};
struct BrowserCancel {
  std::uint64_t id = 0;
};
struct Login {
  LoginOptions options;
};
struct Resume {
  AccountSession session;
};
struct TrustReply {
  std::uint64_t id = 0;
  std::optional<std::vector<PeerScope>> reply;  // the approved peers
  std::optional<std::string> error;
};
struct SessionSaved {
  std::uint64_t id = 0;
};
struct SetPreferences {
  Preferences preferences;
};
struct ValidateProcessingTarget {
  ProcessingTarget target;
};
struct Approvals {
  std::vector<PeerScope> peers;
};
struct DeviceAccess {
  PeerScope peer;
  bool revoked = false;
};
struct Pairing {
  std::uint64_t id = 0;
  PairingRequest request;
};
struct PairingDone {
  std::uint64_t id = 0;
};
struct Cloud {
  std::uint64_t id = 0;
  CloudRequest request;
};
struct CloudDone {
  std::uint64_t id = 0;
};
// The host's answer to one of its requests: "reply" already decoded by
// its record's rules, or "error". A reply may hold credentials: its
// strings are wiped when it goes.
template <int kFamily>
struct HostReply {
  std::uint64_t id = 0;
  std::optional<Value> reply;
  std::optional<std::string> error;
  ~HostReply() {
    if (reply) core::json::wipe_strings(*reply);
  }
};
using CloudReply = HostReply<0>;  // a cloud integration request's
struct ProcessingOpen {
  std::uint64_t id = 0;
  PeerScope peer;
};
struct ProcessingRequest {
  std::uint64_t id = 0;
  std::uint64_t channel = 0;
  JobRequest command;
};
struct ProcessingReply {
  std::uint64_t id = 0;
  JobReply reply;
};
struct ProcessingClose {
  std::uint64_t channel = 0;
};
struct BackgroundSync {
  std::uint64_t duration_ms = 0;
};
struct Refresh {};
struct Logout {};
using Reply = HostReply<1>;  // a record request's
}  // namespace command

// In declared order: the variant's index is the action's position.
using Command =
    std::variant<command::Sharing, command::SharingDone, command::BrowserLogin, command::BrowserLoginWorkspace,
                 command::AdoptBrowserLogin, command::BrowserCallback, command::BrowserCancel, command::Login,
                 command::Resume, command::TrustReply, command::SessionSaved, command::SetPreferences,
                 command::ValidateProcessingTarget, command::Approvals, command::DeviceAccess, command::Pairing,
                 command::PairingDone, command::Cloud, command::CloudDone, command::CloudReply,
                 command::ProcessingOpen, command::ProcessingRequest, command::ProcessingReply,
                 command::ProcessingClose, command::BackgroundSync, command::Refresh, command::Logout,
                 command::Reply>;

inline constexpr std::string_view kCommandActions[] = {
    "sharing",         "sharing_done",       "browser_login",    "browser_login_workspace",
    "adopt_browser_login", "browser_callback", "browser_cancel",   "login",
    "resume",          "trust_reply",        "session_saved",    "preferences",
    "validate_processing_target", "approvals", "device_access",  "pairing",
    "pairing_done",    "cloud",              "cloud_done",       "cloud_reply",
    "processing_open", "processing_request", "processing_reply", "processing_close",
    "background_sync", "refresh",            "logout",           "reply"};

// Reads a command text: one JSON value nested at most 128 levels deep, only
// white space after it, an object with a known "action" and that action's
// members by its rules.
core::json::Decoded<Command> read_command(std::string_view text);
// The same for a value already parsed.
core::json::Decoded<Command> read_command_value(const Value& value);

}  // namespace quadrel::ffi
