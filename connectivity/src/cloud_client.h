// The cloud integration operations of a transport: the "cloud" command and
// its one operation slot, the requests the library asks the host to run
// against the engine's cloud integrations, and the worker that runs the
// five requests (the providers, the linked list, a sign-in's begin and
// claim, switching one off) with the begun sign-in links kept between
// begin and claim.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client.h"
#include "cloud_failure.h"
#include "cloud_sync/integration_requests.h"
#include "common/expected.h"
#include "ffi/command.h"
#include "json/value.h"

namespace quadrel::cloud_client {

using client::ClientState;
using client::SessionContext;
using cloud::TransferFailure;
using core::cloud_sync::CloudIntegrationCommand;
using core::json::Value;

template <class T>
using Result = core::Expected<T, TransferFailure>;

inline constexpr std::size_t kMaxWaitingAsks = 4;
inline constexpr std::int64_t kAskWaitMs = 20000;
inline constexpr std::int64_t kAskCheckMs = 50;
inline constexpr std::size_t kMaxPendingLinks = 4;
inline constexpr std::uint64_t kMaxLinkLifetimeMs = 600000;

// Whether cloud integration work for the session may go on now: the
// session still current, the application in front (or inside a
// background-sync window), no capture; `strict` also needs the sync
// permission and no keep-on-device.
bool operation_allowed(ClientState& client, const SessionContext& session, bool strict);
// The session still current and not signed out.
bool session_current(ClientState& client, const SessionContext& session);
// The scope every host request of the session carries.
core::account_trust::PeerScope session_scope(const SessionContext& session);

// Who asks: the CloudKit steps take their failures converted.
enum class Asker : std::uint8_t { Worker, Maintenance, CloudKit };

// Queues the command for the host and waits for its answer, at most 20
// seconds, looking again every 50 ms whether the work is still wanted
// (the settle and reject of a CloudKit reservation only whether the
// session is). Every way out withdraws the request. The reply in its
// object form, or kind 18 (refused or deferred), 19 (no longer wanted,
// four asks already waiting, no answer) or 20 (no number left).
asio::awaitable<Result<Value>> ask_host(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> session,
                                        CloudIntegrationCommand command, bool strict, Asker asker = Asker::Worker);

// "cloud": takes the operation while the application is in front, a
// session is current, the work is allowed and the slot is empty; the
// operation then runs as a task of its own.
Outcome handle_cloud(ClientState& client, std::uint64_t id, const ffi::CloudRequest& request);

// Runs one request to its success object or failure.
asio::awaitable<Result<Value>> run_request(ffi::CloudRequest request, std::shared_ptr<ClientState> client,
                                           std::shared_ptr<SessionContext> session);

// The begun sign-in links, emptied by a session reset.
struct PendingLink {
  std::string link_id;
  core::account_trust::PeerScope peer;
  std::string service_address;
  std::string service_certificate;
  core::cloud_sync::CloudProvider provider = core::cloud_sync::CloudProvider::GoogleDrive;
  std::string registration_id;
  std::int64_t deadline_ms = 0;  // monotonic
};
struct PendingLinks {
  std::mutex mutex;
  std::map<std::string, PendingLink> links;
};
void drop_pending_links(ClientState& client);

}  // namespace quadrel::cloud_client
