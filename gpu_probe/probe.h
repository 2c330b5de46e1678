// The GPU probe: reports, as one line of JSON, the GPU devices that the ggml
// tensor library can use from a folder of backend libraries.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "ggml-backend.h"

namespace gpu_probe {

// Exit codes of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 64;

// Only this many device indices are looked at.
inline constexpr std::size_t kMaxDeviceIndices = 32;
// At most this many bytes of one text are written.
inline constexpr std::size_t kMaxQuotedBytes = 512;

// The JSON string literal of a possibly absent, zero-terminated byte string:
// '"' and '\' are escaped with a backslash, bytes below 0x20 become spaces,
// every other byte is kept, and the text is cut after its 512th byte.
std::string json_quote(const char* text);

// Where the devices come from: the ggml registry, or synthetic records in
// tests.
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  // Number of registered devices (read again before every step).
  virtual std::size_t count() = 0;
  // Fills the properties of device `index`; `props` arrives zeroed.
  virtual void get_props(std::size_t index, ggml_backend_dev_props* props) = 0;
  // Name of the backend registry that owns device `index` (may be null).
  virtual const char* backend_name(std::size_t index) = 0;
};

// The devices registered with ggml.
class GgmlDevices final : public DeviceSource {
 public:
  std::size_t count() override;
  void get_props(std::size_t index, ggml_backend_dev_props* props) override;
  const char* backend_name(std::size_t index) override;
};

// The whole output line, line feed included.
std::string probe_line(DeviceSource& devices);

// The program: checks the arguments, loads the backends from the folder in
// argv[1], writes the line to `out` and returns the exit code.
int run(int argc, const char* const* argv, std::FILE* out);

}  // namespace gpu_probe
