// Runs one process call's work on a thread of its own and waits for it, so
// that the work gets a fresh default-sized stack whatever thread the caller
// blocks on.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace rudozazirer {

// The text that `work` returned, or nothing when the thread could not be
// started or joined. `work` must not throw: each family's worker catches
// everything and answers an error text.
template <typename Work>
std::optional<std::string> run_on_worker(Work&& work) noexcept {
  try {
    std::optional<std::string> text;
    std::thread worker([&]() noexcept { text = work(); });
    worker.join();
    return text;
  } catch (...) {  // std::system_error from the thread, or the optional's copy
    return std::nullopt;
  }
}

}  // namespace rudozazirer
