// Benchmark support for shares between two accounts: the fixed ids of the
// share, both accounts and both devices, and signing a notebook in.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "account_session/session_store.h"
#include "pairing/device_identity.h"
#include "store/notebook_store.h"

namespace zelvan::bench {

inline constexpr std::string_view kShare = "3c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
inline constexpr std::string_view kOwnerAccount = "4c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
inline constexpr std::string_view kRecipientAccount = "5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
inline constexpr std::string_view kOwnerDevice = "6c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
inline constexpr std::string_view kRecipientDevice = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Stops the setup with `what` when a step failed.
inline void check(bool ok, const std::string& what) {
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
  session.endpoint_id = pairing::load_device_identity(store).value().endpoint_id();
  check(bool(account_session::run_command(store, account_session::actions::Save{session})), "sign in");
  return session;
}

}  // namespace zelvan::bench
