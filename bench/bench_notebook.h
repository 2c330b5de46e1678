// Benchmark support: a notebook of its own under the temporary folder,
// removed afterwards, and ordinary transcript sentences.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "store/notebook_store.h"

namespace zelvan::bench {

class TempNotebook {
 public:
  // With the name "search" and process 4321 the folder is "zelvan-search-bench-4321". Two live
  // notebooks in one process need different names, since the second would delete the first one's
  // files.
  explicit TempNotebook(const std::string& name, const NotebookConfig& config = {})
      : root_(std::filesystem::temp_directory_path() /
              ("zelvan-" + name + "-bench-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    NotebookKey key;
    key.fill(7);
    auto opened = store::open_store(root_.string(), key, config);
    if (!opened) std::abort();
    store = std::move(*opened);
  }
  ~TempNotebook() {
    // The store goes first, so its files are not removed while it is still open.
    store.reset();
    std::filesystem::remove_all(root_);
  }
  TempNotebook(const TempNotebook&) = delete;
  TempNotebook& operator=(const TempNotebook&) = delete;

  std::unique_ptr<NotebookStore> store;

 private:
  std::filesystem::path root_;
};

// About `words` words of ordinary speech, different for every seed.
inline std::string sentence(std::uint64_t seed, int words = 14) {
  static const char* const kWords[] = {"we",      "should", "review", "the",     "release", "plan",   "before",
                                       "friday",  "and",    "check",  "numbers", "with",    "design", "team",
                                       "because", "users",  "asked",  "for",     "faster",  "export"};
  std::string out;
  for (int w = 0; w < words; ++w) {
    // The unsigned product wraps at 64 bits, as a linear congruential generator expects. The low
    // bits of such a generator repeat quickly, so the word comes from bit 33 upwards: seed 0 gives
    // 167951807 after the shift, which modulo 20 is 7, "friday".
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    if (!out.empty()) out += ' ';
    out += kWords[(seed >> 33) % std::size(kWords)];
  }
  return out;
}

}  // namespace zelvan::bench
