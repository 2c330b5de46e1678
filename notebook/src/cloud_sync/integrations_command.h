// The op "cloud_integrations": how the connectivity library's cloud work,
// through the user interface, reads and changes the signed-in account's
// cloud integrations: lists them, configures and disables them, takes and
// renews their provider credentials, removes the cloud data of revoked
// links and runs the CloudKit token reservations.
#pragma once

#include <any>
#include <string_view>
#include <variant>

#include "cloud_sync/cloudkit_reservations.h"
#include "cloud_sync/secrets.h"
#include "ffi/engine_error.h"
#include "json/fields.h"
#include "peers/peer_scope.h"
#include "store/notebook_store.h"

namespace zelvan::cloud_sync {

namespace integration_actions {
struct CleanupRevoked {
  peers::PeerScope scope;
};
struct List {
  peers::PeerScope scope;
};
struct Configure {
  peers::PeerScope scope;
  CloudIntegration integration;
  CloudCredential credential;
};
struct Disable {
  peers::PeerScope scope;
  Uuid integration_id{};
};
struct Credentials {
  peers::PeerScope scope;
  Uuid integration_id{};
};
struct UpdateCredential {
  peers::PeerScope scope;
  Uuid integration_id{};
  CloudCredential credential;
};
}  // namespace integration_actions

using CloudIntegrationCommand =
    std::variant<integration_actions::CleanupRevoked, integration_actions::List, integration_actions::Configure,
                 integration_actions::Disable, integration_actions::Credentials,
                 integration_actions::UpdateCredential, CloudKitReserve, CloudKitSettle, CloudKitReject>;

inline constexpr std::string_view kIntegrationActionNames[] = {
    "cleanup_revoked", "list", "configure", "disable", "credentials", "update_credential", "cloudkit_reserve",
    "cloudkit_settle", "cloudkit_reject"};

// Tagged by "action" (one of the nine texts, or its position 0 to 8) with
// exactly the action's members, each once: an object, or an array of the
// action and its members in the order requesters write them. Ids read in
// any UUID text form; nested records are read strictly.
core::json::Decoded<CloudIntegrationCommand> read_integrations_command(const core::json::Value& command);
// The same, held in a std::any for the command family table.
core::json::Decoded<std::any> read_cloud_integrations_command(const core::json::Value& command);

// This device's scope must be the command's, byte for byte; "configure",
// "credentials", "update_credential" and "cloudkit_reserve" pass the sync
// gate; the account's record is loaded, the action runs on it and, for the
// actions that change it, the record is stored before the answer. A failed
// action or store leaves the file as it was. Answers the reply object,
// members in ascending key order; "credentials" and "cloudkit_reserved"
// replies hold secrets.
JsonResult run_integrations_command(NotebookStore& store, const CloudIntegrationCommand& command);

}  // namespace zelvan::cloud_sync
