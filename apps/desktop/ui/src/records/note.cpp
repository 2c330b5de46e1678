/*
 * Reads a recording's note out of the JSON record the engine returned. Small helpers look keys up
 * and convert values, and the getters build on them, choosing the last entry of a list where the
 * newest counts. The lists and objects handed out are copies, so changing them leaves the note as
 * it was. Source references are resolved by matching recording, revision, segment and times.
 */
#include "records/note.h"

#include <algorithm>
#include <cassert>

namespace zelvan::ui {

namespace {

// Stands in for a missing key. It lives as long as the program, so member() can return a reference
// to it.
const core::json::Value kNull;

// The result points into the object passed in, or to kNull, so it must not be kept longer than
// that object.
const core::json::Value& member(const core::json::Value& object, std::string_view key) {
  const core::json::Value* found = object.find(key);
  return found ? *found : kNull;
}

QString text(const core::json::Value& value) { return QString::fromStdString(value.as_string()); }

// A key holding something other than a string counts as absent, just like a missing one.
std::optional<QString> optionalText(const core::json::Value& object, std::string_view key) {
  const core::json::Value& value = member(object, key);
  if (!value.is_string()) return std::nullopt;
  return text(value);
}

bool stringEquals(const core::json::Value& value, std::string_view expected) {
  return value.is_string() && value.as_string() == expected;
}

// Gives none for a fraction such as 1500.5 or for a number written as text.
std::optional<std::int64_t> integer(const core::json::Value& value) {
  return value.is_integer() ? value.to_i64() : std::nullopt;
}

const core::json::Value& revisionId(const core::json::Value& transcript) {
  return member(member(transcript, "revision"), "id");
}

}  // namespace

// Copies the entries, so the result does not depend on the record's lifetime. The elements must be
// objects, which the assert checks in debug builds.
Records _maps(const core::json::Value* value) {
  Records maps;
  if (!value || value->is_null()) return maps;
  for (const core::json::Value& entry : value->as_array()) {
    assert(entry.is_object());
    maps.push_back(entry);
  }
  return maps;
}

// Precondition of the getters that read the capture: the record holds an object under that key.
const core::json::Value& Note::captureObject() const {
  const core::json::Value* capture = record_.find("capture");
  assert(capture && capture->is_object());
  return *capture;
}

QString Note::id() const { return text(member(captureObject(), "recording_id")); }
Record Note::capture() const { return captureObject(); }
QString Note::state() const { return text(member(captureObject(), "state")); }

bool Note::recording() const {
  const QString current = state();
  return current == "recording" || current == "paused" || current == "finalizing";
}

// A recording saved before it was named has no title yet: it reads as empty.
QString Note::title() const { return optionalText(record_, "title").value_or(QString()); }
// There is no default here: the record must carry an integer version.
std::int64_t Note::version() const { return *member(record_, "version").to_i64(); }
std::optional<QString> Note::error() const { return optionalText(record_, "last_error_code"); }
QString Note::captureSource() const { return optionalText(record_, "capture_source").value_or("microphone"); }

QString captureSourceLabel(const QString& source) {
  return QString::fromUtf8(source == QLatin1String("system_audio") ? capture_source_labels::kComputerAudio
                                                                    : capture_source_labels::kMicrophone);
}

QString Note::captureSourceLabel() const { return ui::captureSourceLabel(captureSource()); }

std::optional<QString> Note::captureGroupId() const { return optionalText(record_, "capture_group_id"); }
Records Note::transcripts() const { return _maps(record_.find("transcripts")); }

std::optional<Record> Note::latestTranscript() const {
  const Records all = transcripts();
  // Searches from the back, so the first hit is the newest user edit. With machine, user_edit,
  // machine the middle one wins over the later machine transcript.
  const auto userEdit = std::find_if(all.rbegin(), all.rend(), [](const Record& transcript) {
    return stringEquals(member(member(transcript, "revision"), "source"), "user_edit");
  });
  if (userEdit != all.rend()) return *userEdit;
  if (all.empty()) return std::nullopt;
  return all.back();
}

Records Note::segments() const {
  const std::optional<Record> transcript = latestTranscript();
  return transcript ? _maps(transcript->find("segments")) : Records{};
}

Records Note::edits() const { return _maps(record_.find("edits")); }

QString Note::body() const {
  const Records all = edits();
  if (all.empty()) return {};
  return text(member(all.back(), "body_markdown"));
}

Records Note::generations() const { return _maps(record_.find("generations")); }

std::optional<Record> Note::latestGeneration() const {
  const Records all = generations();
  if (all.empty()) return std::nullopt;
  return all.back();
}

// Takes the largest end instead of the last entry's, so the order of the lists does not matter. A
// segment ending at 5,000,000,000 ns and a gap of 2,500,000,000 after it give 7,500 ms. Without
// entries the result is 0, and a part of a millisecond is dropped.
std::int64_t Note::durationMs() const {
  std::int64_t endNs = 0;
  for (const char* list : {"committed_segments", "gaps"}) {
    for (const Record& entry : _maps(captureObject().find(list))) {
      endNs = std::max(endNs, *member(entry, "monotonic_start_ns").to_i64() + *member(entry, "duration_ns").to_i64());
    }
  }
  return endNs / 1'000'000;
}

// None means the reference names another recording or a revision not found here. A revision that
// is found but has no segments gives an empty list instead.
std::optional<Records> Note::transcriptForSource(const Record& source) const {
  if (!stringEquals(member(source, "recording_id"), id().toStdString())) return std::nullopt;
  const core::json::Value& revision = member(source, "transcript_revision_id");
  if (!revision.is_string() || revision.as_string().empty()) return std::nullopt;
  for (const Record& transcript : transcripts()) {
    if (revisionId(transcript) == revision) return _maps(transcript.find("segments"));
  }
  return std::nullopt;
}

std::optional<Record> Note::segmentForSource(const Record& source) const {
  const core::json::Value& segmentId = member(source, "segment_id");
  const std::optional<std::int64_t> start = integer(member(source, "start_ms"));
  const std::optional<std::int64_t> end = integer(member(source, "end_ms"));
  // Rejects malformed references before the lookup: both times must be integers, the start not
  // negative and before the end, so 1500 to 1500 resolves to nothing.
  if (!segmentId.is_string() || segmentId.as_string().empty() || !start || !end || *start < 0 || *start >= *end) {
    return std::nullopt;
  }
  for (const Record& segment : transcriptForSource(source).value_or(Records{})) {
    // The id alone is not enough, since the same id can have other times in another revision. The
    // times checked above are present, so a segment lacking one cannot match.
    if (member(segment, "id") == segmentId && integer(member(segment, "start_ms")) == start &&
        integer(member(segment, "end_ms")) == end) {
      return segment;
    }
  }
  return std::nullopt;
}

// Unlike segmentForSource this matches by ids alone and checks no times. The revision has to match
// because a segment id can occur in several.
std::optional<std::int64_t> Note::evidenceTime(const QString& segmentId, const QString& revision) const {
  const std::string segmentText = segmentId.toStdString();
  const std::string revisionText = revision.toStdString();
  for (const Record& transcript : transcripts()) {
    if (!stringEquals(revisionId(transcript), revisionText)) continue;
    for (const Record& segment : _maps(transcript.find("segments"))) {
      if (stringEquals(member(segment, "id"), segmentText)) return member(segment, "start_ms").to_i64();
    }
  }
  return std::nullopt;
}

Note retitled(const Note& note, const TitleOverride& override) {
  // An empty override is tested first, because calling an empty std::function throws.
  const std::optional<QString> title = override ? override(note.id()) : std::nullopt;
  if (!title) return note;
  // Works on a copy, so the note passed in keeps its title and the other keys carry over.
  core::json::Value record = note.record();
  record.set("title", title->toStdString());
  return Note(std::move(record));
}

}  // namespace zelvan::ui
