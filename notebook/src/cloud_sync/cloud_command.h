// The cloud commands inside the direct command "cloud": the core's records.
#pragma once

#include "cloud_sync/control_records.h"
#include "cloud_sync/sync_command.h"

namespace zelvan::cloud_sync {

namespace cloud_actions = core::cloud_sync::cloud_actions;
using core::cloud_sync::CloudChannel;
using core::cloud_sync::CloudCommand;
using core::cloud_sync::kCloudActions;
using core::cloud_sync::read_cloud_command;

}  // namespace zelvan::cloud_sync
