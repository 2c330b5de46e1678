// The cloud storage credentials that a notebook keeps for its signed-in
// session live in the session's cloud integrations file under the notebook
// root ("cloud-integrations-" + the scope's key + ".enc"). The session store
// drops them before it replaces the session by one of another account,
// device or service, and before it forgets the session.
//
// This engine neither writes nor reads that file. So the drop succeeds with
// nothing to do when the session's file does not exist, and refuses with
// unsupported_version when it does: credentials it cannot strip from a
// record it cannot read must not be left behind silently.
#pragma once

#include "ffi/engine_error.h"
#include "store/notebook_store.h"

namespace zelvan::cloud_sync {

// Loads and checks the stored session (none: Json; a session that fails the
// check or names another endpoint: AuthenticationFailed), then looks for
// its integrations file: none is success, one is UnsupportedVersion, a
// failure to look is Io. Failures of the session load pass through.
EngineResult<void> clear_integration_credentials(NotebookStore& store);

}  // namespace zelvan::cloud_sync
