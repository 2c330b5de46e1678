// The user interface's read-only view of one recording with its note: a
// copy of the note record the engine returned, read through getters. Every
// change goes to the engine and comes back as a new Note.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/engine_record.h"
#include "engine/medium_date.h"
#include "json/value.h"

namespace zelvan::ui {

// The labels of the sources a recording is captured from.
namespace capture_source_labels {
inline constexpr const char* kMicrophone = "Microphone";
inline constexpr const char* kComputerAudio = "Computer audio";
}  // namespace capture_source_labels

// "Computer audio" for the source "system_audio", "Microphone" for anything
// else.
QString captureSourceLabel(const QString& source);

class Note {
 public:
  explicit Note(core::json::Value record) : record_(std::move(record)) {}

  // The engine's record, unchanged; keys without a getter are read here.
  const core::json::Value& record() const { return record_; }

  QString id() const;
  Record capture() const;
  QString state() const;
  // A recording in progress: "recording", "paused" or "finalizing".
  bool recording() const;
  QString title() const;
  std::int64_t version() const;
  std::optional<QString> error() const;
  QString captureSource() const;
  QString captureSourceLabel() const;
  std::optional<QString> captureGroupId() const;
  Records transcripts() const;
  // The newest user-corrected transcript, else the newest one.
  std::optional<Record> latestTranscript() const;
  Records segments() const;
  Records edits() const;
  QString body() const;
  Records generations() const;
  std::optional<Record> latestGeneration() const;
  // The end of the furthest committed segment or gap, in milliseconds.
  std::int64_t durationMs() const;

  // The segments of the transcript revision a source reference names.
  std::optional<Records> transcriptForSource(const Record& source) const;
  // The one segment a source reference points to, with matching times.
  std::optional<Record> segmentForSource(const Record& source) const;
  // The start (ms) of a segment of a transcript revision.
  std::optional<std::int64_t> evidenceTime(const QString& segmentId, const QString& revisionId) const;

 private:
  const core::json::Value& captureObject() const;
  core::json::Value record_;
};

// The title a rename gave a recording's note, shown wherever the recording's
// title is until its record catches up; none for a recording not renamed.
using TitleOverride = std::function<std::optional<QString>(const QString& recordingId)>;

// `note` under the title `override` gives it, or unchanged.
Note retitled(const Note& note, const TitleOverride& override);


// A JSON list as a list of objects; none (or null) gives an empty list.
Records _maps(const core::json::Value* value);

}  // namespace zelvan::ui
