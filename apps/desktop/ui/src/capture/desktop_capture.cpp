/*
 * Runs a recording whose audio comes from a host channel, with one lane per source saving it to
 * the notebook. Once started, a one-shot timer runs a tick that polls the host, passes frames to
 * the lanes, takes in the reported lane states and arms the timer again. Pause, resume and stop
 * send the host a command, then poll until the lanes acknowledge it or a time limit passes. Polls,
 * transitions and stops are shared steps, so a second caller waits for the one in progress.
 * Failures lead to the same stop path, which finishes the lanes, releases the host session and
 * clears the ids before a new start is accepted.
 */
#include "capture/desktop_capture.h"

#include <algorithm>
#include <cstring>

#include "engine/waits.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// takeLaneStates() throws on a word outside this set, and that ends the capture, so a new host
// state has to be listed here before the host sends it.
const std::set<QString> kLaneStates = {"starting", "recording", "paused", "stopped", "failed"};

// An integer however the channel's codec carries it.
std::optional<std::int64_t> channelInteger(const channel::Value* value) {
  if (!value) return std::nullopt;
  // Nanosecond counts outgrow 32 bits after about 2.1 seconds (2147483647 ns), so one field may
  // need both widths within a single recording.
  if (const auto* narrow = value->get<std::int32_t>()) return *narrow;
  if (const auto* wide = value->get<std::int64_t>()) return *wide;
  return std::nullopt;
}

// A member of a channel map, none when missing.
channel::Value* mapMember(channel::Map& map, const char* key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}
const channel::Value* mapMember(const channel::Map& map, const char* key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// None for a null pointer or a value of another type, which lets callers pass a lookup's result
// straight in. Empty text still counts as present, so callers that need an id also check
// isEmpty().
std::optional<QString> channelText(const channel::Value* value) {
  const auto* text = value ? value->get<std::string>() : nullptr;
  if (!text) return std::nullopt;
  return QString::fromStdString(*text);
}

// Channel arguments are made outside coroutines: GCC 12 cannot keep a
// braced initializer list in a coroutine's frame.
channel::Map sessionArguments(const std::string& id) { return channel::Map{{"session_id", id}}; }

// Takes the session map by value because it runs detached and uses the map again after its first
// await.
QCoro::Task<> stopLateSession(channel::Registry& channels, std::chrono::milliseconds timeout, channel::Map session) {
  co_await channels.invoke(kDesktopAudioChannel, std::string("stop"), session, timeout);
  co_await channels.invoke(kDesktopAudioChannel, std::string("release"), session, timeout);
}

// A host capture that started after its "start" timed out is stopped and
// released, whatever they answer.
void stopIfLate(channel::Registry& channels, std::chrono::milliseconds timeout, const channel::CallResult& late) {
  if (!late.ok()) return;
  const std::optional<QString> id = channelText(late.value.find("session_id"));
  if (id && !id->isEmpty()) runDetached(stopLateSession(channels, timeout, sessionArguments(id->toStdString())));
}

// Zeroes the audio of a poll's frames.
void wipeFrames(channel::List& frames) {
  // Malformed frames are skipped instead of raising, since this also runs when a poll has already
  // failed on such a frame. explicit_bzero is used because a compiler may drop a plain memset on
  // memory that is not read again.
  for (channel::Value& frame : frames) {
    channel::Map* fields = frame.get<channel::Map>();
    channel::Value* pcm = fields ? mapMember(*fields, "pcm") : nullptr;
    channel::Bytes* bytes = pcm ? pcm->get<channel::Bytes>() : nullptr;
    if (bytes && !bytes->empty()) explicit_bzero(bytes->data(), bytes->size());
  }
}

// The callback opens its own copy of the latch and the caller waits on another, so this relies on
// copies of a Latch sharing one state.
Latch timerLatch(channel::Clock& clock, channel::Clock::Duration delay) {
  Latch fired;
  clock.oneShot(delay, [fired]() mutable { fired.open(); });
  return fired;
}

}  // namespace

NativeDesktopAudio::NativeDesktopAudio(channel::Registry& channels, std::chrono::milliseconds timeout)
    : channels_(channels), timeout_(timeout) {}

QCoro::Task<channel::Map> NativeDesktopAudio::call(std::string method, channel::Map arguments) {
  channel::LateReply late;
  // Only "start" creates something that outlives a timeout: a host session whose id nobody here
  // would know. The late reply carries that id, and stopIfLate() uses it to close the session.
  if (method == "start") {
    late = std::bind_front(stopIfLate, std::ref(channels_), timeout_);
  }
  channel::CallResult result =
      co_await channels_.invoke(kDesktopAudioChannel, method, std::move(arguments), timeout_, std::move(late));
  switch (result.status) {
    case channel::CallResult::Status::success:
      // A null answer counts as an empty map, which is enough for commands whose reply is not
      // read. For "start" it still fails, because start() then finds no session_id.
      if (result.value.isNull()) co_return channel::Map{};
      if (auto* map = result.value.get<channel::Map>()) co_return std::move(*map);
      throw CaptureStateError("Invalid capture reply");
    case channel::CallResult::Status::error:
      // start() uses this code to choose the source issue it shows. A timeout or a missing handler
      // has no code to give.
      throw DesktopAudioError(QString::fromStdString(result.code), result.message);
    case channel::CallResult::Status::timedOut:
      throw DesktopAudioError(std::nullopt, "Computer audio did not answer " + method + " in time.");
    case channel::CallResult::Status::notImplemented:
    case channel::CallResult::Status::noHandler:
      break;
  }
  throw DesktopAudioError(std::nullopt, "Computer audio cannot " + method + " here.");
}

DesktopCaptureSession::DesktopCaptureSession(NativeDesktopAudio& native, NotebookApi& backend,
                                             std::int64_t chunkBytes, std::int64_t queueLimit,
                                             channel::Clock& clock)
    : native_(native), backend_(backend), clock_(clock), chunkBytes_(chunkBytes), queueLimit_(queueLimit) {
  // Chunks must be positive and even, and the queue must hold at least one. A chunk of 4096 with a
  // limit of 4096 passes; a chunk of 4095, or a limit of 4095, throws.
  if (chunkBytes < 1 || chunkBytes % 2 != 0 || queueLimit < chunkBytes) {
    throw std::invalid_argument("Invalid PCM lane queue");
  }
}

std::unique_ptr<DesktopCaptureSession> DesktopCaptureSession::fromOpenConfig(NativeDesktopAudio& native,
                                                                             NotebookApi& backend,
                                                                             const Value& config,
                                                                             channel::Clock& clock) {
  const PcmQueueConfig queue = pcmQueueConfig(config);
  return std::make_unique<DesktopCaptureSession>(native, backend, queue.chunkBytes, queue.queueLimit, clock);
}

DesktopCaptureSession::~DesktopCaptureSession() {
  // Callbacks queued by schedule() and fatal() hold a tie to life_ and return without touching the
  // session once it has ended.
  life_.end();
  if (pollTimer_) clock_.stop(*pollTimer_);
}

void DesktopCaptureSession::notify() {
  // Iterates over a copy, so a listener may change the list while it is being called. One removed
  // during the round is still called in that round.
  for (const auto& listener : std::vector(listeners_)) listener();
}

std::int64_t DesktopCaptureSession::pendingBytes() const {
  std::int64_t pending = 0;
  for (const auto& lane : lanes_) pending += lane->pendingBytes();
  return pending;
}

// Takes the lane that has saved furthest and drops the fraction: ends of 2500900000 ns and
// 1000000000 ns give 2500 ms. Without lanes the result is 0.
std::int64_t DesktopCaptureSession::savedDurationMs() const {
  std::int64_t end = 0;
  for (const auto& lane : lanes_) end = std::max(end, lane->savedEndNs());
  return end / 1'000'000;
}

std::vector<CaptureSourceStatus> DesktopCaptureSession::sources() const {
  std::vector<CaptureSourceStatus> statuses;
  for (const auto& lane : lanes_) {
    // A lane has no reported state until the first poll succeeds, so a missing entry is passed on
    // as none, not as a failure.
    const auto state = laneStates_.find(lane->source());
    const auto issue = issues_.find(lane->source());
    statuses.push_back(CaptureSourceStatus::of(
        lane->source(), lane->savedBytes(), lane->finished(), lane->code(),
        state == laneStates_.end() ? std::nullopt : std::optional(state->second.state),
        state != laneStates_.end() && state->second.permissionPending,
        issue == issues_.end() ? std::nullopt : std::optional(issue->second)));
  }
  return statuses;
}

// The pointer belongs to lanes_ and dangles once start() clears that list.
CaptureLane* DesktopCaptureSession::lane(const QString& source) const {
  for (const auto& lane : lanes_) {
    if (lane->source() == source) return lane.get();
  }
  return nullptr;
}

// Also true when there are no lanes, which is why tick() checks for an empty list first.
bool DesktopCaptureSession::allFinished() const {
  return std::all_of(lanes_.begin(), lanes_.end(), [](const auto& lane) { return lane->finished(); });
}

void DesktopCaptureSession::addLane(const Note& note, const QString& source) {
  // Each source may appear once, because states, issues and frames are all matched to a lane by
  // its source name. A throw here fails start().
  if (lane(source) || (source != "microphone" && source != "system_audio")) {
    throw CaptureStateError("Invalid capture source");
  }
  lanes_.push_back(
      std::make_unique<CaptureLane>(backend_, [this] { notify(); }, chunkBytes_, note.id(), queueLimit_, source));
}

channel::Map DesktopCaptureSession::withSession() const {
  return sessionArguments(sessionId_.value_or(QString()).toStdString());
}

channel::Map DesktopCaptureSession::pollArguments() const {
  channel::Map arguments = withSession();
  // This is only a request; pollOnce() checks what actually arrives against kPollBound.
  arguments.emplace("max_bytes", kPollBytes);
  return arguments;
}

channel::Map DesktopCaptureSession::startArguments(const QStringList& sources) {
  channel::List names;
  for (const QString& name : sources) names.emplace_back(name.toStdString());
  return channel::Map{{"sources", std::move(names)}};
}

channel::Map DesktopCaptureSession::laneArguments(const QString& sessionId, const QString& source) {
  channel::Map arguments = sessionArguments(sessionId.toStdString());
  arguments.emplace("source", source.toStdString());
  return arguments;
}

QCoro::Task<Note> DesktopCaptureSession::start(QString title, CaptureSource source,
                                               std::optional<QString> documentId) {
  // stopDone_ stays set until the previous stop has ended, so a new start cannot clear the lanes
  // while they are still being finished.
  if (recordingId_ || starting_ || stopDone_) throw StorageFailure("busy", "A recording is already active.");
  starting_.emplace();
  // The last recording's results are cleared here and not when it stops, so its saved duration,
  // issues and markers stay readable in between.
  stopRequested_ = false;
  failureCode_.reset();
  elapsedNs_ = 0;
  paused_ = false;
  lanes_.clear();
  laneStates_.clear();
  issues_.clear();
  stoppedLanes_.clear();
  markers_.clear();
  const QStringList sources = captureSourceList(source);
  std::optional<Note> first;
  std::exception_ptr error;
  std::optional<QString> platformCode;
  try {
    Value list = Value::array();
    for (const QString& name : sources) list.push(name.toStdString());
    Value command = Value::object();
    command.set("action", "create");
    command.set("title", title.toStdString());
    command.set("now_ms", clock_.wallMs());
    if (documentId) command.set("document_id", documentId->toStdString());
    command.set("sources", std::move(list));
    Value create = Value::object();
    create.set("op", "capture_sources");
    create.set("command", std::move(command));
    // The notebook goes first because each lane needs the id of its note before any audio can
    // arrive.
    const Value reply = co_await backend_.call(std::move(create));
    const Value* document = reply.is_object() ? reply.find("document_id") : nullptr;
    const Value* recordings = reply.is_object() ? reply.find("recordings") : nullptr;
    if (!document || !document->is_string() || !recordings || !recordings->is_array() ||
        recordings->as_array().empty()) {
      throw StorageFailure("invalid_reply", "The notebook answered without the recordings.");
    }
    // Each item is a recording's note record, which names its source.
    for (const Value& item : recordings->as_array()) {
      const Value* capture = item.is_object() ? item.find("capture") : nullptr;
      const Value* id = capture && capture->is_object() ? capture->find("recording_id") : nullptr;
      const Value* named = item.is_object() ? item.find("capture_source") : nullptr;
      if (!named || !named->is_string() || !id || !id->is_string() || id->as_string().empty()) {
        throw StorageFailure("invalid_reply", "The notebook answered without the recordings.");
      }
      Note made(item);
      addLane(made, QString::fromStdString(named->as_string()));
      if (!first) first.emplace(std::move(made));
    }
    // runStop() finishes lanes only when this id is set. Setting it before the host call lets a
    // host failure still close the recordings just created.
    recordingId_ = first->id();
    // stop() may have been called while the notebook was answering. The host is then not started,
    // and the stop() further down closes the lanes.
    if (!stopRequested_) {
      const channel::Map started = co_await native_.call("start", startArguments(sources));
      const auto found = started.find("session_id");
      const std::optional<QString> id = channelText(found == started.end() ? nullptr : &found->second);
      if (!id || id->isEmpty()) throw CaptureStateError("Missing capture session");
      sessionId_ = id;
    }
  } catch (const DesktopAudioError& failure) {
    platformCode = failure.code();
    // The exception is kept for later because C++ does not allow co_await inside a catch handler,
    // and stop() has to be awaited before reporting.
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  std::optional<CaptureSourceIssue> issue;
  if (error) {
    failureCode_ = "capture_interrupted";
    issue = captureSourceIssueFromNative(platformCode);
    for (const auto& started : lanes_) {
      issues_[started->source()] = *issue;
      started->fail(*issue == CaptureSourceIssue::queueOverflow ? "queue_overflow" : "capture_interrupted");
    }
  }
  // Must come before stop() below: runStop() waits on this latch, so awaiting stop() with it still
  // closed would never end. The member is cleared first, so whoever the latch wakes sees the start
  // as over.
  std::exchange(starting_, std::nullopt)->open();
  notify();
  // A start overtaken by stop() without an error still returns its note, once the stop has
  // completed.
  if (!error && !stopRequested_) {
    schedule();
    co_return *first;
  }
  co_await stop();
  if (error) {
    // The notebook may have failed before any lane existed, in which case no source is to blame
    // and the general interruption text is used.
    const CaptureSourceIssue shown = lanes_.empty() ? CaptureSourceIssue::interrupted : *issue;
    throw StorageFailure("capture_interrupted", "Could not start recording. " +
                                                    captureSourceGuidance(shown, sources.back()) +
                                                    " Any saved audio has been retained.");
  }
  co_return *first;
}

// Arms one poll at a time. tick() calls this again only after its own poll has ended, so a slow
// host delays the next poll and does not pile them up.
void DesktopCaptureSession::schedule() {
  if (!recordingId_ || stopRequested_ || !sessionId_) return;
  if (pollTimer_) clock_.stop(*pollTimer_);
  pollTimer_ = clock_.oneShot(kPollInterval, [this, life = life_.tie()] {
    if (!life) return;
    pollTimer_.reset();
    runDetached(tick());
  });
}

QCoro::Task<> DesktopCaptureSession::tick() {
  const Lifetime life = life_.tie();
  bool failed = false;
  try {
    co_await poll();
  } catch (...) {
    failed = true;
  }
  if (!life) co_return;
  if (failed) fatal();
  // Lanes can finish without a stop request, for example when the host ends every source itself.
  // Nothing is left to record then, so the session stops.
  if (!lanes_.empty() && allFinished()) {
    co_await runDetached(stop());
  } else {
    // After fatal() this may still arm the timer; the stop queued for the next turn cancels it.
    schedule();
  }
}

QCoro::Task<> DesktopCaptureSession::poll() {
  // Ticks, transitions and markers can all ask for a poll. Two running at once could interleave
  // frames that the lanes take in sequence, so the later caller joins the first.
  if (polling_) {
    co_await awaitStep(polling_);
    co_return;
  }
  const SharedStepPtr step = polling_ = std::make_shared<SharedStep>();
  try {
    co_await pollOnce();
  } catch (...) {
    step->failure = std::current_exception();
  }
  // Cleared before the latch opens, so a woken waiter that polls again starts a fresh poll and
  // does not join the finished one.
  if (polling_ == step) polling_.reset();
  step->done.open();
  if (step->failure) std::rethrow_exception(step->failure);
}

QCoro::Task<> DesktopCaptureSession::pollOnce() {
  if (!sessionId_) co_return;
  const QString id = *sessionId_;
  channel::Map reply = co_await native_.call("poll", pollArguments());
  // The id is compared with a copy taken before the await, since the session may have been closed
  // in the meantime. The reply must name the same session too.
  if (sessionId_ != id || channelText(mapMember(reply, "session_id")) != id) {
    throw CaptureStateError("Stale capture session");
  }
  const std::optional<std::int64_t> elapsed = channelInteger(mapMember(reply, "elapsed_ns"));
  // The host clock may stand still but not run backwards: after 5000, another 5000 is accepted and
  // 4999 throws. As elapsedNs_ starts at 0, negative values are refused as well.
  if (!elapsed || *elapsed < elapsedNs_ || *elapsed > kLongestCaptureNs) {
    throw CaptureStateError("Invalid capture clock");
  }
  elapsedNs_ = *elapsed;
  channel::Value* framesValue = mapMember(reply, "frames");
  const channel::Value* statesValue = mapMember(reply, "lanes");
  channel::List* frames = framesValue ? framesValue->get<channel::List>() : nullptr;
  const channel::List* states = statesValue ? statesValue->get<channel::List>() : nullptr;
  if (!frames) throw CaptureStateError("Invalid capture packet");
  // The frames' audio is wiped once the lanes have it, however the poll ends.
  std::exception_ptr failure;
  try {
    // With the count equal here, and unknown or repeated sources refused in takeLaneStates(),
    // every lane is reported exactly once.
    if (!states || states->size() != lanes_.size()) throw CaptureStateError("Invalid capture packet");
    std::int64_t total = 0;
    for (channel::Value& frame : *frames) {
      channel::Map* fields = frame.get<channel::Map>();
      if (!fields) throw CaptureStateError("Invalid capture frame");
      const std::optional<QString> source = channelText(mapMember(*fields, "source"));
      CaptureLane* target = source ? lane(*source) : nullptr;
      channel::Value* pcmValue = mapMember(*fields, "pcm");
      channel::Bytes* pcm = pcmValue ? pcmValue->get<channel::Bytes>() : nullptr;
      const std::optional<std::int64_t> sequence = channelInteger(mapMember(*fields, "sequence"));
      const std::optional<std::int64_t> startNs = channelInteger(mapMember(*fields, "start_ns"));
      if (!target || !pcm || !sequence || !startNs) throw CaptureStateError("Invalid capture source");
      total += static_cast<std::int64_t>(pcm->size());
      // The total covers all sources in the reply. It is checked before the hand-over, so the
      // frame that crosses the bound reaches no lane, while earlier frames already have.
      if (total > kPollBound) throw CaptureStateError("Capture poll exceeded its bound");
      co_await target->receive(*sequence, *startNs, *pcm);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  wipeFrames(*frames);
  if (failure) std::rethrow_exception(failure);
  // The states were read before these stop_lane calls, so the effect of stopping a lane here shows
  // only in a later poll.
  co_await stopLanes(id);
  takeLaneStates(*states);
  notify();
}

QCoro::Task<> DesktopCaptureSession::stopLanes(QString sessionId) {
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    CaptureLane& failed = *lanes_[i];
    // The source is recorded before the call, so the host is asked at most once per lane even if
    // that call fails. A failure is only logged, which lets the other lane go on recording.
    if (!failed.code() || failed.finished() || !stoppedLanes_.insert(failed.source()).second) continue;
    try {
      co_await native_.call("stop_lane", laneArguments(sessionId, failed.source()));
    } catch (...) {
      logCaught();
    }
  }
}

void DesktopCaptureSession::takeLaneStates(const channel::List& states) {
  std::set<QString> seen;
  for (const channel::Value& entry : states) {
    const channel::Map* fields = entry.get<channel::Map>();
    const std::optional<QString> source = fields ? channelText(mapMember(*fields, "source")) : std::nullopt;
    CaptureLane* reported = source ? lane(*source) : nullptr;
    const std::optional<std::int64_t> bytes = fields ? channelInteger(mapMember(*fields, "queued_bytes")) : std::nullopt;
    const std::optional<std::int64_t> packets = fields ? channelInteger(mapMember(*fields, "queued_packets")) : std::nullopt;
    const std::optional<QString> state = fields ? channelText(mapMember(*fields, "state")) : std::nullopt;
    if (!reported || !seen.insert(*source).second || !bytes || *bytes < 0 || !packets || *packets < 0 || !state ||
        !kLaneStates.count(*state)) {
      throw CaptureStateError("Invalid lane status");
    }
    const channel::Value* pending = mapMember(*fields, "permission_pending");
    laneStates_[*source] = {*state, *bytes, *packets, pending && pending->get<bool>() && *pending->get<bool>()};
    const bool ended = *state == "failed" || *state == "stopped";
    // An ended lane is not finished while the host still holds audio for it: "stopped" with 640
    // queued bytes waits for a later poll that reports zero bytes and packets.
    if (!ended || *bytes != 0 || *packets != 0 || reported->finishing()) continue;
    // "failed" is always an issue, while "stopped" is one only if nobody asked for a stop. A lane
    // that already has a code keeps its first cause.
    if ((*state == "failed" || !stopRequested_) && !reported->code()) {
      const CaptureSourceIssue issue = captureSourceIssueFromNative(channelText(mapMember(*fields, "error")));
      issues_[*source] = issue;
      reported->fail(issue == CaptureSourceIssue::queueOverflow ? "queue_overflow" : "capture_interrupted");
    }
    reported->beginFinish(elapsedNs_);
  }
}

bool DesktopCaptureSession::allAcknowledged(const QString& target) const {
  return std::all_of(lanes_.begin(), lanes_.end(), [&](const auto& each) { return acknowledged(*each, target); });
}

bool DesktopCaptureSession::acknowledged(const CaptureLane& lane, const QString& target) const {
  if (lane.finished()) return true;
  const auto found = laneStates_.find(lane.source());
  if (found == laneStates_.end()) return false;
  const LaneState& state = found->second;
  const bool empty = state.queuedBytes == 0 && state.queuedPackets == 0;
  // A lane that ended and is drained satisfies any target, so one lost source does not block
  // pausing or resuming the other.
  if ((state.state == "failed" || state.state == "stopped") && empty) return true;
  // A permission prompt can stay open for long. Without this case, resuming would wait on it until
  // the time limit and then fail the recording.
  if (target == "recording" && state.state == "starting" && state.permissionPending) return true;
  // Pausing and stopping also need an empty queue, so that no earlier audio arrives after the lane
  // is paused or finished. "paused" with 320 queued bytes is not yet acknowledged. While
  // recording, audio keeps flowing and the queue is ignored.
  return state.state == target && (target == "recording" || empty);
}

QCoro::Task<> DesktopCaptureSession::settleStep() { co_await timerLatch(clock_, kSettleStep); }

QCoro::Task<> DesktopCaptureSession::waitFor(QString target, bool stopping) {
  const std::int64_t startedNs = clock_.monotonicNs();
  for (;;) {
    co_await poll();
    // Checked before the time limit, so a slow poll that brings the acknowledgement still
    // succeeds.
    if (allAcknowledged(target) || allFinished()) co_return;
    // A stop request breaks off a waiting pause or resume, because runStop() waits for that
    // transition to end. runStop() passes stopping as true so that its own wait is not broken off
    // by the same flag.
    if ((stopRequested_ && !stopping) ||
        clock_.monotonicNs() - startedNs > std::chrono::nanoseconds(kSettleTimeout).count()) {
      throw StorageFailure("capture_interrupted", "Recording controls did not respond.");
    }
    co_await settleStep();
  }
}

QCoro::Task<> DesktopCaptureSession::hostCall(const char* method) { co_await native_.call(method, withSession()); }

QCoro::Task<> DesktopCaptureSession::pause() {
  // Joins whichever transition is running, even a resume, and starts none of its own. resume()
  // does the same with a running pause.
  if (transition_) return awaitStep(transition_);
  if (!recordingId_ || starting_ || paused_ || stopRequested_) return []() -> QCoro::Task<> { co_return; }();
  return beginTransition(true);
}

QCoro::Task<> DesktopCaptureSession::resume() {
  if (transition_) return awaitStep(transition_);
  if (!recordingId_ || starting_ || !paused_ || stopRequested_) return []() -> QCoro::Task<> { co_return; }();
  return beginTransition(false);
}

QCoro::Task<> DesktopCaptureSession::beginTransition(bool pausing) {
  // Set before the work is launched, so a second call finds this step and joins it.
  const SharedStepPtr step = transition_ = std::make_shared<SharedStep>();
  runDetached(runTransition(step, pausing));
  return awaitStep(step);
}

QCoro::Task<> DesktopCaptureSession::runTransition(SharedStepPtr step, bool pausing) {
  // Puts the first notify() off to a later turn, so listeners are not called from inside pause()
  // or resume().
  co_await afterOneTurn();
  notify();
  try {
    if (pausing) {
      co_await pauseStep();
    } else {
      co_await resumeStep();
    }
  } catch (...) {
    step->failure = std::current_exception();
    fatal();
  }
  // Cleared before listeners and waiters run, so either may begin the next transition at once.
  if (transition_ == step) transition_.reset();
  notify();
  step->done.open();
}

QCoro::Task<> DesktopCaptureSession::pauseStep() {
  co_await hostCall("pause");
  // The lanes are paused only after the host's queue is empty, so elapsedNs_ then lies behind all
  // audio delivered before the pause.
  co_await waitFor("paused");
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    CaptureLane& pausing = *lanes_[i];
    if (pausing.finished()) continue;
    try {
      co_await pausing.pauseAt(elapsedNs_);
    } catch (...) {
      // A lane that cannot save its pause fails alone; the remaining lanes are still paused.
      pausing.fail("storage_failure");
    }
  }
  paused_ = true;
}

QCoro::Task<> DesktopCaptureSession::resumeStep() {
  co_await hostCall("resume");
  co_await waitFor("recording");
  paused_ = false;
}

QCoro::Task<Value> DesktopCaptureSession::addMarker() {
  if (transition_) {
    // Holds its own reference because runTransition() drops transition_ before it opens the latch.
    const SharedStepPtr running = transition_;
    co_await running->done;
  }
  // Checked after the wait, since the transition may have failed or a stop may have begun
  // meanwhile.
  if (!recordingId_ || starting_ || stopRequested_) throw StorageFailure("busy", "No recording is active.");
  try {
    co_await poll();
  } catch (...) {
    fatal();
    throw;
  }
  // The live lanes are collected anew for each pass, because a lane can fail or finish during the
  // awaits before it.
  for (CaptureLane* each : liveLanes()) co_await each->flush();
  if (paused_) {
    for (CaptureLane* each : liveLanes()) co_await each->progressPause(elapsedNs_);
  }
  const std::vector<CaptureLane*> live = liveLanes();
  if (stopRequested_ || live.empty()) throw StorageFailure("busy", "Recording has stopped.");
  std::int64_t atNs = live.front()->savedEndNs();
  // The marker goes at the earliest saved end, a time that every live lane has reached: ends of
  // 12.0 s and 11.5 s put it at 11.5 s in both.
  for (CaptureLane* each : live) atNs = std::min(atNs, each->savedEndNs());
  std::optional<Value> first;
  for (CaptureLane* each : live) {
    Value command = Value::object();
    command.set("action", "add_marker");
    command.set("at_ns", atNs);
    command.set("label", "Marker");
    command.set("now_ms", clock_.wallMs());
    Value marker = co_await each->_control(std::move(command));
    // Every lane stores the marker in its own recording, but the session keeps and returns only
    // the first reply, so listeners see one marker.
    if (!first) first.emplace(std::move(marker));
  }
  markers_.push_back(*first);
  notify();
  co_return *first;
}

std::vector<CaptureLane*> DesktopCaptureSession::liveLanes() const {
  std::vector<CaptureLane*> live;
  for (const auto& each : lanes_) {
    if (!each->finished() && !each->code()) live.push_back(each.get());
  }
  return live;
}

bool DesktopCaptureSession::allFailed() const {
  return std::all_of(lanes_.begin(), lanes_.end(), [](const auto& each) { return each->code().has_value(); });
}

void DesktopCaptureSession::interruptLanes() {
  // The first failure code is kept, and lanes that have already finished are left as they are.
  if (!failureCode_) failureCode_ = "capture_interrupted";
  for (const auto& each : lanes_) {
    if (!each->finished()) each->fail("capture_interrupted");
  }
}

void DesktopCaptureSession::fatal() {
  interruptLanes();
  // The stop is queued and not awaited, because runTransition() also calls this and runStop()
  // waits for the transition to end. Awaiting it from there would leave each waiting for the
  // other.
  nextTurn([this, life = life_.tie()] {
    if (life) runDetached(stop());
  });
}

QCoro::Task<> DesktopCaptureSession::stop() {
  // Set before anything else, as it ends a transition's waitFor() and keeps schedule() from arming
  // another poll.
  stopRequested_ = true;
  if (pollTimer_) clock_.stop(*std::exchange(pollTimer_, std::nullopt));
  SharedStepPtr step = stopDone_;
  if (!step) {
    // runStop() clears stopDone_ when it ends, so the local step is the one awaited below.
    step = stopDone_ = std::make_shared<SharedStep>();
    runDetached(runStop(step));
  }
  return awaitStep(std::move(step));
}

QCoro::Task<> DesktopCaptureSession::runStop(SharedStepPtr step) {
  if (starting_) {
    // Copies the latch because start() empties starting_ as it opens it.
    const Latch started = *starting_;
    co_await started;
  }
  if (recordingId_) {
    stopping_ = true;
    notify();
    if (transition_) {
      const SharedStepPtr running = transition_;
      co_await running->done;
    }
    if (sessionId_) {
      bool stopped = true;
      try {
        co_await hostCall("stop");
        co_await waitFor("stopped", true);
      } catch (...) {
        // A host that does not stop in time marks the open lanes as interrupted, but they are
        // still finished and the session still released below.
        stopped = false;
      }
      if (!stopped) interruptLanes();
    }
    for (const auto& each : lanes_) {
      // A lane may already be finishing after takeLaneStates(), so beginFinish() has to accept a
      // repeated call.
      each->beginFinish(elapsedNs_);
      co_await each->awaitFinish();
    }
    if (sessionId_) {
      bool released = true;
      try {
        co_await hostCall("release");
      } catch (...) {
        released = false;
      }
      if (!released && !failureCode_) failureCode_ = "capture_interrupted";
    }
    sessionId_.reset();
    recordingId_.reset();
    paused_ = false;
    stopping_ = false;
    // The capture as a whole fails only if every lane did: with one failed lane out of two, no
    // failure code is set here.
    if (allFailed() && !failureCode_) failureCode_ = "capture_interrupted";
    // stopDone_ is still set at this point, so a listener that calls start() from this
    // notification is told the recorder is busy.
    notify();
  }
  // Cleared before the latch opens, so code waiting on stop() can start a new recording as soon as
  // it wakes.
  if (stopDone_ == step) stopDone_.reset();
  step->done.open();
}

}  // namespace zelvan::ui
