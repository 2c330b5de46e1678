// Which source passage a short generated item (a decision, an action, a
// topic's text) came from, decided without a language model: the item and
// each sentence of each passage are reduced to normalised words, and a
// sentence supports the item when it carries all of the item's significant
// words in the same order, with the same numbers and the same negation and
// hedging. Pure computations over texts that check the caller's capture gate
// as they go.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"

namespace zelvan::mindmap_attribution {

inline constexpr std::size_t kMaxItemBytes = 4096;
inline constexpr std::size_t kMaxItemWords = 256;  // distinct significant tokens
inline constexpr std::size_t kMaxSentenceBytes = 65536;

// Cuts after each line feed, "!", "?" and "." (but not a decimal point, as in
// "2.5"); the separator ends its piece. What follows the last cut is the last
// piece, even when empty. The pieces are slices of `text`.
std::vector<std::string_view> split_sentences(std::string_view text);

// Lower-cased words (stemmed unless they are negations or hedges), numbers
// with their sign, currency, separators and percent sign, and "not" for a
// negative contraction. Everything else is skipped.
std::vector<std::string> tokenize(std::string_view text);

// A token with an ASCII digit, or one that is not a stop word.
bool is_significant(std::string_view token);
bool has_negation(std::span<const std::string> tokens);
bool has_hedge(std::span<const std::string> tokens);

// What the support test needs of an item, built once per call.
struct ItemProfile {
  std::vector<std::string> significant;  // in order, repeats kept
  std::set<std::string, std::less<>> distinct;
  std::vector<std::string> numbers;  // tokens with an ASCII digit, in order
  bool negation = false;
  bool hedge = false;
};
// Nothing when the item can never be supported: longer than 4096 bytes,
// without a significant token, or with more than 256 distinct ones.
std::optional<ItemProfile> profile_item(std::string_view item);

bool sentence_supports(const ItemProfile& item, std::string_view sentence);

struct Attribution {
  std::string status;                // "matched", "unmatched" or "ambiguous"
  std::vector<std::size_t> passages;  // the one supporting passage when "matched"
};

// The one passage of `passages` with a sentence that supports the item.
EngineResult<Attribution> attribute_item(std::string_view item, std::span<const std::string> passages,
                                         const CaptureGate& gate);

// The one trimmed sentence of `passage` that supports the item, or nothing
// when none or more than one does.
EngineResult<std::optional<std::string>> matching_sentence(std::string_view item, std::string_view passage,
                                                           const CaptureGate& gate);

}  // namespace zelvan::mindmap_attribution
