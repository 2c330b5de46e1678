// Benchmark support for shares between two accounts: the fixed ids of the
// share, both accounts and both devices, and signing a notebook in.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "account_session/session_store.h"
#include "domain/ids.h"
#include "identity/device_identity.h"
#include "sharing/shared_scope.h"
#include "sharing/sharing_command.h"
#include "store/notebook_store.h"

namespace zelvan::bench {

// Sets up a share between two notebooks from fixed account, device and share ids. Each notebook is
// signed in first, which stores a session carrying its own endpoint id; the two sessions then go
// to the share setup. That runs the owner's and the recipient's commands in turn and builds the
// matching scope by hand. A failed step throws with its name, so callers do not go on with half a
// share.
inline constexpr std::string_view kShare = "3c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
inline constexpr std::string_view kOwnerAccount = "4c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
inline constexpr std::string_view kRecipientAccount = "5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
inline constexpr std::string_view kOwnerDevice = "6c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
inline constexpr std::string_view kRecipientDevice = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Stops the setup with `what` when a step failed.
inline void check(bool ok, const std::string& what) {
  // Throwing, unlike a debug assertion, also stops the setup in optimized builds.
  if (!ok) throw std::runtime_error(what);
}

inline account_session::AccountSession sign_in(NotebookStore& store, std::string_view account,
                                               std::string_view device) {
  account_session::AccountSession session;
  session.url = "https://accounts.example/v1";
  session.certificate = "-----BEGIN CERTIFICATE-----";
  session.token = std::string(40, 't');
  session.account_id = std::string(account);
  session.device_id = std::string(device);
  // The endpoint comes from the notebook's own device identity, while account and device are the
  // caller's. If the identity cannot be loaded, value() throws.
  session.endpoint_id = pairing::load_device_identity(store).value().endpoint_id();
  // The session is returned only once the store has accepted it.
  check(bool(account_session::run_command(store, account_session::actions::Save{session})), "sign in");
  return session;
}

// The share authorized on the owner's side and accepted on the recipient's,
// at generation 1; answers the scope both sides then hold.
inline core::sharing::SharedScope open_share(NotebookStore& owner, NotebookStore& recipient,
                                             const account_session::AccountSession& owner_session,
                                             const account_session::AccountSession& recipient_session,
                                             bool include_media, const std::string& kind,
                                             const core::domain::Uuid& resource) {
  // The owner authorizes first; if that fails, the exception leaves the recipient's notebook
  // untouched.
  check(bool(sharing::run_command(owner, sharing::actions::Authorize{include_media, std::string(kShare), kind,
                                                                      resource, "ana@example.test"})),
        "authorize");
  // Accepting repeats the owner's media choice, kind and resource, and adds the owner's account
  // and generation 1.
  check(bool(sharing::run_command(recipient, sharing::actions::Accept{include_media, std::string(kShare),
                                                                       std::string(kOwnerAccount), kind, resource,
                                                                       1})),
        "accept");
  // Nothing is read back from either notebook, so these fields must be kept equal to what the two
  // commands were given, including the email and the generation.
  core::sharing::SharedScope scope;
  scope.include_media = include_media;
  scope.recipient_email = "ana@example.test";
  scope.share_id = std::string(kShare);
  // Accounts and devices come from the constants, not from the sessions. Both notebooks must
  // therefore have been signed in with these same ids, or the scope will not describe them.
  scope.owner_account = std::string(kOwnerAccount);
  scope.recipient_account = std::string(kRecipientAccount);
  scope.resource_kind = kind;
  scope.resource_id = resource;
  scope.generation = 1;
  scope.owner_device = std::string(kOwnerDevice);
  // Endpoints differ with each notebook's identity, so they are the one part taken from the
  // sessions.
  scope.owner_endpoint = owner_session.endpoint_id;
  scope.recipient_device = std::string(kRecipientDevice);
  scope.recipient_endpoint = recipient_session.endpoint_id;
  return scope;
}

}  // namespace zelvan::bench
