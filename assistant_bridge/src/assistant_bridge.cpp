/*
 * Turns protocol requests into desktop requests and desktop answers into protocol answers.
 * Listings pass through a table-driven filter that copies known members and refuses the whole list
 * when one of them has the wrong type. Calls are written as sorted JSON with a fresh request id,
 * and their failures come back as tool results flagged as errors, except for an unknown tool name.
 * Both kinds of request go through the same client and return its token, which cancel takes;
 * answers arrive through the reply callback, in some cases before the method returns.
 */
#include "assistant_bridge.h"

#include <initializer_list>

#include "domain/ids.h"
#include "json/write.h"

namespace quadrel {
namespace {

using core::json::Kind;
using core::json::Value;

// JSON-RPC's code for an internal error, given for a listing that fails or does not fit.
constexpr int kInternalError = -32603;

// One member of a result type: its name and how its value is checked and kept.
struct Field {
  std::string_view name;
  bool required;
  std::optional<Value> (*read)(const Value&);
};

std::optional<Value> any_of_kind(const Value& v, Kind kind) {
  if (v.kind() != kind) return std::nullopt;
  return v;
}
std::optional<Value> string_value(const Value& v) { return any_of_kind(v, Kind::String); }
std::optional<Value> object_value(const Value& v) { return any_of_kind(v, Kind::Object); }
std::optional<Value> bool_value(const Value& v) { return any_of_kind(v, Kind::Bool); }
// Accepts what converts to an unsigned 64-bit integer; the value is kept as given, not as the
// converted number.
std::optional<Value> count_value(const Value& v) {
  if (!v.to_u64()) return std::nullopt;
  return v;
}

// Keeps the listed members of an object, checked; drops every other one. An
// optional member given as null counts as absent.
std::optional<Value> read_fields(const Value& v, std::initializer_list<Field> fields) {
  if (!v.is_object()) return std::nullopt;
  Value out = Value::object();
  for (const Field& field : fields) {
    const Value* member = v.find(field.name);
    // Null is skipped for optional members only. A required member given as null goes on to its
    // reader, and the kind check there refuses it.
    if (member == nullptr || (member->is_null() && !field.required)) {
      if (field.required) return std::nullopt;
      continue;
    }
    auto read = field.read(*member);
    // One bad member refuses the whole object, and through array_of the whole list: a tool whose
    // title is a number makes read_tool_list return nothing.
    if (!read) return std::nullopt;
    out.set(field.name, std::move(*read));
  }
  return out;
}

// The item reader is a template argument, so array_of with a given reader is itself a plain
// function that fits Field::read; a capturing lambda would not.
template <std::optional<Value> (*Item)(const Value&)>
std::optional<Value> array_of(const Value& v) {
  if (!v.is_array()) return std::nullopt;
  Value out = Value::array();
  for (const Value& item : v.as_array()) {
    auto read = Item(item);
    if (!read) return std::nullopt;
    out.push(std::move(*read));
  }
  return out;
}

std::optional<Value> annotations(const Value& v) {
  return read_fields(v, {{"title", false, string_value},
                         {"readOnlyHint", false, bool_value},
                         {"destructiveHint", false, bool_value},
                         {"idempotentHint", false, bool_value},
                         {"openWorldHint", false, bool_value}});
}

std::optional<Value> icon(const Value& v) {
  return read_fields(v, {{"src", true, string_value},
                         {"mimeType", false, string_value},
                         {"sizes", false, array_of<string_value>},
                         {"theme", false, string_value}});
}

std::optional<Value> tool(const Value& v) {
  return read_fields(v, {{"name", true, string_value},
                         {"title", false, string_value},
                         {"description", false, string_value},
                         {"inputSchema", true, object_value},
                         {"outputSchema", false, object_value},
                         {"annotations", false, annotations},
                         {"icons", false, array_of<icon>},
                         {"_meta", false, object_value}});
}

Value tool_result(Value structured, bool is_error) {
  Value text_item = Value::object();
  text_item.set("type", "text");
  // The text is the same JSON as structuredContent and has to be written before structured is
  // moved from below.
  text_item.set("text", core::json::write(structured, core::json::MemberOrder::Sorted).value_or("null"));
  Value content = Value::array();
  content.push(std::move(text_item));
  Value result = Value::object();
  result.set("content", std::move(content));
  result.set("structuredContent", std::move(structured));
  result.set("isError", is_error);
  return result;
}

// "401 Unauthorized": the status and reason of a refusal.
std::string status_text(const DesktopFailure& failure) {
  std::string text = std::to_string(failure.status);
  if (!failure.reason.empty()) text += " " + failure.reason;
  return text;
}

// The text of a failure: the refusal's status and reason, or the member of
// the call at fault, where the desktop gave them; else the code's text.
std::string failure_text(const DesktopFailure& failure) {
  // The refusal goes first, so its status is shown even if a field is also set. Status 401 with
  // reason Unauthorized gives "(401 Unauthorized)", with an empty reason "(401)".
  if (failure.code == "desktop_refused") return "The quadrel desktop refused this request (" + status_text(failure) + ").";
  if (!failure.field.empty()) {
    return "The desktop could not use the \"" + failure.field +
           "\" of this call. Check it against the tool's input schema and retry.";
  }
  return std::string(tool_error_text(failure.code));
}

Value code_value(std::string_view code) {
  Value v = Value::object();
  v.set("error", code);
  return v;
}

// Code and message are present for each failure; field and status appear only where they apply, so
// a reader must not count on them.
Value error_value(const DesktopFailure& failure) {
  Value v = code_value(failure.code);
  if (!failure.field.empty()) v.set("field", failure.field);
  v.set("message", failure_text(failure));
  if (failure.code == "desktop_refused") v.set("status", static_cast<std::int64_t>(failure.status));
  return v;
}

// The message of a failed tool listing: the code, with the refusal's status
// and reason where there was one.
std::string list_failure_message(const DesktopFailure& failure) {
  if (failure.code != "desktop_refused") return failure.code;
  return failure.code + " (" + status_text(failure) + ")";
}

}  // namespace

std::string_view tool_error_text(std::string_view code) {
  if (code == "paused" || code == "capture_priority") {
    return "Assistant access is paused. Retry after recording stops or the app allows access again.";
  }
  if (code == "conflict") {
    return "A field changed. Read its current value before editing it; the user correction was preserved.";
  }
  if (code == "local_only") return "Keep notes on this device is enabled.";
  if (code == "access_denied") {
    return "This assistant is disabled or the note/tool is outside its chosen access.";
  }
  if (code == "invalid_profile") {
    return "The assistant connection profile is invalid. Reconnect this assistant from quadrel.";
  }
  if (code == "profile_unavailable") {
    return "The assistant connection profile is unavailable. Access may have been removed; open "
           "quadrel to check or reconnect this assistant.";
  }
  if (code == "desktop_unavailable") {
    return "The quadrel desktop is unavailable. Open it before retrying this assistant request.";
  }
  return "The desktop could not complete this request. Check the local connection and selected access.";
}

// Only tools is required: an empty object is refused, while {"tools":[]} comes back as it is.
std::optional<Value> read_tool_list(const Value& data) {
  return read_fields(data, {{"tools", true, array_of<tool>},
                            {"nextCursor", false, string_value},
                            {"_meta", false, object_value},
                            {"ttlMs", false, count_value},
                            {"cacheScope", false, string_value},
                            {"resultType", false, string_value}});
}

Value AssistantBridge::server_description() const {
  Value capabilities = Value::object();
  capabilities.set("tools", Value::object());
  Value info = Value::object();
  info.set("name", "quadrel");
  info.set("version", "0.1.0");
  Value description = Value::object();
  description.set("capabilities", std::move(capabilities));
  description.set("serverInfo", std::move(info));
  return description;
}

// The reply is copied into the callback because that may run after this method has returned. A
// client error and data of the wrong shape both end as an internal error, told apart by the
// message.
std::uint64_t AssistantBridge::list_tools(Reply reply) {
  return client_.start(profile_path_, R"({"method":"tools/list"})", [reply](DesktopResult result) {
    if (!result) {
      reply(Answer::failure(kInternalError, list_failure_message(result.error())));
      return;
    }
    auto list = read_tool_list(*result);
    reply(list ? Answer::of(std::move(*list))
               : Answer::failure(kInternalError, "invalid_desktop_response"));
  });
}

std::uint64_t AssistantBridge::call_tool(std::string name, std::optional<Value> arguments, Reply reply) {
  const auto request_id = core::new_id();
  if (!request_id) {
    // Without random bytes no call can be told from a repeat of another.
    reply(Answer::of(tool_result(error_value(DesktopFailure("desktop_unavailable")), true)));
    // The reply has already been given and nothing was started, so 0 is returned in place of a
    // client token.
    return 0;
  }
  Value body = Value::object();
  // Missing arguments are sent as an empty object, so the member is present in every request.
  body.set("arguments", arguments ? std::move(*arguments) : Value::object());
  body.set("method", "tools/call");
  body.set("name", name);
  body.set("request_id", *request_id);
  auto text = core::json::write(body, core::json::MemberOrder::Sorted);
  // The limit covers the whole body, with name and id, not the arguments alone: 131072 bytes pass,
  // 131073 are refused before the client is called.
  if (!text || text->size() > kToolCallMaxBytes) {
    reply(Answer::of(tool_result(code_value("request_too_large"), true)));
    return 0;
  }
  return client_.start(profile_path_, std::move(*text), [reply, name](DesktopResult result) {
    // A complaint about name is taken as an unknown tool and answered as a protocol error. It has
    // to be tested before the general branch, which would turn it into a tool result.
    if (!result && result.error().code == "invalid_request" && result.error().field == "name") {
      reply(Answer::failure(kInvalidParams, "Unknown tool: " + name));
      return;
    }
    if (!result) {
      reply(Answer::of(tool_result(error_value(result.error()), true)));
      return;
    }
    reply(Answer::of(tool_result(std::move(*result), false)));
  });
}

}  // namespace quadrel
