// The bound on the messages of the cloud control exchange between two of
// the user's devices: the compact JSON text of a command, a reply or an
// offer is at most 49152 bytes. The text is counted as it is written,
// never kept, and the writing stops at the first piece past the bound.
#pragma once

#include <cstddef>

#include "cloud_sync/control_offer.h"
#include "cloud_sync/sync_command.h"
#include "cloud_sync/sync_reply.h"
#include "json/value.h"

namespace core::cloud_sync {

inline constexpr std::size_t kControlMessageBound = 49152;

bool within_control_bound(const json::Value& message);
bool within_control_bound(const CloudCommand& command);
bool within_control_bound(const CloudReply& reply);
bool within_control_bound(const CloudControlOffer& offer);

}  // namespace core::cloud_sync
