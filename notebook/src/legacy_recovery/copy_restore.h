// Keeping a set-aside version as a note of its own, beside the one it
// conflicted with: the note under fresh identifiers, its audio resealed for
// the copy, a document showing it, all in one transaction. The archive entry
// stays, marked kept and naming the copy.
#pragma once

#include <string_view>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "domain/ids.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"

namespace zelvan::legacy_recovery {

// Gives every identifier inside the note a fresh one through one map for
// every kind (a repeated id is invalid_evidence), checks and rewrites the
// references between them (invalid_evidence for one that points outside its
// recording or revision), and makes the note the copy `copy_id`: its
// recording, its main track, version 1, no journal, no capture group.
EngineResult<void> rekey_copy(note_record::NotebookNote& note, const core::domain::Uuid& copy_id,
                              const CaptureGate& gate);

// {"copy_deleted","copy_id","id","status":"kept"}: a copy made now, or the
// one an earlier call made (and whether it was deleted since).
JsonResult keep_copy(NotebookStore& store, std::string_view id, const CaptureGate& gate);

}  // namespace zelvan::legacy_recovery
