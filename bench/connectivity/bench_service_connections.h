// How many connections the scripted account service saw per benchmark
// round, for the benchmarks that check a client keeps its connection.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <set>

#include "testing/account_service.h"

// The connections per round, the service's request log emptied.
inline double connections_per(quadrel::testing::AccountService& service, benchmark::IterationCount rounds) {
  std::set<std::uint64_t> connections;
  for (const auto& request : service.requests()) connections.insert(request.connection);
  service.clear_requests();
  return rounds == 0 ? 0.0 : static_cast<double>(connections.size()) / static_cast<double>(rounds);
}
