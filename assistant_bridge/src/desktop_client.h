// Forwards the bridge's requests to the desktop's loopback assistant
// endpoint: one POST per attempt with the profile's bearer token, no proxy,
// no redirects, bounded waits, one retry after a transport failure, and the
// reply read up to a size limit and turned into its data or an error code.
// Single-threaded: the owner drives it from its event loop.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/expected.h"
#include "json/value.h"
#include "profile.h"

namespace quadrel {

inline constexpr std::size_t kReplyMaxBytes = 2097152;

// Why a forward failed: an error code; with "desktop_refused" (a refusal
// whose body is not JSON) the status and reason of the reply, and with a
// refusal that names the member of the request at fault, that member.
struct DesktopFailure {
  DesktopFailure(std::string error_code) : code(std::move(error_code)) {}
  std::string code;
  long status = 0;
  std::string reason;
  std::string field;
};

using DesktopResult = core::Expected<core::json::Value, DesktopFailure>;

class DesktopClient {
 public:
  using Done = std::function<void(DesktopResult)>;

  // Nothing when the HTTP machinery cannot be set up.
  static std::unique_ptr<DesktopClient> create();
  ~DesktopClient();
  DesktopClient(const DesktopClient&) = delete;
  DesktopClient& operator=(const DesktopClient&) = delete;

  // Starts one request with a body already written as JSON text. `done` is
  // called once, from `dispatch`, unless the request is cancelled first.
  std::uint64_t start(const std::string& profile_path, std::string body, Done done);
  void cancel(std::uint64_t id);

  // Waits for network activity, a due timer, or one of `extra` (at most
  // `max_ms`, -1 for no bound beyond the client's own timers).
  void wait(std::span<curl_waitfd> extra, int max_ms);
  // Moves transfers on and calls the callbacks of the requests that ended.
  void dispatch();

 private:
  using Clock = std::chrono::steady_clock;
  struct Call {
    std::uint64_t id = 0;
    std::string body;
    Done done;
    std::optional<Profile> profile;
    int attempt = 0;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string reply;
    std::string reason;
    bool too_large = false;
    std::optional<Clock::time_point> retry_at;
  };

  DesktopClient(CURLM* multi) : multi_(multi) {}
  void begin_attempt(Call& call);
  void end_attempt(Call& call);
  void attempt_finished(Call& call, CURLcode code);
  void finish(Call& call, DesktopResult result);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);

  CURLM* multi_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::unique_ptr<Call>> calls_;
  std::vector<std::pair<Done, DesktopResult>> ended_;
};

// The reply of the desktop, given its status, the reason of its status
// line and its body, turned into its data or a failure.
DesktopResult interpret_reply(long status, std::string_view reason, std::string_view body);

}  // namespace quadrel
