// The accepting side of the shared channel: a device of another account
// that shares with this one names, within 3 s, the shared introduction the
// account service issued for the connection; it is fetched, checked
// against both endpoints and then proven by the account introduction,
// which starts the shared session. Nothing is read while peer sync is not
// allowed, and nothing is asked of the service before the id has arrived.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "account.h"
#include "common/expected.h"
#include "failure.h"
#include "lib/peer_session.h"
#include "lib/peer_transport.h"

namespace quadrel::shared_transport {

// The first steps of one "quadrel/shared/1" connection, up to the proven
// peer session. A refusal gives its kind and leaves the connection to the
// caller, which closes it.
asio::awaitable<core::Expected<lib::SessionGuard, FailureKind>> accept_connection(
    std::shared_ptr<lib::PeerTransport> transport, account::AccountClient account,
    std::shared_ptr<lib::quic::Connection> connection);

}  // namespace quadrel::shared_transport
