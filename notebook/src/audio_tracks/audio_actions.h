// The handler of op "audio": noise reduction run step by step, the listing
// and choice of a recording's processed tracks, the chosen audio rendered
// as one WAV file, the WAV jobs of exports and previews, and voice jobs.
#pragma once

#include "audio_tracks/audio_command.h"
#include "base/engine_error.h"
#include "store/notebook_store.h"

namespace zelvan::audio_tracks {

// Runs one decoded command and answers the data of the response.
JsonResult run_command(NotebookStore& store, const AudioCommand& command);

}  // namespace zelvan::audio_tracks
