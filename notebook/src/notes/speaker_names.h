// Speaker labels in front of transcript lines: "Ana / Ben: text" for a
// segment that the chosen speaker revision's turns overlap.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "note_record/note_record.h"
#include "speakers/overlapping_speakers.h"

namespace zelvan::notes {

class SpeakerNames {
 public:
  explicit SpeakerNames(const std::optional<speakers::SpeakerRevision>& revision) : speakers_(revision) {}

  // "Ana / Ben: text", or the text alone when no named speaker overlaps.
  std::string line(const note_record::TranscriptSegment& segment) {
    const std::vector<std::string_view> speakers = speakers_.names(segment);
    if (speakers.empty()) return segment.text;
    std::string line;
    for (const std::string_view name : speakers) {
      if (!line.empty()) line += " / ";
      line += name;
    }
    return line + ": " + segment.text;
  }

 private:
  speakers::OverlappingSpeakers speakers_;
};

}  // namespace zelvan::notes
