// Measures how many callers arrive together: callers that join within a
// short window of each other form a group, and each learns the group's size
// to use as its batch_size_hint.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "asr/batching.h"

namespace vocet_speech::asr {

class IngressBatchCoordinator {
 public:
  explicit IngressBatchCoordinator(const BatchingOptions& options);

  // The size of the group the caller ended up in; 0 when batching is off,
  // 1 at once for a caller that says it is alone. Blocks at most the window.
  int32_t join(int32_t participants);

 private:
  struct Group {
    int32_t count = 0;
    int32_t target = 0;
    int32_t final_size = 0;
    bool closed = false;
    int64_t deadline_ns = 0;
    std::condition_variable cv;
  };

  void close(Group& group);

  bool enabled_;
  int64_t window_us_;
  int32_t max_group_;
  std::mutex mutex_;
  std::shared_ptr<Group> current_;
};

}  // namespace vocet_speech::asr
