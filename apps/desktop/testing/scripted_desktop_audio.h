// A scripted host of the channel "zelvan/desktop_audio" for the user
// interface's tests and benchmarks: lanes that hand out the audio they are
// given as packets of 640 bytes at most, polls bounded by "max_bytes", lane
// states that pause, resume and stop as asked, and answers that a test can
// hold, fail or change. Every call is kept as "method {arguments}".
#pragma once

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "channel/src/clock.h"
#include "channel/src/registry.h"

namespace desktop_testing {

// A channel value as text: maps with their keys in order, bytes by length.
inline std::string describe(const channel::Value& value) {
  // Both integer widths print alike, and strings are quoted without escaping, so different values
  // can give the same text.
  switch (value.kind()) {
    case channel::Value::Kind::null:
      return "null";
    case channel::Value::Kind::boolean:
      return *value.get<bool>() ? "true" : "false";
    case channel::Value::Kind::int32:
      return std::to_string(*value.get<std::int32_t>());
    case channel::Value::Kind::int64:
      return std::to_string(*value.get<std::int64_t>());
    case channel::Value::Kind::real:
      // std::to_string prints six decimals, so 0.5 is recorded as "0.500000".
      return std::to_string(*value.get<double>());
    case channel::Value::Kind::string:
      return "\x22" + *value.get<std::string>() + "\x22";
    case channel::Value::Kind::bytes:
      return "<" + std::to_string(value.get<channel::Bytes>()->size()) + " bytes>";
    case channel::Value::Kind::list: {
      std::string text = "[";
      // A text longer than its opening bracket already holds an item, so the comma goes only
      // between items.
      for (const channel::Value& item : *value.get<channel::List>()) text += (text.size() > 1 ? "," : "") + describe(item);
      return text + "]";
    }
    case channel::Value::Kind::map: {
      std::string text = "{";
      for (const auto& [key, item] : *value.get<channel::Map>()) {
        text += (text.size() > 1 ? "," : "") + std::string("\x22") + key + "\x22:" + describe(item);
      }
      return text + "}";
    }
  }
  return {};
}

// Holds one capture session at a time: start creates the lanes, play fills their queues and poll
// drains them. Both play and lane look a lane up with at(), which throws for a source that the
// last start did not name.
class ScriptedDesktopAudio {
 public:
  // A full packet of 640 bytes therefore lasts 640 * 31,250 = 20,000,000 ns, or 20 ms.
  static constexpr std::int64_t kNsPerByte = 31'250;
  static constexpr std::size_t kPacketBytes = 640;

  struct Lane {
    std::string source;
    std::string state = "recording";
    std::deque<channel::Map> packets;  // frames not yet polled
    std::int64_t nextSequence = 0;
    std::int64_t nextStartNs = 0;
    std::optional<std::string> error;
    std::optional<bool> permissionPending;

    // Summed from the queue on request, so it cannot drift from the packets that are left.
    std::int64_t queuedBytes() const {
      std::int64_t bytes = 0;
      for (const channel::Map& packet : packets) bytes += std::int64_t(packet.at("pcm").get<channel::Bytes>()->size());
      return bytes;
    }
  };

  ScriptedDesktopAudio(channel::Registry& registry, channel::Clock& clock, const char* name = "zelvan/desktop_audio")
      : registry_(registry), clock_(clock), name_(name) {
    // The handler captures this, which is why the class cannot be copied and the destructor clears
    // the handler. The registry and the clock are held by reference and must outlive the object.
    registry_.setHandler(name_, [this](const std::string& method, channel::Value arguments, channel::Reply reply) {
      handle(method, std::move(arguments), std::move(reply));
    });
  }
  ~ScriptedDesktopAudio() { registry_.clearHandler(name_); }
  ScriptedDesktopAudio(const ScriptedDesktopAudio&) = delete;
  ScriptedDesktopAudio& operator=(const ScriptedDesktopAudio&) = delete;

  // Queues `bytes` of audio on a lane, in packets that continue its last
  // one or, with `startNs`, begin there.
  void play(const std::string& source, std::size_t bytes, std::optional<std::int64_t> startNs = std::nullopt,
            std::uint8_t level = 0x11) {
    // On a new lane, 1,500 bytes become packets of 640, 640 and 220 bytes starting at 0,
    // 20,000,000 and 40,000,000 ns, and the next one would start at 46,875,000. The lane's state
    // is not consulted, so a paused or stopped lane queues audio too.
    Lane& lane = lanes_.at(source);
    // Only the time jumps; sequence numbers run on, so a test gets a gap in time without a gap in
    // the sequence.
    if (startNs) lane.nextStartNs = *startNs;
    while (bytes > 0) {
      const std::size_t length = std::min(bytes, kPacketBytes);
      channel::Map packet{{"source", source},
                          {"sequence", lane.nextSequence++},
                          {"start_ns", lane.nextStartNs},
                          {"pcm", channel::Bytes(length, level)}};
      lane.nextStartNs += std::int64_t(length) * kNsPerByte;
      lane.packets.push_back(std::move(packet));
      bytes -= length;
    }
  }

  // The reference lets a test set a state, an error or a pending permission directly; it dangles
  // after the next start, which clears the lanes.
  Lane& lane(const std::string& source) { return lanes_.at(source); }
  bool hasLane(const std::string& source) const { return lanes_.count(source) > 0; }
  // Counts on through pauses, because only start sets the origin.
  std::int64_t elapsedNs() const { return clock_.monotonicNs() - startedNs_; }
  const std::string& sessionId() const { return sessionId_; }

  // The calls seen, as "method {arguments}", without the polls when asked.
  QStringList sent(bool withPolls = true) const {
    QStringList texts;
    for (const std::string& call : calls) {
      if (withPolls || call.rfind("poll ", 0) != 0) texts << QString::fromStdString(call);
    }
    return texts;
  }
  int count(const std::string& method) const {
    // The space after the method name keeps a count of "stop" from including "stop_lane".
    return int(std::count_if(calls.begin(), calls.end(),
                             [&](const std::string& call) { return call.rfind(method + " ", 0) == 0; }));
  }

  std::vector<std::string> calls;
  // Methods whose replies are kept in `held` for the test to give.
  std::set<std::string> hold;
  // A held call has changed nothing here: a held start creates neither a session nor lanes, so the
  // test's own reply has to supply whatever the caller needs.
  std::vector<std::pair<std::string, channel::Reply>> held;
  // Methods that fail with a code.
  std::map<std::string, std::string> errors;
  // Changes the reply of the next poll (once).
  std::function<void(channel::Map& reply)> editPoll;
  // The state the lanes take when started, paused and resumed.
  std::string startState = "recording";
  std::string pauseState = "paused";
  std::string resumeState = "recording";
  std::optional<bool> resumePermissionPending;

 private:
  void handle(const std::string& method, channel::Value arguments, channel::Reply reply) {
    // Recorded before the hold and error checks, so held and refused calls appear in the log as
    // well. A method listed in both is held, not failed.
    calls.push_back(method + " " + describe(arguments));
    if (hold.count(method)) {
      held.emplace_back(method, std::move(reply));
      return;
    }
    if (auto error = errors.find(method); error != errors.end()) {
      reply.error(error->second, "The host refused " + method + ".");
      return;
    }
    const channel::Map* args = arguments.get<channel::Map>();
    if (method == "capabilities") {
      reply.success(channel::Map{{"available", true}, {"sources", channel::List{"microphone", "system_audio"}}});
      return;
    }
    if (method == "start") {
      // A new start replaces the running session: elapsed time restarts, the id goes from S1 to
      // S2, and old lanes are dropped with their unpolled audio.
      startedNs_ = clock_.monotonicNs();
      sessionId_ = "S" + std::to_string(++sessions_);
      lanes_.clear();
      for (const channel::Value& source : *args->at("sources").get<channel::List>()) {
        Lane lane;
        lane.source = *source.get<std::string>();
        lane.state = startState;
        lanes_.emplace(lane.source, std::move(lane));
      }
      reply.success(channel::Map{{"session_id", sessionId_}});
      return;
    }
    // Every method handled below needs the current session id. A missing id, one that is not a
    // string or one from an earlier session gets "stale_session", as does the old id after a
    // release.
    const channel::Value* id = nullptr;
    if (args && args->count("session_id")) id = &args->at("session_id");
    if (!id || !id->get<std::string>() || *id->get<std::string>() != sessionId_) {
      reply.error("stale_session", "No such capture session.");
      return;
    }
    if (method == "poll") {
      reply.success(poll(std::size_t(*args->at("max_bytes").get<std::int32_t>())));
      return;
    }
    if (method == "pause" || method == "resume" || method == "stop") {
      for (auto& [source, lane] : lanes_) {
        // Stopped and failed are final until the next start, so a resume does not revive such a
        // lane.
        if (lane.state == "stopped" || lane.state == "failed") continue;
        lane.state = method == "pause" ? pauseState : method == "resume" ? resumeState : "stopped";
        // Overwrites the flag even when nothing is scripted, which takes "permission_pending" out
        // of later polls.
        if (method == "resume") lane.permissionPending = resumePermissionPending;
      }
    } else if (method == "stop_lane") {
      // Only the state changes; audio already queued can still be polled.
      lanes_.at(*args->at("source").get<std::string>()).state = "stopped";
    } else if (method == "release") {
      // The lanes stay in place, so a test can still inspect them after the release.
      sessionId_.clear();
    }
    reply.success(channel::Value());
  }

  // Each round takes at most one packet from every lane, in order of source name, so one full lane
  // cannot use up the whole limit. With max_bytes 1,600 and two lanes of full packets, the first
  // round takes 1,280 bytes; the second takes nothing, since 1,920 would exceed the limit, and the
  // loop ends.
  channel::Map poll(std::size_t maxBytes) {
    channel::List frames;
    std::size_t total = 0;
    for (bool took = true; took;) {
      took = false;
      for (auto& [source, lane] : lanes_) {
        if (lane.packets.empty()) continue;
        const std::size_t length = lane.packets.front().at("pcm").get<channel::Bytes>()->size();
        // Packets are never split: one that does not fit stays queued, while a shorter one from
        // another lane may still go.
        if (total + length > maxBytes) continue;
        total += length;
        frames.emplace_back(std::move(lane.packets.front()));
        lane.packets.pop_front();
        took = true;
      }
    }
    channel::List states;
    // Built after the frames were taken, so the queue figures tell what remains for the next poll.
    for (const auto& [source, lane] : lanes_) {
      channel::Map state{{"source", source},
                         {"state", lane.state},
                         {"queued_bytes", lane.queuedBytes()},
                         {"queued_packets", std::int64_t(lane.packets.size())}};
      // Unset values leave their key out instead of sending a null.
      if (lane.error) state.emplace("error", *lane.error);
      if (lane.permissionPending) state.emplace("permission_pending", *lane.permissionPending);
      states.emplace_back(std::move(state));
    }
    channel::Map reply{{"session_id", sessionId_},
                       {"elapsed_ns", elapsedNs()},
                       {"frames", std::move(frames)},
                       {"lanes", std::move(states)}};
    // The hook is emptied before it runs, so it may install another for the following poll. Polls
    // that are held, refused or stale return earlier and do not use it up.
    if (editPoll) std::exchange(editPoll, {})(reply);
    return reply;
  }

  channel::Registry& registry_;
  channel::Clock& clock_;
  std::string name_;
  std::map<std::string, Lane> lanes_;
  std::string sessionId_;
  // Not reset by a release, so no session id repeats within one host.
  int sessions_ = 0;
  std::int64_t startedNs_ = 0;
};

}  // namespace desktop_testing
