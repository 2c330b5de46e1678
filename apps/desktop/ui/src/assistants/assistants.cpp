/*
 * Serves assistant clients over HTTP on the loopback address and manages the grants that admit
 * them. The public methods hand over to coroutines that hold one shared State, so work under way
 * can outlast the service object. A request is judged by its head in handleRequest(), then
 * serveRequest() reads the body, asks the engine and writes the reply in slices. Raising the
 * generation in State withdraws permission from all requests accepted before it, which is how
 * updates, revocations and shutdown cut them off. Grants live in the engine, while their tokens
 * and the server's address are written to profile files that the clients' bridge is started with.
 */
#include "assistants/assistants.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "assistants/assistant_bridge_path.h"
#include "assistants/loopback_http.h"
#include "engine/failure_log.h"
#include "engine/storage_scheduler.h"
#include "engine/waits.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/digest.h"
#include "text/secure.h"
#include "text/utf8.h"

namespace zelvan::ui {

using core::json::Value;

struct AssistantService::State {
  // The connections are built from members and not from the parameters, which have been moved from
  // by then. So `files`, `profileFolder`, `clock` and `bridge` must stay declared before
  // `connections`. An empty lookup falls back to assistantBridge.
  State(NotebookApi& api, std::function<bool()> allowedTest, QString folder, channel::Clock& time,
        AssistantFileAccess access, AssistantConnections::Environment environment, BridgeLookup lookup)
      : backend(api), allowed(std::move(allowedTest)), profileFolder(std::move(folder)), clock(time),
        files(access), bridge(lookup ? std::move(lookup) : BridgeLookup(assistantBridge)),
        connections(files, profileFolder, clock, std::move(environment), bridge) {}

  NotebookApi& backend;
  std::function<bool()> allowed;
  QString profileFolder;
  channel::Clock& clock;
  AssistantFileAccess files;
  BridgeLookup bridge;
  AssistantConnections connections;
  // Null until a start has succeeded in listening, and null again after shutdown. The address
  // written to profiles is derived from it.
  std::unique_ptr<LoopbackHttpServer> server;
  // The start in progress, shared by every caller of listen().
  struct Start {
    // Opened once the start has ended, well or not. `failure` is set before that, so whoever
    // waited can read it right away.
    Latch done;
    std::exception_ptr failure;
  };
  std::shared_ptr<Start> starting;
  bool closed = false;
  // Raised by each invalidation. A request or a connection attempt remembers the value it began
  // with and stops once the two differ.
  std::uint64_t generation = 0;
  // Requests whose head was accepted and whose work has not ended. Invalidation aborts them, and
  // their number limits how many are served at once.
  std::set<std::shared_ptr<LoopbackHttpRequest>> inFlight;
  std::uint64_t slices = 0;
  // The digests of the grants' tokens, by grant id, as their profiles were
  // written; complete once a start has rewritten every profile. Until then
  // every token goes to the engine.
  std::map<QString, std::string> tokenDigests;
  bool digestsComplete = false;
};

namespace {

using State = AssistantService::State;
using StatePtr = std::shared_ptr<State>;

// The permitted test of one request: the service open, access allowed and
// no invalidation since the request was accepted.
class Permitted {
 public:
  Permitted(StatePtr state, std::uint64_t generation) : state_(std::move(state)), generation_(generation) {}
  // `closed` is tested first, so the owner's callback is no longer called once the service has
  // been closed.
  bool operator()() const { return !state_->closed && state_->allowed() && state_->generation == generation_; }

 private:
  StatePtr state_;
  std::uint64_t generation_;
};

// Sends one command to the engine. With `permitted` the call is tied to that test, without it the
// call runs regardless of access. Commands may carry a token, so the failure is held back until
// the request has been wiped, and both outcomes pass through the wiping.
QCoro::Task<Value> assistantCall(StatePtr state, Value command, std::optional<Permitted> permitted) {
  Value request = Value::object();
  request.set("op", "assistant");
  request.set("command", std::move(command));
  std::optional<Value> data;
  std::exception_ptr failure;
  try {
    if (permitted) {
      data = co_await state->backend.callWhile(request, *permitted);
    } else {
      data = co_await state->backend.call(request);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  core::json::wipe_strings(request);
  if (failure) std::rethrow_exception(failure);
  co_return Value(std::move(*data));
}

// Every engine code not named here becomes 400. The code itself still reaches the client in the
// body.
int statusOfCode(const QString& code) {
  if (code == "authentication_failed" || code == "local_only") return 403;
  if (code == "capture_priority") return 503;
  return 400;
}

// Drops the parameters and the case, so "Application/JSON; charset=utf-8" compares as
// "application/json".
QByteArray mediaTypeOf(const QByteArray& contentType) {
  const qsizetype parameters = contentType.indexOf(';');
  return (parameters < 0 ? contentType : contentType.left(parameters)).trimmed().toLower();
}

// How a request is answered before its reply: a status, with the body
// {"ok": false, "code": code, "field": field} when there is a code (the
// field of the request at fault, when known), or nothing at all
// (abandoned).
struct Refusal {
  std::optional<int> status;
  QString code = {};
  QString field = {};
};

Refusal refusalOf(const StorageFailure& failure) { return {statusOfCode(failure.code()), failure.code()}; }

// State keeps these digests in memory in place of the tokens themselves.
std::string digestOf(std::string_view token) { return core::text::sha256_hex(token); }

// Whether the token is known to be a grant's.
bool isGrantToken(const State& state, const QByteArray& token) {
  const std::string digest = digestOf(std::string_view(token.constData(), static_cast<std::size_t>(token.size())));
  return std::any_of(state.tokenDigests.begin(), state.tokenDigests.end(),
                     [&digest](const auto& grant) { return grant.second == digest; });
}

// False only when the token is known to be no grant's.
bool mayBeGrantToken(const State& state, const QByteArray& token) {
  return !state.digestsComplete || isGrantToken(state, token);
}

// The refusal that a request's head alone earns, before any of its body is
// waited for; none when the body is to be read.
std::optional<Refusal> refusalOfHead(const State& state, const LoopbackHttpRequest& request,
                                     const Permitted& permitted) {
  if (request.method() != "POST" || request.target() != "/assistant") return Refusal{404};
  const QByteArray host = "127.0.0.1:" + QByteArray::number(state.server ? state.server->port() : 0);
  if (request.header("host") != std::optional<QByteArray>(host) || request.header("origin")) return Refusal{403};
  if (!permitted()) return Refusal{503};
  const QByteArray authorization = request.header("authorization").value_or(QByteArray());
  // The prefix takes 7 of the 50 bytes, which leaves a token of exactly 43.
  if (!authorization.startsWith("Bearer ") || authorization.size() != 50) return Refusal{401};
  const std::optional<QByteArray> contentType = request.header("content-type");
  if (!contentType || mediaTypeOf(*contentType) != "application/json") return Refusal{415};
  if (!mayBeGrantToken(state, authorization.mid(7))) return Refusal{403, QStringLiteral("authentication_failed")};
  const std::optional<std::uint64_t> length = request.declaredLength();
  // A request that declares no length passes here. Its bytes are counted in serveRequest() as they
  // arrive.
  if (length && *length > AssistantService::kBodyLimit) return Refusal{413};
  return std::nullopt;
}

Value textValue(const QByteArray& text) { return Value(text.toStdString()); }

// The fallback applies to an absent member alone. A member that is present as null comes back as
// null, which is why the caller treats null arguments separately.
Value memberOr(const Value& body, std::string_view key, Value fallback) {
  const Value* found = body.find(key);
  return found ? *found : std::move(fallback);
}

// The member of a tool call that the engine could not read: "name" when the
// grant's tool list lacks the tool, else "arguments"; none when the list
// cannot be had.
QCoro::Task<QString> faultyMember(StatePtr state, Value token, Value tool, Permitted permitted) {
  Value command = Value::object();
  command.set("action", "tools");
  command.set("token", std::move(token));
  std::optional<Value> listed;
  // This lookup merely improves the refusal, so its failure is swallowed. The empty name makes
  // writeRefusal() leave the field out.
  try {
    listed = co_await assistantCall(state, std::move(command), permitted);
  } catch (...) {
    co_return QString();
  }
  const Value* tools = listed->is_object() ? listed->find("tools") : nullptr;
  if (!tools || !tools->is_array()) co_return QString();
  for (const Value& each : tools->as_array()) {
    const Value* name = each.is_object() ? each.find("name") : nullptr;
    // The grant does offer the tool, so the name was right and the fault must lie in the
    // arguments.
    if (name && *name == tool) co_return QStringLiteral("arguments");
  }
  co_return QStringLiteral("name");
}

// Steps of one request after its head passed the checks: the body, the
// engine commands and the reply. A refusal is thrown as a Refusal.
QCoro::Task<> serveRequest(StatePtr state, std::shared_ptr<LoopbackHttpRequest> request, Permitted permitted) {
  const QByteArray authorization = request->header("authorization").value_or(QByteArray());
  std::string body;
  while (true) {
    std::optional<QByteArray> chunk = co_await request->nextChunk();
    if (!chunk) break;
    // Permission can end during any wait. A refusal without a status closes the connection with no
    // answer.
    if (!permitted()) throw Refusal{};
    // Tested before the chunk is added, so the collected body does not grow past the limit even
    // when no length was declared.
    if (body.size() + static_cast<std::size_t>(chunk->size()) > AssistantService::kBodyLimit) throw Refusal{413};
    body.append(chunk->constData(), static_cast<std::size_t>(chunk->size()));
  }
  if (!core::text::is_valid_utf8(body)) throw Refusal{400};
  auto parsed = core::json::parse(body, core::json::kCommandDepth);
  if (!parsed || !parsed->is_object()) throw Refusal{400};
  const Value& message = *parsed;
  const Value* method = message.find("method");
  // A method that is missing or no string becomes the empty name, which matches neither command
  // and ends in 400.
  const std::string methodName = method && method->is_string() ? method->as_string() : std::string();

  Value token = textValue(authorization.mid(7));
  const std::optional<Permitted> guard = permitted;
  Value data;
  if (methodName == "tools/list") {
    Value command = Value::object();
    command.set("action", "tools");
    command.set("token", token);
    data = co_await assistantCall(state, std::move(command), guard);
  } else if (methodName == "tools/call") {
    Value arguments = memberOr(message, "arguments", Value());
    // Absent and null arguments both become an empty object, so {"method":"tools/call","name":"x"}
    // is sent on with "arguments":{}.
    if (arguments.is_null()) arguments = Value::object();
    const Value tool = memberOr(message, "name", Value());
    Value call = Value::object();
    call.set("action", "call");
    call.set("token", token);
    call.set("tool", tool);
    // Copied and not moved, because the same arguments are sent again with the authorization
    // below.
    call.set("arguments", arguments);
    call.set("request_id", memberOr(message, "request_id", Value()));
    call.set("now_ms", state->clock.wallMs());
    // The failure is carried out of the handler because co_await may not be used inside a catch
    // block, and the next step has to ask the engine again.
    std::optional<StorageFailure> refused;
    try {
      data = co_await assistantCall(state, std::move(call), guard);
    } catch (const StorageFailure& failure) {
      refused = failure;
    }
    // Just this code leads to a second question, which finds out whether the name or the arguments
    // were at fault. Other failures are passed on as they are.
    if (refused && refused->code() == "invalid_request" && permitted()) {
      Refusal named = refusalOf(*refused);
      named.field = co_await faultyMember(state, token, tool, permitted);
      if (!permitted()) throw Refusal{};
      throw named;
    }
    if (refused) throw *refused;
    if (!permitted()) throw Refusal{};
    // The engine is asked once more, with the same token, tool and arguments, after the call has
    // produced its data. If the grant was changed meanwhile and the engine refuses, the exception
    // drops the data before any of it is sent.
    Value authorize = Value::object();
    authorize.set("action", "authorize");
    authorize.set("token", token);
    authorize.set("tool", tool);
    authorize.set("arguments", std::move(arguments));
    co_await assistantCall(state, std::move(authorize), guard);
  } else {
    throw Refusal{400};
  }
  core::json::wipe_strings(token);

  if (!permitted()) throw Refusal{};
  Value reply = Value::object();
  reply.set("ok", true);
  reply.set("data", std::move(data));
  const std::optional<std::string> text = core::json::write(reply);
  if (!text) throw Refusal{400};
  // Has to come before the first write: once the head is sent, the status can no longer become
  // 413.
  if (text->size() > AssistantService::kReplyLimit) throw Refusal{413};
  request->setHeader("content-type", "application/json; charset=utf-8");
  request->setHeader("cache-control", "no-store");
  request->setHeader("content-length", QByteArray::number(static_cast<qulonglong>(text->size())));
  // Each slice is at most kReplySlice bytes. A reply of two slices and one byte goes out in three
  // writes, the last of one byte.
  for (std::size_t offset = 0; offset < text->size(); offset += AssistantService::kReplySlice) {
    // Part of the reply may be gone already, so there is no status left to send. The caller closes
    // the connection, and the client has received fewer bytes than the declared length.
    if (!permitted()) co_return;
    const std::size_t size = std::min(AssistantService::kReplySlice, text->size() - offset);
    QByteArray slice(text->data() + offset, static_cast<qsizetype>(size));
    state->slices += 1;
    co_await request->write(std::move(slice));
  }
}

// The refusal must have a status, which handleRequest() checks before it calls this.
QCoro::Task<> writeRefusal(std::shared_ptr<LoopbackHttpRequest> request, Refusal refusal) {
  request->setStatus(*refusal.status);
  Value body = Value::object();
  body.set("ok", false);
  body.set("code", refusal.code.toStdString());
  if (!refusal.field.isEmpty()) body.set("field", refusal.field.toStdString());
  const QByteArray text = QByteArray::fromStdString(*core::json::write(body));
  request->setHeader("content-type", "application/json");
  request->setHeader("content-length", QByteArray::number(text.size()));
  co_await request->write(text);
}

// A request refused from its head alone takes no place among the requests
// in flight, so that requests which cannot finish (a token of no grant, a
// body too large) never crowd out one that can.
QCoro::Task<> handleRequest(StatePtr state, std::shared_ptr<LoopbackHttpRequest> request) {
  // Takes the generation at acceptance, so an invalidation during any later wait is noticed.
  const Permitted permitted(state, state->generation);
  // A grant's own token keeps the connection's place among any number of
  // connections that present none.
  const QByteArray authorization = request->header("authorization").value_or(QByteArray());
  if (authorization.startsWith("Bearer ") && isGrantToken(*state, authorization.mid(7))) request->trust();
  std::optional<Refusal> refusal = refusalOfHead(*state, *request, permitted);
  // Counted before the request joins the set, so at most kRequestsInFlight are served together. A
  // head that earned its own refusal keeps it and is not told 429.
  if (!refusal && state->inFlight.size() >= AssistantService::kRequestsInFlight) refusal = Refusal{429};
  if (!refusal) {
    state->inFlight.insert(request);
    try {
      co_await serveRequest(state, request, permitted);
    } catch (const Refusal& refused) {
      refusal = refused;
    } catch (const StorageFailure& refused) {
      // When permission has ended, the engine's failure is not passed on and the connection closes
      // without an answer.
      if (permitted()) refusal = refusalOf(refused);
    } catch (const LoopbackHttpTooLarge&) {
      refusal = Refusal{413};
    } catch (...) {
      refusal = Refusal{400};
    }
  }
  // An error after the reply has begun cannot be answered any more, since a second head would land
  // in the middle of the body.
  if (refusal && refusal->status && !request->headSent()) {
    if (refusal->code.isEmpty()) {
      request->setStatus(*refusal->status);
    } else {
      try {
        co_await writeRefusal(request, *refusal);
      } catch (...) {
        logCaught();
      }
    }
  }
  // Does nothing for a request that was refused before it joined the set. Every path ends here, so
  // a place in flight is given back however the request went.
  state->inFlight.erase(request);
  request->close();
}

void invalidateRequests(State& state) {
  // Raised before the aborts, so a request that resumes because of its abort already finds its
  // permission gone.
  state.generation += 1;
  // Works on a copy, because an aborted request may resume and remove itself from the set while
  // the loop runs.
  const auto inFlight = state.inFlight;
  for (const auto& request : inFlight) request->abort();
}

QCoro::Task<Value> listGrants(StatePtr state) {
  Value command = Value::object();
  command.set("action", "list");
  const std::optional<Permitted> unguarded;
  co_return co_await assistantCall(std::move(state), std::move(command), unguarded);
}

std::optional<QString> endpointOf(const State& state) {
  if (!state.server) return std::nullopt;
  return QStringLiteral("http://127.0.0.1:%1/assistant").arg(state.server->port());
}

// Turns an id into its profile path, or throws. Hexadecimal digits and hyphens are all that is
// allowed, so an id holds no slash or dot and cannot lead out of the folder. The pattern ends in
// \z because $ would also accept a trailing line break. Some callers use this for the check alone.
QString profileOf(const State& state, const QString& id) {
  static const QRegularExpression pattern(QStringLiteral("^[0-9a-f-]{36}\\z"));
  if (!pattern.match(id).hasMatch()) throw AssistantService::invalidProfileId();
  return QDir(state.profileFolder).filePath(id + QStringLiteral(".json"));
}

// A profile's bytes, at most one more than a profile may hold; none when
// there is no file.
std::optional<std::string> readProfile(const QString& path) {
  QFile file(path);
  if (!file.exists()) return std::nullopt;
  if (!file.open(QIODevice::ReadOnly)) throw AssistantService::invalidProfile();
  // One byte beyond the limit is enough to see that a file is too large, without reading the rest
  // of it.
  const QByteArray bytes = file.read(AssistantService::kProfileLimit + 1);
  if (bytes.size() > AssistantService::kProfileLimit) throw AssistantService::invalidProfile();
  return bytes.toStdString();
}

QCoro::Task<> writeProfileOf(StatePtr state, QString id, std::string token) {
  std::optional<std::string> expected;
  std::exception_ptr failure;
  try {
    // Checked before the folder is made, so that nothing is created at the far side of a link.
    co_await state->files.rejectLinks(state->profileFolder);
    if (!QDir().mkpath(state->profileFolder)) throw AssistantFileAccess::permissions();
    co_await state->files.protect(state->profileFolder);
    const QString file = profileOf(*state, id);
    co_await state->files.rejectLinks(file);
    // What the file holds now is handed to the replacement, which refuses if the file changes in
    // between. For a new grant there is no file and so no value.
    expected = readProfile(file);
    Value content = Value::object();
    const std::optional<QString> address = endpointOf(*state);
    // Null while no server runs. startServer() rewrites the profiles once there is an address.
    content.set("endpoint", address ? Value(address->toStdString()) : Value());
    content.set("token", token);
    std::string text = *core::json::write_secret(content);
    core::json::wipe_strings(content);
    // Recorded before the file is written, so a client that reads the new profile at once finds
    // its token known.
    state->tokenDigests[id] = digestOf(token);
    co_await state->files.replace(file, std::move(text), expected, true);
  } catch (...) {
    failure = std::current_exception();
  }
  // The wiping is reached after success and failure alike, since every exception above was caught
  // and held.
  core::text::wipe(token);
  if (expected) core::text::wipe(*expected);
  if (failure) std::rethrow_exception(failure);
}

// The token of an existing profile file; none when there is no file.
std::optional<std::string> profileToken(const QString& path) {
  std::optional<std::string> bytes = readProfile(path);
  if (!bytes) return std::nullopt;
  auto parsed = core::json::parse(*bytes);
  // The raw bytes contain the token too, so they are wiped as soon as they are parsed, before any
  // check can throw.
  core::text::wipe(*bytes);
  const Value* token = parsed && parsed->is_object() ? parsed->find("token") : nullptr;
  if (!token || !token->is_string()) throw AssistantService::invalidProfile();
  std::string text = token->as_string();
  core::json::wipe_strings(*parsed);
  return text;
}

QCoro::Task<> startServer(StatePtr state) {
  auto server = std::make_unique<LoopbackHttpServer>(
      state->clock, LoopbackHttpLimits{.stall = AssistantService::kStallLimit,
                                       .head = AssistantService::kHeadTimeLimit,
                                       .body = AssistantService::kBodyTimeLimit,
                                       .bodyBytes = AssistantService::kBodyLimit});
  if (!server->listen()) throw AssistantService::endpointUnavailable();
  // The service may have been closed before this start came to run, and then the server must not
  // be put into State.
  if (state->closed) {
    server->close();
    co_return;
  }
  // The server belongs to State, so a handler that held State strongly would form a cycle and
  // neither would be freed.
  std::weak_ptr<State> weak = state;
  server->onRequest([weak](std::shared_ptr<LoopbackHttpRequest> request) {
    if (auto held = weak.lock()) runDetached(handleRequest(held, std::move(request)));
  });
  server->onError([weak]() {
    if (auto held = weak.lock()) invalidateRequests(*held);
  });
  // Has to be in place before the profiles are rewritten, since writeProfileOf() takes the address
  // from it.
  state->server = std::move(server);
  const Value grants = co_await listGrants(state);
  const Value* list = grants.is_object() ? grants.find("grants") : nullptr;
  // With a listing of another shape the server keeps running and the digests stay incomplete, so
  // the engine judges every token.
  if (!list || !list->is_array()) co_return;
  // A profile that cannot be rewritten (enlarged past its limit, unreadable)
  // is left as it is and its assistant has to reconnect; every other profile
  // still gets the new address. Its token stays unknown, so no token is
  // refused for being nobody's.
  bool everyProfile = true;
  for (const Value& grant : list->as_array()) {
    const Value* id = grant.is_object() ? grant.find("id") : nullptr;
    if (!id || !id->is_string()) continue;
    const QString grantId = QString::fromStdString(id->as_string());
    try {
      std::optional<std::string> token = profileToken(profileOf(*state, grantId));
      if (token) co_await writeProfileOf(state, grantId, std::move(*token));
    } catch (...) {
      // Cancelled work ends the whole start. It is not counted as one profile that could not be
      // rewritten.
      if (wait_parts::cancelledWork(std::current_exception())) throw;
      logCaught();
      everyProfile = false;
    }
  }
  state->digestsComplete = everyProfile;
}

QCoro::Task<> runStart(StatePtr state, std::shared_ptr<State::Start> start) {
  try {
    co_await startServer(state);
  } catch (...) {
    start->failure = std::current_exception();
  }
  // Cleared before the waiters are released, so a caller that tries again after a failure begins a
  // new start. The waiters hold the old one themselves and can still read its failure.
  if (state->starting == start) state->starting.reset();
  start->done.open();
}

QCoro::Task<> listenOn(StatePtr state) {
  if (state->closed || state->server) co_return;
  std::shared_ptr<State::Start> start = state->starting;
  if (!start) {
    start = std::make_shared<State::Start>();
    // Stored before the start runs. A start that ended at once would otherwise clear nothing and
    // then be left behind as if still in progress.
    state->starting = start;
    runDetached(runStart(state, start));
  }
  co_await start->done;
  if (start->failure) std::rethrow_exception(start->failure);
}

// A flag that is missing or not a boolean counts as paused.
bool isEnabled(const Value& grant) {
  const Value* enabled = grant.is_object() ? grant.find("enabled") : nullptr;
  return enabled && enabled->is_bool() && enabled->as_bool();
}

std::optional<QString> grantIdOf(const Value& grant) {
  const Value* id = grant.is_object() ? grant.find("id") : nullptr;
  if (!id || !id->is_string()) return std::nullopt;
  return QString::fromStdString(id->as_string());
}

// The result refers into `grants`, which must outlive it. A listing of another shape gives a
// shared empty list, so callers can loop without a check.
const std::vector<Value>& grantList(const Value& grants) {
  static const std::vector<Value> none;
  const Value* list = grants.is_object() ? grants.find("grants") : nullptr;
  return list && list->is_array() ? list->as_array() : none;
}

bool anyEnabled(const Value& grants) {
  const std::vector<Value>& list = grantList(grants);
  return std::any_of(list.begin(), list.end(), isEnabled);
}

bool openAndAllowed(const State& state) { return !state.closed && state.allowed(); }

QCoro::Task<AssistantConnectionResult> connectClientOn(StatePtr state, AssistantClient client, QString id,
                                                       bool refreshExisting);

// Takes the listing by value because it runs detached, after initializeOn() has returned.
QCoro::Task<> refreshConnections(StatePtr state, Value grants) {
  for (const Value& grant : grantList(grants)) {
    if (!openAndAllowed(*state)) co_return;
    const std::optional<QString> id = grantIdOf(grant);
    if (!isEnabled(grant) || !id) continue;
    for (const AssistantClient client : kAssistantClients) {
      // Asked again for each client, since every connection waits and the service may close or
      // lose access meanwhile.
      if (!openAndAllowed(*state)) co_return;
      try {
        co_await connectClientOn(state, client, *id, true);
      } catch (...) {
        logCaught();
      }
    }
  }
}

QCoro::Task<> initializeOn(StatePtr state) {
  // Without the profile folder no profile has been written, so the engine is not even asked.
  if (state->closed || !QFileInfo(state->profileFolder).isDir()) co_return;
  const Value grants = co_await listGrants(state);
  // The server comes first, so the profiles hold the new address by the time the clients' entries
  // are refreshed. The refresh itself is not waited for.
  if (anyEnabled(grants)) co_await listenOn(state);
  runDetached(refreshConnections(state, grants));
}

QCoro::Task<Value> sendCommand(StatePtr state, Value command) {
  const std::optional<Permitted> unguarded;
  co_return co_await assistantCall(std::move(state), std::move(command), unguarded);
}

Value commandOf(const char* action) {
  Value command = Value::object();
  command.set("action", action);
  return command;
}

QCoro::Task<> sendRevoke(StatePtr state, QString id) {
  Value command = commandOf("revoke");
  command.set("id", id.toStdString());
  co_await sendCommand(state, std::move(command));
  // Forgotten after the engine has confirmed. If the command fails, the digest stays and the
  // grant's token is still recognised.
  state->tokenDigests.erase(id);
}

QCoro::Task<Value> grantOn(StatePtr state, QString name, Value permissions, Value scope) {
  if (state->closed) throw AssistantService::closedService();
  Value command = commandOf("grant");
  command.set("name", name.toStdString());
  command.set("scope", std::move(scope));
  command.set("permissions", std::move(permissions));
  // A new grant gives no access until an update enables it.
  command.set("enabled", false);
  Value made = co_await sendCommand(state, std::move(command));
  const Value* grant = made.is_object() ? made.find("grant") : nullptr;
  const Value* token = made.is_object() ? made.find("token") : nullptr;
  const std::optional<QString> id = grant ? grantIdOf(*grant) : std::nullopt;
  if (!grant || !id || !token || !token->is_string()) {
    core::json::wipe_strings(made);
    throw StorageFailure("storage_failure", "The assistant access could not be created.");
  }
  // The caller gets the grant without its token, which goes to the profile file and is wiped from
  // the engine's answer.
  Value result = *grant;
  std::string secret = token->as_string();
  core::json::wipe_strings(made);
  std::exception_ptr failure;
  try {
    co_await writeProfileOf(state, *id, std::move(secret));
  } catch (...) {
    failure = std::current_exception();
  }
  // Undoes the grant whose profile could not be written, then reports the first failure. This
  // stands outside the handler because co_await is not allowed there.
  if (failure) {
    co_await sendRevoke(state, *id);
    std::rethrow_exception(failure);
  }
  co_return result;
}

QCoro::Task<Value> updateOn(StatePtr state, QString id, bool enabled, Value permissions, Value scope) {
  // Comes before the command, so requests accepted under the old scope and permissions are cut off
  // while the change is made.
  invalidateRequests(*state);
  Value command = commandOf("update");
  command.set("id", id.toStdString());
  command.set("scope", std::move(scope));
  command.set("permissions", std::move(permissions));
  command.set("enabled", enabled);
  Value result = co_await sendCommand(state, std::move(command));
  if (enabled) co_await listenOn(state);
  co_return result;
}

// Deletes a grant's profile file, when there is one and it is no link.
QCoro::Task<> removeProfile(StatePtr state, QString id) {
  const QString file = profileOf(*state, id);
  co_await state->files.rejectLinks(file);
  // A profile that is already gone counts as removed.
  if (QFileInfo(file).exists() && !QFile::remove(file)) throw AssistantFileAccess::permissions();
}

QCoro::Task<> revokeOn(StatePtr state, QString id) {
  invalidateRequests(*state);
  // Called for its check alone: a malformed id throws before the engine or any file is touched.
  profileOf(*state, id);
  // The engine goes first, so the token has lost its grant before the clean-up of files, which may
  // fail, begins.
  co_await sendRevoke(state, id);
  co_await removeProfile(state, id);
  for (const AssistantClient client : kAssistantClients) {
    try {
      co_await state->connections.disconnect(client, id, false);
    } catch (...) {
      logCaught();
    }
  }
}

bool listsGrant(const Value& grants, const QString& id) {
  for (const Value& grant : grantList(grants)) {
    // A grant without a readable id compares as no value and matches nothing.
    if (grantIdOf(grant) == std::optional<QString>(id)) return true;
  }
  return false;
}

std::vector<QString> grantIdsOf(const Value& grants) {
  std::vector<QString> ids;
  for (const Value& grant : grantList(grants)) {
    if (std::optional<QString> id = grantIdOf(grant)) ids.push_back(*id);
  }
  return ids;
}

bool enabledGrant(const Value& grants, const QString& id) {
  for (const Value& grant : grantList(grants)) {
    if (grantIdOf(grant) == std::optional<QString>(id) && isEnabled(grant)) return true;
  }
  return false;
}

// The bridge program with every link resolved; none when it is missing.
std::optional<QString> resolvedBridge(const State& state) {
  const std::optional<QString> found = state.bridge();
  if (!found) return std::nullopt;
  // The canonical path is empty when the file does not exist, which covers a lookup that names a
  // program not installed.
  const QString resolved = QFileInfo(*found).canonicalFilePath();
  if (resolved.isEmpty() || !QFileInfo(resolved).isFile()) return std::nullopt;
  return resolved;
}

QCoro::Task<Value> clientConfigurationOn(StatePtr state, AssistantClient client, QString id) {
  const Value grants = co_await listGrants(state);
  const QString profile = QFileInfo(profileOf(*state, id)).absoluteFilePath();
  // Both are required: a grant that the engine no longer lists and a grant without its file are
  // refused alike.
  if (!listsGrant(grants, id) || !QFileInfo(profile).isFile()) throw AssistantService::grantUnavailable();
  const std::optional<QString> bridge = resolvedBridge(*state);
  co_await state->files.rejectLinks(profile);
  if (!bridge) throw AssistantService::bridgeUnavailable();
  // The result for Hermes has the form
  // {"mcp_servers":{"quadrel":{"command":bridge,"args":["--profile",profile]}}}.
  Value args = Value::array();
  args.push("--profile");
  args.push(profile.toStdString());
  Value entry = Value::object();
  entry.set("command", bridge->toStdString());
  entry.set("args", std::move(args));
  Value servers = Value::object();
  servers.set("quadrel", std::move(entry));
  Value configuration = Value::object();
  configuration.set(assistantServersKey(client), std::move(servers));
  co_return configuration;
}

// True while the service is open, access allowed and no invalidation came
// since `generation`.
class StillCurrent {
 public:
  StillCurrent(StatePtr state, std::uint64_t generation) : state_(std::move(state)), generation_(generation) {}
  bool operator()() const { return openAndAllowed(*state_) && state_->generation == generation_; }

 private:
  StatePtr state_;
  std::uint64_t generation_;
};

QCoro::Task<AssistantConnectionResult> connectClientOn(StatePtr state, AssistantClient client, QString id,
                                                       bool refreshExisting) {
  // Taken before the first wait, so an invalidation during either listing makes `stillCurrent`
  // false by the time the connection is written.
  const std::uint64_t generation = state->generation;
  if (!openAndAllowed(*state)) throw AssistantService::setupPaused();
  const Value configuration = co_await clientConfigurationOn(state, client, id);
  // Listed afresh after the configuration is made, so the paused test and the ids passed on rest
  // on the latest answer.
  const Value grants = co_await listGrants(state);
  if (refreshExisting && !enabledGrant(grants, id)) {
    co_return AssistantConnectionResult{false, false, QStringLiteral("Assistant access is paused."), std::nullopt};
  }
  // Both lookups succeed because clientConfigurationOn() has just put these two keys in.
  Value entry = *configuration.find(assistantServersKey(client))->find("quadrel");
  std::vector<QString> ids = grantIdsOf(grants);
  const std::function<bool()> stillCurrent = StillCurrent(state, generation);
  co_return co_await state->connections.connect(client, id, std::move(entry), std::move(ids), stillCurrent,
                                                refreshExisting);
}

QCoro::Task<AssistantConnectionResult> disconnectClientOn(StatePtr state, AssistantClient client, QString id) {
  invalidateRequests(*state);
  profileOf(*state, id);
  co_await sendRevoke(state, id);
  std::optional<AssistantConnectionResult> result;
  std::exception_ptr failure;
  // A failure to edit the client's settings is held until the profile is deleted, so the token
  // does not stay on disk because of it.
  try {
    result = co_await state->connections.disconnect(client, id);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await removeProfile(state, id);
  if (failure) std::rethrow_exception(failure);
  co_return AssistantConnectionResult(std::move(*result));
}

QCoro::Task<AssistantConnectionStatus> connectionStatusOn(StatePtr state, AssistantClient client,
                                                          std::optional<QString> grantId) {
  AssistantConnectionStatus status = co_await state->connections.status(client, std::move(grantId));
  // An unsupported client keeps the message it came with. A supported one without a usable bridge
  // is reported as unsupported and not connected.
  if (status.supported && !resolvedBridge(*state)) {
    co_return AssistantConnectionStatus{false, false, false, AssistantService::kBridgeMissing};
  }
  co_return status;
}

QCoro::Task<> shutdownOn(StatePtr state) {
  // Set first, so no new start begins and every permission test fails from here on.
  state->closed = true;
  invalidateRequests(*state);
  // A start under way may still put its server into State, so it has to end before the server is
  // closed.
  if (std::shared_ptr<State::Start> start = state->starting) co_await start->done;
  if (state->server) state->server->close();
  state->server.reset();
}

}  // namespace

AssistantService::AssistantService(NotebookApi& backend, std::function<bool()> allowed, QString profileFolder,
                                   channel::Clock& clock, AssistantFileAccess fileAccess,
                                   AssistantConnections::Environment environment, BridgeLookup bridge)
    : state_(std::make_shared<State>(backend, std::move(allowed), std::move(profileFolder), clock, fileAccess,
                                     std::move(environment), std::move(bridge))) {}

// A destructor cannot wait, so it closes the service and aborts the requests. State lives on until
// the last coroutine that holds it has ended.
AssistantService::~AssistantService() {
  state_->closed = true;
  invalidateRequests(*state_);
  if (state_->server) state_->server->close();
}

// Passes the shared State and not `this`, as the other forwarding methods do, so the task does not
// depend on the service object once it is made.
QCoro::Task<> AssistantService::initialize() { return initializeOn(state_); }

void AssistantService::policyChanged() {
  // A change that leaves access allowed does not disturb the requests under way.
  if (state_->closed || !state_->allowed()) invalidate();
}

QCoro::Task<> AssistantService::shutdown() { return shutdownOn(state_); }

QCoro::Task<Value> AssistantService::list() { return listGrants(state_); }

std::optional<QString> AssistantService::endpoint() const { return endpointOf(*state_); }

void AssistantService::invalidate() { invalidateRequests(*state_); }

QCoro::Task<> AssistantService::listen() { return listenOn(state_); }

QString AssistantService::profile(const QString& id) const { return profileOf(*state_, id); }

QCoro::Task<> AssistantService::writeProfile(QString id, std::string token) {
  return writeProfileOf(state_, std::move(id), std::move(token));
}

const AssistantFileAccess& AssistantService::fileAccess() const { return state_->files; }

std::uint64_t AssistantService::replySlices() const { return state_->slices; }

AssistantConnections& AssistantService::connections() { return state_->connections; }

QCoro::Task<Value> AssistantService::grant(QString name, Value permissions, Value scope) {
  return grantOn(state_, std::move(name), std::move(permissions), std::move(scope));
}

QCoro::Task<Value> AssistantService::update(QString id, bool enabled, Value permissions, Value scope) {
  return updateOn(state_, std::move(id), enabled, std::move(permissions), std::move(scope));
}

QCoro::Task<> AssistantService::revoke(QString id) { return revokeOn(state_, std::move(id)); }

QCoro::Task<Value> AssistantService::clientConfiguration(AssistantClient client, QString id) {
  return clientConfigurationOn(state_, client, std::move(id));
}

QCoro::Task<AssistantConnectionResult> AssistantService::connectClient(AssistantClient client, QString id,
                                                                       bool refreshExisting) {
  return connectClientOn(state_, client, std::move(id), refreshExisting);
}

QCoro::Task<AssistantConnectionResult> AssistantService::disconnectClient(AssistantClient client, QString id) {
  return disconnectClientOn(state_, client, std::move(id));
}

QCoro::Task<AssistantConnectionStatus> AssistantService::connectionStatus(AssistantClient client,
                                                                          std::optional<QString> grantId) {
  return connectionStatusOn(state_, client, std::move(grantId));
}

}  // namespace zelvan::ui
