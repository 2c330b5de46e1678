#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The threads of this process named as the runtime's workers.
int runtime_workers() {
  int found = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "quadrel-runtime") ++found;
  }
  return found;
}

// When the process exits, the runtime's workers end before the libraries'
// own teardown runs (an exit handler registered before the runtime runs after
// its stop): a worker still setting up an endpoint read the TLS library's
// tables as that library freed them.
TEST(TransportConcurrency, TheWorkersEndBeforeTheProcessDoes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(runtime_workers() == 0 ? 0 : 3); });
        const std::uint64_t handle = create();
        for (int round = 0; round < 20; ++round) command(handle, R"({"action":"background_sync","duration_ms":50})");
        if (runtime_workers() != 2) std::_Exit(2);
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "")
      << "2: no workers while running; 3: workers left running at exit";
}

}  // namespace
}  // namespace quadrel
