/*
 * Speaks JSON-RPC over two file descriptors, one message per line. `run` first insists on an
 * initialize request, then loops: it handles the lines already buffered, waits on the input
 * together with the desktop client's transfers, and lets the client deliver its callbacks. Simple
 * methods are answered on the spot; tool requests go to the handler and stay in `in_flight_` until
 * their reply or a cancellation. Everything written passes through `send`, and a failed write
 * closes the output, which ends the loop.
 */
#include "mcp_server.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "desktop_client.h"
#include "json/parse.h"
#include "json/write.h"

namespace quadrel {
namespace {

using core::json::Value;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kUnsupportedVersion = -32022;

constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A null id is neither a string nor an integer, so it counts as malformed rather than absent.
bool valid_id(const Value* id) { return id != nullptr && (id->is_string() || id->is_integer()); }

bool is_string_member(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  return v != nullptr && v->is_string();
}

bool is_supported(std::string_view version) {
  for (const std::string_view v : kSupportedProtocolVersions) {
    if (v == version) return true;
  }
  return false;
}

Value supported_versions() {
  Value list = Value::array();
  for (const std::string_view v : kSupportedProtocolVersions) list.push(Value(v));
  return list;
}

// A JSON-RPC message as read: a parsed object with its members collapsed;
// `too_deep` when it nests deeper than the bridge reads (those parts are
// null), so that it can still be answered under its id.
struct Message {
  Value value;
  bool too_deep = false;
};
// Gives nothing only for text that cannot be read as JSON; excessive depth is reported in the
// result instead, so the caller can still find the id.
std::optional<Message> read_message(std::string_view line) {
  auto parsed = core::json::parse_pruned(line);
  if (!parsed) return std::nullopt;
  return Message{core::json::last_member_wins(parsed->value), parsed->pruned};
}

// The first message must be a well-formed initialisation request.
const Value* initialize_params(const Value& message) {
  // Each member's type is checked before its value is read, and the order of the tests guarantees
  // it. The pointer returned at the end points into `message`, which has to outlive it.
  if (!message.is_object() || !is_string_member(message, "jsonrpc") ||
      message.find("jsonrpc")->as_string() != "2.0" || !valid_id(message.find("id")) ||
      !is_string_member(message, "method") || message.find("method")->as_string() != "initialize") {
    return nullptr;
  }
  const Value* params = message.find("params");
  if (params == nullptr || !params->is_object() || !is_string_member(*params, "protocolVersion")) {
    return nullptr;
  }
  const Value* capabilities = params->find("capabilities");
  const Value* client = params->find("clientInfo");
  if (capabilities == nullptr || !capabilities->is_object() || client == nullptr ||
      !client->is_object() || !is_string_member(*client, "name") ||
      !is_string_member(*client, "version")) {
    return nullptr;
  }
  return params;
}

}  // namespace

std::string choose_protocol_version(std::string_view requested) {
  // Versions are compared as text, which orders names of the form year-month-day correctly. A
  // request for an unlisted version, or for the newest one or later, gets the fixed version below.
  if (is_supported(requested) && requested < kNewestProtocolVersion) return std::string(requested);
  return "2025-11-25";
}

McpServer::End McpServer::run(int in_fd, int out_fd) {
  in_fd_ = in_fd;
  out_fd_ = out_fd;
  if (!start()) return End::StartFailed;
  // Buffered lines are used up before waiting, because bytes already read no longer make the
  // descriptor readable and would sit there until the client sent more.
  while (output_open_) {
    while (auto line = next_line()) handle_line(*line);
    if (!input_open_) {
      // A last line without a line break still counts. After the end of input the loop goes on
      // until the requests in flight are answered, so a client may close its side and still read
      // the replies.
      if (!pending_.empty()) handle_line(std::exchange(pending_, {}));
      if (in_flight_.empty()) break;
    }
    curl_waitfd input{in_fd_, CURL_WAIT_POLLIN, 0};
    // A closed input is left out of the wait: at its end it would report ready every time and the
    // loop would spin.
    client_.wait(input_open_ ? std::span(&input, 1) : std::span<curl_waitfd>(), -1);
    if (input_open_ && input.revents != 0) read_more();
    client_.dispatch();
  }
  // Leaves work to do only when the output closed first; after a normal end of input the map is
  // already empty.
  for (const auto& [slot, request] : in_flight_) handler_.cancel(request.token);
  in_flight_.clear();
  return End::Closed;
}

bool McpServer::read_more() {
  char buffer[65536];
  while (true) {
    // One successful read is enough per call. `start` may block here, while `run` calls only after
    // the wait reported the input. An error other than an interruption is treated like the end of
    // input.
    const ssize_t n = ::read(in_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      input_open_ = false;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> McpServer::next_line() {
  const std::size_t end = pending_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = pending_.substr(0, end);
  // Only the line break is dropped: from "a\r\nb" the line is "a\r", which JSON reads as trailing
  // white space, and "b" stays for later.
  pending_.erase(0, end + 1);
  return line;
}

bool McpServer::start() {
  std::string first;
  while (true) {
    // Blank lines before the first message are skipped, and text ended by the end of input instead
    // of a line break is accepted. Lines that arrived along with the first stay in `pending_` for
    // `run`.
    if (auto line = next_line()) {
      if (is_blank(*line)) continue;
      first = std::move(*line);
      break;
    }
    if (!read_more()) {
      if (is_blank(pending_)) return false;
      first = std::exchange(pending_, {});
      break;
    }
  }
  const auto message = read_message(first);
  const Value* params = message && !message->too_deep ? initialize_params(message->value) : nullptr;
  // No JSON-RPC error is sent for a bad first message; the caller learns of it from
  // End::StartFailed.
  if (params == nullptr) return false;
  Value result = handler_.server_description();
  // Reading the string without a check relies on `initialize_params` having verified it.
  result.set("protocolVersion", choose_protocol_version(params->find("protocolVersion")->as_string()));
  send(*message->value.find("id"), Answer::of(std::move(result)));
  return output_open_;
}

void McpServer::handle_line(std::string_view line) {
  if (is_blank(line)) return;
  const auto read = read_message(line);
  if (!read) {
    // The id cannot be known from unreadable text, so an empty Value stands in its place.
    send(Value(), Answer::failure(kParseError, "Parse error"));
    return;
  }
  const Value& message = read->value;
  // An array or a bare value has no members to look up; it leaves all three null and is answered
  // as an invalid request.
  const Value* id = message.is_object() ? message.find("id") : nullptr;
  const Value* jsonrpc = message.is_object() ? message.find("jsonrpc") : nullptr;
  const Value* method = message.is_object() ? message.find("method") : nullptr;
  const bool versioned = jsonrpc != nullptr && jsonrpc->is_string() && jsonrpc->as_string() == "2.0";
  if (versioned && method == nullptr && valid_id(id) &&
      (message.find("result") != nullptr || message.find("error") != nullptr)) {
    return;  // a reply of the client's; this server sends no requests
  }
  if (!versioned || method == nullptr || !method->is_string() || (id != nullptr && !valid_id(id))) {
    // `{"jsonrpc":"2.0","id":7}` is refused under 7; with an id of the wrong type the answer
    // carries an empty Value instead.
    send(valid_id(id) ? *id : Value(), Answer::failure(kInvalidRequest, "Invalid Request"));
    return;
  }
  const Value* params = message.find("params");
  // No id means a notification, which must not be answered, not even with an error.
  if (id == nullptr) {
    // Other notifications need nothing, and one too deep to read is not
    // acted on.
    if (method->as_string() == "notifications/cancelled" && !read->too_deep) cancel_request(params);
    return;
  }
  // Checked only after the id proved usable, so the refusal reaches the right request.
  if (read->too_deep) {
    send(*id, Answer::failure(kInvalidParams, "Invalid params"));
    return;
  }
  handle_request(*id, method->as_string(), params);
}

void McpServer::handle_request(const Value& id, const std::string& method, const Value* params) {
  // An explicit null is treated like absent params, and the same goes for "arguments" below.
  if (params != nullptr && params->is_null()) params = nullptr;
  if (params != nullptr && !params->is_object()) {
    send(id, Answer::failure(kInvalidParams, "Invalid params"));
    return;
  }
  // The handshake was done in `start`, so a second one is refused.
  if (method == "initialize") {
    send(id, Answer::failure(kInvalidRequest, "Invalid Request"));
    return;
  }

  // Metadata rules: a named version must be one served, and a request under
  // the newest rules must carry the version and the client's capabilities.
  const Value* meta = params != nullptr ? params->find("_meta") : nullptr;
  const Value* version = meta != nullptr && meta->is_object() ? meta->find(kMetaVersion) : nullptr;
  // Applies to every method. A version that is not a string passes this test and matters only
  // under the newest rules.
  if (version != nullptr && version->is_string() && !is_supported(version->as_string())) {
    Value data = Value::object();
    data.set("requested", *version);
    data.set("supported", supported_versions());
    send(id, Answer{std::nullopt, {kUnsupportedVersion, "Unsupported protocol version", std::move(data)}});
    return;
  }
  const bool newest_rules = (version != nullptr && version->is_string() &&
                             version->as_string() >= kNewestProtocolVersion) ||
                            method == "server/discover";
  if (newest_rules) {
    const Value* capabilities = meta != nullptr && meta->is_object() ? meta->find(kMetaCapabilities) : nullptr;
    // Gathers all faulty names for one message: a "server/discover" without params reports both,
    // joined by ", ".
    std::string faulty;
    if (version == nullptr || !version->is_string()) faulty += kMetaVersion;
    if (capabilities == nullptr || !capabilities->is_object()) {
      if (!faulty.empty()) faulty += ", ";
      faulty += kMetaCapabilities;
    }
    if (!faulty.empty()) {
      send(id, Answer::failure(kInvalidParams,
                               "request _meta is missing or has malformed required fields: " + faulty));
      return;
    }
  }

  if (method == "ping") {
    // Under the newest rules ping does not exist, so it gets the same answer as an unknown method,
    // whose message is the method's name.
    send(id, newest_rules ? Answer::failure(kMethodNotFound, method) : Answer::of(Value::object()));
  } else if (method == "server/discover") {
    Value result = handler_.server_description();
    result.set("supportedVersions", supported_versions());
    send(id, Answer::of(std::move(result)));
  } else if (method == "tools/list") {
    begin_tools_request(id, true, {}, std::nullopt);
  } else if (method == "tools/call") {
    const Value* name = params != nullptr ? params->find("name") : nullptr;
    const Value* arguments = params != nullptr ? params->find("arguments") : nullptr;
    if (arguments != nullptr && arguments->is_null()) arguments = nullptr;
    if (name == nullptr || !name->is_string() || (arguments != nullptr && !arguments->is_object())) {
      send(id, Answer::failure(kInvalidParams, "Invalid params"));
      return;
    }
    // The arguments are copied because the parsed message is gone once the line is handled, while
    // the tool may answer much later.
    begin_tools_request(id, false, name->as_string(),
                        arguments != nullptr ? std::optional<Value>(*arguments) : std::nullopt);
  } else if (method == "prompts/list" || method == "resources/list" ||
             method == "resources/templates/list") {
    // These lists are always empty; only the member name differs, so "prompts/list" yields
    // `{"prompts":[]}`.
    const std::string_view member = method == "prompts/list"     ? "prompts"
                                    : method == "resources/list" ? "resources"
                                                                 : "resourceTemplates";
    Value result = Value::object();
    result.set(member, Value::array());
    send(id, Answer::of(std::move(result)));
  } else if (method == "completion/complete") {
    Value completion = Value::object();
    completion.set("values", Value::array());
    Value result = Value::object();
    result.set("completion", std::move(completion));
    send(id, Answer::of(std::move(result)));
  } else {
    send(id, Answer::failure(kMethodNotFound, method));
  }
}

void McpServer::begin_tools_request(const Value& id, bool list, std::string name,
                                    std::optional<Value> arguments) {
  // Requests are tracked by a number of the server's own, so a client that reuses an id cannot
  // make one reply take another's place.
  const std::uint64_t slot = next_slot_++;
  // Entered before the handler is called, because the reply may come during that call. The token
  // is filled in afterwards, if the slot still exists.
  in_flight_.emplace(slot, InFlight{id, 0});
  ToolHandler::Reply reply = [this, slot](Answer answer) {
    const auto it = in_flight_.find(slot);
    // A cancelled request has lost its slot, so a late answer is dropped here.
    if (it == in_flight_.end()) return;
    const Value request_id = std::move(it->second.id);
    in_flight_.erase(it);
    send(request_id, std::move(answer));
  };
  const std::uint64_t token = list ? handler_.list_tools(std::move(reply))
                                   : handler_.call_tool(std::move(name), std::move(arguments), std::move(reply));
  if (const auto it = in_flight_.find(slot); it != in_flight_.end()) it->second.token = token;
}

void McpServer::cancel_request(const Value* params) {
  const Value* id = params != nullptr && params->is_object() ? params->find("requestId") : nullptr;
  if (!valid_id(id)) return;
  // Matches by the client's id and stops at the first hit, in the order the requests began. The
  // request gets no answer afterwards, and an unknown id is ignored.
  for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
    if (it->second.id == *id) {
      handler_.cancel(it->second.token);
      in_flight_.erase(it);
      return;
    }
  }
}

void McpServer::send(const Value& id, Answer answer) {
  Value message = Value::object();
  message.set("jsonrpc", "2.0");
  message.set("id", id);
  // A message carries either a result or an error, never both; a result wins if it is set.
  if (answer.result) {
    message.set("result", std::move(*answer.result));
  } else {
    Value error = Value::object();
    error.set("code", answer.error.code);
    error.set("message", std::move(answer.error.message));
    if (answer.error.data) error.set("data", std::move(*answer.error.data));
    message.set("error", std::move(error));
  }
  write_message(message);
}

void McpServer::write_message(const Value& message) {
  // After the first failed write later messages are discarded, and `run` leaves its loop when it
  // next tests the flag.
  if (!output_open_) return;
  const auto text = core::json::write(message, core::json::MemberOrder::Sorted);
  if (!text) return;
  // The message and its line break in one go, without copying a large text.
  char line_break = '\n';
  // iovec has no const form, but writev only reads from the buffers.
  iovec parts[2] = {{const_cast<char*>(text->data()), text->size()}, {&line_break, 1}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    const ssize_t n = ::writev(out_fd_, next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      output_open_ = false;
      return;
    }
    auto done = static_cast<std::size_t>(n);
    // Steps over the parts written in full, then moves into the one cut short. For a text of 100
    // bytes, a write of 60 leaves 40 and the line break; a write of exactly 100 leaves just the
    // line break.
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}

}  // namespace quadrel
