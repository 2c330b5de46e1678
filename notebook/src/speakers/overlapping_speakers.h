// The named speakers of a speaker revision's turns that overlap each
// transcript segment, found in one sweep over the turns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "note_record/note_record.h"
#include "speakers/speaker_records.h"

namespace zelvan::speakers {

// The named speakers of the turns overlapping each segment, in turn order.
// Segment starts never go backwards within a revision, so a turn that ends
// before one segment starts overlaps none after it: one sweep over the
// turns sorted by start serves all segments.
class OverlappingSpeakers {
 public:
  explicit OverlappingSpeakers(const std::optional<SpeakerRevision>& revision) : revision_(revision) {
    if (!revision_) return;
    by_start_.resize(revision_->turns.size());
    for (std::size_t i = 0; i < by_start_.size(); ++i) by_start_[i] = i;
    std::stable_sort(by_start_.begin(), by_start_.end(), [&](std::size_t a, std::size_t b) {
      return revision_->turns[a].start_ms < revision_->turns[b].start_ms;
    });
  }

  // The names of the named speakers whose turns overlap the segment, in
  // turn order, each speaker once; they point into the revision.
  std::vector<std::string_view> names(const note_record::TranscriptSegment& segment) {
    std::vector<std::string_view> names;
    if (!revision_ || revision_->turns.empty()) return names;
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
    std::vector<std::size_t>& overlapping = overlapping_;
    overlapping.clear();
    for (const std::size_t turn : active_) {
      if (turns[turn].start_ms < segment.end_ms) overlapping.push_back(turn);
    }
    std::sort(overlapping.begin(), overlapping.end());
    std::vector<std::string_view>& seen = seen_;
    seen.clear();
    for (const std::size_t turn : overlapping) {
      const std::string& speaker = turns[turn].speaker_id;
      if (std::find(seen.begin(), seen.end(), speaker) != seen.end()) continue;
      seen.push_back(speaker);
      const auto named = revision_->speakers.find(speaker);
      if (named != revision_->speakers.end()) names.push_back(named->second);
    }
    return names;
  }

 private:
  const std::optional<SpeakerRevision>& revision_;
  std::vector<std::size_t> by_start_;
  std::vector<std::size_t> active_;
  // Scratch of names(), kept for its capacity.
  std::vector<std::size_t> overlapping_;
  std::vector<std::string_view> seen_;
  std::size_t next_ = 0;
  std::uint64_t last_start_ = 0;
};

}  // namespace zelvan::speakers
