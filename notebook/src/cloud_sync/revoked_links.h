// What a revocation of a peer device does to cloud sharing: the links,
// grantors and integrations it ends, and the bounded removal of what the
// revoked links left behind.
#pragma once

#include <string_view>

#include "base/engine_error.h"
#include "cloud_sync/secrets.h"
#include "store/notebook_store.h"

namespace zelvan::cloud_sync {

// Marks revoked every link whose peer's counter moved past the one it was
// made with; drops the CloudKit alternates of revoked grantors, and
// disables an integration whose token came from a revoked device (its
// alternates dropped, its journal emptied). Only `record` changes. The
// list is read under `own_endpoint_id`, this device's.
EngineResult<void> apply_revocations(NotebookStore& store, Secrets& record, std::string_view own_endpoint_id);

// One bounded step of removing what revoked links left behind: a revoked
// link's outgoing objects one per step, then its stored records 32 parts
// per step, then its progress; after all revoked links, 32 incoming objects
// per step are examined and those of revoked keys removed. Answers whether
// more remains ("more" false at once without a revoked link); the record
// (loaded with the revocations applied) is not changed. A recording that
// takes priority stops it with capture_priority, keeping earlier steps.
EngineResult<bool> cleanup_revoked_step(NotebookStore& store, const Secrets& record);

}  // namespace zelvan::cloud_sync
