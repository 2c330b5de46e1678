// The account introduction of a new peer connection: both ends derive one
// channel binding from the connection's TLS keys, claim the introduction at
// the account service with it and with the peer's proven endpoint id, take
// the lease the service answers and wait until a lease says ready.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "account.h"
#include "account_rendezvous.h"
#include "common/expected.h"
#include "failure.h"
#include "lib/peer_session.h"
#include "lib/peer_transport.h"

namespace quadrel::lib {

inline constexpr std::string_view kIntroductionLabel = "EXPORTER-quadrel-account-introduction";
inline constexpr std::size_t kChannelBindingBytes = 32;

// The claim path: "v1/shared-introductions/<id>/claim" for shared sync,
// "v1/introductions/<id>/claim" otherwise.
std::string claim_path(const account_rendezvous::Introduction& introduction);

// Runs the introduction on the connection; on success the session is
// registered with the transport, its lease keeper runs and the guard holds
// it. The caller closes the connection on failure. The wait for a ready
// lease lasts while the keeper keeps the lease in force, or at most
// `ready_within_ms` when given ("closed" once that passes).
asio::awaitable<core::Expected<SessionGuard, FailureKind>> introduce_account(
    account_rendezvous::Introduction introduction, account::AccountClient client,
    std::shared_ptr<quic::Connection> connection, std::shared_ptr<PeerTransport> transport,
    std::optional<std::int64_t> ready_within_ms = std::nullopt);

}  // namespace quadrel::lib
