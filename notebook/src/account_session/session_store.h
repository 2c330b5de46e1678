// The signed-in account session of a notebook: one sealed side file,
// "account-session.enc" under the notebook root, bound to this device's
// identity. Its associated data names this device's endpoint id, and a
// session is only accepted when its own endpoint id is this device's.
//
// The user interface stores, reads and forgets the session through the
// family "account_session" ("load", "save", "clear"); every other module
// reads it with `load_session`, afresh on every engine call.
#pragma once

#include <any>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account_session/account_session.h"  // the record and its check (core)
#include "base/engine_error.h"
#include "json/fields.h"
#include "store/notebook_store.h"

namespace zelvan::account_session {

using core::account_session::account_session_value;
using core::account_session::AccountSession;
using core::account_session::NativeRefresh;
using core::account_session::read_account_session;

inline constexpr std::string_view kSessionFileName = "account-session.enc";
inline constexpr std::string_view kSessionPendingName = "account-session.enc.pending";
inline constexpr std::string_view kSessionAssociatedDataPrefix = "local-account-session:";
// The largest session file read; one byte more is refused unread.
inline constexpr std::size_t kMaxSessionFileBytes = 32768;

namespace actions {
struct Load {};
struct Save {
  AccountSession session;
};
struct Clear {};
}  // namespace actions

// In declared order: the variant's index is the action's position.
using AccountSessionCommand = std::variant<actions::Load, actions::Save, actions::Clear>;
inline constexpr std::string_view kAccountSessionActions[] = {"load", "save", "clear"};

// The family reader: an object tagged by "action" (its name only); "save"
// requires "session"; members an action does not name are passed over. The
// std::any holds an AccountSessionCommand.
core::json::Decoded<std::any> read_account_session_command(const core::json::Value& command);

// Runs one command. "load" answers null or the stored session, "save"
// {"saved": true}, "clear" null.
JsonResult run_command(NotebookStore& store, const AccountSessionCommand& command);

// The stored session, none when "account-session.enc" does not exist (the
// device identity is then not touched). Failures: Io (open or read),
// ObjectTooLarge (a file over 32768 bytes), the vault's and the device
// identity's own failures, Io when the file's attributes cannot be read for
// any reason but its absence, Json (a plaintext that is not a session),
// AuthenticationFailed (a session that fails the check or names another
// endpoint).
EngineResult<std::optional<AccountSession>> load_session(NotebookStore& store);

}  // namespace zelvan::account_session
