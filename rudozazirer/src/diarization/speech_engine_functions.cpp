/*
 * Hands callers the linked engine's functions unless a replacement table is set, which one atomic
 * pointer holds.
 */
#include "diarization/speech_engine_functions.h"

#include <atomic>

namespace rudozazirer::diarization::engine {

namespace {

constexpr Functions kLinked = {vocet_speech_diar_create,        vocet_speech_diar_destroy,
                               vocet_speech_diar_stream_open,   vocet_speech_diar_stream_push_f32,
                               vocet_speech_diar_stream_finish, vocet_speech_diar_segments,
                               vocet_speech_diar_stream_close};

std::atomic<const Functions*> replacement{nullptr};

}  // namespace

const Functions& functions() {
  const Functions* table = replacement.load();
  return table != nullptr ? *table : kLinked;
}

// Only the pointer is kept, so the table must outlive its use; a run already started keeps the
// table it fetched.
void testing::set_functions(const Functions* table) { replacement.store(table); }

}  // namespace rudozazirer::diarization::engine
