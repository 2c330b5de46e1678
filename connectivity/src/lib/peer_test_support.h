// What the peer tests share: a runtime of two workers on which tasks run
// and deliver their results to futures, and transports bound on 127.0.0.1.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "lib/peer_transport.h"
#include "platform/clock.h"

namespace quadrel::lib::testing {

// A sync session (a shared one with a scope, or one of the purpose given)
// on one end of a proven connection, registered with its transport, whose
// lease (5 s from the session's start) holds while the clock stays.
inline std::shared_ptr<PeerSession> leased_session(PeerTransport& transport,
                                                   std::shared_ptr<quic::Connection> connection,
                                                   const std::string& account, const std::string& local,
                                                   const std::string& peer,
                                                   std::optional<core::sharing::SharedScope> scope = std::nullopt,
                                                   Purpose unscoped = Purpose::Sync) {
  const Purpose purpose = scope ? Purpose::SharedSync : unscoped;
  LeaseTracker tracker(LeaseIdentity{account, "intro", local, peer, purpose});
  Lease lease;
  lease.ready = true;
  lease.valid_for_ms = kMaxLeaseMs;
  lease.account_id = account;
  lease.introduction_id = "intro";
  lease.local_device_id = local;
  lease.peer_device_id = peer;
  lease.purpose = purpose;
  EXPECT_TRUE(tracker.accept(lease, 0, 0));
  const EndpointId peer_id = connection->peer_id();
  auto session = std::make_shared<PeerSession>(peer_id, std::move(connection), std::move(scope),
                                               core::platform::monotonic_ms(), transport.authorization,
                                               std::move(tracker));
  register_session(transport, session);
  return session;
}

class PeerRuntime {
 public:
  PeerRuntime() : work_(asio::make_work_guard(io_)) {
    for (auto& worker : workers_) worker = std::thread([this] { io_.run(); });
  }
  ~PeerRuntime() {
    work_.reset();
    for (auto& worker : workers_) worker.join();
  }
  PeerRuntime(const PeerRuntime&) = delete;
  PeerRuntime& operator=(const PeerRuntime&) = delete;

  asio::io_context& context() { return io_; }

  // Starts the task; its result arrives in the future.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    auto out = std::make_shared<std::promise<T>>();
    auto future = out->get_future();
    asio::co_spawn(asio::make_strand(io_), deliver(std::move(task), out), asio::detached);
    return future;
  }
  // Runs the task to its end, at most 30 s.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = spawn(std::move(task));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  std::shared_ptr<PeerTransport> bind(std::uint8_t key_fill) {
    quic::SecretKey key{};
    key.fill(key_fill);
    auto bound = run(bind_endpoint(key, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    EXPECT_TRUE(bound);
    return bound ? *bound : nullptr;
  }

  // A connection from `from` to `to` on `protocol`, both handshakes done.
  std::pair<std::shared_ptr<quic::Connection>, std::shared_ptr<quic::Connection>> connect(
      PeerTransport& from, PeerTransport& to, std::string_view protocol = kDirectProtocol) {
    auto accepting = spawn(to.endpoint->accept());
    auto dialled = dial(from, to, protocol);
    auto accepted = accepting.get();
    EXPECT_TRUE(dialled && accepted);
    if (!dialled || !accepted) return {};
    EXPECT_TRUE(run((*accepted)->handshake()));
    return {dialled, *accepted};
  }
  std::shared_ptr<quic::Connection> dial(PeerTransport& from, PeerTransport& to,
                                         std::string_view protocol = kDirectProtocol) {
    const asio::ip::udp::endpoint address(asio::ip::make_address("127.0.0.1"), to.endpoint->local_address().port());
    auto dialled = run(from.endpoint->connect(to.endpoint->id(), {address}, std::string(protocol)));
    EXPECT_TRUE(dialled);
    return dialled ? *dialled : nullptr;
  }

 private:
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> out) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->set_value();
    } else {
      out->set_value(co_await std::move(task));
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread workers_[2];
};

}  // namespace quadrel::lib::testing
