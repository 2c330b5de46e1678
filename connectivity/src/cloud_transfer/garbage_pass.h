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
#include <vector>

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

// The parts of a garbage pass, for the passes built on them.
//
// None while the pair's pause lasts; else where its listing stands.
std::optional<std::optional<std::uint64_t>> garbage_due(const RunScope& scope);
// The engine's next batch after `after`, its position stored: kind 20 for
// another answer or a batch that breaks its bounds (nothing stored), the
// request's failure otherwise.
struct GarbagePage {
  std::vector<core::cloud_sync::CloudGcObject> objects;
  bool more = false;  // the listing goes on
};
asio::awaitable<std::variant<GarbagePage, cloud::TransferFailure>> list_garbage(const RunScope& scope,
                                                                                std::optional<std::uint64_t> after);
// One object deleted under the engine's permit for exactly it: done, `more`
// while it is still to be deleted; kind 8 for an objection.
asio::awaitable<TransferOutcome> remove_garbage_object(const RunScope& scope,
                                                       const core::cloud_sync::CloudGcObject& object,
                                                       const DeleteGarbage& remove);
// The failures that pause the pair's garbage collection: the engine's or
// the provider's data not as expected.
bool pauses_garbage(const cloud::TransferFailure& failure);
// After a pass: a clean one lifts the pause, a failure that pauses sets it
// for 60 s shown as "waiting", any other leaves it.
void settle_garbage_pause(const RunScope& scope, const std::optional<cloud::TransferFailure>& failure);

}  // namespace quadrel::cloud_transfer
