// The thumbnail of an image attachment ("attachment_thumbnail"): from the
// cache while the attachment is unchanged, else made on the image worker
// when the device can spare it, then cached (at most 128 rows, 32 MiB).
#pragma once

#include <optional>

#include "documents/documents.h"
#include "processing_devices/resources.h"

namespace zelvan::documents {

// {"state": "pending" | "deferred" | "unsupported"} or {"state": "ready",
// "media_type": "image/png", "data": base64 PNG, "cached": bool}.
// not_found when the attachment's block is gone or shows something else;
// capture_priority when recording takes priority before the answer.
JsonResult attachment_thumbnail(NotebookStore& store, const Uuid& asset_id,
                                const std::optional<core::processing_devices::InferenceResources>& resources);

}  // namespace zelvan::documents
