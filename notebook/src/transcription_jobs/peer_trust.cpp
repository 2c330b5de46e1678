#include "transcription_jobs/peer_trust.h"

#include "trust/peer_roster.h"

namespace zelvan::transcription_jobs {
namespace {
std::optional<peers::PeerScope> g_trusted_for_tests;
}  // namespace

EngineResult<bool> is_trusted_peer(NotebookStore& store, const peers::PeerScope& peer) {
  // A test of the job flow that put a peer in place trusts exactly that one.
  if (g_trusted_for_tests.has_value()) return *g_trusted_for_tests == peer;
  return peers::is_trusted_peer(store, peer);
}

namespace testing {
ScopedTrustedPeer::ScopedTrustedPeer(peers::PeerScope peer) : previous_(g_trusted_for_tests) {
  g_trusted_for_tests = std::move(peer);
}
ScopedTrustedPeer::~ScopedTrustedPeer() { g_trusted_for_tests = previous_; }
}  // namespace testing

}  // namespace zelvan::transcription_jobs
