// The phrase tree behind word boosting: a token trie with failure links, so
// that at any point of decoding the tokens that continue a phrase (the one in
// progress, or one that starts over from a suffix of it) come with a score.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vocet_speech::asr {

struct ContextBiasingNode {
  // Score from the root to this node.
  float node_score = 0.0f;
  // Score of the token from the parent to this node.
  float token_score = 0.0f;
  // Change of score when a match at this node fails; 0 at a phrase end.
  float backoff = 0.0f;
  bool is_end = false;
  // Node of the longest proper suffix of this node's path that is also a path from the root.
  int32_t fail = 0;
  std::unordered_map<int32_t, int32_t> children;
};

struct BoostTable {
  float backoff_sum = 0.0f;
  // At most one entry per token.
  std::vector<std::pair<int32_t, float>> scores;
};

class ContextBiasingTree {
 public:
  ContextBiasingTree() { reset(); }

  // Back to the root alone.
  void reset();
  // Replaces the tree by the phrases (token id lists; empty ones skipped)
  // with one score each. The first token of a phrase scores the phrase's
  // score b, the token at position j > 0 ln(j + 1) + b x step_score. Throws
  // std::invalid_argument when the counts differ (the tree is then the root alone).
  void build(const std::vector<std::vector<int32_t>>& phrases, const std::vector<float>& scores, float step_score);
  // Tokens continuing a match from `node`, deeper matches first, each with
  // the backoffs summed on the way to the node that offers it.
  BoostTable next_token_scores(int32_t node) const;
  // The node reached from `node` by `token`, following failure links; the root when none.
  int32_t advance(int32_t node, int32_t token) const;

  std::size_t size() const { return nodes_.size(); }
  const ContextBiasingNode& node(int32_t index) const { return nodes_[static_cast<std::size_t>(index)]; }

 private:
  std::vector<ContextBiasingNode> nodes_;
};

}  // namespace vocet_speech::asr
