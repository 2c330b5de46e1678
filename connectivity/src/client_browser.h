// The client side of the browser sign-in: the handlers of its five
// commands, the task that turns a callback's code into a running session
// (or, for a workspace sign-in, into a finished sign-in another handle
// adopts), the deadline tasks, and the two steps every sign-in path shares:
// handing a session record to the host and waiting for its acknowledgement,
// and starting the signed-in session.
//
// Locks: a sign-in slot's lock comes before the main lock; the handlers
// release one before they take the other. No lock is held across a wait.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account_browser.h"
#include "client.h"

namespace quadrel::client_browser {

using account_browser::BrowserLoginOptions;
using client::ClientState;

inline constexpr std::int64_t kSaveWaitMs = 30000;

// ---- Handlers ------------------------------------------------------------------

// "browser_login" and "browser_login_workspace": refused options change
// nothing; otherwise the client is reset forgetting the account and shows
// {"phase": "awaiting_browser", "authorization": {"id", "url"}}.
Outcome handle_browser_login(ClientState& client, const BrowserLoginOptions& options, bool workspace,
                             bool claim_unbound);
// "browser_callback": a refused callback leaves the sign-in pending.
Outcome handle_browser_callback(ClientState& client, std::uint64_t id, std::string_view url);
// "browser_cancel" (and the workspace sign-in's deadline): resets keeping
// the account while `id` is the generation and a sign-in is under way.
void handle_browser_cancel(ClientState& client, std::uint64_t id);
// "adopt_browser_login" on the adopting handle, given the source's client.
Outcome handle_adopt_browser_login(ClientState& client, ClientState& source, std::uint64_t id,
                                   std::string_view account_id, std::string_view service);

// ---- Shared steps --------------------------------------------------------------

// Offers the record to the host and waits at most 30 seconds (monotonic)
// for "session_saved": success, `closed` when the offer was dropped or the
// generation moved on, `storage` when the time ran out. The offer never
// outlives the wait.
asio::awaitable<Outcome> save_session(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                      core::account_session::AccountSession session);
// Starts the session of `account` (the host holds its record already);
// any failure signs the tokens out.
asio::awaitable<Outcome> start_signed_in(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                         account::AccountClient account);
// When the generation is still the task's: saves the account's session
// record with the host, then starts the session; every failure signs the
// tokens out.
asio::awaitable<Outcome> save_and_start(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                        account::AccountClient account);
// Removes the pending session save when it still carries `id`.
void clear_login_state(ClientState& client, std::uint64_t id);

// Signs an unadopted workspace sign-in out, in a task of its own.
void log_out_abandoned(account_browser::WorkspaceSignIn sign_in);
// Whether a device of the list has the endpoint id, byte for byte.
bool roster_has_endpoint(const std::vector<core::account_trust::AccountDevice>& devices, std::string_view endpoint_id);

// ---- Tasks -------------------------------------------------------------------------

asio::awaitable<void> run_browser_sign_in(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                          account_browser::PendingBrowserSignIn pending,
                                          core::text::SecureString code);
// Renews a session whose access token is about to run out: the session
// is reset keeping the account, shows "refreshing", and a new session
// starts with the renewed tokens; any failure signs the client out
// ("not_authorized"). Nothing when `generation` is no longer the client's.
void start_refresh(std::shared_ptr<ClientState> client, std::uint64_t generation,
                   const account::AccountClient& account);
asio::awaitable<void> run_refresh(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                  core::account_session::AccountSession record, bool change_version);
asio::awaitable<void> run_adopted_sign_in(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                          account::AccountClient account, std::string name, std::string platform);

}  // namespace quadrel::client_browser
