// The family "sharing": this device's side of shares with other accounts.
// The owner's device authorizes a share, the recipient's accepts it, either
// revokes it. Transfers never run here: they come through the family
// "direct" with the peer that sent them.
#pragma once

#include "base/engine_error.h"
#include "sharing/sharing_records.h"
#include "store/notebook_store.h"

namespace zelvan::sharing {

// "authorize" {"authorized": true}, "accept" {"accepted": true}, "revoke"
// {"revoked": true}; "transfer" is always authentication_failed.
JsonResult run_command(NotebookStore& store, const SharedCommand& command);

}  // namespace zelvan::sharing
