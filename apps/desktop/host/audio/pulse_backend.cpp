/*
 * Records a default audio device through PulseAudio's asynchronous API, used synchronously: a
 * request is started, then the caller iterates the main loop until the request has ended or a
 * deadline passes. Opening a lane connects, subscribes to server events, looks up the default
 * device and connects a corked record stream. After start() has uncorked it, wait(), next() and
 * release() form the reading cycle. Callbacks run on the thread that iterates the loop, so most of
 * what they write needs no lock. The probe makes the same lookups on a short-lived connection of
 * its own.
 */
#include "pulse_backend.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "audio/endpoint_probe.h"

namespace host::audio {
namespace {

using Deadline = std::chrono::steady_clock::time_point;
// The bound covers a whole sequence of waits, since open() and probe() pass one deadline to each
// step: if connecting takes 700 ms, 300 ms are left for the rest.
constexpr auto kWaitBound = std::chrono::seconds(1);
// 1,000,000,000 ns / 16,000 frames; it has to change together with the sample rate in
// PulseStream::open().
constexpr std::uint64_t kNsPerFrame = 62'500;

Deadline deadlineFromNow() { return std::chrono::steady_clock::now() + kWaitBound; }

// One main loop with its context, used by one thread.
class Connection {
 public:
  Connection() : loop_(pa_mainloop_new()) {}
  // The context uses the loop's API, so it is let go before the loop is freed. The callback is
  // cleared first so that disconnecting cannot reach its user data any more.
  ~Connection() {
    if (context_) {
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // Without a context there is no error number to read; PA_ERR_INTERNAL then makes
  // PulseStream::open() answer "source_unavailable".
  int error() const { return context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL; }
  bool failed() const {
    if (!context_) return true;
    const pa_context_state_t state = pa_context_get_state(context_);
    return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
  }

  // Connects without starting a server; false when none answers in time.
  bool connect(const std::string& server, Deadline deadline) {
    if (!loop_) return false;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "quadrel");
    if (!context_) return false;
    // This only begins the connection; the context becomes ready while runUntil() iterates the
    // loop. A null server lets the library choose its default one.
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return false;
    }
    return runUntil([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, deadline);
  }

  // Iterates the loop until `done`, a failed context or the deadline.
  bool runUntil(const std::function<bool()>& done, Deadline deadline) {
    for (;;) {
      // Tested before the failure and the deadline, so a result that came in with the last pass
      // still counts.
      if (done()) return true;
      if (failed()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      // PulseAudio takes a negative timeout as "wait without limit", so time that has run out must
      // end the loop here. The cast rounds down, so less than 1 µs counts as none.
      if (left.count() <= 0) return false;
      if (!iterate(left)) return false;
    }
  }

  // One pass of the loop, waiting at most `timeout`.
  bool iterate(std::chrono::microseconds timeout) {
    // The three calls are the stages of one pass and only work in this order. The timeout travels
    // as an int of microseconds, which holds about 35 minutes.
    if (pa_mainloop_prepare(loop_, static_cast<int>(timeout.count())) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  // Waits for an operation; false when it does not finish in time.
  bool finish(pa_operation* operation, Deadline deadline) {
    // A null operation means that the request could not even be started. True says only that the
    // operation is no longer running: a lost connection cancels it without its callback, so
    // callers also check what the callback should have written.
    if (!operation) return false;
    const bool done =
        runUntil([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, deadline);
    // Without the cancel, a late reply could call back into a result on the caller's stack that is
    // gone by then, such as `names` in serverNames().
    if (!done) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return done;
  }

 private:
  pa_mainloop* loop_;
  pa_context* context_ = nullptr;
};

struct ServerNames {
  // Tells a reply that named no default device from a reply that never came.
  bool done = false;
  std::string source;
  std::string sink;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
  auto* names = static_cast<ServerNames*>(data);
  // A null `info` reports a failed query. The names then stay empty, and the device lookups answer
  // "not found" without asking the server.
  if (info) {
    names->source = info->default_source_name ? info->default_source_name : "";
    names->sink = info->default_sink_name ? info->default_sink_name : "";
  }
  names->done = true;
}

std::optional<ServerNames> serverNames(Connection& connection, Deadline deadline) {
  ServerNames names;
  if (!connection.finish(pa_context_get_server_info(connection.context(), onServerInfo, &names), deadline) ||
      !names.done) {
    return std::nullopt;
  }
  return names;
}

struct DeviceInfo {
  bool found = false;
  std::uint32_t index = PA_INVALID_INDEX;
  std::string description;
  std::string monitorSource;                    // of a sink
  std::uint32_t monitorOfSink = PA_INVALID_INDEX;  // of a source
};

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
  // A lookup by name calls back with the entry and then once more with `eol` set and no entry; on
  // an error `eol` is negative. An unknown name therefore leaves `found` false.
  if (eol || !info) return;
  auto* device = static_cast<DeviceInfo*>(data);
  device->found = true;
  device->index = info->index;
  device->description = info->description ? info->description : "";
  device->monitorOfSink = info->monitor_of_sink;
}

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
  if (eol || !info) return;
  auto* device = static_cast<DeviceInfo*>(data);
  device->found = true;
  device->index = info->index;
  device->description = info->description ? info->description : "";
  device->monitorSource = info->monitor_source_name ? info->monitor_source_name : "";
}

// The result of finish() is not needed: an empty name, a timeout and an unknown device all come
// back with `found` false.
DeviceInfo sourceInfo(Connection& connection, const std::string& name, Deadline deadline) {
  DeviceInfo device;
  if (!name.empty()) {
    connection.finish(pa_context_get_source_info_by_name(connection.context(), name.c_str(), onSourceInfo, &device),
                      deadline);
  }
  return device;
}

DeviceInfo sinkInfo(Connection& connection, const std::string& name, Deadline deadline) {
  DeviceInfo device;
  if (!name.empty()) {
    connection.finish(pa_context_get_sink_info_by_name(connection.context(), name.c_str(), onSinkInfo, &device),
                      deadline);
  }
  return device;
}

// Sets `changed` when the watched device goes away or its kind's default
// device changes; a suspended device changes nothing.
struct RouteWatch {
  Source source;
  std::string defaultName;  // the default source (microphone) or sink (system audio) watched
  std::uint32_t index = PA_INVALID_INDEX;
  // Nothing clears the flag, so it stays set even when the earlier default device returns.
  std::atomic<bool> changed{false};

  static void onServer(pa_context*, const pa_server_info* info, void* data) {
    auto* watch = static_cast<RouteWatch*>(data);
    if (!info) return;
    const char* now = watch->source == Source::microphone ? info->default_source_name : info->default_sink_name;
    // No default device at all counts as a change too.
    if (!now || watch->defaultName != now) watch->changed.store(true);
  }

  static void onEvent(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index, void* data) {
    auto* watch = static_cast<RouteWatch*>(data);
    const unsigned facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      // The event does not say what changed, so the default names are asked for again and compared
      // in onServer(). This runs inside a dispatch of the loop, where waiting would re-enter it;
      // dropping the reference does not cancel the request.
      if (pa_operation* operation = pa_context_get_server_info(context, onServer, watch)) pa_operation_unref(operation);
      return;
    }
    const unsigned watched =
        watch->source == Source::microphone ? PA_SUBSCRIPTION_EVENT_SOURCE : PA_SUBSCRIPTION_EVENT_SINK;
    // Events carry an index and no name. Source and sink indexes are numbered separately, so the
    // facility must match as well: removing source 3 means nothing to a lane that watches sink 3.
    if (facility == watched && type == PA_SUBSCRIPTION_EVENT_REMOVE && index == watch->index) {
      watch->changed.store(true);
    }
  }
};

// PulseBackend::open() hands a stream out only after open() has returned an empty string, so the
// other methods use stream_ without a null check.
class PulseStream final : public CaptureStream {
 public:
  PulseStream(channel::Clock& clock, Source source) : clock_(clock), watch_{source, {}, PA_INVALID_INDEX, {}} {}

  ~PulseStream() override {
    // This body runs before the members are destroyed, so the stream is disconnected while its
    // context is still there. The overflow callback holds `this` and is cleared first.
    if (stream_) {
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  // Connects and opens the stream corked, all within one second; the lane
  // error code on failure.
  std::string open(const std::string& server) {
    const Deadline deadline = deadlineFromNow();
    if (!connection_.connect(server, deadline)) {
      // A refused login is told apart; a timeout, a missing server and other errors are all an
      // unavailable source.
      const int error = connection_.error();
      return error == PA_ERR_ACCESS ? "permission_denied" : "source_unavailable";
    }
    pa_context* context = connection_.context();
    // Subscribing comes before the lookups, so a default device that changes between them and the
    // first read still reaches the watch.
    pa_context_set_subscribe_callback(context, RouteWatch::onEvent, &watch_);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SINK);
    if (!connection_.finish(pa_context_subscribe(context, mask, nullptr, nullptr), deadline)) return "capture_failed";

    const auto names = serverNames(connection_, deadline);
    if (!names) return laneErrorForPulse(connection_.error());
    std::string device;
    if (watch_.source == Source::microphone) {
      const DeviceInfo info = sourceInfo(connection_, names->source, deadline);
      // A monitor is no microphone.
      if (!info.found || info.monitorOfSink != PA_INVALID_INDEX) return "source_unavailable";
      watch_.defaultName = names->source;
      watch_.index = info.index;
      device = names->source;
    } else {
      // The stream records the sink's monitor, but the watch keeps the sink's own name and index,
      // because that is what the server's default and the sink's removal event refer to.
      const DeviceInfo info = sinkInfo(connection_, names->sink, deadline);
      if (!info.found || info.monitorSource.empty()) return "source_unavailable";
      watch_.defaultName = names->sink;
      watch_.index = info.index;
      device = info.monitorSource;
    }

    // One channel of 16-bit samples makes a frame 2 bytes, which next() relies on when it turns
    // bytes into frames.
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 16'000, 1};
    stream_ = pa_stream_new(context, watch_.source == Source::microphone ? "microphone" : "system audio", &spec,
                            nullptr);
    if (!stream_) return "unsupported";
    pa_stream_set_overflow_callback(stream_, onOverflow, this);
    pa_buffer_attr attributes{};
    // The value -1 lets the server choose its largest buffer; `fragsize` asks for audio in pieces
    // of one packet. The remaining fields matter for playback only.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(kPacketBytes);
    // DONT_MOVE ties the stream to its device, so losing the device ends the stream, which gone()
    // notices. START_CORKED holds the audio back until start(). The two timing flags keep the
    // timing data fresh, so next() can read the latency without a request of its own.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED |
                                                      PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(stream_, device.c_str(), &attributes, flags) < 0) {
      return laneErrorForPulse(connection_.error());
    }
    // The failed states end the wait as well, so a rejected stream is reported at once and not
    // after the deadline. That is why the state is checked again below.
    const bool ready = connection_.runUntil(
        [this] {
          const pa_stream_state_t state = pa_stream_get_state(stream_);
          return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
        },
        deadline);
    if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      const int error = connection_.error();
      // A plain timeout leaves no error number behind.
      return error == PA_OK ? "capture_failed" : laneErrorForPulse(error);
    }
    return {};
  }

  std::string start() override {
    // Time spent corked is missing from the stream, so counting on from the old anchor would stamp
    // the new audio too early.
    anchored_ = false;
    return cork(false);
  }
  std::string stop() override { return cork(true); }
  std::string reset() override { return operation(pa_stream_flush(stream_, onDone, &done_)); }

  // A returned buffer points into the stream's own memory: it is valid until release(), which must
  // come before the next call.
  Read next(CaptureBuffer& buffer, std::string& error) override {
    if (gone()) {
      error = "device_disconnected";
      return Read::failed;
    }
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) {
      error = laneErrorForPulse(connection_.error());
      return Read::failed;
    }
    // Nothing was peeked, so held_ stays false and release() skips the drop, which PulseAudio
    // rejects without a peeked fragment. A hole has a size but no data and does need the drop.
    if (bytes == 0) return Read::empty;
    held_ = true;
    buffer.frames = bytes / 2;
    buffer.data = static_cast<const std::uint8_t*>(data);
    buffer.silent = data == nullptr;  // a hole in the audio
    // An overflow is reported once, on the first buffer read after it.
    buffer.discontinuity = std::exchange(overflowed_, false);
    if (!anchored_) {
      pa_usec_t latency = 0;
      int negative = 0;
      const std::uint64_t now = monotonicNanos(clock_);
      // The latency is unknown until the first timing data arrives. The audio is still delivered,
      // marked as badly timed, and the next buffer tries to set the anchor again.
      if (pa_stream_get_latency(stream_, &latency, &negative) < 0 || now == 0) {
        buffer.timestampError = true;
        return Read::buffer;
      }
      const std::uint64_t latencyNs = negative ? 0 : std::uint64_t{latency} * 1'000;
      // The anchor is the moment the first frame was captured: read at 5,000,000,000 ns with a
      // latency of 20,000 µs, it is 4,980,000,000. A negative latency, which a monitor can report,
      // counts as 0.
      anchorNs_ = now > latencyNs ? now - latencyNs : 0;
      framesSinceAnchor_ = 0;
      anchored_ = true;
    }
    // Later stamps follow the frame count and not the clock, so jitter cannot make buffers
    // overlap. With the anchor above and a first buffer of 320 frames, the second is stamped 320 *
    // 62,500 ns later, at 5,000,000,000.
    buffer.deviceNs = anchorNs_ + framesSinceAnchor_ * kNsPerFrame;
    framesSinceAnchor_ += buffer.frames;
    return Read::buffer;
  }

  std::string release() override {
    // Clearing the flag first makes a second call, or one after an empty read, do nothing.
    if (!std::exchange(held_, false)) return {};
    return pa_stream_drop(stream_) < 0 ? laneErrorForPulse(connection_.error()) : std::string();
  }

  bool routeChanged() override { return watch_.changed.load(); }
  // The library answers a negative number on an error, which counts as not suspended.
  bool suspended() override { return pa_stream_is_suspended(stream_) == 1; }

  bool wait(std::chrono::milliseconds timeout) override {
    // True also when the timeout passes without an event; false means that the loop itself failed.
    return connection_.iterate(std::chrono::duration_cast<std::chrono::microseconds>(timeout));
  }

  // Interrupts a poll that runs on another thread, so that wait() returns before its timeout.
  void wakeup() override { pa_mainloop_wakeup(connection_.loop()); }

 private:
  static void onOverflow(pa_stream*, void* data) { static_cast<PulseStream*>(data)->overflowed_ = true; }
  static void onDone(pa_stream*, int success, void* data) { *static_cast<int*>(data) = success ? 1 : 0; }

  bool gone() const {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    return connection_.failed() || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
  }

  std::string cork(bool paused) { return operation(pa_stream_cork(stream_, paused ? 1 : 0, onDone, &done_)); }

  std::string operation(pa_operation* started) {
    // The request has already been started by the time this line runs, but its callback can only
    // run while finish() iterates the loop, so the reset cannot wipe out an answer. Afterwards -1
    // means no answer, 0 refused and 1 done.
    done_ = -1;
    if (!connection_.finish(started, deadlineFromNow()) || done_ != 1) {
      // Checked first, because a lost device also makes the operation fail and its error number
      // may map to another code.
      if (gone()) return "device_disconnected";
      const int error = connection_.error();
      return error == PA_OK ? "capture_failed" : laneErrorForPulse(error);
    }
    return {};
  }

  channel::Clock& clock_;
  RouteWatch watch_;
  Connection connection_;  // goes before the watch that its callbacks use
  pa_stream* stream_ = nullptr;
  int done_ = -1;
  bool held_ = false;
  bool overflowed_ = false;
  bool anchored_ = false;
  std::uint64_t anchorNs_ = 0;
  std::uint64_t framesSinceAnchor_ = 0;
};

}  // namespace

// The result is never empty, not even for PA_OK, which matters because callers take an empty
// string as success.
std::string laneErrorForPulse(int error) {
  switch (error) {
    case PA_ERR_ACCESS:
      return "permission_denied";
    case PA_ERR_NOTSUPPORTED:
      return "unsupported";
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return "device_disconnected";
    default:
      return "capture_failed";
  }
}

PulseBackend::PulseBackend(channel::Clock& clock, std::string server) : clock_(clock), server_(std::move(server)) {}

OpenResult PulseBackend::open(Source source) {
  auto stream = std::make_unique<PulseStream>(clock_, source);
  std::string error = stream->open(server_);
  // The half-opened stream is destroyed on return, which also closes its connection.
  if (!error.empty()) return {nullptr, std::move(error)};
  return {std::move(stream), {}};
}

DeviceProbe PulseBackend::probe() {
  DeviceProbe probe;
  const Deadline deadline = deadlineFromNow();
  Connection connection;
  if (!connection.connect(server_, deadline)) {
    probe.error = "source_unavailable";
    return probe;
  }
  // A server that answers is enough for "available". Lookups that fail after this shorten the
  // device list and set no error.
  probe.available = true;
  const auto names = serverNames(connection, deadline);
  if (!names) return probe;
  const DeviceInfo microphone = sourceInfo(connection, names->source, deadline);
  // The same rule as in PulseStream::open(): a default source that is the monitor of a sink is not
  // listed as a microphone.
  if (microphone.found && microphone.monitorOfSink == PA_INVALID_INDEX) {
    probe.devices.push_back({names->source, deviceLabel("microphone", microphone.description), "microphone", true});
  }
  const DeviceInfo output = sinkInfo(connection, names->sink, deadline);
  if (output.found) {
    probe.devices.push_back({names->sink, deviceLabel("system_audio", output.description), "system_audio", true});
  }
  return probe;
}

}  // namespace host::audio
