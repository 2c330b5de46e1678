// The flush: turns locally changed rows into signed revisions, one step at
// a time. Each step walks at most 64 dirty rows from its stored position,
// clears rows whose content is unchanged and appends at most one revision;
// when the walk runs off the end the backfill scan marks one batch of rows
// that existed before their table was synced.
#pragma once

#include <optional>
#include <string>

#include "base/engine_error.h"
#include "direct/formats.h"
#include "store/notebook_store.h"

namespace zelvan::direct {

struct FlushStep {
  std::optional<RevisionInfo> entry;  // the revision appended by this step
  bool more = false;                  // call again
};

EngineResult<FlushStep> flush_step(NotebookStore& store);
// Signs `revision` as this device (its author set to the device's endpoint
// id) and answers the stored bytes of the signed revision.
EngineResult<std::string> sign_revision(NotebookStore& store, RecordRevision& revision);
// One batch of the backfill scan: true when a batch was processed, false
// when every kind's scan is complete.
EngineResult<bool> scan_step(NotebookStore& store);

}  // namespace zelvan::direct
