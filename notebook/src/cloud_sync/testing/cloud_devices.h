// Test support: two of the user's devices, each with its own notebook signed
// in to one account, trusting each other, and the cloud commands one runs
// for the other.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account_session/testing/session_fixture.h"
#include "capture_gate/capture_gate.h"
#include "cloud_sync/cloud_command.h"
#include "cloud_sync/cloud_handler.h"
#include "cloud_sync/cloud_store.h"
#include "cloud_sync/integrations_store.h"
#include "cloud_sync/testing/integrations.h"
#include "json/parse.h"
#include "json/write.h"
#include "store/testing/notebook_fixture.h"
#include "text/base64.h"
#include "text/digest.h"
#include "trust/testing/peer_rows.h"

namespace zelvan::test_support {

inline constexpr std::string_view kCloudIntegration = "9d8c7b6a-5f4e-4d3c-8b2a-190817161514";
inline constexpr std::string_view kDeviceB = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

inline core::json::Value parse_json(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : core::json::Value();
}

// Keys in byte order, as replies are written.
inline std::string written(const core::json::Value& value) {
  return *core::json::write(value, core::json::MemberOrder::Sorted);
}

// One of the user's devices: its own notebook, signed in to the account.
struct CloudDevice {
  explicit CloudDevice(std::string_view name, std::string_view device_id) : folder(name) {
    store = open_notebook(folder.path());
    session = session_of(*store);
    session.device_id = std::string(device_id);
    sign_in(*store, session);
    scope = peers::PeerScope{session.account_id, session.device_id, session.endpoint_id};
  }
  std::filesystem::path integrations_file() {
    cloud_sync::Secrets record;
    record.scope = scope;
    record.service = *cloud_sync::service_id(*store);
    return folder / (std::string(cloud_sync::kIntegrationsFilePrefix) + *cloud_sync::integrations_key(record) + ".enc");
  }
  std::string file_bytes() {
    const std::filesystem::path path = integrations_file();
    return std::filesystem::exists(path) ? read_file(path) : std::string("none");
  }
  // Runs the cloud command `command` for the requesting `peer`.
  JsonResult run(const peers::PeerScope& peer, const core::json::Value& command) {
    auto decoded = cloud_sync::read_cloud_command(command);
    if (!decoded) return engine_failure(EngineError::Json, "does not read");
    return cloud_sync::run_cloud_command(*store, peer, *decoded);
  }
  JsonResult run(const peers::PeerScope& peer, std::string_view command) { return run(peer, parse_json(command)); }
  JsonResult run(const peers::PeerScope& peer, const std::string& command) {
    return run(peer, std::string_view(command));
  }
  JsonResult run(const peers::PeerScope& peer, const char* command) { return run(peer, std::string_view(command)); }

  TempFolder folder;
  std::unique_ptr<NotebookStore> store;
  account_session::AccountSession session;
  peers::PeerScope scope;
};

// An object in the cloud: what the connectivity library knows of it.
struct CloudCopy {
  std::string channel;
  std::string key_id;
  std::string bytes;
};
// The user's cloud storage: object id to the object.
using CloudCopies = std::map<std::string, CloudCopy>;

inline std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The cloud command `action` on kCloudIntegration; `members` is the JSON of
// its further members.
inline std::string cloud_command(std::string_view action, std::string_view members = "") {
  return R"({"action":")" + std::string(action) + R"(","integration_id":")" + std::string(kCloudIntegration) + "\"" +
         (members.empty() ? "" : ",") + std::string(members) + "}";
}

// "receive_begin" of the stored object `id`, announcing `bytes`.
inline std::string receive_begin_command(const CloudCopies& cloud, const std::string& id, std::uint64_t bytes) {
  const CloudCopy& object = cloud.at(id);
  return cloud_command("receive_begin", R"("key_id":)" + in_quotes(object.key_id) + R"(,"channel":)" +
                                            in_quotes(object.channel) + R"(,"object_id":)" + in_quotes(id) +
                                            R"(,"bytes":)" + std::to_string(bytes));
}

inline std::string receive_part_command(const std::string& id, std::uint64_t offset, std::string_view bytes) {
  return cloud_command(
      "receive_part",
      R"("object_id":)" + in_quotes(id) + R"(,"offset":)" + std::to_string(offset) + R"(,"data":")" +
          core::text::encode_base64({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}) + "\"");
}

// Runs `command` on `device` for `peer`; a refusal names the command.
inline JsonResult run_named(CloudDevice& device, const peers::PeerScope& peer, const std::string& command) {
  auto answer = device.run(peer, command);
  if (!answer) {
    EngineError error = std::move(answer).error();
    error.detail = command.substr(0, 200) + ": " + error.detail;
    return core::fail(std::move(error));
  }
  return answer;
}

// `from` offers the link to `to`, `to` accepts and `from` confirms; the
// link's key id.
inline EngineResult<std::string> link_devices(CloudDevice& from, CloudDevice& to) {
  ZV_TRY_ASSIGN(const core::json::Value offered, run_named(from, to.scope, cloud_command("control_offer")));
  core::json::Value accept = core::json::Value::object();
  accept.set("action", "control_accept");
  accept.set("offer", *offered.find("offer"));
  ZV_TRY_ASSIGN(const core::json::Value accepted, run_named(to, from.scope, written(accept)));
  core::json::Value confirm = core::json::Value::object();
  confirm.set("action", "control_confirm");
  confirm.set("ack", *accepted.find("ack"));
  ZV_TRY(run_named(from, to.scope, written(confirm)));
  return offered.find("offer")->find("key_id")->as_string();
}

// The library uploads what "outgoing" lists on `device` for `peer`, slice
// by slice into `cloud`, and reports each upload; the ids in listing order.
// Slices that do not hash to their object's id are refused.
inline EngineResult<std::vector<std::string>> upload_outgoing(CloudDevice& device, const peers::PeerScope& peer,
                                                              CloudCopies& cloud) {
  std::vector<std::string> ids;
  ZV_TRY_ASSIGN(const core::json::Value listed, run_named(device, peer, cloud_command("outgoing")));
  for (const core::json::Value& object : listed.find("objects")->as_array()) {
    const std::string id = object.find("object_id")->as_string();
    std::string bytes;
    for (std::uint64_t offset = 0;; offset += cloud_sync::kPieceBytes) {
      ZV_TRY_ASSIGN(const core::json::Value part,
                    run_named(device, peer,
                              cloud_command("read", R"("object_id":)" + in_quotes(id) + R"(,"offset":)" +
                                                        std::to_string(offset))));
      const auto slice = core::text::decode_base64(part.find("data")->as_string());
      if (!slice) return engine_failure(EngineError::Json, "a slice that is not base64");
      bytes.append(slice->begin(), slice->end());
      if (part.find("eof")->as_bool()) break;
    }
    if (core::text::sha256_hex(bytes) != id) {
      return engine_failure(EngineError::AuthenticationFailed, "slices of " + id);
    }
    cloud[id] = CloudCopy{object.find("channel")->as_string(), object.find("key_id")->as_string(), std::move(bytes)};
    ZV_TRY(run_named(device, peer, cloud_command("uploaded", R"("object_id":)" + in_quotes(id))));
    ids.push_back(id);
  }
  return ids;
}

// The library downloads `id` from `cloud` and hands it to `device`: begin,
// the parts from where begin resumes, finish; finish's reply.
inline JsonResult deliver_object(CloudDevice& device, const peers::PeerScope& peer, const CloudCopies& cloud,
                                 const std::string& id) {
  const std::string& bytes = cloud.at(id).bytes;
  ZV_TRY_ASSIGN(const core::json::Value begun, run_named(device, peer, receive_begin_command(cloud, id, bytes.size())));
  for (std::uint64_t offset = *begun.find("bytes")->to_u64(); offset < bytes.size();
       offset += cloud_sync::kPieceBytes) {
    ZV_TRY(
        run_named(device, peer,
                  receive_part_command(id, offset, std::string_view(bytes).substr(offset, cloud_sync::kPieceBytes))));
  }
  return run_named(device, peer, cloud_command("receive_finish", R"("object_id":)" + in_quotes(id)));
}

}  // namespace zelvan::test_support
