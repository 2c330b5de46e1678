#include "desktop_audio_channel.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "audio/endpoint_probe.h"

namespace host::audio {
namespace {

constexpr std::size_t kMaxPending = 32;
constexpr const char* kInvalidMessage = "Invalid capture request.";
constexpr const char* kUnavailableMessage = "Computer audio is unavailable.";
constexpr const char* kBusyMessage = "Computer audio is busy.";
constexpr const char* kLaterMessage = "Computer audio could not complete this operation. Saved audio is retained.";

const std::set<std::string, std::less<>> kMethods = {"capabilities", "start", "poll", "pause",
                                                     "resume", "stop", "stop_lane", "release"};

struct Request {
  explicit Request(channel::Reply r) : reply(std::move(r)) {}
  std::string method;
  std::string sessionId;
  std::string source;
  std::vector<std::string> sources;
  std::uint64_t maxBytes = kPollBudget;
  channel::Reply reply;
  channel::Value value;
  std::string error;
};

const std::string* text(const channel::Value& arguments, std::string_view key) {
  const channel::Value* found = arguments.find(key);
  return found ? found->get<std::string>() : nullptr;
}

bool boundedText(const std::string* value) { return value && !value->empty() && value->size() <= 128; }

// Copies the checked arguments into `request`; false when they fail the checks.
bool readArguments(const channel::Value& arguments, Request& request) {
  const std::string& method = request.method;
  if (method == "capabilities") return true;
  if (method == "start") {
    const channel::Value* found = arguments.find("sources");
    const channel::List* list = found ? found->get<channel::List>() : nullptr;
    if (!list || list->empty() || list->size() > 2) return false;
    for (const channel::Value& item : *list) {
      const std::string* name = item.get<std::string>();
      if (!name || !sourceFromName(*name) ||
          std::find(request.sources.begin(), request.sources.end(), *name) != request.sources.end()) {
        return false;
      }
      request.sources.push_back(*name);
    }
    return true;
  }
  const std::string* id = text(arguments, "session_id");
  if (!boundedText(id)) return false;
  request.sessionId = *id;
  if (method == "stop_lane") {
    const std::string* source = text(arguments, "source");
    if (!boundedText(source) || !sourceFromName(*source)) return false;
    request.source = *source;
  }
  if (method == "poll") {
    if (const channel::Value* found = arguments.find("max_bytes")) {
      std::int64_t value;
      if (const auto* small = found->get<std::int32_t>()) {
        value = *small;
      } else if (const auto* large = found->get<std::int64_t>()) {
        value = *large;
      } else {
        return false;
      }
      if (value < 640 || value > 65'536 || value % 2 != 0) return false;
      request.maxBytes = static_cast<std::uint64_t>(value);
    }
  }
  return true;
}

channel::Value integer(std::uint64_t value) { return channel::Value(static_cast<std::int64_t>(value)); }

// The poll map; the packets' audio moves into it.
channel::Value pollReply(PollBatch batch, const std::string& sessionId) {
  channel::List frames;
  frames.reserve(batch.packets.size());
  for (LanePacket& packet : batch.packets) {
    channel::Map frame;
    frame.emplace("source", sourceName(packet.source));
    frame.emplace("sequence", integer(packet.sequence));
    frame.emplace("start_ns", integer(packet.startNs));
    frame.emplace("pcm", std::move(packet.pcm));
    frames.emplace_back(std::move(frame));
  }
  channel::List lanes;
  for (const LaneReport& report : batch.reports) {
    channel::Map lane;
    lane.emplace("source", sourceName(report.source));
    lane.emplace("state", report.state);
    lane.emplace("queued_bytes", integer(report.queuedBytes));
    lane.emplace("queued_packets", integer(report.queuedPackets));
    if (!report.error.empty()) lane.emplace("error", report.error);
    lanes.emplace_back(std::move(lane));
  }
  channel::Map reply;
  reply.emplace("session_id", sessionId);
  reply.emplace("elapsed_ns", integer(batch.elapsedNs));
  reply.emplace("frames", std::move(frames));
  reply.emplace("lanes", std::move(lanes));
  return reply;
}

}  // namespace

struct DesktopAudioChannel::State {
  State(QObject& w, std::shared_ptr<AudioBackend> b, channel::Clock& c)
      : window(w), backend(std::move(b)), clock(c) {}

  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::mutex lock;  // guards the queues, pending, probeRunning and threads
  std::condition_variable wake;
  std::deque<std::unique_ptr<Request>> requests;
  std::deque<std::unique_ptr<Request>> completions;
  std::size_t pending = 0;
  bool probeRunning = false;
  int threads = 0;  // worker and probe threads still running
  std::condition_variable threadEnded;
  QObject& window;
  std::shared_ptr<AudioBackend> backend;
  channel::Clock& clock;

  // Worker thread only.
  std::string currentSessionId;
  std::vector<std::string> currentSources;

  void postCompletion(std::unique_ptr<Request> request) {
    std::lock_guard guard(lock);
    if (closed->load()) return;  // dropped: the call is never answered
    completions.push_back(std::move(request));
    QCoreApplication::postEvent(&window, new QEvent(host::completionEventType()));
  }

  // Marks the end of a worker or probe thread, which touches nothing of
  // the channel's but the State afterwards.
  void threadDone() {
    std::lock_guard guard(lock);
    --threads;
    threadEnded.notify_all();
  }

  void serve(SessionSlot& slot, Request& request) {
    if (request.method == "start") {
      if (!currentSessionId.empty()) {
        request.error = "busy";
        return;
      }
      const bool microphone = std::count(request.sources.begin(), request.sources.end(), "microphone") > 0;
      const bool systemAudio = std::count(request.sources.begin(), request.sources.end(), "system_audio") > 0;
      std::string id = newSessionId();
      if (id.empty() || !slot.startSession(microphone, systemAudio)) {
        request.error = "capture_failed";
        return;
      }
      currentSessionId = id;
      currentSources = request.sources;
      request.value = channel::Map{{"session_id", std::move(id)}};
      return;
    }
    if (currentSessionId.empty() || request.sessionId != currentSessionId) {
      request.error = "stale_session";
      return;
    }
    const std::string& method = request.method;
    if (method == "poll") {
      request.value = pollReply(slot.pollLanes(request.maxBytes), request.sessionId);
      return;
    }
    if (method == "pause") {
      slot.pauseAll();
    } else if (method == "resume") {
      slot.resumeAll();
    } else if (method == "stop") {
      slot.stopAll();
    } else if (method == "stop_lane") {
      if (std::find(currentSources.begin(), currentSources.end(), request.source) == currentSources.end()) {
        request.error = "invalid_argument";
        return;
      }
      slot.stopLane(*sourceFromName(request.source));
    } else if (method == "release") {
      slot.releaseSession();
      currentSessionId.clear();
      currentSources.clear();
    }
    request.value = channel::Map{{"requested", true}};
  }

  void runWorker() {
    {
      SessionSlot slot(*backend, clock, closed);
      for (;;) {
        std::unique_ptr<Request> request;
        {
          std::unique_lock guard(lock);
          wake.wait(guard, [&] { return closed->load() || !requests.empty(); });
          if (closed->load()) break;
          request = std::move(requests.front());
          requests.pop_front();
        }
        try {
          serve(slot, *request);
        } catch (...) {
          request->error = "capture_failed";
          if (request->method == "start") {
            slot.releaseSession();
            currentSessionId.clear();
            currentSources.clear();
          }
        }
        postCompletion(std::move(request));
      }
    }  // the slot releases the session: every lane ends and is joined
    threadDone();
  }

  void runProbe(std::unique_ptr<Request> request) {
    try {
      request->value = buildCapabilities(backend->probe());
    } catch (...) {
      request->error = "capture_failed";
    }
    postCompletion(std::move(request));
    threadDone();
  }
};

DesktopAudioChannel::DesktopAudioChannel(channel::Registry& channels, QObject& window,
                                         std::shared_ptr<AudioBackend> backend, channel::Clock& clock)
    : channels_(channels), state_(std::make_shared<State>(window, std::move(backend), clock)) {
  try {
    state_->threads = 1;
    std::thread([state = state_] { state->runWorker(); }).detach();
  } catch (const std::system_error&) {
    state_->threads = 0;
    state_->closed->store(true);
  }
  channels_.setHandler(kDesktopAudioChannel, [weak = std::weak_ptr<State>(state_)](
                                                 const std::string& method, channel::Value arguments,
                                                 channel::Reply reply) {
    auto state = weak.lock();
    if (!kMethods.count(method)) {
      reply.notImplemented();
      return;
    }
    if (!state) {
      reply.error("capture_failed", kUnavailableMessage);
      return;
    }
    auto request = std::make_unique<Request>(std::move(reply));
    request->method = method;
    if (!readArguments(arguments, *request)) {
      request->reply.error("invalid_argument", kInvalidMessage);
      return;
    }
    std::unique_lock guard(state->lock);
    if (state->closed->load()) {
      guard.unlock();
      request->reply.error("capture_failed", kUnavailableMessage);
      return;
    }
    if (state->pending >= kMaxPending || (method == "capabilities" && state->probeRunning)) {
      guard.unlock();
      request->reply.error("busy", kBusyMessage);
      return;
    }
    ++state->pending;
    if (method != "capabilities") {
      state->requests.push_back(std::move(request));
      state->wake.notify_all();
      return;
    }
    state->probeRunning = true;
    ++state->threads;
    guard.unlock();
    // The request goes to the probe thread only once the thread exists.
    auto handover = std::make_shared<std::unique_ptr<Request>>(std::move(request));
    try {
      std::thread([state, handover] { state->runProbe(std::move(*handover)); }).detach();
    } catch (const std::system_error&) {
      guard.lock();
      --state->pending;
      --state->threads;
      state->probeRunning = false;
      guard.unlock();
      (*handover)->reply.error("capture_failed", kUnavailableMessage);
    }
  });
}

DesktopAudioChannel::~DesktopAudioChannel() {
  channels_.clearHandler(kDesktopAudioChannel);
  state_->closed->store(true);
  std::deque<std::unique_ptr<Request>> dropped;
  std::unique_lock guard(state_->lock);
  for (auto* queue : {&state_->requests, &state_->completions}) {
    for (auto& request : *queue) dropped.push_back(std::move(request));
    queue->clear();
  }
  state_->wake.notify_all();
  // The lanes end with the worker; every wait of theirs is bounded.
  state_->threadEnded.wait(guard, [&] { return state_->threads == 0; });
}

void DesktopAudioChannel::complete(QEvent&) {
  std::deque<std::unique_ptr<Request>> finished;
  {
    std::lock_guard guard(state_->lock);
    finished.swap(state_->completions);
    for (const auto& request : finished) {
      --state_->pending;
      if (request->method == "capabilities") state_->probeRunning = false;
    }
  }
  for (auto& request : finished) {
    if (state_->closed->load()) return;
    if (!request->error.empty()) {
      request->reply.error(request->error, kLaterMessage);
    } else {
      request->reply.success(std::move(request->value));
    }
  }
}

}  // namespace host::audio
