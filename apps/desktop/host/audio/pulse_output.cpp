/*
 * Connects to the PulseAudio server and feeds it one playback stream at a time, with the loop's
 * callbacks and the caller's thread meeting under the loop lock. start() drops the old stream,
 * reuses or rebuilds the context and waits for the new stream; write() then fills what room()
 * reports. State callbacks only signal the loop, which wakes waitUntil() to look at the state
 * again. The context outlives stop(), so a later start() can skip connecting.
 */
#include "pulse_output.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>

namespace host::audio {
namespace {

// One bound for the whole of start(): if connecting takes 700 ms, the stream has 300 ms left to
// become ready.
constexpr pa_usec_t kWaitBoundUs = 1'000'000;

class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Ends a pa_threaded_mainloop_wait() that no state change would end; waitUntil() then sees from
// the clock that time is up.
void onDeadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

}  // namespace

PulseOutput::PulseOutput() : loop_(pa_threaded_mainloop_new()) {
  if (!loop_) return;
  pa_threaded_mainloop_set_name(loop_, "quadrel-playback");
  // Without a running loop thread no callback would come, so the loop is dropped and a null loop_
  // makes start() answer "output_failed".
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }
}

PulseOutput::~PulseOutput() {
  if (!loop_) return;
  {
    // The lock must be given up before the loop is stopped: stopping joins the loop thread, which
    // needs the lock to finish. The stream goes before the context it belongs to.
    const Locked locked(loop_);
    closeStream();
    closeContext();
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseOutput::onContextState(pa_context*, void* output) {
  pa_threaded_mainloop_signal(static_cast<PulseOutput*>(output)->loop_, 0);
}

void PulseOutput::onStreamState(pa_stream*, void* output) {
  pa_threaded_mainloop_signal(static_cast<PulseOutput*>(output)->loop_, 0);
}

void PulseOutput::onUnderflow(pa_stream*, void* output) { static_cast<PulseOutput*>(output)->underflowed_ = true; }

// The wait releases the lock while it sleeps, so the loop can run callbacks. Signals carry no
// reason, hence `ready` is asked again after each one. Without a timer nothing would bound the
// wait, so the answer is then the present state.
template <typename Ready>
bool PulseOutput::waitUntil(Ready ready, std::uint64_t deadlineUs) {
  pa_time_event* timer = pa_context_rttime_new(context_, deadlineUs, onDeadline, loop_);
  if (!timer) return ready();
  bool done = ready();
  while (!done && pa_rtclock_now() < deadlineUs) {
    pa_threaded_mainloop_wait(loop_);
    done = ready();
  }
  pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return done;
}

// A context that failed or was terminated can't be connected again, so anything but a ready one is
// replaced. On failure the context stays in context_ for start() to close.
bool PulseOutput::connect(std::uint64_t deadlineUs) {
  if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
  closeContext();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "quadrel");
  if (!context_) return false;
  pa_context_set_state_callback(context_, onContextState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return false;
  const auto settled = [this] {
    const pa_context_state_t state = pa_context_get_state(context_);
    // A failed or terminated context also ends the wait, rather than using up the deadline.
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  };
  return waitUntil(settled, deadlineUs) && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::string PulseOutput::start(std::size_t bufferBytes) {
  if (!loop_) return "output_failed";
  const Locked locked(loop_);
  closeStream();
  const std::uint64_t deadlineUs = pa_rtclock_now() + kWaitBoundUs;
  if (!connect(deadlineUs)) {
    closeContext();
    return "output_unavailable";
  }
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 16'000, 1};
  stream_ = pa_stream_new(context_, "playback", &spec, nullptr);
  if (!stream_) return "output_failed";
  pa_stream_set_state_callback(stream_, onStreamState, this);
  pa_stream_set_underflow_callback(stream_, onUnderflow, this);
  // The stream starts playing once it holds the whole buffer (prebuf left
  // to the server: the target length).
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(bufferBytes);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(-1);
  const auto settled = [this] {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  };
  if (pa_stream_connect_playback(stream_, nullptr, &attributes, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0 ||
      !waitUntil(settled, deadlineUs) || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    // Read before closeStream(), whose calls on the same context could replace the error.
    const int error = pa_context_errno(context_);
    closeStream();
    // A context that is still ready is kept for the next start(); only a broken one is closed.
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) closeContext();
    return error == PA_ERR_NOENTITY ? "output_unavailable" : "output_failed";
  }
  const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
  // The server may grant another length than the one asked for, and bufferSize() has to match what
  // it really holds.
  bufferBytes_ = granted ? granted->tlength : bufferBytes;
  underflowed_ = false;
  return {};
}

void PulseOutput::stop() {
  if (!loop_) return;
  const Locked locked(loop_);
  closeStream();
}

std::size_t PulseOutput::room() const {
  if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return 0;
  const std::size_t room = pa_stream_writable_size(stream_);
  // PulseAudio reports an error as the largest size_t; passed on, it would let write() take any
  // amount.
  return room == static_cast<std::size_t>(-1) ? 0 : room;
}

std::size_t PulseOutput::bytesFree() {
  if (!loop_) return 0;
  const Locked locked(loop_);
  return room();
}

std::size_t PulseOutput::write(const char* data, std::size_t bytes) {
  if (!loop_) return 0;
  const Locked locked(loop_);
  // With 5000 bytes offered and room for 3200, 3200 are taken and the caller keeps the rest.
  const std::size_t taken = std::min(bytes, room());
  if (taken == 0 || pa_stream_write(stream_, data, taken, nullptr, 0, PA_SEEK_RELATIVE) < 0) return 0;
  // Still under the lock, so an underflow reported after this write can't be wiped out by it.
  underflowed_ = false;
  return taken;
}

bool PulseOutput::idle() {
  if (!loop_) return false;
  const Locked locked(loop_);
  return underflowed_;
}

void PulseOutput::closeStream() {
  bufferBytes_ = 0;
  underflowed_ = false;
  if (!stream_) return;
  // Callbacks are detached first, since disconnecting changes the state and would call back into
  // this object.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseOutput::closeContext() {
  if (!context_) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

}  // namespace host::audio
