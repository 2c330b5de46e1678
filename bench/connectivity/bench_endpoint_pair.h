// Two of the library's peer endpoints bound on 127.0.0.1 with one
// connection between them, on a runtime of two threads, for the benchmarks
// of the peer layers.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "lib/peer_transport.h"
#include "lib/quic_endpoint.h"

namespace bench_endpoints {

namespace quic = quadrel::lib::quic;

// Runs coroutines on two worker threads, and uses them to bind two endpoints on loopback and
// connect them. Runtime turns a coroutine into a future, so the benchmark thread can start work or
// block on its result. EndpointPair::open binds both ends, starts accepting, connects, and waits
// for the accepted side's handshake; its destructor closes the endpoints while the workers still
// run.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)) {
    for (auto& worker : workers_) worker = std::thread([this] { io_.run(); });
  }
  ~Runtime() {
    // Lets run() return once the remaining work is done; with the guard held, the joins would
    // never end.
    work_.reset();
    for (auto& worker : workers_) worker.join();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    // Shared with the coroutine, which may finish long after spawn has returned.
    auto out = std::make_shared<std::promise<T>>();
    auto future = out->get_future();
    // A strand per task keeps its own steps from running on both threads at once, while separate
    // tasks can still run in parallel.
    asio::co_spawn(asio::make_strand(io_), deliver(std::move(task), out), asio::detached);
    return future;
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the calling thread, so it belongs outside the workers.
    return spawn(std::move(task)).get();
  }

 private:
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> out) {
    out->set_value(co_await std::move(task));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread workers_[2];
};

struct EndpointPair {
  // Declared first and so destroyed last: the transports and connections below are released while
  // its io_context still exists.
  Runtime runtime;
  std::shared_ptr<quadrel::lib::PeerTransport> client;
  std::shared_ptr<quadrel::lib::PeerTransport> server;
  std::shared_ptr<quic::Connection> dialled;
  std::shared_ptr<quic::Connection> accepted;

  // `authorized`: each endpoint admits the other and is on the network, as
  // the sessions above the endpoint require.
  explicit EndpointPair(bool authorized = false) : authorized_(authorized) {}
  EndpointPair(const EndpointPair&) = delete;
  EndpointPair& operator=(const EndpointPair&) = delete;
  ~EndpointPair() {
    if (client) runtime.run(closeEndpoint(client));
    if (server) runtime.run(closeEndpoint(server));
  }

  bool open() {
    client = bound(1);
    server = bound(2);
    if (!client || !server) return false;
    if (authorized_) {
      // Needs both ids, so it follows both binds, and it precedes connecting.
      quadrel::lib::authorize_endpoint(*client, server->endpoint->id());
      quadrel::lib::authorize_endpoint(*server, client->endpoint->id());
    }
    // Spawned rather than run, because accepting finishes only once the connect below reaches it.
    auto accepting = runtime.spawn(server->endpoint->accept());
    const asio::ip::udp::endpoint address(asio::ip::make_address("127.0.0.1"),
                                          server->endpoint->local_address().port());
    auto connected = runtime.run(client->endpoint->connect(server->endpoint->id(), {address},
                                                           std::string(quadrel::lib::kDirectProtocol)));
    auto taken = accepting.get();
    if (!connected || !taken) return false;
    dialled = *connected;
    accepted = *taken;
    return static_cast<bool>(runtime.run(accepted->handshake()));
  }

 private:
  std::shared_ptr<quadrel::lib::PeerTransport> bound(std::uint8_t fill) {
    quic::SecretKey key{};
    // A different fill gives each end its own key, and so its own id.
    key.fill(fill);
    auto made = runtime.run(
        quadrel::lib::bind_endpoint(key, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    if (!made) return nullptr;
    if (authorized_) quadrel::lib::set_network_flags(**made, 1U << 8);
    return *made;
  }
  // Returns a value because Runtime hands results over through set_value, which needs one here.
  static asio::awaitable<bool> closeEndpoint(std::shared_ptr<quadrel::lib::PeerTransport> transport) {
    co_await transport->endpoint->close();
    co_return true;
  }

  bool authorized_;
};

}  // namespace bench_endpoints
