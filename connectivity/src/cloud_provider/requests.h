// The one way provider requests go out and answers come back: the sender
// that keeps the access token on the API origin and the operation
// responsive to its stop check, the status classification, and the
// readers of bodies and JSON answers.
//
// The library's HTTP layer reads an answer's body within the exchange, up
// to the limit a request names for its status; the readers here then
// judge what arrived. An answer announcing a body over its limit is
// refused before any of it is read.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "cloud_provider/provider.h"
#include "http/http_client.h"
#include "json/value.h"

namespace quadrel::cloud_provider {

inline constexpr std::size_t kJsonAnswerLimit = 262144;

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// How many body bytes an answer of a status may bring.
using BodyLimit = std::function<std::size_t(long status)>;

// For answers read with read_json_response.
BodyLimit json_answer_limit();
// For object content: `size` bytes of a 200 answer, nothing of another.
BodyLimit content_limit(std::uint64_t size);

// A request built whole, ready to go out on its client; or the failure of
// building it.
struct PreparedRequest {
  std::shared_ptr<http::Client> client;
  core::Expected<http::Request, ProviderError> request;
};

// One exchange: any status is a response; every failure, building
// included, is Transport with its detail dropped. Abandoning the wait
// abandons the exchange.
using StepResult = core::Expected<http::Response, ProviderErrorKind>;
asio::awaitable<StepResult> send_prepared_request(PreparedRequest prepared);

namespace icloud {
// A plain GET to an asset's download address with nothing added, neither a
// header nor a body; an address the client cannot use fails before any
// traffic.
asio::awaitable<StepResult> send_download_request(core::url::Url url, std::shared_ptr<http::Client> client,
                                                  BodyLimit limit);
}  // namespace icloud

// Ends with the stop once the cancel watch or the continue callback asks
// for one: at once on a change of the watch, else every 50 ms. Raced
// against a pending request.
asio::awaitable<void> watch_for_stop(StopCheck stop, ProviderError* out);

// One exchange, started here, raced against the stop check, which is
// asked once more when it has answered (a stop drops the answer); no
// answer is Transport.
asio::awaitable<ProviderResult<http::Response>> send_watched(asio::awaitable<StepResult> exchange,
                                                             const StopCheck& stop);

// Sends one request, asking the stop check before, while waiting (at once
// on a change of the cancel watch, else every 50 ms) and after. With a
// token the URL must lie on the client's base origin, else Redirect and
// nothing goes out.
asio::awaitable<ProviderResult<http::Response>> send_provider_request(
    core::url::Url url, std::optional<std::string> body, http::Method method, const ProviderClient& client,
    const HeaderList& headers, const StopCheck& stop, const core::text::SecureString* token, BodyLimit limit);

// The status's verdict; `page_cursor` when the request carried a listing
// cursor (a 400 is then Gone).
ProviderDone classify_status(const http::Response& response, const StopCheck& stop, bool page_cursor);
// The body, at most `limit` bytes.
ProviderResult<std::string> read_body(http::Response response, const StopCheck& stop, std::size_t limit);
ProviderResult<core::json::Value> read_json_response(http::Response response, const StopCheck& stop,
                                                     bool page_cursor);
// The reasons of an error body: "/error/errors/*/reason", then
// "/error/code".
std::vector<std::string> error_reasons(const core::json::Value& body);

// A "retry-after" of seconds, capped; none for anything else.
std::optional<std::uint32_t> retry_after_of(const http::Response& response);

}  // namespace quadrel::cloud_provider
