// A capture session: up to two lanes, "microphone" and "system_audio", each
// recording on a thread of its own into a bounded queue of packets of 16 kHz
// mono PCM stamped on one session clock, and the poll that hands the packets
// out of both lanes together.
//
// The sound system is reached through an AudioBackend, so that tests script
// every buffer and every result.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel/src/clock.h"

namespace host::audio {

enum class Source { microphone = 0, systemAudio = 1 };
inline constexpr Source kSources[] = {Source::microphone, Source::systemAudio};
std::string_view sourceName(Source source);
std::optional<Source> sourceFromName(std::string_view name);

// One second of audio is 32,000 bytes; a byte lasts 31,250 ns.
inline constexpr std::uint64_t kNsPerByte = 31'250;
inline constexpr std::uint64_t kPacketBytes = 640;
inline constexpr std::uint64_t kQueueBytes = 64'000;
inline constexpr std::uint64_t kQueuePackets = 1'024;
inline constexpr std::uint64_t kMaxFrames = 32'000;
inline constexpr std::uint64_t kPollBudget = 32'768;

// One buffer of captured audio, as the sound system hands it over.
struct CaptureBuffer {
  const std::uint8_t* data = nullptr;  // 2 x frames bytes; absent for a silent buffer
  std::uint64_t frames = 0;
  std::uint64_t deviceNs = 0;  // the monotonic time of its first frame
  bool silent = false;
  bool discontinuity = false;   // audio was lost before this buffer
  bool timestampError = false;  // the time of this buffer is unknown
};

// The open capture of one lane. Every operation but wakeup() runs on the
// lane's thread; results are a lane error code, empty for success.
class CaptureStream {
 public:
  enum class Read { buffer, empty, failed };
  virtual ~CaptureStream() = default;
  virtual std::string start() = 0;
  // Stops capturing; next() still hands out every buffer captured before.
  virtual std::string stop() = 0;
  // Drops the audio the device still holds (after stop()).
  virtual std::string reset() = 0;
  // The next buffer; `error` is set when it fails.
  virtual Read next(CaptureBuffer& buffer, std::string& error) = 0;
  // Gives back the buffer of the last next().
  virtual std::string release() = 0;
  // The device was removed, or the default device changed.
  virtual bool routeChanged() = 0;
  // The sound system has stopped the device (not our stop()): no audio
  // comes until it resumes it. False where that cannot be known.
  virtual bool suspended() { return false; }
  // Waits at most `timeout` for audio or for wakeup(); false when the wait fails.
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
  // Any thread: ends the current or next wait at once.
  virtual void wakeup() = 0;
};

struct OpenResult {
  std::unique_ptr<CaptureStream> stream;
  std::string error;  // no stream and no error: the lane ends quietly
};

struct DeviceEntry {
  std::string id;
  std::string label;
  std::string kind;  // "microphone" or "system_audio"
  bool isDefault = true;
};

struct DeviceProbe {
  bool available = false;
  std::string error;
  std::vector<DeviceEntry> devices;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // On the lane's thread: opens the default device of `source`, not yet running.
  virtual OpenResult open(Source source) = 0;
  // On a probe thread: the default devices.
  virtual DeviceProbe probe() = 0;
  // Starts the thread of a lane; false when it cannot be made.
  virtual bool startThread(Source source, std::function<void()> run, std::thread& thread);
};

enum class LaneCommand : std::int32_t { run = 0, pause = 1, stop = 2 };

struct LanePacket {
  Source source = Source::microphone;
  std::uint64_t sequence = 0;
  std::uint64_t startNs = 0;
  std::vector<std::uint8_t> pcm;
};

struct LaneReport {
  Source source = Source::microphone;
  std::string state;
  std::string error;
  std::uint64_t queuedBytes = 0;
  std::uint64_t queuedPackets = 0;
};

struct PollBatch {
  std::uint64_t elapsedNs = 0;
  std::vector<LanePacket> packets;
  std::vector<LaneReport> reports;  // one per enabled lane, microphone first
};

class LaneSession;

struct Lane {
  explicit Lane(Source s);
  Source source;
  bool enabled = false;
  std::atomic<LaneCommand> command{LaneCommand::run};

  std::mutex lock;  // guards the fields down to lastDeviceNs
  std::string state;
  std::string error;
  std::deque<LanePacket> queue;
  std::uint64_t queuedBytes = 0;
  std::uint64_t nextSequence = 0;
  std::uint64_t nextStartNs = 0;
  std::uint64_t lastDeviceNs = 0;

  bool restart = true;  // the next buffer is the first after a start or resume; lane thread only

  std::mutex streamLock;  // guards stream, which wake() reaches from the worker
  CaptureStream* stream = nullptr;

  std::thread thread;
  std::atomic<bool> ended{false};
  std::atomic<std::uint64_t> finalEndNs{0};

  // Any thread: the lane looks at its command at once.
  void wake();
};

// The session of one "start", with both lanes; made and used by the
// channel's worker thread only.
class LaneSession {
 public:
  // `closed` is the channel's flag; `backend` and `clock` outlive the session.
  LaneSession(AudioBackend& backend, channel::Clock& clock, std::shared_ptr<std::atomic<bool>> closed,
              std::uint64_t startNs);
  ~LaneSession();
  LaneSession(const LaneSession&) = delete;
  LaneSession& operator=(const LaneSession&) = delete;

  void startLanes(bool microphone, bool systemAudio);
  void pauseAll();
  void resumeAll();
  void stopAll();
  void stopLane(Source source);
  // Stops every lane and joins their threads.
  void join();
  PollBatch poll(std::uint64_t maxBytes);

  std::uint64_t startNs() const { return startNs_; }
  Lane& lane(Source source) { return *lanes_[static_cast<int>(source)]; }

 private:
  // On the lane's thread.
  void runLane(Lane& lane);
  void captureLoop(Lane& lane);
  bool drainPackets(Lane& lane, CaptureStream& stream);
  bool enqueueAudio(Lane& lane, const CaptureBuffer& buffer, std::uint64_t deviceNs);
  // The first error stays; the lane is "failed" and told to stop.
  void failLane(Lane& lane, std::string_view code);
  // Changes the state unless the lane has failed.
  void setLaneState(Lane& lane, std::string_view state);
  std::uint64_t sinceStart(std::uint64_t otherwise) const;
  bool closed() const { return closed_->load(); }

  AudioBackend& backend_;
  channel::Clock& clock_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::uint64_t startNs_;
  std::unique_ptr<Lane> lanes_[2];
  int pollFirst_ = 0;
  std::uint64_t watermarkNs_ = 0;
};

// The worker's one session at most.
class SessionSlot {
 public:
  SessionSlot(AudioBackend& backend, channel::Clock& clock, std::shared_ptr<std::atomic<bool>> closed);
  ~SessionSlot();

  // False, with nothing made, when a session exists, no source is wanted,
  // the channel is closed or the clock cannot be read.
  bool startSession(bool microphone, bool systemAudio);
  void pauseAll();
  void resumeAll();
  void stopAll();
  void stopLane(Source source);
  void releaseSession();
  PollBatch pollLanes(std::uint64_t maxBytes);
  LaneSession* session() { return session_.get(); }

 private:
  AudioBackend& backend_;
  channel::Clock& clock_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::unique_ptr<LaneSession> session_;
};

// A monotonic reading of `clock` in nanoseconds, 0 when it cannot be read.
std::uint64_t monotonicNanos(const channel::Clock& clock);

// A new session identifier: 16 random bytes as a braced upper-case version 4
// GUID, or empty when no random bytes can be had.
std::string newSessionId();

}  // namespace host::audio
