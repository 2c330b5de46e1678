// A run's garbage pass for its peer and integration: a batch of at most
// two objects the engine no longer needs, each deleted at the provider
// only under the engine's permit for exactly that object and reported
// back once deleted. A recoverable problem pauses the pair's garbage
// collection for 60 s, shown as its clean-up "waiting", without failing
// the run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "cloud_sync/cloud_objects.h"
#include "cloud_transfer/transfer_run.h"

namespace quadrel::cloud_transfer {

inline constexpr std::uint64_t kGarbageBatch = 2;
inline constexpr std::int64_t kGarbagePauseSeconds = 60;

// The provider's answer to one deletion: the item id it used (to try
// again without a lookup), whether the object is gone, and whether it
// reported something against the deletion.
struct GarbageDeletion {
  std::optional<std::string> item_id;
  bool deleted = false;
  bool objection = false;
};
using DeleteGarbage = std::function<asio::awaitable<std::variant<GarbageDeletion, cloud::TransferFailure>>(
    const RunScope&, const core::cloud_sync::CloudGcObject&, std::optional<std::string> item_id)>;

// Done, `more` when the listing goes on or an object is still to be
// deleted; a failure only when it is not one the pause covers.
asio::awaitable<TransferOutcome> collect_garbage(const RunScope& scope, DeleteGarbage remove);

}  // namespace quadrel::cloud_transfer
