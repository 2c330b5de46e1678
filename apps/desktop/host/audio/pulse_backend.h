// The capture lanes and the endpoint probe on PulseAudio. Each lane has its
// own main loop, context and record stream of 16 kHz mono s16le (the server
// converts): the microphone is the default source, the computer's output
// the monitor of the default sink. The stream does not follow a device that
// goes away, and a changed default device ends the lane. Every wait on the
// server ends within a second.
#pragma once

#include <string>

#include "audio/capture_lanes.h"

namespace host::audio {

class PulseBackend final : public AudioBackend {
 public:
  // `server` is the server's address; empty for the user's default one.
  // `clock` stamps the buffers and must outlive the backend.
  explicit PulseBackend(channel::Clock& clock, std::string server = {});

  OpenResult open(Source source) override;
  DeviceProbe probe() override;

 private:
  channel::Clock& clock_;
  std::string server_;
};

// The lane error code of a PulseAudio error number.
std::string laneErrorForPulse(int error);

}  // namespace host::audio
