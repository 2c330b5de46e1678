// The speech-to-text library of the desktop program: one JSON request names
// a 16 kHz mono 16-bit WAV file and the speech model files, and the answer
// carries the text, the language and timed segments, recognised by the
// speech engine in pieces of at most 10 s so that an abort lands soon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "json/value.h"

#define ZELVAN_STT_EXPORT __attribute__((visibility("default")))

extern "C" {
// A UTF-8 JSON answer that the caller frees with zelvan_stt_free, or null
// when none can be made.
ZELVAN_STT_EXPORT char* zelvan_stt_request(const char* request);
ZELVAN_STT_EXPORT void zelvan_stt_free(char* text);
// Makes the running request stop before its next piece.
ZELVAN_STT_EXPORT void zelvan_stt_abort(void);
// Destroys the model once no request runs.
ZELVAN_STT_EXPORT void zelvan_stt_release(void);
}

namespace zelvan::stt {

inline constexpr std::int64_t kSampleRate = 16000;
inline constexpr std::int64_t kPieceLimit = 10 * kSampleRate;
inline constexpr std::int64_t kQuietBlock = kSampleRate / 10;

// The sample where the piece that starts at `start` ends: the end of the
// audio when it lies within 10 s, else the middle of the quietest 100 ms
// block of the piece's last second (the earliest on a tie).
std::int64_t pieceEnd(std::span<const float> samples, std::int64_t start);

struct TimedWord {
  std::string text;
  std::int64_t startMs;
  std::int64_t endMs;
};

// The answer's segments: one ends after a word ending in ".", "!" or "?"
// or before a pause of 500 ms or more; times in 10 ms units, the start
// rounded down and the end up but at most `audioCentiseconds`.
core::json::Value transcriptSegments(const std::vector<TimedWord>& words, std::int64_t audioCentiseconds);

// Called with each piece's index once it has been recognised (tests).
void setPieceObserver(std::function<void(std::size_t)> observer);

}  // namespace zelvan::stt
