// The in-process inference runtime (llama.cpp over ggml) and the two calls
// that use it: a generation for an open handle, and the GPU probe. One call
// at a time holds the runtime; whoever finds it held is answered "busy".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local_llm/handles.h"
#include "local_llm/request.h"

namespace zelvan::local_llm {

struct GpuDevice {
  std::string name;
  std::string backend;  // the name of the backend registry that owns the device
};

struct Devices {
  bool offload_supported = false;
  std::vector<GpuDevice> gpus;  // devices of type GPU or integrated GPU, in the runtime's order
};

// The chunk texts, or one error code.
using ChunkTexts = std::variant<std::vector<std::string>, std::string_view>;

// Runs a read request with the generation's shared state, under the runtime
// (the caller holds the runtime lock).
ChunkTexts generate_chunks(const Request& request, SharedGeneration& shared);

// The layers offloaded to the GPU: all of them on the GPU path, none otherwise.
std::int32_t gpu_layers(bool gpu_path);

// The result texts of the two exports: {"drafts":[...]} or {"error":code},
// and {"gpu_available","devices"} or {"gpu_available":false,"error":code}.
std::string generate(std::uint64_t handle, const char* request);
std::string probe();

// The devices the runtime offers, for tests without a GPU.
namespace testing {
class ScopedDevices {
 public:
  explicit ScopedDevices(std::function<Devices()> list);
  ~ScopedDevices();
  ScopedDevices(const ScopedDevices&) = delete;
  ScopedDevices& operator=(const ScopedDevices&) = delete;
};
}  // namespace testing

}  // namespace zelvan::local_llm
