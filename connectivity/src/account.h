// The account service client of one session: the request routine every
// account exchange goes through, logout, the account clock kept from the
// device list exchange, the trust roster the session holds, the records of
// sign-in and of the device list, and the checks made on them.
//
// Copies of an `AccountClient` share its HTTP client, its roster and its
// clock; the texts are the copy's own, the tokens wiped when they go. The
// session lock (clock) and the roster lock are held only for in-memory
// work, never across a request.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_rendezvous.h"
#include "account_session/account_session.h"
#include "account_trust/account_device.h"
#include "account_trust/peer_scope.h"
#include "account_trust/trust_snapshot.h"
#include "cloud_sync/control_bound.h"
#include "cloud_sync/credential.h"
#include "sharing/shared_scope.h"
#include "failure.h"
#include "http/http_client.h"
#include "json/value.h"
#include "text/secure.h"
#include "url/url.h"

namespace quadrel::account {

using core::account_session::AccountSession;
using core::account_session::NativeRefresh;
using core::account_trust::AccountDevice;
using core::account_trust::AccountTrustSnapshot;
using core::account_trust::PeerScope;

inline constexpr std::size_t kMaxUrlBytes = 2048;
inline constexpr std::size_t kMaxCertificateBytes = 16384;
inline constexpr std::size_t kMaxAnswerBytes = 65536;
inline constexpr std::size_t kMaxRefusalBytes = 512;
inline constexpr std::size_t kMaxRosterDevices = 64;
inline constexpr std::uint64_t kGenerationLimit = std::uint64_t{1} << 53;
inline constexpr std::uint64_t kMaxServerTimeMs = 9007198649879991;
inline constexpr std::uint64_t kMaxWindowLatestMs = 9007198649940991;
inline constexpr std::size_t kMaxMaskedEmailCharacters = 260;

// ---- The account clock ----------------------------------------------------

// The wall clock, in 100-ns units since the Unix epoch, and the monotonic
// clock, to the nanosecond, read together.
struct ClockReading {
  std::uint64_t wall = 0;
  std::chrono::nanoseconds monotonic{0};
};
ClockReading read_clocks();

// What the clock sample belongs to: the service's URL text and the
// session's three ids.
struct SessionKey {
  std::string url;
  std::string account_id;
  std::string device_id;
  std::string endpoint_id;
  bool operator==(const SessionKey&) const = default;
};

struct ServiceClockSample {
  SessionKey key;
  std::chrono::nanoseconds exchange_time{0};
  ClockReading sent;
  ClockReading received;
  std::uint64_t server_time_ms = 0;
};

struct PendingClockSample {
  std::uint64_t generation = 0;
  ClockReading sent;
};

struct ClockState {
  std::optional<ServiceClockSample> sample;
  std::uint64_t generation = 0;
};

struct AccountClockWindow {
  std::uint64_t earliest_ms = 0;
  std::uint64_t latest_ms = 0;
  std::uint64_t valid_for_ms = 0;
  bool operator==(const AccountClockWindow&) const = default;
};

// The monotonic time from `then` to `now`, when the wall clock moved the
// same way within 250 ms.
std::optional<std::chrono::nanoseconds> clock_elapsed(const ClockReading& now, const ClockReading& then);
std::optional<AccountClockWindow> clock_window(const ServiceClockSample& sample, const ClockReading& now);
// The operations below run under the session lock.
std::optional<PendingClockSample> begin_clock_sample(ClockState& state, const ClockReading& now);
void record_clock_sample(ClockState& state, const std::optional<PendingClockSample>& pending,
                         const ClockReading& now, SessionKey key, std::optional<std::uint64_t> server_time_ms);
std::optional<AccountClockWindow> current_clock_window(ClockState& state, const SessionKey& key,
                                                       const ClockReading& now);
void clear_clock_sample(ClockState& state);
// {"earliest_ms", "latest_ms", "valid_for_ms"}
core::json::Value clock_window_value(const AccountClockWindow& window);

// ---- The client -------------------------------------------------------------

// What every copy of one client shares.
struct SharedSession {
  std::shared_ptr<http::Client> http;
  std::mutex session_mutex;  // the clock's
  ClockState clock;
  std::mutex roster_mutex;
  std::optional<AccountTrustSnapshot> roster;
  std::atomic<std::uint64_t> shared_cell{0};
  // The service's last presence answer said it understands change tokens.
  std::atomic<bool> change_version{false};
};

struct AccountClient {
  core::url::Url url;
  core::text::SecureString token;
  std::string certificate;
  std::string account_id;
  std::string device_id;
  std::string endpoint_id;
  std::optional<NativeRefresh> refresh;
  std::shared_ptr<SharedSession> shared;

  std::string url_text() const { return url.serialize(); }
};

// The client of a service: `configuration` for a URL that does not read,
// is not https, names a user or password, has a query or a fragment or a
// path other than "/", or is longer than 2048 bytes; for a certificate
// text over 16384 bytes, not UTF-8, or not empty and without a readable
// PEM certificate.
core::Expected<AccountClient, FailureKind> build_client(std::string_view url, std::string_view certificate,
                                                        std::string_view endpoint_id,
                                                        asio::any_io_executor executor);

// ---- Requests -------------------------------------------------------------------

// One request: the path joined onto the service URL (another origin is
// `configuration`, nothing sent), the trust header, "Bearer " and the
// token, a JSON body with the version fields. The answer's JSON value, or
// the kind its status and refusal text give; refusals other than 429 and
// 5xx drop the clock sample first.
asio::awaitable<core::Expected<core::json::Value, FailureKind>> send_request(
    const AccountClient& client, http::Method method, std::string_view path, std::optional<core::json::Value> body);
// A request about one peer connection (an introduction's fetch or claim, a
// connection lease), GET without a body, POST with one. The peer chose what
// it names, so a refusal gives its kind and forgets nothing of the session.
asio::awaitable<core::Expected<core::json::Value, FailureKind>> send_peer_request(
    const AccountClient& client, std::string_view path, std::optional<core::json::Value> body);
// GET without a body, POST with one.
asio::awaitable<core::Expected<core::json::Value, FailureKind>> request_json(
    const AccountClient& client, std::string_view path, std::optional<core::json::Value> body);
// The refusal text of an answer: the "detail" of a `Detail` object when
// the body reads as one, else the whole body; empty when it is over 512
// bytes or not UTF-8.
std::string read_response_body(const http::Response& response);
// A GET framed as the request routine frames it (the trust header, "Bearer "
// and the token), its answer as the HTTP layer gives it (a body read only
// for a 200, at most 65536 bytes), for requests with status rules of their
// own: `configuration` for a target outside the service, nothing sent;
// `account_unavailable` without an answer.
asio::awaitable<core::Expected<http::Response, FailureKind>> send_plain_get(const AccountClient& client,
                                                                           std::string target);
// Clears the session's clock first; POST "v1/logout" {} with the token.
asio::awaitable<Outcome> logout(AccountClient client);

void clear_session(const AccountClient& client);
SessionKey session_key(const AccountClient& client);
std::optional<AccountClockWindow> session_window(const AccountClient& client);

// ---- Records ----------------------------------------------------------------------

// The options of a sign-in with login name and password. The password is
// wiped when the options go.
struct LoginOptions {
  std::string url;
  std::string certificate;
  std::string login;
  std::string password;
  std::string name;
  std::string platform;
  LoginOptions() = default;
  LoginOptions(const LoginOptions&) = default;
  LoginOptions(LoginOptions&&) noexcept = default;
  LoginOptions& operator=(const LoginOptions&) = default;
  LoginOptions& operator=(LoginOptions&&) noexcept = default;
  ~LoginOptions() { core::wipe_text(password); }
};

struct Login {
  std::string token;
  std::string account_id;
  ~Login() { core::wipe_text(token); }
};
struct Identity {
  std::string account_id;
  std::string device_id;
  std::string endpoint_id;
};
using SessionIdentity = Identity;
struct Enrollment {
  std::string device_id;
  std::string endpoint_id;
};
struct Roster {
  std::optional<std::uint64_t> server_time_ms;  // only 1 to 9007198649879991
  std::optional<std::uint8_t> trust_version;
  std::string account_id;
  bool active = false;
  std::vector<AccountDevice> devices;
};

core::json::Decoded<Login> read_login(const core::json::Value& value);
core::json::Decoded<Identity> read_identity(const core::json::Value& value);
core::json::Decoded<Enrollment> read_enrollment(const core::json::Value& value);
core::json::Decoded<Roster> read_roster(const core::json::Value& value);

// 36 characters, '-' at 8, 13, 18 and 23, hexadecimal digits of either case
// elsewhere.
bool is_uuid_text(std::string_view text);
// 64 hexadecimal digits of either case naming a valid curve point.
bool is_endpoint_key_text(std::string_view text);
// 40 to 64 bytes of ASCII letters, digits, '-' and '_'.
bool is_token_text(std::string_view text);
// 32 random bytes in base64url without padding (43 characters).
std::optional<std::string> random_token();

// ---- The device list and the trust roster ---------------------------------------

// GET "v1/devices", checked against this session, recording the clock
// sample the answer confirms.
asio::awaitable<core::Expected<Roster, FailureKind>> sync_devices(AccountClient client);
// The trust roster the answer proposes, or the kind of the first rule it
// breaks.
core::Expected<AccountTrustSnapshot, FailureKind> build_device_roster(const AccountClient& client, const Roster& roster);
void set_roster(const AccountClient& client, std::optional<AccountTrustSnapshot> snapshot);
Outcome check_roster_entry(const AccountClient& client, std::string_view device_id, std::string_view endpoint_id,
                           std::optional<std::uint64_t> generation);

// The session record of the client, with the given certificate text.
AccountSession export_session(const AccountClient& client, const std::string& certificate);
AccountSession current_session(const AccountClient& client);

// ---- Introductions and leases ---------------------------------------------------------

using account_rendezvous::Candidate;
using account_rendezvous::candidate_json;
using account_rendezvous::Introduction;
using account_rendezvous::Lease;
using account_rendezvous::LeaseGrant;
using account_rendezvous::Peer;
using account_rendezvous::Purpose;
using account_rendezvous::read_introduction;
using account_rendezvous::read_lease;
using account_rendezvous::read_lease_grant;

// The checks before a connection is tried, in order: the id's form, this
// device and the peer against the roster, the account, the time allowed,
// the candidates.
Outcome validate_introduction(const AccountClient& client, const Introduction& introduction);
// An introduction fetched through the peer request and checked: the id a UUID text (`protocol`,
// nothing sent); GET "v1/shared-introductions/" + id for a shared one,
// checked as shared, else "v1/introductions/" + id, checked against the
// session and its roster and carrying exactly the id asked for
// (`protocol`).
asio::awaitable<core::Expected<Introduction, FailureKind>> fetch_checked_introduction(AccountClient client,
                                                                                      std::string id, bool shared);

// One renewal of a connection's lease: POST {"lease_token"} through the
// peer request to "v1/shared-introductions/<id>/lease" for a shared
// connection, whose answer must carry its scope (`identity` for another),
// else "v1/introductions/<id>/lease". The caller races it against the
// lease's end and the session's.
asio::awaitable<core::Expected<Lease, FailureKind>> renew_lease(AccountClient client, std::string introduction_id,
                                                                std::optional<core::sharing::SharedScope> shared_scope,
                                                                std::string lease_token);

using account_rendezvous::InboxItem;

// An inbox item's introduction fetched and checked as above (shared when
// the item is a shared sync carrying a scope) within the item's deadline:
// none when the deadline passes first, the request then dropped.
using TimedIntroduction = std::optional<core::Expected<Introduction, FailureKind>>;
asio::awaitable<TimedIntroduction> fetch_checked_introduction(AccountClient client, InboxItem item);

// A copy of the session's roster for the introduction checks:
// `authorization` when none is held, `identity` when it is not version 1
// or names another service, account or device than the session.
core::Expected<AccountTrustSnapshot, FailureKind> trusted_snapshot(const AccountClient& client);
// Whether an inbox item still belongs to this session, in order: its
// service, account and this device's ids (`identity`), the roster, the
// item's own binding against it; a shared item must carry a scope of a
// share this account owns and pass the shared check, any other must carry none and its
// peer's binding must pass; last its deadline (`unreachable` once passed).
Outcome check_item(const AccountClient& client, const InboxItem& item);

// The introduction an inbox item announced, with the moment (monotonic
// milliseconds) by which the devices must meet.
struct ItemIntroduction {
  Introduction introduction;
  std::int64_t connect_deadline_ms = 0;
};
// The item checked, its introduction fetched and checked within the
// item's deadline (`unreachable` when it passes; the request is dropped),
// the item checked again, the introduction matched against it
// (`identity`), and the connect deadline: the earlier of the item's and
// the fetch's start plus the time the introduction allows (`unreachable`
// when already passed).
asio::awaitable<core::Expected<ItemIntroduction, FailureKind>> fetch_item_introduction(AccountClient client,
                                                                                     InboxItem item);

// ---- Device access ---------------------------------------------------------------

// Takes another device of the account off it (DELETE "v1/devices/" + id)
// or lets it back in (POST "v1/devices/" + id + "/restore" {}). The id goes
// into the path as given: it must be a UUID text (`protocol`, nothing sent)
// and not this device's own (`configuration`, nothing sent). The answer's
// "revoked" must be the state asked for (`protocol`).
asio::awaitable<Outcome> change_device_access(AccountClient client, std::string device_id, bool revoked);

// ---- The cloud lease -----------------------------------------------------------------

// The answer to "v1/cloud/lease", read for form only.
struct LeaseWire {
  std::optional<std::uint64_t> local_revocation_generation;
  std::optional<std::uint64_t> peer_revocation_generation;
  bool ready = false;
  std::string purpose;
  std::string account_id;
  std::string local_device_id;
  std::string local_endpoint_id;
  std::string peer_device_id;
  std::string peer_endpoint_id;
  core::cloud_sync::CloudProvider provider = core::cloud_sync::CloudProvider::GoogleDrive;
  std::string grant_id;
  std::uint64_t valid_for_ms = 0;
  bool operator==(const LeaseWire&) const = default;
};
// One object of the twelve members, no others, each once (the two
// generations may be absent or null), or the array of all twelve; the
// provider a name or an object of that one name holding null; only white
// space after the value.
core::json::Decoded<LeaseWire> read_lease_wire(std::string_view body);

// 32 lower-case hexadecimal digits.
bool is_sync_token(std::string_view text);

// ---- Checks of cloud-control messages ------------------------------------------

inline constexpr std::size_t kMaxControlMessageBytes = core::cloud_sync::kControlMessageBound;

// The message's compact JSON text is at most 49152 bytes (`protocol`
// otherwise); the text is counted as it is written, never kept.
Outcome check_control_message_size(const core::json::Value& message);
// An absent digest passes; a present one must be 64 lower-case
// hexadecimal digits and come with a number of at least 1 (`protocol`).
Outcome check_numbered_digest(const std::optional<std::string>& digest, std::uint64_t number);
// A field that must hold a UUID: present, 36 characters, and one
// (`protocol`).
Outcome check_uuid_field(const std::optional<std::string>& field);

// ---- Account details --------------------------------------------------------------

// The "email_masked" of a "v1/account" answer for `account_id`: `protocol`
// for an answer that does not read or a text that is empty, longer than
// 260 characters or holds a control character; `identity` for another
// account.
core::Expected<std::string, FailureKind> read_account_details(const core::json::Value& value,
                                                              std::string_view account_id);
// {"email_masked": text}
core::json::Value account_details_value(const std::string& email_masked);

}  // namespace quadrel::account
