// Checks of stored voice groups and tracks, the view of a track that
// command answers carry, and the tracks of a new voice group.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "audio_tracks/track.h"
#include "base/engine_error.h"

namespace zelvan::audio_tracks::voice {

// 1 to 4 distinct members, each a UUID text, the first one equal to the id;
// lower-case 64-digit fingerprint and model digest; a model id of 1 to 128
// letters, digits, '-', '.', '/' or '_'. A member that is not a UUID is
// InvalidIdentifier; every other fault means tampering: AuthenticationFailed.
EngineResult<void> check_group(const VoiceGroup& group);

// A noise-reduction track has no group and no output index. A voice track
// has both, a valid group that lists it at its output index, the group's
// model as its algorithm, 1 to 2147483629 samples that bound the group's
// quality counts and, once ready, one chunk per 16384 samples begun.
EngineResult<void> check_track(const Track& track);

// The track as command answers show it: its members plus "group_id",
// "label", "sample_rate" and "quality".
Value track_view(const Track& track);

// One not-yet-ready voice track per member of `group`, in member order.
std::vector<Track> output_tracks(const VoiceGroup& group, std::string_view recording_id,
                                 std::int64_t created_at_unix_ms, std::uint64_t sample_count);

}  // namespace zelvan::audio_tracks::voice
