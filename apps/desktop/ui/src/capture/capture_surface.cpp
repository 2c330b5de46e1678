/*
 * Keeps a surface at the other end of a channel in step with the recording and carries out the
 * actions it sends back. refresh() takes a snapshot, drops it when its text equals the last one
 * sent, and otherwise leaves it for a short timer, after which publish() sends the newest, one
 * call at a time. Incoming calls enter at handle(), which stores statuses and passes actions to
 * handleAction() to be checked against the current state. The bridge may be destroyed while a
 * coroutine waits, so each tests its Lifetime before touching members again.
 */
#include "capture/capture_surface.h"

#include <algorithm>
#include <exception>

#include "engine/storage_failure.h"
#include "json/write.h"

namespace zelvan::ui {

namespace surface_parts {

using core::json::Value;

Value optionalText(const std::optional<QString>& text, qsizetype limit) {
  if (!text) return Value();
  return Value(firstCodePoints(*text, limit).toStdString());
}

// A snapshot as the channel carries it.
channel::Value toChannel(const Value& value) {
  switch (value.kind()) {
    case core::json::Kind::Null:
      return {};
    case core::json::Kind::Bool:
      return channel::Value(value.as_bool());
    case core::json::Kind::Integer:
      // An integer that does not fit 64 signed bits goes over as a double, which is exact for
      // whole numbers only up to 2^53.
      if (const auto whole = value.to_i64()) return channel::Value(*whole);
      return channel::Value(*value.to_double());
    case core::json::Kind::Float:
      return channel::Value(value.as_float().value);
    case core::json::Kind::String:
      return channel::Value(value.as_string());
    case core::json::Kind::Array: {
      channel::List list;
      for (const Value& item : value.as_array()) list.push_back(toChannel(item));
      return channel::Value(std::move(list));
    }
    case core::json::Kind::Object: {
      channel::Map map;
      // If a name occurs twice in the object, the later value wins.
      for (const core::json::Member& member : value.as_object()) map.insert_or_assign(member.name, toChannel(member.value));
      return channel::Value(std::move(map));
    }
  }
  return {};
}

// What the surface sent, as JSON; bytes become a list of their values.
Value fromChannel(const channel::Value& value) {
  switch (value.kind()) {
    case channel::Value::Kind::null:
      return Value();
    case channel::Value::Kind::boolean:
      return Value(*value.get<bool>());
    case channel::Value::Kind::int32:
      return Value(*value.get<std::int32_t>());
    case channel::Value::Kind::int64:
      return Value(*value.get<std::int64_t>());
    case channel::Value::Kind::real:
      return Value::float64(*value.get<double>());
    case channel::Value::Kind::string:
      return Value(*value.get<std::string>());
    case channel::Value::Kind::bytes: {
      Value list = Value::array();
      // The bytes 1 and 255 become the list [1, 255].
      for (std::uint8_t byte : *value.get<channel::Bytes>()) list.push(Value(byte));
      return list;
    }
    case channel::Value::Kind::list: {
      Value list = Value::array();
      for (const channel::Value& item : *value.get<channel::List>()) list.push(fromChannel(item));
      return list;
    }
    case channel::Value::Kind::map: {
      Value object = Value::object();
      for (const auto& [key, item] : *value.get<channel::Map>()) object.append(key, fromChannel(item));
      return object;
    }
  }
  return Value();
}

// The text goes to the surface in the error reply. Something thrown that is not a std::exception
// has no text of its own, hence the fixed sentence.
std::string failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "The action failed.";
  }
}

// These actions need no recording: handleAction() lets them through without looking at the session
// or at an action under way.
bool navigation(const QString& action) {
  return action == QLatin1String("open") || action == QLatin1String("settings") ||
         action == QLatin1String("open_last");
}

// Sends "dispose" and drops whatever comes back.
QCoro::Task<> sendDispose(channel::Registry& platform) {
  // Touches nothing of the bridge, because the destructor starts this call and the bridge is gone
  // when the answer comes. The registry has to outlive the call.
  co_await platform.invoke(std::string(CaptureSurfaceBridge::kChannel), std::string("dispose"), channel::Value(),
                           CaptureSurfaceBridge::kTimeout);
}

}  // namespace surface_parts

namespace surface_parts {

// `key` is the piece of JSON up to the value, with its comma, quotes and colon. A negative limit
// keeps the whole text, as the ids need.
void appendText(std::string& out, const char* key, const std::optional<QString>& text, qsizetype limit) {
  out += key;
  if (!text) {
    out += "null";
    return;
  }
  const QByteArray utf8 = (limit < 0 ? *text : firstCodePoints(*text, limit)).toUtf8();
  core::json::append_string(out, std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

void appendFlag(std::string& out, const char* key, bool on) {
  out += key;
  out += on ? "true" : "false";
}

}  // namespace surface_parts

// Cuts by code points so that a surrogate pair is never split. "a", an emoji and "b" are 4 UTF-16
// units but 3 code points: a limit of 2 keeps "a" and the emoji, and a limit of 3 returns the text
// whole. A negative limit counts as 0.
QString firstCodePoints(const QString& text, qsizetype limit) {
  limit = std::max<qsizetype>(limit, 0);
  // Never more code points than UTF-16 units.
  if (text.size() <= limit) return text;
  const QList<uint> points = text.toUcs4();
  if (points.size() <= limit) return text;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), limit);
}

core::json::Value CaptureSurfaceState::toJson() const {
  using core::json::Value;
  Value json = Value::object();
  json.append("session_id", sessionId ? Value(sessionId->toStdString()) : Value());
  json.append("active", active);
  json.append("paused", paused);
  json.append("starting", starting);
  json.append("stopping", stopping);
  json.append("changing_state", changingState);
  json.append("can_record", canRecord);
  json.append("elapsed_ms", std::max<std::int64_t>(elapsedMs, 0));
  json.append("committed_ms", std::max<std::int64_t>(savedDurationMs, 0));
  json.append("last_note_title", surface_parts::optionalText(lastNoteTitle, kLongestText));
  json.append("last_note_id", lastNoteId ? Value(lastNoteId->toStdString()) : Value());
  json.append("job_status", surface_parts::optionalText(jobStatus, kLongestText));
  // A theme other than these two exact names is sent as "system".
  const bool named = theme == QLatin1String("light") || theme == QLatin1String("dark");
  json.append("theme", named ? theme.toStdString() : std::string("system"));
  return json;
}

// Writes the same fields as toJson() straight into a string. refresh() compares this text to
// decide whether to send, while publish() sends toJson(); a field added to toJson() alone could
// change without the surface ever being told.
std::string CaptureSurfaceState::toJsonText() const {
  std::string out;
  out.reserve(256);
  surface_parts::appendText(out, "{\"session_id\":", sessionId, -1);
  surface_parts::appendFlag(out, ",\"active\":", active);
  surface_parts::appendFlag(out, ",\"paused\":", paused);
  surface_parts::appendFlag(out, ",\"starting\":", starting);
  surface_parts::appendFlag(out, ",\"stopping\":", stopping);
  surface_parts::appendFlag(out, ",\"changing_state\":", changingState);
  surface_parts::appendFlag(out, ",\"can_record\":", canRecord);
  out += ",\"elapsed_ms\":";
  out += std::to_string(std::max<std::int64_t>(elapsedMs, 0));
  out += ",\"committed_ms\":";
  out += std::to_string(std::max<std::int64_t>(savedDurationMs, 0));
  surface_parts::appendText(out, ",\"last_note_title\":", lastNoteTitle, kLongestText);
  surface_parts::appendText(out, ",\"last_note_id\":", lastNoteId, -1);
  surface_parts::appendText(out, ",\"job_status\":", jobStatus, kLongestText);
  out += ",\"theme\":";
  out += theme == QLatin1String("light") ? "\"light\"}" : theme == QLatin1String("dark") ? "\"dark\"}" : "\"system\"}";
  return out;
}

CaptureSurfaceBridge::CaptureSurfaceBridge(channel::Registry& platform, channel::Registry& incoming,
                                           channel::Clock& clock, ActionHandler onAction,
                                           std::function<void()> onStatusChanged, StateProvider state)
    : platform_(platform),
      incoming_(incoming),
      clock_(clock),
      onAction_(std::move(onAction)),
      onStatusChanged_(std::move(onStatusChanged)),
      state_(std::move(state)) {
  // The handler holds a Lifetime beside `this`, so a call that arrives after the bridge has gone
  // is still answered and touches no member.
  incoming_.setHandler(kChannel, [this, life = life_.tie()](
                                     const std::string& method, channel::Value arguments, channel::Reply reply) {
    if (!life) {
      reply.success();
      return;
    }
    handle(method, std::move(arguments), std::move(reply));
  });
}

CaptureSurfaceBridge::~CaptureSurfaceBridge() {
  // Ended first, so that coroutines still waiting find the bridge gone when they resume.
  life_.end();
  dispose();
}

void CaptureSurfaceBridge::refresh() {
  if (disposed_ || unavailable_) return;
  CaptureSurfaceState snapshot = state_();
  std::string text = snapshot.toJsonText();
  // While a call is under way, the surface is about to show what is in flight, not what was
  // published before. If A is published, B is in flight and the state returns to A, then A must be
  // sent again.
  const std::optional<std::string>& shown = publishing_ ? inFlight_ : published_;
  if (text == shown) {
    // The state went back before the change was sent. A timer already running still fires, and
    // publish() then finds nothing to do.
    pending_.reset();
    return;
  }
  pending_ = Pending{std::move(snapshot), std::move(text)};
  // The newest snapshot replaces the waiting one; the running timer, or the end of the running
  // call, picks it up.
  if (publishing_ || timer_) return;
  startTimer();
}

void CaptureSurfaceBridge::startTimer() {
  timer_ = clock_.oneShot(kBatchDelay, [this] {
    // Cleared before publishing, since both refresh() and the end of publish() start a timer only
    // when none is set.
    timer_.reset();
    runDetached(publish());
  });
}

QCoro::Task<> CaptureSurfaceBridge::publish() {
  if (disposed_ || unavailable_ || publishing_ || !pending_) co_return;
  Pending sending = std::move(*pending_);
  // Emptied before the wait, so a refresh() during the call can leave the next snapshot here.
  pending_.reset();
  publishing_ = true;
  inFlight_ = std::move(sending.text);
  channel::Value map = surface_parts::toChannel(sending.state.toJson());
  const Lifetime life = life_.tie();
  const channel::CallResult result =
      co_await platform_.invoke(std::string(kChannel), std::string("update"), std::move(map), kTimeout);
  if (!life) co_return;
  if (result.status == channel::CallResult::Status::success) {
    if (!disposed_) {
      if (result.value.get<channel::Map>()) setStatus(result.value);
      // Set on success alone. After a failed call the earlier text stays, so the next refresh()
      // finds the same state different from it and queues it again.
      published_ = inFlight_;
    }
  } else if (result.status == channel::CallResult::Status::noHandler) {
    // Nobody listens at the other end, so refresh() and publish() return at once from now on.
    unavailable_ = true;
    pending_.reset();
  }
  // Any other failure, the time-out included, records nothing: the change
  // counts as unsent.
  inFlight_.reset();
  publishing_ = false;
  // A change that came during the call started no timer, because publishing_ was set; it gets its
  // own here.
  if (!disposed_ && !unavailable_ && pending_ && !timer_) startTimer();
}

void CaptureSurfaceBridge::setStatus(const channel::Value& map) {
  if (disposed_) return;
  core::json::Value status = surface_parts::fromChannel(map);
  std::optional<std::string> text = core::json::write(status);
  // Compares the written text, so a repeated status does not notify again. A status that cannot be
  // written has no text and counts as new.
  if (status_ && text && text == statusText_) return;
  status_ = std::move(status);
  statusText_ = std::move(text);
  if (onStatusChanged_) onStatusChanged_();
}

void CaptureSurfaceBridge::handle(const std::string& method, channel::Value arguments, channel::Reply reply) {
  if (disposed_) {
    reply.success();
    return;
  }
  if (method == "status") {
    if (arguments.get<channel::Map>()) setStatus(arguments);
    reply.success();
    return;
  }
  const channel::Value* name = method == "action" ? arguments.find("action") : nullptr;
  const std::string* action = name ? name->get<std::string>() : nullptr;
  if (!action) {
    reply.success();
    return;
  }
  std::optional<std::string> sessionId;
  if (const channel::Value* session = arguments.find("session_id")) {
    // A session id that is not a string counts as absent, which leaves only navigation and
    // "record" possible.
    if (const std::string* text = session->get<std::string>()) sessionId = *text;
  }
  runDetached(handleAction(QString::fromStdString(*action), std::move(sessionId), std::move(reply)));
}

QCoro::Task<> CaptureSurfaceBridge::handleAction(QString action, std::optional<std::string> sessionId,
                                                 channel::Reply reply) {
  const CaptureSurfaceState state = state_();
  const Lifetime life = life_.tie();
  // The action must name the recording that is active now, so one sent from a surface still
  // showing an earlier recording does nothing. Actions turned down in this way are answered with
  // success.
  const bool onThisRecording = state.active && state.sessionId && sessionId &&
                               *sessionId == state.sessionId->toStdString() && !state.starting && !state.stopping;
  std::exception_ptr failure;
  try {
    if (surface_parts::navigation(action)) {
      co_await onAction_(action);
    } else if (action == QLatin1String("record")) {
      if (state.canRecord && !state.active && !performing_) co_await perform(action);
    } else if (onThisRecording) {
      if (action == QLatin1String("stop")) {
        // Stopping never waits for another action or a pause under way.
        co_await onAction_(action);
      } else if (!performing_ && !state.changingState) {
        // A marker is allowed both while recording and while paused.
        const bool allowed = (action == QLatin1String("pause") && !state.paused) ||
                             (action == QLatin1String("resume") && state.paused) || action == QLatin1String("marker");
        if (allowed) co_await perform(action);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Also runs when the action was turned down, so a surface that is behind can catch up. After
  // perform() the text is usually unchanged and nothing more is queued.
  if (onThisRecording && life) refresh();
  if (failure) {
    reply.error("action_failed", surface_parts::failureText(failure));
  } else {
    reply.success();
  }
}

QCoro::Task<> CaptureSurfaceBridge::perform(QString action) {
  // Holds back a second record, pause, resume or marker until this one ends; stop and navigation
  // do not come through here.
  performing_ = true;
  const Lifetime life = life_.tie();
  std::exception_ptr failure;
  try {
    co_await onAction_(action);
  } catch (...) {
    failure = std::current_exception();
  }
  if (life) {
    performing_ = false;
    refresh();
  }
  // Rethrown after the flag is cleared, so that a failed action does not block later ones;
  // handleAction() turns it into the error reply.
  if (failure) std::rethrow_exception(failure);
}

void CaptureSurfaceBridge::dispose() {
  // An explicit dispose() may be followed by the destructor's, and "dispose" must be sent once.
  if (disposed_) return;
  disposed_ = true;
  // The timer's callback holds a bare `this` without a Lifetime, so it must not fire after the
  // bridge is gone.
  if (timer_) clock_.stop(*timer_);
  timer_.reset();
  pending_.reset();
  incoming_.clearHandler(kChannel);
  runDetached(surface_parts::sendDispose(platform_));
}

}  // namespace zelvan::ui
