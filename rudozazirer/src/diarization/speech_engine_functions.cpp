#include "diarization/speech_engine_functions.h"

#include <atomic>

namespace rudozazirer::diarization::engine {

namespace {

// The speech engine's diarization functions are not linked into this build
// yet: creating a model fails as a model the engine cannot load would, and
// nothing is ever made for the other functions to act on.
std::int32_t create_unavailable(const ModelConfig*, Model** out) {
  if (out != nullptr) *out = nullptr;
  return kFailed;
}
void destroy_nothing(Model*) {}
std::int32_t open_unavailable(Model*, Stream** out) {
  if (out != nullptr) *out = nullptr;
  return kInvalidArgument;
}
std::int32_t push_unavailable(Stream*, const float*, std::size_t, std::int32_t) { return kInvalidArgument; }
std::int32_t finish_unavailable(Stream*) { return kInvalidArgument; }
std::int32_t segments_unavailable(Stream*, const SegmentOptions*, Segment*, std::size_t, std::size_t*) {
  return kInvalidArgument;
}
void close_nothing(Stream*) {}

constexpr Functions kLinked = {create_unavailable, destroy_nothing,    open_unavailable,  push_unavailable,
                               finish_unavailable, segments_unavailable, close_nothing};

std::atomic<const Functions*> replacement{nullptr};

}  // namespace

const Functions& functions() {
  const Functions* table = replacement.load();
  return table != nullptr ? *table : kLinked;
}

void testing::set_functions(const Functions* table) { replacement.store(table); }

}  // namespace rudozazirer::diarization::engine
