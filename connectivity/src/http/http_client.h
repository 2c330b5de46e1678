// The library's one HTTP client: libcurl's multi interface driven by the
// library's asynchronous runtime, so a request never blocks a worker and a
// request its caller abandons (a cancelled wait) is dropped at once.
//
// A client is built once per service and shared by its users: its
// connections are kept and reused. It follows no redirect, uses no proxy
// (neither configured nor from the environment), bounds every whole request
// by one time limit, and trusts the PEM certificates it is given as roots
// beside the platform's own. Header values holding a control byte (below
// 32 but tab, and 127) are refused before anything is sent: they would end
// the header line and start another.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "text/secure.h"
#include "url/url.h"

namespace quadrel::http {

enum class Method : std::uint8_t { Get, Post, Delete, Put };

struct Header {
  std::string name;
  core::text::SecureString value;  // may be a credential: wiped when it goes
};

struct Request {
  Method method = Method::Get;
  core::url::Url url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent as given
  // How many body bytes an answer of this status may bring; 0 reads none.
  // Unset: none are read.
  std::function<std::size_t(long status)> body_limit;
  // The whole exchange's time limit, when shorter than the client's.
  std::optional<std::chrono::milliseconds> timeout;
};

// How reading an answer's body ended.
enum class BodyEnd : std::uint8_t {
  Complete,
  OverLimit,  // more than the status's limit arrived or was declared (a limit of 0: any byte)
  Failed,     // the transfer broke off after the status line
};

struct Response {
  long status = 0;
  std::string body;  // what was read, at most the limit
  BodyEnd end = BodyEnd::Complete;
  // The final answer's header lines: names in lower case, values without
  // the white space around them.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header, none when it is absent.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class Error : std::uint8_t {
  Refused,    // the request cannot be sent as asked (a header value, the scheme)
  Transport,  // no answer: connection, TLS, the time limit
  Abandoned,  // the caller stopped waiting, or the client went
};

using Result = core::Expected<Response, Error>;

struct Options {
  std::string extra_roots_pem;  // empty for none
  std::chrono::milliseconds timeout{20000};
  // Zero leaves libcurl's own.
  std::chrono::milliseconds connect_timeout{0};
  // The longest silence once the request is on its way; zero for no limit
  // but the whole request's.
  std::chrono::milliseconds silence_timeout{0};
  // "host:port:address:port" entries: where a name's connections really go
  // (the certificate is still checked against the name).
  std::vector<std::string> connect_to = {};
};

// Whether a header value can be sent as it is.
bool is_header_value_safe(std::string_view value);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // None when the roots hold no readable certificate or the HTTP machinery
  // cannot be set up.
  static std::shared_ptr<Client> create(asio::any_io_executor executor, const Options& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request; completes with void(Result) on the caller's
  // executor. Cancelling the wait (per-operation cancellation) ends the
  // transfer and completes with Abandoned.
  template <class Token>
  auto async_send(Request request, Token&& token);

  struct Engine;

  // What a pending request's cancellation reaches: the engine's transfer,
  // once it is registered (a cancellation before that ends it at its start).
  struct CancelToken : std::enable_shared_from_this<CancelToken> {
    std::weak_ptr<Engine> engine;
    std::uint64_t id = 0;
    std::atomic<bool> cancelled{false};
    void fire();
  };

 private:
  struct Initiation;
  explicit Client(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  void start(Request request, std::function<void(Result)> done, std::shared_ptr<CancelToken> token);

  std::shared_ptr<Engine> engine_;
};

namespace detail {

// Calls the kept handler on its own executor, its cancellation slot
// cleared first.
template <class Handler>
struct Invoke {
  std::shared_ptr<Handler> handler;
  Result result;
  void operator()() {
    asio::get_associated_cancellation_slot(*handler).clear();
    (*handler)(std::move(result));
  }
};

template <class Handler>
struct Complete {
  std::shared_ptr<Handler> handler;
  void operator()(Result result) const {
    auto executor = asio::get_associated_executor(*handler);
    asio::post(executor, Invoke<Handler>{handler, std::move(result)});
  }
};

struct CancelRelay {
  std::shared_ptr<Client::CancelToken> token;
  void operator()(asio::cancellation_type type) const {
    if (type != asio::cancellation_type::none) token->fire();
  }
};

}  // namespace detail

struct Client::Initiation {
  std::shared_ptr<Client> client;

  template <class Handler>
  void operator()(Handler&& handler, Request request) const {
    using Held = std::decay_t<Handler>;
    auto held = std::make_shared<Held>(std::forward<Handler>(handler));
    auto token = std::make_shared<CancelToken>();
    auto slot = asio::get_associated_cancellation_slot(*held);
    if (slot.is_connected()) slot.assign(detail::CancelRelay{token});
    client->start(std::move(request), detail::Complete<Held>{held}, std::move(token));
  }
};

template <class Token>
auto Client::async_send(Request request, Token&& token) {
  return asio::async_initiate<Token, void(Result)>(Initiation{shared_from_this()}, token, std::move(request));
}

}  // namespace quadrel::http

