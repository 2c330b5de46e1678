// One step of moving a shared copy between the owner's device and the
// recipient's, for the peer that sent it. Every step is admitted against
// this device's grant of the share, its signed-in session and the peer;
// everything the other account sends is checked before it is kept.
#pragma once

#include "base/engine_error.h"
#include "json/value.h"
#include "sharing/sharing_records.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::sharing {

inline constexpr std::size_t kPartBytes = 32'768;
inline constexpr std::uint64_t kPartLimit = std::uint64_t{1} << 49;
inline constexpr std::size_t kMaxReceiveCharacters = 43'692;

// The answers of transfer steps, tagged "result": a bare one, "offset"
// with the bytes held, "applied" with the version.
core::json::Value reply(std::string_view result);
core::json::Value offset_reply(std::uint64_t bytes);
core::json::Value applied_reply(std::uint64_t version);

// The SharedReply, tagged "result": "snapshot", "part", "offset" or
// "applied". The caller wraps it as {"result": "shared", "reply": ...}.
JsonResult run_transfer(NotebookStore& store, const peers::PeerScope& peer, const SharedScope& scope,
                        const SharedTransfer& transfer);

}  // namespace zelvan::sharing
