/*
 * Builds an Aho-Corasick style automaton over phrases of token ids and reads token bonuses from
 * it. build() inserts the phrases into one vector of nodes linked by index, then settles node
 * scores and failure links, and last the backoffs, which read both. next_token_scores() and
 * advance() leave the tree unchanged and climb failure links towards the root at index 0. Node
 * indices held from one build() do not carry over to the next.
 */
#include "asr/decoding/context_biasing.h"

#include <cmath>
#include <deque>
#include <stdexcept>
#include <unordered_set>

namespace vocet_speech::asr {

void ContextBiasingTree::reset() {
  nodes_.clear();
  nodes_.emplace_back();
}

void ContextBiasingTree::build(const std::vector<std::vector<int32_t>>& phrases, const std::vector<float>& scores,
                               float step_score) {
  // Cleared before the check, so a throw leaves no phrases of the previous build behind.
  reset();
  if (phrases.size() != scores.size()) {
    throw std::invalid_argument("ContextBiasingTree: one score per phrase required");
  }
  for (std::size_t p = 0; p < phrases.size(); ++p) {
    const std::vector<int32_t>& phrase = phrases[p];
    const float b = scores[p];
    int32_t current = 0;
    for (std::size_t j = 0; j < phrase.size(); ++j) {
      const int32_t token = phrase[j];
      // With b = 1 and step_score = 2 a phrase's tokens score 1, then ln 2 + 2 = 2.693, then ln 3
      // + 2 = 3.099.
      const float d = j == 0 ? b : static_cast<float>(std::log(static_cast<double>(j + 1))) + b * step_score;
      const bool last = j + 1 == phrase.size();
      auto& children = nodes_[static_cast<std::size_t>(current)].children;
      const auto found = children.find(token);
      if (found != children.end()) {
        current = found->second;
        ContextBiasingNode& n = nodes_[static_cast<std::size_t>(current)];
        // Phrases with a common prefix keep the highest score for each shared token. Node scores
        // from here down are stale until the breadth-first pass.
        if (d > n.token_score) n.token_score = d;
        if (last) n.is_end = true;
        continue;
      }
      const auto index = static_cast<int32_t>(nodes_.size());
      const float base = nodes_[static_cast<std::size_t>(current)].node_score;
      // Must precede the push_back below, which may reallocate nodes_ and leave the children
      // reference dangling.
      children.emplace(token, index);
      ContextBiasingNode n;
      n.token_score = d;
      n.node_score = base + d;
      n.is_end = last;
      nodes_.push_back(std::move(n));
      current = index;
    }
  }
  // Breadth-first: node scores with the raised token scores, then failure links.
  std::vector<int32_t> order{0};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const ContextBiasingNode& u = nodes_[static_cast<std::size_t>(order[i])];
    for (const auto& [token, v] : u.children) {
      ContextBiasingNode& child = nodes_[static_cast<std::size_t>(v)];
      child.node_score = u.node_score + child.token_score;
      order.push_back(v);
    }
  }
  // Shallower nodes come first, so the links followed from u.fail are already final.
  for (const int32_t ui : order) {
    const ContextBiasingNode& u = nodes_[static_cast<std::size_t>(ui)];
    for (const auto& [token, v] : u.children) {
      int32_t fail = 0;
      if (ui != 0) {
        int32_t w = u.fail;
        while (w != 0 && !nodes_[static_cast<std::size_t>(w)].children.contains(token)) {
          w = nodes_[static_cast<std::size_t>(w)].fail;
        }
        const auto& wc = nodes_[static_cast<std::size_t>(w)].children;
        const auto hit = wc.find(token);
        if (hit != wc.end() && hit->second != v) fail = hit->second;
      }
      nodes_[static_cast<std::size_t>(v)].fail = fail;
    }
  }
  for (std::size_t i = 1; i < nodes_.size(); ++i) {
    ContextBiasingNode& n = nodes_[i];
    // For the phrase A B C with score 1, the node of A fails to the root, so its backoff is 0 - 1
    // = -1.
    n.backoff = n.is_end ? 0.0f : nodes_[static_cast<std::size_t>(n.fail)].node_score - n.node_score;
  }
}

BoostTable ContextBiasingTree::next_token_scores(int32_t node) const {
  BoostTable table;
  std::unordered_set<int32_t> seen;
  float sum = 0.0f;
  int32_t u = node;
  for (;;) {
    const ContextBiasingNode& n = nodes_[static_cast<std::size_t>(u)];
    for (const auto& [token, v] : n.children) {
      // A token offered again nearer the root keeps the entry of the deeper match.
      if (seen.insert(token).second) {
        table.scores.emplace_back(token, sum + nodes_[static_cast<std::size_t>(v)].token_score);
      }
    }
    // The root fails to itself, so the climb has to stop here.
    if (u == 0) break;
    sum += n.backoff;
    u = n.fail;
  }
  table.backoff_sum = sum;
  return table;
}

int32_t ContextBiasingTree::advance(int32_t node, int32_t token) const {
  int32_t u = node;
  for (;;) {
    const auto& children = nodes_[static_cast<std::size_t>(u)].children;
    const auto hit = children.find(token);
    if (hit != children.end()) return hit->second;
    if (u == 0) return 0;
    u = nodes_[static_cast<std::size_t>(u)].fail;
  }
}

}  // namespace vocet_speech::asr
