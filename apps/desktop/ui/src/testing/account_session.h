// An account session of a notebook's own device, as the account service
// hands one over after a sign-in, and storing it in the notebook as the
// device connection does, for a connection to resume.
#pragma once

#include <string>

#include "engine/backend.h"
#include "json/value.h"
#include "task_wait.h"
#include "test_json.h"

namespace desktop_testing {

inline core::json::Value accountSession(const std::string& account, const std::string& device,
                                        const std::string& endpoint) {
  core::json::Value session = json(R"({"certificate":""})");
  session.set("url", "https:/" "/acct.test/");
  session.set("token", std::string(40, 'k'));
  session.set("account_id", account);
  session.set("device_id", device);
  session.set("endpoint_id", endpoint);
  session.set("refresh", json(R"({"token":"rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr","access_expires_at_ms":1,)"
                              R"("refresh_expires_at_ms":2,"spent":false})"));
  return session;
}

inline void saveAccountSession(zelvan::ui::NotebookApi& backend, const core::json::Value& session) {
  core::json::Value save = json(R"({"op":"account_session","command":{"action":"save"}})");
  save.find("command")->set("session", session);
  zelvan::testing::wait(backend.call(save));
}

}  // namespace desktop_testing
