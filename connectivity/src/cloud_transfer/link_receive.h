// Receiving a link's objects in a run: the namespace the peer writes for
// this device read page by page, where the listing stands kept between
// runs, and at most two objects per run handed to the engine in parts of
// 32768 bytes. An object the data shows unusable is dropped (the engine
// told to forget it); one that failed for a passing reason is tried first
// by a later run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "cloud_provider/listing.h"
#include "cloud_transfer/transfer_run.h"

namespace quadrel::cloud_transfer {

inline constexpr int kObjectsPerLink = 2;
inline constexpr std::size_t kReceivePartBytes = 32768;

// One page of a namespace: its objects and, but on the last page, where the
// listing goes on.
using ListedPage = cloud_provider::ListingPage;

// The provider's listing of one page of a namespace and its download of
// one object whole.
struct ReceiveProvider {
  std::function<asio::awaitable<std::variant<ListedPage, cloud::TransferFailure>>(
      const RunScope&, std::string name_space, std::optional<std::string> page)>
      list_page;
  std::function<asio::awaitable<std::variant<std::string, cloud::TransferFailure>>(
      const RunScope&, cloud_provider::StoredObject object)>
      download;
};

// What the link step does with each listed object: a transfer run hands
// it to the engine; the cloud maintenance only tells the engine of a data
// object ("replay_known_delta", answered "known"), downloading nothing and
// cancelling nothing.
enum class LinkMode : std::uint8_t { Receive, ReplayKnown };

// Done, `changed` when an object was new to the engine and `more` while
// the listing holds objects or pages; a listing gone at the provider
// forgets where it stood. Replaying, `changed` stays clear and the
// provider's download is never asked.
asio::awaitable<TransferOutcome> receive_link(const RunScope& scope, const CloudLinkView& link,
                                              std::string name_space, ReceiveProvider provider,
                                              LinkMode mode = LinkMode::Receive);

}  // namespace quadrel::cloud_transfer
