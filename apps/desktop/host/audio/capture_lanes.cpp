/*
 * Records up to two audio sources, each on a thread of its own, and hands out their packets
 * through one poll. SessionSlot owns a LaneSession, whose threads run captureLoop: it follows the
 * lane's command, drainPackets reads the device and enqueueAudio cuts the buffers into packets
 * under lane.lock. Commands travel the other way, as an atomic value followed by a wakeup. A
 * packet leaves only once the session's watermark has reached its end. The threads use the session
 * and its lanes, so they are joined before it goes away.
 */
#include "capture_lanes.h"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

#include "platform/random.h"

namespace host::audio {

std::string_view sourceName(Source source) {
  return source == Source::microphone ? "microphone" : "system_audio";
}

std::optional<Source> sourceFromName(std::string_view name) {
  for (Source source : kSources) {
    if (sourceName(source) == name) return source;
  }
  return std::nullopt;
}

bool AudioBackend::startThread(Source, std::function<void()> run, std::thread& thread) {
  try {
    // std::thread throws std::system_error when no thread can be made; as false it fails one lane,
    // not the session.
    thread = std::thread(std::move(run));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

Lane::Lane(Source s) : source(s), state("starting") {
  state.reserve(16);
  error.reserve(32);
}

void Lane::wake() {
  // Held through wakeup(), so that captureLoop cannot detach and destroy the stream in the middle
  // of the call.
  std::lock_guard guard(streamLock);
  if (stream) stream->wakeup();
}

std::uint64_t monotonicNanos(const channel::Clock& clock) {
  const std::int64_t now = clock.monotonicNs();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

std::string newSessionId() {
  std::array<std::uint8_t, 16> bytes{};
  if (!core::platform::random_bytes(bytes)) return {};
  // Sets the version digit to 4 and the two top bits of byte 8 to binary 10: 0xff becomes 0x4f and
  // 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id = "{";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0f];
  }
  id += '}';
  return id;
}

LaneSession::LaneSession(AudioBackend& backend, channel::Clock& clock, std::shared_ptr<std::atomic<bool>> closed,
                         std::uint64_t startNs)
    : backend_(backend), clock_(clock), closed_(std::move(closed)), startNs_(startNs) {
  for (Source source : kSources) lanes_[static_cast<int>(source)] = std::make_unique<Lane>(source);
}

LaneSession::~LaneSession() { join(); }

std::uint64_t LaneSession::sinceStart(std::uint64_t otherwise) const {
  const std::uint64_t now = monotonicNanos(clock_);
  // The comparison comes before the subtraction, which would wrap for a clock reading earlier than
  // the start.
  return now == 0 || now < startNs_ ? otherwise : now - startNs_;
}

void LaneSession::startLanes(bool microphone, bool systemAudio) {
  for (Source source : kSources) {
    Lane& lane = this->lane(source);
    lane.enabled = source == Source::microphone ? microphone : systemAudio;
    if (!lane.enabled) continue;
    if (!backend_.startThread(source, [this, &lane] { runLane(lane); }, lane.thread)) {
      // runLane will not run for this lane, so its end is recorded here. Without `ended`, poll
      // would go on waiting for the lane and hold the watermark at the clock.
      failLane(lane, "capture_failed");
      lane.finalEndNs.store(sinceStart(0));
      lane.ended.store(true);
    }
  }
}

namespace {
// Pause and resume leave Stop in place.
void switchCommand(Lane& lane, LaneCommand to) {
  LaneCommand current = lane.command.load();
  // A failed exchange reloads `current`, so a Stop that arrives after the load ends the loop. A
  // plain store could overwrite it.
  while (current != LaneCommand::stop && !lane.command.compare_exchange_weak(current, to)) {
  }
  lane.wake();
}
}  // namespace

void LaneSession::pauseAll() {
  for (auto& lane : lanes_) switchCommand(*lane, LaneCommand::pause);
}

void LaneSession::resumeAll() {
  for (auto& lane : lanes_) switchCommand(*lane, LaneCommand::run);
}

void LaneSession::stopAll() {
  for (auto& lane : lanes_) {
    lane->command.store(LaneCommand::stop);
    lane->wake();
  }
}

void LaneSession::stopLane(Source source) {
  Lane& lane = this->lane(source);
  lane.command.store(LaneCommand::stop);
  lane.wake();
}

void LaneSession::join() {
  // Both lanes are told to stop before the first join, so they wind down together. A second call
  // finds no joinable thread and does no harm.
  stopAll();
  for (auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
  }
}

void LaneSession::failLane(Lane& lane, std::string_view code) {
  {
    std::lock_guard guard(lane.lock);
    if (lane.error.empty()) lane.error = code;
    lane.state = "failed";
  }
  lane.command.exchange(LaneCommand::stop);
}

void LaneSession::setLaneState(Lane& lane, std::string_view state) {
  std::lock_guard guard(lane.lock);
  // Keeps "failed" in place when runLane reports "stopped" on its way out.
  if (lane.error.empty()) lane.state = state;
}

void LaneSession::runLane(Lane& lane) {
  try {
    captureLoop(lane);
  } catch (...) {
    // An exception that left the thread function would end the whole process.
    failLane(lane, "capture_failed");
  }
  std::uint64_t nextStart;
  {
    std::lock_guard guard(lane.lock);
    nextStart = lane.nextStartNs;
  }
  // Queued audio can reach past the clock. With 100 ms queued and the clock still at 0 the end is
  // 100 ms; an end of 0 would keep those packets above the watermark.
  lane.finalEndNs.store(std::max(sinceStart(0), nextStart));
  // Set after finalEndNs, because poll reads the end as soon as it sees this flag.
  lane.ended.store(true);
  setLaneState(lane, "stopped");
}

void LaneSession::captureLoop(Lane& lane) {
  if (closed() || lane.command.load() == LaneCommand::stop) return;
  OpenResult opened = backend_.open(lane.source);
  if (!opened.stream) {
    if (!opened.error.empty()) failLane(lane, opened.error);
    return;
  }
  CaptureStream& stream = *opened.stream;
  {
    std::lock_guard guard(lane.streamLock);
    lane.stream = &stream;
  }
  // Declared after `opened` and so destroyed before it: the pointer is cleared before the stream
  // dies, on every way out, exceptions included.
  struct Detach {
    Lane& lane;
    ~Detach() {
      std::lock_guard guard(lane.streamLock);
      lane.stream = nullptr;
    }
  } detach{lane};
  if (closed() || lane.command.load() == LaneCommand::stop) return;
  setLaneState(lane, "paused");

  bool running = false;
  // Where the loop goes when it ends: the final stop and drain, or straight
  // to the release of the stream.
  bool finalStop = true;
  while (!closed()) {
    const LaneCommand command = lane.command.load();
    if (command == LaneCommand::stop) break;
    if (stream.routeChanged()) {
      failLane(lane, "device_disconnected");
      break;
    }
    const bool wanted = command == LaneCommand::run;
    if (running != wanted) {
      if (!wanted) {
        // Pausing goes stop, drain, reset: the drain queues what was captured before the stop, and
        // a reset ahead of it would drop that audio. Once the stop has succeeded, later failures
        // clear finalStop so that the stream is not stopped twice.
        if (std::string error = stream.stop(); !error.empty()) {
          failLane(lane, error);
          break;
        }
        if (!drainPackets(lane, stream)) {
          finalStop = false;
          break;
        }
        if (std::string error = stream.reset(); !error.empty()) {
          failLane(lane, error);
          finalStop = false;
          break;
        }
        setLaneState(lane, "paused");
        running = false;
      } else {
        // Lets the first buffer after a start carry a discontinuity or an earlier device time;
        // enqueueAudio clears it when it accepts a buffer.
        lane.restart = true;
        if (std::string error = stream.start(); !error.empty()) {
          failLane(lane, error);
          break;
        }
        setLaneState(lane, "recording");
        running = true;
        if (!drainPackets(lane, stream)) break;
      }
    } else if (running && !drainPackets(lane, stream)) {
      break;
    }
    // Commands wake the lane. The timeout bounds how long a changed route or a closed channel goes
    // unnoticed.
    if (!stream.wait(std::chrono::milliseconds(5))) {
      failLane(lane, "capture_failed");
      break;
    }
  }
  if (finalStop && running) {
    if (std::string error = stream.stop(); !error.empty()) {
      failLane(lane, error);
    } else if (!stream.routeChanged()) {
      // Takes the audio captured before the stop. On a lane that has already failed, enqueueAudio
      // refuses it and the first error stays.
      drainPackets(lane, stream);
    }
  }
}

bool LaneSession::drainPackets(Lane& lane, CaptureStream& stream) {
  // Bytes read in this drain, at most one queue's worth: a buffer of 32,000 frames uses up all
  // 64,000, and one more frame interrupts the lane.
  std::uint64_t taken = 0;
  for (;;) {
    CaptureBuffer buffer;
    std::string error;
    const CaptureStream::Read read = stream.next(buffer, error);
    if (read == CaptureStream::Read::empty) return true;
    if (read == CaptureStream::Read::failed) {
      failLane(lane, error.empty() ? "capture_failed" : error);
      return false;
    }
    // The frame limit is tested first, so the doubling cannot overflow. The time test keeps the
    // subtraction below from wrapping.
    if (buffer.frames > kMaxFrames || taken + 2 * buffer.frames > kQueueBytes || buffer.deviceNs < startNs_) {
      stream.release();
      failLane(lane, "capture_interrupted");
      return false;
    }
    const bool accepted = enqueueAudio(lane, buffer, buffer.deviceNs - startNs_);
    // Released before `accepted` is looked at, so the buffer goes back on both paths; its bytes
    // have been copied by then.
    const std::string released = stream.release();
    if (!accepted) {
      failLane(lane, "capture_interrupted");
      return false;
    }
    if (!released.empty()) {
      failLane(lane, released);
      return false;
    }
    taken += 2 * buffer.frames;
  }
}

// Queues a buffer whole or not at all: the checks come before the first packet, so a refusal
// leaves the queue and the timing as they were.
bool LaneSession::enqueueAudio(Lane& lane, const CaptureBuffer& buffer, std::uint64_t deviceNs) {
  if (buffer.timestampError) return false;
  if (!lane.restart && deviceNs < lane.lastDeviceNs) return false;
  if (buffer.discontinuity && !lane.restart) return false;
  if (buffer.frames < 1 || buffer.frames > kMaxFrames) return false;
  if (!buffer.silent && !buffer.data) return false;
  const std::uint64_t bytes = 2 * buffer.frames;
  // A buffer that overlaps queued audio is moved to its end: with audio queued up to 20 ms, one
  // stamped 15 ms starts at 20 ms.
  std::uint64_t start = std::max(deviceNs, lane.nextStartNs);
  if (start > std::numeric_limits<std::uint64_t>::max() - bytes * kNsPerByte) return false;

  std::lock_guard guard(lane.lock);
  if (!lane.error.empty()) return false;
  // Rounded up: 2,000 bytes make 4 packets, of 640, 640, 640 and 80 bytes.
  const std::uint64_t packets = (bytes + kPacketBytes - 1) / kPacketBytes;
  if (bytes > kQueueBytes - lane.queuedBytes || packets > kQueuePackets - lane.queue.size()) {
    // Set directly, since failLane would lock lane.lock a second time. The "capture_interrupted"
    // that drainPackets then reports does not replace it.
    lane.error = "queue_overflow";
    lane.state = "failed";
    lane.command.store(LaneCommand::stop);
    return false;
  }
  for (std::uint64_t offset = 0; offset < bytes; offset += kPacketBytes) {
    const std::uint64_t length = std::min(kPacketBytes, bytes - offset);
    LanePacket packet;
    packet.source = lane.source;
    packet.sequence = lane.nextSequence++;
    packet.startNs = start;
    if (buffer.silent) {
      packet.pcm.assign(length, 0);
    } else {
      packet.pcm.assign(buffer.data + offset, buffer.data + offset + length);
    }
    lane.queue.push_back(std::move(packet));
    lane.queuedBytes += length;
    start += length * kNsPerByte;
  }
  lane.nextStartNs = start;
  // The time the device gave, not the moved start, so the next check compares device times with
  // each other.
  lane.lastDeviceNs = deviceNs;
  lane.restart = false;
  return true;
}

PollBatch LaneSession::poll(std::uint64_t maxBytes) {
  PollBatch batch;
  // The watermark is the session clock while an enabled lane still runs, and the latest lane end
  // after that.
  bool allEnded = true;
  std::uint64_t latestEnd = 0;
  for (auto& lane : lanes_) {
    if (!lane->enabled) continue;
    if (!lane->ended.load()) {
      allEnded = false;
    } else {
      latestEnd = std::max(latestEnd, lane->finalEndNs.load());
    }
  }
  // A clock that cannot be read keeps the last watermark.
  const std::uint64_t w = std::max(allEnded ? latestEnd : sinceStart(watermarkNs_), watermarkNs_);
  watermarkNs_ = w;
  batch.elapsedNs = w;

  std::uint64_t budget = std::min(maxBytes, kPollBudget);
  // Kept even because a sample has two bytes: 641 becomes 640.
  budget -= budget % 2;
  std::uint64_t taken = 0;
  // Each round takes at most one packet from each lane, and the rounds end when neither lane gave
  // one.
  for (bool handedOut = true; handedOut;) {
    handedOut = false;
    for (int visit = 0; visit < 2; ++visit) {
      Lane& lane = *lanes_[(pollFirst_ + visit) % 2];
      if (!lane.enabled) continue;
      std::lock_guard guard(lane.lock);
      if (lane.queue.empty()) continue;
      const LanePacket& front = lane.queue.front();
      const std::uint64_t length = front.pcm.size();
      // Only the front packet is looked at, so a lane's packets leave in order. `taken` stays
      // within the budget, so the subtraction cannot wrap.
      if (length > budget - taken || front.startNs + length * kNsPerByte > w) continue;
      lane.queuedBytes -= length;
      taken += length;
      batch.packets.push_back(std::move(lane.queue.front()));
      lane.queue.pop_front();
      handedOut = true;
    }
  }
  // Flips on every poll, even one that handed out nothing.
  pollFirst_ = 1 - pollFirst_;

  for (auto& lane : lanes_) {
    if (!lane->enabled) continue;
    std::lock_guard guard(lane->lock);
    batch.reports.push_back({lane->source, lane->state, lane->error, lane->queuedBytes, lane->queue.size()});
  }
  return batch;
}

SessionSlot::SessionSlot(AudioBackend& backend, channel::Clock& clock, std::shared_ptr<std::atomic<bool>> closed)
    : backend_(backend), clock_(clock), closed_(std::move(closed)) {}

SessionSlot::~SessionSlot() { releaseSession(); }

bool SessionSlot::startSession(bool microphone, bool systemAudio) {
  if (session_ || !(microphone || systemAudio) || closed_->load()) return false;
  const std::uint64_t start = monotonicNanos(clock_);
  if (start == 0) return false;
  session_ = std::make_unique<LaneSession>(backend_, clock_, closed_, start);
  session_->startLanes(microphone, systemAudio);
  return true;
}

void SessionSlot::pauseAll() {
  if (session_) session_->pauseAll();
}
void SessionSlot::resumeAll() {
  if (session_) session_->resumeAll();
}
void SessionSlot::stopAll() {
  if (session_) session_->stopAll();
}
void SessionSlot::stopLane(Source source) {
  if (session_) session_->stopLane(source);
}

void SessionSlot::releaseSession() {
  if (!session_) return;
  // Blocks until the lane threads have ended. Packets that no poll has taken are lost with the
  // session.
  session_->join();
  session_.reset();
}

PollBatch SessionSlot::pollLanes(std::uint64_t maxBytes) {
  return session_ ? session_->poll(maxBytes) : PollBatch{};
}

}  // namespace host::audio
