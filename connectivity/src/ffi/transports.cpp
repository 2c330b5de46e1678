#include "ffi/transports.h"

#include <pthread.h>
#include <sodium.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "json/write.h"
#include "text/secure.h"

namespace quadrel::ffi {
namespace {

constexpr unsigned kWorkerThreads = 2;
constexpr const char* kWorkerName = "quadrel-runtime";  // at most 15 bytes: a thread name's limit

std::atomic<std::uint64_t> g_next_handle{1};
std::atomic<bool> g_fail_next{false};

// The transports by handle. A failure while its lock is held leaves the
// table unusable for the rest of the process.
class Table {
 public:
  template <class Work>
  auto with(Work&& work) -> decltype(work(std::declval<std::map<std::uint64_t, std::shared_ptr<client::ClientState>>&>())) {
    const std::lock_guard lock(mutex_);
    if (poisoned_) throw std::runtime_error("transport table unusable");
    try {
      if (g_fail_next.exchange(false)) throw std::runtime_error("injected table failure");
      return work(transports_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::map<std::uint64_t, std::shared_ptr<client::ClientState>> transports_;
};

Table& table() {
  static Table* t = new Table();  // lives until the process ends
  return *t;
}

// The one runtime: two workers, built once and stopped only when the process
// exits. Every task is spawned on a strand of its own: the branches of a
// first-to-finish wait share their task's executor and cancel each other, so
// they must never run at once.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(context_)) {
    for (unsigned i = 0; i < kWorkerThreads; ++i) {
      workers_.emplace_back([this] { context_.run(); });
      pthread_setname_np(workers_.back().native_handle(), kWorkerName);
    }
  }

  // At exit the libraries' own teardown (the TLS library frees its tables)
  // runs after this: a worker still in a handshake would read freed memory.
  // Each worker finishes the handler it is in and ends; the tasks not started
  // are dropped with the process. A worker that is itself exiting is left.
  void stop() {
    context_.stop();
    for (std::thread& worker : workers_) {
      if (worker.get_id() == std::this_thread::get_id()) worker.detach();
      else if (worker.joinable()) worker.join();
    }
  }

  asio::any_io_executor executor() { return context_.get_executor(); }

  void start(std::function<void()> task, std::int64_t delay_ms) {
    if (delay_ms <= 0) {
      asio::post(context_, std::move(task));
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(context_, std::chrono::milliseconds(delay_ms));
    timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
      if (!error) task();
    });
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

std::mutex g_runtime_mutex;
std::atomic<Runtime*> g_runtime{nullptr};

// Builds the runtime on first need; a failed build leaves it absent for the
// next call to try again.
Runtime& ensure_runtime() {
  if (Runtime* built = g_runtime.load(std::memory_order_acquire)) return *built;
  const std::lock_guard lock(g_runtime_mutex);
  if (Runtime* built = g_runtime.load(std::memory_order_acquire)) return *built;
  auto* runtime = new Runtime();  // lives until the process ends
  client::set_task_starter([runtime](std::function<void()> task, std::int64_t delay_ms) {
    runtime->start(std::move(task), delay_ms);
  });
  client::set_runtime_executor(runtime->executor());
  g_runtime.store(runtime, std::memory_order_release);
  std::atexit([] { g_runtime.load(std::memory_order_acquire)->stop(); });
  return *runtime;
}

std::shared_ptr<client::ClientState> lookup(std::uint64_t handle) {
  return table().with([&](auto& transports) -> std::shared_ptr<client::ClientState> {
    const auto found = transports.find(handle);
    return found == transports.end() ? nullptr : found->second;
  });
}

}  // namespace

std::uint64_t create_transport(std::span<const std::uint8_t> key) {
  if (key.size() != crypto_sign_SEEDBYTES) return 0;
  std::uint8_t seed[crypto_sign_SEEDBYTES];
  std::copy(key.begin(), key.end(), seed);
  std::uint8_t public_key[crypto_sign_PUBLICKEYBYTES];
  core::text::SecureBytes secret(crypto_sign_SECRETKEYBYTES);
  const bool derived = sodium_init() >= 0 && crypto_sign_seed_keypair(public_key, secret.data(), seed) == 0;
  core::text::wipe(seed, sizeof seed);
  if (!derived) return 0;
  auto client = std::make_shared<client::ClientState>();
  client->signing_key = std::move(secret);
  std::copy(std::begin(public_key), std::end(public_key), client->endpoint_id.begin());
  const std::uint64_t handle = g_next_handle.fetch_add(1);
  if (handle == 0) return 0;
  table().with([&](auto& transports) {
    transports.insert_or_assign(handle, std::move(client));
    return 0;
  });
  return handle;
}

bool run_command(std::uint64_t handle, Command command) {
  const auto client = lookup(handle);
  if (!client) return false;
  ensure_runtime();
  return dispatch(client, std::move(command));
}

std::string poll_text(std::uint64_t handle) {
  return table().with([&](auto& transports) -> std::string {
    const auto found = transports.find(handle);
    if (found == transports.end()) return std::string(kClosedText);
    core::json::Value snapshot = client::build_status_snapshot(*found->second);
    // A session to store and the host requests may hold tokens and
    // credentials (a settle's successor token among them): no buffer their
    // text outgrows is freed unwiped, and the snapshot is wiped once written.
    const bool secret = !snapshot.find("session")->is_null() ||
                        !snapshot.find("cloud")->find("requests")->as_array().empty() ||
                        !snapshot.find("requests")->as_array().empty();
    auto text = secret ? core::json::write_secret(snapshot, core::json::MemberOrder::Sorted)
                       : core::json::write(snapshot, core::json::MemberOrder::Sorted);
    if (secret) core::json::wipe_strings(snapshot);
    if (!text) throw std::runtime_error("snapshot has no text");
    return std::move(*text);
  });
}

void close_transport(std::uint64_t handle) {
  ensure_runtime();
  table().with([&](auto& transports) {
    const auto found = transports.find(handle);
    if (found == transports.end()) return 0;
    const std::shared_ptr<client::ClientState> client = std::move(found->second);
    transports.erase(found);
    (void)client::reset_session(*client, false, false, 0);
    return 0;
  });
}

std::shared_ptr<client::ClientState> find_transport(std::uint64_t handle) { return lookup(handle); }

namespace testing {
void fail_next_table_operation() { g_fail_next.store(true); }
bool runtime_built() { return g_runtime.load() != nullptr; }
}  // namespace testing

}  // namespace quadrel::ffi
