/*
 * Maps vocabulary texts to ids and splits a word by repeated lookups in that map. The constructor
 * fills the map and records the longest text, which the split then uses to bound its candidates.
 */
#include "text/wordpiece.h"

#include <algorithm>

namespace core::text {
namespace {

constexpr std::string_view kContinuation = "##";

std::size_t length_in(std::string_view word, LengthUnit unit) {
  if (unit == LengthUnit::bytes) return word.size();
  // Every byte that is not a UTF-8 continuation byte starts a code point.
  return static_cast<std::size_t>(
      std::count_if(word.begin(), word.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

WordPieceVocabulary::WordPieceVocabulary(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {
  ids_.max_load_factor(1.0f);
  ids_.reserve(tokens_.size() * 2);
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    const std::string_view text = tokens_[i];
    // The keys are views into tokens_, so those strings must not change afterwards. emplace leaves
    // an existing entry alone, which keeps the first id of a repeated text.
    if (ids_.emplace(text, static_cast<int32_t>(i)).second) {
      longest_ = std::max(longest_, text.size());
    }
  }
}

int32_t WordPieceVocabulary::find(std::string_view text) const {
  const auto it = ids_.find(text);
  return it == ids_.end() ? -1 : it->second;
}

bool WordPieceVocabulary::split(std::string_view word, WordLimit limit, std::vector<WordPiece>& out) const {
  if (length_in(word, limit.unit) > limit.max) return false;
  // Remembers where this word's pieces begin, so a failure halfway removes them and keeps what the
  // caller already had.
  const std::size_t first = out.size();
  std::string candidate;
  candidate.reserve(kContinuation.size() + word.size());
  std::size_t start = 0;
  while (start < word.size()) {
    const std::string_view prefix = start > 0 ? kContinuation : std::string_view{};
    // Candidates longer than the longest text of the vocabulary cannot match.
    const std::size_t reach = longest_ > prefix.size() ? longest_ - prefix.size() : 0;
    // With longest_ 7, a later piece tries at most 5 bytes, since "##" takes 2.
    std::size_t end = std::min(word.size(), start + reach);
    int32_t id = -1;
    for (; end > start; --end) {
      candidate.assign(prefix);
      candidate.append(word.substr(start, end - start));
      id = find(candidate);
      if (id >= 0) break;
    }
    // Also reached when reach is 0 and the loop above never ran.
    if (id < 0) {
      out.resize(first);
      return false;
    }
    out.push_back({id, start > 0});
    start = end;
  }
  return true;
}

}  // namespace core::text
