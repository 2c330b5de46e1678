// Whether a paired device may run transcription jobs for this notebook.
//
// The peer roster (approved device peers and the account trust they were
// approved under) is kept by the peers module; this asks it.
#pragma once

#include <optional>

#include "base/engine_error.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::transcription_jobs {

EngineResult<bool> is_trusted_peer(NotebookStore& store, const peers::PeerScope& peer);

namespace testing {
// Trusts exactly `peer` while it lives (tests of the job flow only).
class ScopedTrustedPeer {
 public:
  explicit ScopedTrustedPeer(peers::PeerScope peer);
  ~ScopedTrustedPeer();
  ScopedTrustedPeer(const ScopedTrustedPeer&) = delete;
  ScopedTrustedPeer& operator=(const ScopedTrustedPeer&) = delete;

 private:
  std::optional<peers::PeerScope> previous_;
};
}  // namespace testing

}  // namespace zelvan::transcription_jobs
