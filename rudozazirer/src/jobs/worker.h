// Runs one process call's work on a thread of its own and waits for it, so
// that the work gets a fresh default-sized stack whatever thread the caller
// blocks on.
#pragma once

#include <optional>
#include <thread>
#include <utility>

namespace rudozazirer {

// What `work` returned (its result text), or nothing when the thread could
// not be started. `work` must not throw: each family's worker catches
// everything and answers an error text.
template <typename Work>
auto run_on_worker(Work&& work) noexcept -> std::optional<decltype(work())> {
  std::optional<decltype(work())> text;
  std::thread worker;
  try {
    worker = std::thread([&]() noexcept { text = work(); });
  } catch (...) {  // std::system_error: no thread could be made
    return std::nullopt;
  }
  // Joining a thread made here cannot fail: it is joinable and not this one.
  worker.join();
  return text;
}

}  // namespace rudozazirer
