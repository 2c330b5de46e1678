/*
 * Plays the part of the sound system for capture lanes from per-source scripts. A test sets a
 * script, the lane opens a Stream, and each call on it takes the next scripted answer and, for
 * most calls, leaves an entry in the call log. Lanes, scripts and log share one mutex, and one
 * condition variable carries news both ways: feed(), changeRoute() and wakeup() wake a waiting
 * lane, while the lane's opens, waits and closing wake waitIdle().
 */
#include "scripted_backend.h"

#include <stdexcept>

namespace host::audio::testing {

// Two bytes per frame, and it is the bytes that count up, wrapping after 255: two frames from 254
// give 254, 255, 0, 1.
ScriptedRead ScriptedRead::audio(std::uint64_t frames, std::uint64_t deviceNs, std::uint8_t first) {
  ScriptedRead read;
  read.frames = frames;
  read.deviceNs = deviceNs;
  read.pcm.resize(2 * frames);
  for (std::size_t i = 0; i < read.pcm.size(); ++i) read.pcm[i] = static_cast<std::uint8_t>(first + i);
  return read;
}

ScriptedRead ScriptedRead::silence(std::uint64_t frames, std::uint64_t deviceNs) {
  ScriptedRead read;
  read.frames = frames;
  read.deviceNs = deviceNs;
  read.silent = true;
  return read;
}

ScriptedRead ScriptedRead::gap() {
  ScriptedRead read;
  read.kind = Kind::gap;
  return read;
}

ScriptedRead ScriptedRead::failure(std::string code) {
  ScriptedRead read;
  read.kind = Kind::failure;
  read.error = std::move(code);
  return read;
}

class ScriptedBackend::Stream final : public CaptureStream {
 public:
  Stream(ScriptedBackend& backend, Source source) : backend_(backend), source_(source) {}
  // Marks the lane closed and notifies, which lets a waitIdle() in progress finish when the lane
  // ends.
  ~Stream() override {
    std::lock_guard guard(backend_.mutex_);
    backend_.lanes_[source_].open = false;
    backend_.lanes_[source_].waiting = false;
    backend_.calls_.push_back(std::string(sourceName(source_)) + " close");
    backend_.changed_.notify_all();
  }

  std::string start() override { return result("start", &LaneScript::startResults); }
  // result() takes the mutex itself, so it has to return before the lock below. The late reads
  // join behind those still queued, and clearing them keeps a second stop from delivering them
  // again.
  std::string stop() override {
    std::string answer = result("stop", &LaneScript::stopResults);
    if (answer.empty()) {
      std::lock_guard guard(backend_.mutex_);
      LaneScript& script = backend_.lanes_[source_].script;
      script.reads.insert(script.reads.end(), script.readsAtStop.begin(), script.readsAtStop.end());
      script.readsAtStop.clear();
    }
    return answer;
  }
  std::string reset() override { return result("reset", &LaneScript::resetResults); }
  // Frees the samples the last buffer pointed to. The null name keeps releases out of the call
  // log.
  std::string release() override {
    held_.reset();
    return result(nullptr, &LaneScript::releaseResults);
  }

  Read next(CaptureBuffer& buffer, std::string& error) override {
    std::lock_guard guard(backend_.mutex_);
    auto& reads = backend_.lanes_[source_].script.reads;
    if (reads.empty()) return Read::empty;
    // The read moves into held_ because buffer.data points into its samples; they stay valid until
    // release() or until next() takes another read.
    held_ = std::move(reads.front());
    reads.pop_front();
    switch (held_->kind) {
      case ScriptedRead::Kind::gap:
        // The gap is used up by this one empty answer, so the following call goes on to the reads
        // behind it.
        held_.reset();
        return Read::empty;
      case ScriptedRead::Kind::failure:
        error = held_->error;
        held_.reset();
        return Read::failed;
      case ScriptedRead::Kind::buffer:
        break;
    }
    buffer.data = held_->pcm.empty() ? nullptr : held_->pcm.data();
    buffer.frames = held_->frames;
    buffer.deviceNs = held_->deviceNs;
    buffer.silent = held_->silent;
    buffer.discontinuity = held_->discontinuity;
    buffer.timestampError = held_->timestampError;
    return Read::buffer;
  }

  bool routeChanged() override {
    std::lock_guard guard(backend_.mutex_);
    return backend_.lanes_[source_].routeChanged;
  }

  // True means woken, reads present or timed out alike; false comes only from waitFails, before
  // the wait is counted. Since changed_ is shared by all lanes and waitIdle(), the predicate
  // filters out news meant for others. A wakeup() that came before the wait is remembered in
  // `woken` and ends it at once.
  bool wait(std::chrono::milliseconds timeout) override {
    std::unique_lock guard(backend_.mutex_);
    Lane& lane = backend_.lanes_[source_];
    if (lane.script.waitFails) return false;
    lane.waiting = true;
    ++lane.waits;
    backend_.changed_.notify_all();
    backend_.changed_.wait_for(guard, timeout, [&] { return lane.woken || !lane.script.reads.empty(); });
    lane.woken = false;
    lane.waiting = false;
    return true;
  }

  void wakeup() override {
    std::lock_guard guard(backend_.mutex_);
    backend_.lanes_[source_].woken = true;
    backend_.changed_.notify_all();
  }

 private:
  // Takes the next answer from the queue `results` points to; an empty queue means success. With
  // startResults of "" and "busy", the first start succeeds, the second fails with "busy" and
  // later ones succeed.
  std::string result(const char* call, std::deque<std::string> LaneScript::*results) {
    std::lock_guard guard(backend_.mutex_);
    if (call) backend_.calls_.push_back(std::string(sourceName(source_)) + " " + call);
    auto& queue = backend_.lanes_[source_].script.*results;
    if (queue.empty()) return {};
    std::string answer = std::move(queue.front());
    queue.pop_front();
    return answer;
  }

  ScriptedBackend& backend_;
  Source source_;
  std::optional<ScriptedRead> held_;
};

void ScriptedBackend::script(Source source, LaneScript script) {
  std::lock_guard guard(mutex_);
  // Resets the whole lane, `tried` and the wait count included, so waitIdle() holds out for the
  // next open.
  lanes_[source] = Lane{};
  lanes_[source].script = std::move(script);
}

void ScriptedBackend::feed(Source source, std::vector<ScriptedRead> reads) {
  std::lock_guard guard(mutex_);
  for (auto& read : reads) lanes_[source].script.reads.push_back(std::move(read));
  changed_.notify_all();
}

void ScriptedBackend::changeRoute(Source source) {
  std::lock_guard guard(mutex_);
  lanes_[source].routeChanged = true;
  // The wake ends a wait in progress, so the lane needn't sit out its timeout before it can ask
  // routeChanged().
  lanes_[source].woken = true;
  changed_.notify_all();
}

bool ScriptedBackend::waitIdle(Source source, std::chrono::milliseconds bound) {
  std::unique_lock guard(mutex_);
  const std::uint64_t since = lanes_[source].waits;
  return changed_.wait_for(guard, bound, [&] {
    const Lane& lane = lanes_[source];
    // One more wait isn't enough, as the lane may have looked for commands just before this call.
    // From a count of 4 it takes 6: between waits 5 and 6 lies a full pass. `tried` keeps a lane
    // that hasn't opened yet from passing as one that ended.
    return lane.tried && (!lane.open || (lane.waiting && lane.waits >= since + 2 && lane.script.reads.empty()));
  });
}

std::vector<std::string> ScriptedBackend::calls() {
  std::lock_guard guard(mutex_);
  return calls_;
}

OpenResult ScriptedBackend::open(Source source) {
  std::lock_guard guard(mutex_);
  Lane& lane = lanes_[source];
  calls_.push_back(std::string(sourceName(source)) + " open");
  // Set ahead of every scripted failure, so waitIdle() also returns for a lane whose open fails,
  // finds nothing or throws.
  lane.tried = true;
  changed_.notify_all();
  if (lane.script.openThrows) throw std::runtime_error("scripted open failure");
  if (!lane.script.openError.empty()) return {nullptr, lane.script.openError};
  if (lane.script.openQuietly) return {};
  lane.open = true;
  // A route change belongs to the stream it hit; a reopened one starts without it.
  lane.routeChanged = false;
  return {std::make_unique<Stream>(*this, source), {}};
}

DeviceProbe ScriptedBackend::probe() {
  if (probeThrows) throw std::runtime_error("scripted probe failure");
  return probeResult;
}

bool ScriptedBackend::startThread(Source source, std::function<void()> run, std::thread& thread) {
  {
    // The lock covers only the look at the script, so the base call runs without the mutex that
    // open() and the stream's methods take.
    std::lock_guard guard(mutex_);
    if (lanes_[source].script.threadFails) return false;
  }
  return AudioBackend::startThread(source, std::move(run), thread);
}

}  // namespace host::audio::testing
