// The op "cloud_integrations": how the connectivity library's cloud work,
// through the user interface, reads and changes the signed-in account's
// cloud integrations: lists them, configures and disables them, takes and
// renews their provider credentials, removes the cloud data of revoked
// links and runs the CloudKit token reservations.
#pragma once

#include <any>
#include <string_view>
#include <variant>

#include "base/engine_error.h"
#include "cloud_sync/cloudkit_reservations.h"
#include "cloud_sync/secrets.h"
#include "json/fields.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::cloud_sync {

// The commands are the core's records, read in the engine's form: an
// object, or an array of the action (one of the nine texts, or its position
// 0 to 8) and its members in the order requesters write them.
namespace integration_actions = core::cloud_sync::integration_actions;
using core::cloud_sync::CloudIntegrationCommand;
using core::cloud_sync::kIntegrationActionNames;
using core::cloud_sync::read_integrations_command;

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
