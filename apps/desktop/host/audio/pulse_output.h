// A playback stream to the sound server's default output, on a main loop
// thread of its own: 16 kHz mono signed 16-bit PCM, written by the caller
// as the stream has room. Every call locks the loop, and the loop is torn
// down under its lock before its thread stops, so that no call or teardown
// ever runs beside the loop's own work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

namespace host::audio {

class PulseOutput {
 public:
  PulseOutput();
  ~PulseOutput();
  PulseOutput(const PulseOutput&) = delete;
  PulseOutput& operator=(const PulseOutput&) = delete;

  // Opens a stream that holds `bufferBytes` and starts playing once it is
  // full, connecting to the server first where this output is not yet (or
  // no longer) connected; all within a second. Empty on success, else
  // "output_unavailable" (no server or no output device) or "output_failed".
  std::string start(std::size_t bufferBytes);
  // Closes the stream; what it still held is dropped.
  void stop();

  // What the stream holds when full, and what it has room for now.
  std::size_t bufferSize() const { return bufferBytes_; }
  std::size_t bytesFree();
  // Writes up to `bytes` of `data`, no more than there is room for; how
  // much it took, 0 when the stream is closed or failed.
  std::size_t write(const char* data, std::size_t bytes);
  // The stream played out everything written to it since the last write.
  bool idle();

 private:
  static void onContextState(pa_context* context, void* output);
  static void onStreamState(pa_stream* stream, void* output);
  static void onUnderflow(pa_stream* stream, void* output);

  bool connect(std::uint64_t deadlineUs);
  // With the loop locked: what the ready stream has room for, else 0.
  std::size_t room() const;
  void closeStream();
  void closeContext();
  // With the loop locked: waits until `ready` or the deadline (the
  // server's monotonic clock, in microseconds).
  template <typename Ready>
  bool waitUntil(Ready ready, std::uint64_t deadlineUs);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::size_t bufferBytes_ = 0;
  bool underflowed_ = false;  // with the loop locked
};

}  // namespace host::audio
