// Small readings and builders of JSON values shared by the device
// connection's sources: members of maps that may be anything, transport
// actions and engine commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "json/value.h"

namespace zelvan::ui {

inline const core::json::Value* syncMember(const core::json::Value& map, std::string_view key) {
  return map.is_object() ? map.find(key) : nullptr;
}

inline bool syncIsMap(const core::json::Value* value) { return value != nullptr && value->is_object(); }

inline bool syncIsTrue(const core::json::Value* value) {
  return value != nullptr && value->is_bool() && value->as_bool();
}

inline bool syncIsFalse(const core::json::Value* value) {
  return value != nullptr && value->is_bool() && !value->as_bool();
}

inline bool syncTextIs(const core::json::Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

// A non-empty text.
inline bool syncFilledText(const core::json::Value* value) {
  return value != nullptr && value->is_string() && !value->as_string().empty();
}

// Both present and equal.
inline bool syncSame(const core::json::Value* left, const core::json::Value* right) {
  return left != nullptr && right != nullptr && *left == *right;
}

inline std::optional<std::int64_t> syncInteger(const core::json::Value* value) {
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  return value->to_i64();
}

// The member, or null when absent.
inline core::json::Value syncCopy(const core::json::Value& map, std::string_view key) {
  const core::json::Value* value = syncMember(map, key);
  return value != nullptr ? *value : core::json::Value();
}

inline core::json::Value syncAction(std::string_view action) {
  core::json::Value command = core::json::Value::object();
  command.set("action", core::json::Value(action));
  return command;
}

inline core::json::Value syncEngineCommand(std::string_view op, core::json::Value command) {
  core::json::Value call = core::json::Value::object();
  call.set("op", core::json::Value(op));
  call.set("command", std::move(command));
  return call;
}

inline core::json::Value syncPeersCommand(std::string_view op) {
  core::json::Value command = core::json::Value::object();
  command.set("op", core::json::Value(op));
  return syncEngineCommand("peers", std::move(command));
}

inline core::json::Value syncSessionCommand(std::string_view action) {
  return syncEngineCommand("account_session", syncAction(action));
}

// The peer reference {"account_id", "device_id", "endpoint_id"} of a record
// that carries those members.
inline core::json::Value syncPeerReference(const core::json::Value& record) {
  core::json::Value peer = core::json::Value::object();
  for (std::string_view key : {"account_id", "device_id", "endpoint_id"}) peer.set(key, syncCopy(record, key));
  return peer;
}

}  // namespace zelvan::ui
