#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ffi/testing_exports.h"

namespace quadrel {
namespace {

using namespace quadrel::testing;

// Four host threads command, poll and close the same handles at once; every
// answer is one of the exact texts and nothing is lost or torn.
TEST(TransportConcurrency, HostsCommandPollAndCloseAtOnce) {
  constexpr int kRounds = 200;
  std::vector<std::uint64_t> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(create());
  std::atomic<int> inexact{0};
  const auto worker = [&](int index) {
    for (int round = 0; round < kRounds; ++round) {
      const std::uint64_t handle = handles[(index + round) % handles.size()];
      const std::string answer = command(handle, round % 3 == 0 ? R"({"action":"background_sync","duration_ms":5})"
                                                 : round % 3 == 1 ? R"({"action":"preferences","preferences":{"foreground":false}})"
                                                                  : R"({"action":"login","options":{"url":"u","certificate":"","login":"l","password":"p","name":"n","platform":"p"}})");
      if (answer != kOk && answer != kRefused) ++inexact;
      const std::string snapshot = poll(handle);
      if (snapshot.empty() || (snapshot != kClosed && snapshot.rfind("{\"cloud\":", 0) != 0)) ++inexact;
      if (index == 3 && round == kRounds / 2) quadrel_transport_close(handles[0]);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(worker, i);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(inexact.load(), 0);
  EXPECT_EQ(poll(handles[0]), kClosed);
  for (const std::uint64_t handle : handles) quadrel_transport_close(handle);
}

}  // namespace
}  // namespace quadrel
