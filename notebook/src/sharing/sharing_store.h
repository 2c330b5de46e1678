// The sharing tables: the grants, the owner's latest outgoing snapshot,
// the recipient's transfer in progress and its applied copies. Every
// payload is sealed under a key naming its table and the share id, so a
// payload moved to another share's row does not open.
#pragma once

#include <string>
#include <string_view>

#include "account_session/session_store.h"
#include "base/engine_error.h"
#include "sharing/sharing_records.h"
#include "store/notebook_store.h"

namespace zelvan::sharing {

inline constexpr std::string_view kGrantKeyPrefix = "shared-grant:";
inline constexpr std::string_view kOutgoingKeyPrefix = "shared-outgoing:";
inline constexpr std::string_view kIncomingKeyPrefix = "shared-incoming:";
inline constexpr std::string_view kCopyKeyPrefix = "shared-copy:";

// Creates the four tables where they are missing.
EngineResult<void> ensure_tables(NotebookStore& store);

// The grant of a share: authentication_failed without a row, the vault's
// failure for a payload that does not open under its key, json for one
// that is not a grant. Runs the table batch first.
EngineResult<Grant> load_grant(NotebookStore& store, std::string_view share_id);
// Seals and writes the grant under its own share id, replacing the row's
// payload. The tables must exist.
EngineResult<void> store_grant(NotebookStore& store, const Grant& grant);
// Whether a grant row exists, without opening it.
EngineResult<bool> grant_exists(NotebookStore& store, std::string_view share_id);

// The signed-in account session; json when none is stored.
EngineResult<account_session::AccountSession> load_account_session(NotebookStore& store);

}  // namespace zelvan::sharing
