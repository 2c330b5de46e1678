// Attribution of one generated item over the passages of a one-hour
// transcript (720 five-second passages), beside the floor it cannot beat:
// lower-casing and tokenizing the same passages once.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mindmap_attribution/attribution.h"

namespace {

using namespace zelvan;

// Builds 720 passages of three rotating sentences plus a closing one, then times two readings of
// them. One benchmark attributes an item through a capture gate, the other tokenizes each passage
// once. Both build the same passages before their timed loop and count passages as items, so their
// rates compare directly.
std::vector<std::string> hour_of_passages() {
  const char* lines[] = {
      "So the main thing for next quarter is the onboarding flow, we keep losing people at step three. ",
      "Right, and Maria said the analytics dashboard shows a 40% drop there. ",
      "We could try shipping the shorter form first and measure it for two weeks? ",
      "I don't think legal has signed off on the new consent text yet, so that's blocked. ",
      "Okay, Daniel will chase legal by Friday and we'll revisit on the 14th. ",
      "Budget-wise we're at $12,500 of the $20,000 allocated, which leaves some room. ",
  };
  std::vector<std::string> passages;
  for (std::size_t i = 0; i < 720; ++i) {
    std::string passage;
    // Starts one sentence later for each passage and wraps at six: passage 0 takes sentences 0, 1,
    // 2 and passage 5 takes 5, 0, 1.
    for (std::size_t k = 0; k < 3; ++k) passage += lines[(i + k) % 6];
    // Passage 361 alone ends in the item's words; the others end in their own number, which keeps
    // them distinct.
    passage += i == 361 ? "Priya approves the vendor contract renewal." : "Passage " + std::to_string(i) + ".";
    passages.push_back(std::move(passage));
  }
  return passages;
}

// The item matches in exactly one passage, so every passage is read.
void BM_AttributeItem(benchmark::State& state) {
  const auto passages = hour_of_passages();
  const CaptureGate gate = *CaptureGate::begin(false);
  for (auto _ : state) {
    auto found = mindmap_attribution::attribute_item("Priya approves the vendor contract renewal", passages, gate);
    benchmark::DoNotOptimize(found);
  }
  // One iteration counts as 720 items, so the reported rate is passages per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(passages.size()));
}
BENCHMARK(BM_AttributeItem)->Unit(benchmark::kMillisecond);

void BM_TokenizePassagesOnce(benchmark::State& state) {
  const auto passages = hour_of_passages();
  for (auto _ : state) {
    std::size_t tokens = 0;
    // The token counts are summed and handed to DoNotOptimize, so the tokenizing cannot be dropped
    // as unused work.
    for (const std::string& passage : passages) tokens += mindmap_attribution::tokenize(passage).size();
    benchmark::DoNotOptimize(tokens);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(passages.size()));
}
BENCHMARK(BM_TokenizePassagesOnce)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
