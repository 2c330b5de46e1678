// A saved recording, rendered as a 16 kHz mono 16-bit WAV file, cut into
// consecutive windows for the recogniser, each written in turn to one
// reused "window.wav" in an "asr-window-" folder beside the recording. A
// window that does not reach the end is cut at its quietest point near its
// end, so that words are rarely split; a run may start mid-recording.
#pragma once

#include <QCoro/QCoroAsyncGenerator>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <span>

namespace zelvan::ui {

struct TranscriptionWindow {
  QString path;
  std::int64_t startSample = 0;
  std::int64_t sampleCount = 0;
};

// Fails (with the job's own failure) once the job is cancelled.
using TranscriptionCancelTest = std::function<void()>;
// Given the samples still to transcribe, the most the next window may hold.
using TranscriptionWindowBudget = std::function<QCoro::Task<std::int64_t>(std::int64_t remaining)>;

// The windows from `start` to `total`, produced one at a time as the
// consumer asks: a window's file holds until the next is asked for. Fails
// with StorageFailure "audio_invalid", "invalid_checkpoint",
// "invalid_budget" or "audio_incomplete", or the cancel test's failure; the
// folder is removed at the end, on a failure and when the consumer stops.
QCoro::AsyncGenerator<TranscriptionWindow> transcriptionWindows(QString sourcePath, TranscriptionCancelTest cancelled,
                                                                TranscriptionWindowBudget budget, std::int64_t total,
                                                                std::int64_t start);

// The samples the window keeps of `samples`: all of them when the window
// reaches the end of the recording, else up to the middle of the quietest
// 3200-sample block of its last quarter (at most 80000 samples).
std::int64_t transcriptionWindowCut(std::span<const std::int16_t> samples, bool reachesEnd);

}  // namespace zelvan::ui
