// What every Google Drive and OneDrive operation works with: the provider
// kinds, the client and session of one transfer run, the stop check every
// step asks, the failure kinds, object names and the objects found at a
// provider.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "common/expected.h"
#include "http/http_client.h"
#include "json/value.h"
#include "lib/watch.h"
#include "text/secure.h"
#include "url/url.h"

namespace quadrel::cloud_provider {

enum class CloudProvider : std::uint8_t { GoogleDrive = 0, OneDrive = 1, ICloud = 2 };

std::string_view provider_word(CloudProvider provider);

// The failure kinds; their codes are what the cloud transfer tasks turn
// into the host's cloud status.
enum class ProviderErrorKind : std::uint8_t {
  Unsupported = 0,
  Unauthorized = 1,
  Stopped = 2,
  Cancelled = 3,
  RateLimited = 4,
  StorageFull = 5,
  Gone = 6,
  NotFound = 7,
  Conflict = 8,
  LimitExceeded = 9,
  ContentMismatch = 10,
  InvalidData = 11,
  Redirect = 12,
  ServerError = 13,
  Transport = 14,
  HttpStatus = 15,
};

inline constexpr std::uint32_t kMaxRetryAfterSeconds = 86400;

struct ProviderError {
  ProviderErrorKind kind = ProviderErrorKind::Transport;
  // RateLimited and ServerError: seconds, at most kMaxRetryAfterSeconds.
  std::optional<std::uint32_t> retry_after;
  long status = 0;  // HttpStatus: the status

  bool operator==(const ProviderError&) const = default;
};

inline ProviderError provider_error(ProviderErrorKind kind) { return ProviderError{kind, std::nullopt, 0}; }

template <class T>
using ProviderResult = core::Expected<T, ProviderError>;
using ProviderDone = core::Expected<void, ProviderError>;

inline core::Unexpected<ProviderError> fail_with(ProviderErrorKind kind) { return core::fail(provider_error(kind)); }

// Where the providers are reached; one place for every setting a test
// replaces.
struct ProviderSettings {
  std::string google_drive_base = "https://www.googleapis.com/";
  std::string graph_base = "https://graph.microsoft.com/";
  // The CloudKit web-services root: an https address ending with "/".
  std::string cloudkit_base = "https://api.apple-cloudkit.com/";
  // The domains under which OneDrive hands out content and upload
  // addresses: its short download domain, its personal storage domain and
  // the SharePoint content domain.
  std::vector<std::string> onedrive_content_domains = {"1drv.com", "livefilestore.com", "sharepoint.com"};
  // The domains under which CloudKit hands out asset addresses: its web
  // services domain and the iCloud content domain.
  std::vector<std::string> cloudkit_download_domains = {"apple-cloudkit.com", "icloud-content.com"};
  // PEM roots trusted beside the platform's; empty for none.
  std::string extra_roots_pem;
  // "host:port:address:port" entries (tests reach the real names on a
  // local server this way); certificates are always checked.
  std::vector<std::string> connect_to;
};

// The client of one transfer run: its connections are kept between the
// run's requests.
struct ProviderClient {
  core::url::Url base_url;
  std::shared_ptr<http::Client> http;
  CloudProvider provider = CloudProvider::GoogleDrive;
  std::vector<std::string> content_domains;
};

// The HTTP settings of every provider client: redirects are never
// followed; connect 10 s, silence 10 s, whole request 30 s.
http::Options provider_http_options(const ProviderSettings& settings);

// A client with those settings.
ProviderResult<ProviderClient> provider_client(CloudProvider provider, asio::any_io_executor executor,
                                               const ProviderSettings& settings = ProviderSettings{});

// An access token is 1..16384 bytes, each 33..126; handed back unchanged,
// or dropped (wiped).
ProviderResult<core::text::SecureString> validate_token(core::text::SecureString token);

// What an OAuth operation borrows: the run's client and its access token.
struct ProviderSession {
  ProviderClient client;
  core::text::SecureString token;
};

// The cancel watch of one operation: true once cancelled; a watch whose
// sender went counts as cancelled.
struct CancelState {
  bool cancelled = false;
  bool sender_gone = false;
};
using CancelWatch = lib::Watch<CancelState>;

// The owner's end of a cancel watch; dropping it cancels.
class CancelSender {
 public:
  CancelSender() : watch_(std::make_shared<CancelWatch>()) {}
  ~CancelSender();
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;

  void cancel();
  std::shared_ptr<CancelWatch> watch() const { return watch_; }

 private:
  std::shared_ptr<CancelWatch> watch_;
};

struct StopCheck {
  // The caller's judgement whether work may go on; called from either
  // worker thread, never while a lock is held.
  std::shared_ptr<const std::function<bool()>> may_go_on;
  std::shared_ptr<CancelWatch> cancel;
};

StopCheck make_stop_check(const CancelSender& sender, std::function<bool()> may_go_on);

// Cancelled when the watch says so (the callback is then not asked), else
// Stopped when the callback answers false.
ProviderDone may_continue(const StopCheck& stop);

inline constexpr std::uint64_t kMaxObjectBytes = 1048576;

// "qd1-" + namespace + "-" + digest + ".bin"; no checks of its own.
std::string object_name(std::string_view name_space, std::string_view digest);

// One object found at a provider.
struct StoredObject {
  std::string name_space;
  std::string digest;
  std::string id;
  std::string name;
  std::optional<std::string> etag;
  std::uint64_t size = 0;
  CloudProvider provider = CloudProvider::GoogleDrive;

  bool operator==(const StoredObject&) const = default;
};

// An entry that is not one of the namespace's objects.
struct Skipped {};
using ListedObject = std::variant<Skipped, StoredObject>;

// One entry of a Drive "files" list, a Graph "value" list or an item
// lookup.
ProviderResult<ListedObject> parse_listed_object(const ProviderClient& client, std::string_view name_space,
                                                 const core::json::Value& entry);
// A text of decimal digits with at most one leading "+", that fits 64
// bits.
std::optional<std::uint64_t> parse_decimal(std::string_view digits);
// An unsigned integer, or a text that parse_decimal reads.
std::optional<std::uint64_t> parse_size(const core::json::Value& value);
// True when the text cannot be a version tag.
bool check_etag(std::string_view etag);
// 1..1024 bytes, each an ASCII letter, a digit, "!", "-" or "_".
bool valid_item_id(std::string_view id);

}  // namespace quadrel::cloud_provider
