// What the provider tests share: a scripted HTTPS server that answers for
// the providers' real host names (reached through a connect-to map and
// trusted through its test authority), one pinned monotonic clock, a
// runtime whose work runs on its own strand, and the stop check of the
// operation under test.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud_provider/provider.h"
#include "platform/clock.h"
#include "testing/account_service.h"

namespace quadrel::cloud_provider::testing {

inline constexpr const char* kDriveHost = "www.googleapis.com";
inline constexpr const char* kGraphHost = "graph.microsoft.com";
inline constexpr const char* kContentHost = "public.1drv.com";

class ProviderFixture : public ::testing::Test {
 protected:
  ProviderFixture()
      : service_({kDriveHost, kGraphHost, kContentHost}),
        work_(asio::make_work_guard(io_)),
        worker_([this] { io_.run(); }) {}
  ~ProviderFixture() override {
    clients_.clear();
    work_.reset();
    worker_.join();
  }

  ProviderSettings settings() const {
    ProviderSettings s;
    s.extra_roots_pem = service_.ca_pem();
    const std::string to = ":443:127.0.0.1:" + std::to_string(service_.port());
    s.connect_to = {kDriveHost + to, kGraphHost + to, kContentHost + to};
    return s;
  }

  ProviderSession session(CloudProvider provider, const std::string& token = "ya29.token") {
    auto client = provider_client(provider, io_.get_executor(), settings());
    EXPECT_TRUE(client);
    clients_.push_back(client->http);
    return ProviderSession{std::move(client).value(), core::text::SecureString(token.begin(), token.end())};
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> work) {
    auto out = std::make_shared<std::promise<T>>();
    std::future<T> future = out->get_future();
    asio::co_spawn(asio::make_strand(io_), deliver(std::move(work), out), asio::detached);
    return future;
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return start(std::move(work)).get();
  }

  // Every request the server saw.
  std::size_t seen() const { return service_.requests().size(); }

  quadrel::testing::AccountService service_;
  // Before the stop check: the watch's waiters live on its executor.
  asio::io_context io_;
  std::atomic<std::int64_t> now_{1000000};
  core::platform::testing::ScopedMonotonicClock clock_{[this] { return now_.load(); }};
  std::atomic<bool> go_on_{true};
  CancelSender sender_;
  StopCheck stop_ = make_stop_check(sender_, [this] { return go_on_.load(); });

 private:
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> work, std::shared_ptr<std::promise<T>> out) {
    out->set_value(co_await std::move(work));
  }

  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread worker_;
  std::vector<std::shared_ptr<http::Client>> clients_;
};

}  // namespace quadrel::cloud_provider::testing
