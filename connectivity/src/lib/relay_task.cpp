#include "lib/relay_task.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "lib/clock_wait.h"
#include "platform/clock.h"

namespace quadrel::lib {

// The relay the task added to the endpoint, for the publication of this
// generation. (Outside the anonymous namespace: the task's frame holds one.)
struct AppliedRelay {
  std::shared_ptr<const std::string> url;
  std::uint64_t generation = 0;
};

namespace {

std::optional<RelayPublication> valid_publication(PeerTransport& transport) {
  auto publication = transport.relay_watch.value();
  if (!publication || publication->generation != transport.relay_generation->load(std::memory_order_acquire) ||
      core::platform::monotonic_ms() >= publication->expires_ms) {
    return std::nullopt;
  }
  return publication;
}

bool applies(const std::optional<AppliedRelay>& applied, const std::optional<RelayPublication>& effective) {
  if (!applied || !effective) return !applied && !effective;
  return applied->generation == effective->generation && *applied->url == effective->url;
}

}  // namespace

std::optional<std::string> active_relay(PeerTransport& transport) {
  auto publication = valid_publication(transport);
  if (!publication) return std::nullopt;
  return std::move(publication->url);
}

void spawn_relay_task(asio::any_io_executor executor, const std::shared_ptr<PeerTransport>& transport) {
  asio::co_spawn(asio::make_strand(executor), run_relay_task(transport), asio::detached);
}

asio::awaitable<void> run_relay_task(std::weak_ptr<PeerTransport> weak) {
  std::optional<AppliedRelay> applied;
  for (;;) {
    {
      const std::shared_ptr<PeerTransport> transport = weak.lock();
      if (!transport) co_return;
      const bool closed = transport->endpoint->is_closed();
      std::optional<RelayPublication> effective;
      if (!closed) effective = valid_publication(*transport);
      if (!applies(applied, effective)) {
        if (applied) {
          co_await transport->endpoint->remove_relay(applied->url);
          applied.reset();
        }
        if (effective && !closed) {
          auto url = std::make_shared<const std::string>(std::move(effective->url));
          co_await transport->endpoint->add_relay(url);
          applied = AppliedRelay{std::move(url), effective->generation};
        }
      }
      if (closed) co_return;
    }
    // Changes and deadlines are noticed within one slice; the transport is
    // not held meanwhile, so a dropped one ends the task.
    co_await sleep_one_slice();
  }
}

}  // namespace quadrel::lib
