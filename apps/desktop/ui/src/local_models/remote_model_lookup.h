// The lookup of GGUF models in the public model repository, as the
// controller and the custom model panel ask for it.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include "local_models/gguf_remote.h"

namespace zelvan::ui {

// The lookup of GGUF models in the public model repository.
class RemoteModelLookup {
 public:
  virtual ~RemoteModelLookup() = default;
  // The single-file models of the linked repository at a pinned revision;
  // fails with "model_lookup", "model_gated" or "model_unsupported".
  virtual QCoro::Task<RemoteGgufCandidates> candidates(HuggingFaceLink link) = 0;
  // The header of one of them; a malformed file fails with a FormatError.
  virtual QCoro::Task<GgufMetadata> metadata(QString repository, QString revision, RemoteGgufFile file) = 0;
};

}  // namespace zelvan::ui
