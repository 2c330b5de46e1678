// The three-way merge of a forked document record: the heads' changes to
// the title (with its override flag) and to the organization are combined
// when they do not contradict each other and every head kept what
// identifies the document. A pure function over decoded revisions.
#pragma once

#include <optional>
#include <span>

#include "base/engine_error.h"
#include "direct/formats.h"
#include "documents/documents.h"

namespace zelvan::direct::document_merge {

// The document a revision carries; none for a revision that cannot take
// part (another format, a deletion, no payload). A payload that is not
// base64 is authentication_failed, one that is no document record a JSON
// failure.
EngineResult<std::optional<documents::Document>> decode_document(const RecordRevision& revision);

// The merged document of `heads` (in list order) over `base`, or none when
// they cannot be merged without a person deciding.
EngineResult<std::optional<documents::Document>> merge(const RecordRevision& base,
                                                       std::span<const RecordRevision* const> heads);

}  // namespace zelvan::direct::document_merge
