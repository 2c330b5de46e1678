// Speaker labels in front of transcript lines: "Ana / Ben: text" for a
// segment that the chosen speaker revision's turns overlap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "note_record/note_record.h"
#include "speakers/speaker_records.h"

namespace zelvan::notes {

// The named speakers of the turns overlapping each segment, in turn order.
// Segment starts never go backwards within a revision, so a turn that ends
// before one segment starts overlaps none after it: one sweep over the
// turns sorted by start serves all segments.
class SpeakerNames {
 public:
  explicit SpeakerNames(const std::optional<speakers::SpeakerRevision>& revision) : revision_(revision) {
    if (!revision_) return;
    by_start_.resize(revision_->turns.size());
    for (std::size_t i = 0; i < by_start_.size(); ++i) by_start_[i] = i;
    std::stable_sort(by_start_.begin(), by_start_.end(), [&](std::size_t a, std::size_t b) {
      return revision_->turns[a].start_ms < revision_->turns[b].start_ms;
    });
  }

  std::string line(const note_record::TranscriptSegment& segment) {
    if (!revision_ || revision_->turns.empty()) return segment.text;
    const auto& turns = revision_->turns;
    if (segment.start_ms < last_start_) {
      // Out of order: start the sweep over.
      next_ = 0;
      active_.clear();
    }
    last_start_ = segment.start_ms;
    while (next_ < by_start_.size() && turns[by_start_[next_]].start_ms < segment.end_ms) {
      active_.push_back(by_start_[next_++]);
    }
    std::erase_if(active_, [&](std::size_t turn) { return turns[turn].end_ms <= segment.start_ms; });
    std::vector<std::size_t> overlapping;
    for (const std::size_t turn : active_) {
      if (turns[turn].start_ms < segment.end_ms) overlapping.push_back(turn);
    }
    std::sort(overlapping.begin(), overlapping.end());
    std::vector<const std::string*> names;
    std::vector<const std::string*> seen;
    for (const std::size_t turn : overlapping) {
      const std::string& speaker = turns[turn].speaker_id;
      if (std::find_if(seen.begin(), seen.end(), [&](const std::string* s) { return *s == speaker; }) != seen.end()) {
        continue;
      }
      seen.push_back(&speaker);
      const auto named = revision_->speakers.find(speaker);
      if (named != revision_->speakers.end()) names.push_back(&named->second);
    }
    if (names.empty()) return segment.text;
    std::string line;
    for (const std::string* name : names) {
      if (!line.empty()) line += " / ";
      line += *name;
    }
    return line + ": " + segment.text;
  }

 private:
  const std::optional<speakers::SpeakerRevision>& revision_;
  std::vector<std::size_t> by_start_;
  std::vector<std::size_t> active_;
  std::size_t next_ = 0;
  std::uint64_t last_start_ = 0;
};

}  // namespace zelvan::notes
