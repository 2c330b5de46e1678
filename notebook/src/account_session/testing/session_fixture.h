// Test support: a signed-in session of this notebook's own device.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "account_session/session_store.h"
#include "identity/device_identity.h"
#include "store/notebook_store.h"

namespace zelvan::test_support {

inline constexpr std::string_view kSessionUrl = "https://accounts.example/v1";
inline constexpr std::string_view kSessionAccount = "5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
inline constexpr std::string_view kSessionDevice = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A valid session for the notebook's own endpoint (its identity is made on
// first use), without refresh state.
inline account_session::AccountSession session_of(NotebookStore& store) {
  account_session::AccountSession session;
  session.url = std::string(kSessionUrl);
  session.certificate = "-----BEGIN CERTIFICATE-----";
  session.token = std::string(40, 't');
  session.account_id = std::string(kSessionAccount);
  session.device_id = std::string(kSessionDevice);
  auto identity = pairing::load_device_identity(store);
  EXPECT_TRUE(identity);
  if (identity) session.endpoint_id = identity->endpoint_id();
  return session;
}

// Stores `session` through the family command; a failure fails the test.
inline void sign_in(NotebookStore& store, const account_session::AccountSession& session) {
  auto saved = account_session::run_command(store, account_session::actions::Save{session});
  EXPECT_TRUE(saved) << (saved ? "" : saved.error().detail);
}

}  // namespace zelvan::test_support
