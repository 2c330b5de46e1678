// Test support: peer rows written straight into the roster table, sealed
// as the roster keeps them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "identity/device_identity.h"
#include "sql/run.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"
#include "trust/revocations.h"
#include "vault/vault.h"

namespace zelvan::test_support {

// The endpoint id of the device whose identity seed is filled with `fill`.
inline std::string endpoint_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return pairing::DeviceIdentity::from_secret(seed).endpoint_id();
}

// This notebook's own endpoint id (made on first use).
inline std::string own_endpoint(NotebookStore& store) {
  auto identity = pairing::load_device_identity(store);
  EXPECT_TRUE(identity);
  return identity ? identity->endpoint_id() : std::string();
}

// Writes `record` (JSON text) as the roster row of `endpoint_id`, sealed
// under the record key of `sealed_for` (the row's own endpoint when empty).
inline void put_peer_row(NotebookStore& store, const std::string& endpoint_id, std::string_view record,
                         std::string sealed_for = {}) {
  if (sealed_for.empty()) sealed_for = endpoint_id;
  auto sealed = vault::seal_payload(*store.vault, "device-peer:" + sealed_for,
                                    {reinterpret_cast<const std::uint8_t*>(record.data()), record.size()});
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(sql::execute(store.db,
                           sql::Sql("INSERT INTO device_peers VALUES(?1,?2) "
                                    "ON CONFLICT(endpoint_id) DO UPDATE SET payload=excluded.payload"),
                           {endpoint_id, *sealed}));
}

// An approved peer written by this device, without account trust facts.
inline void approve_peer(NotebookStore& store, const peers::PeerScope& peer) {
  const std::string record = R"({"account_id":")" + peer.account_id + R"(","device_id":")" + peer.device_id +
                             R"(","endpoint_id":")" + peer.endpoint_id + R"(","name":"Desk","approved":true,)" +
                             R"("owner_endpoint_id":")" + own_endpoint(store) + R"("})";
  put_peer_row(store, peer.endpoint_id, record);
}

// How many revocations of `endpoint_id` cloud sharing has counted.
inline std::uint64_t revocation_count(NotebookStore& store, const std::string& endpoint_id) {
  auto list = cloud_sync::load_revocations(store);
  EXPECT_TRUE(list);
  if (!list) return 0;
  const auto found = list->find(endpoint_id);
  return found == list->end() ? 0 : found->second;
}

}  // namespace zelvan::test_support
