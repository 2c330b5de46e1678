// The phrase tree of word boosting: scores along a phrase, failure links
// between phrases, lookups along the failure chain.
#include "asr/decoding/context_biasing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <vector>

namespace vocet_speech::asr {
namespace {

constexpr int32_t A = 1, B = 2, C = 3, D = 4;

// Turns the score list into a map for lookup by token. A failed emplace exposes a token listed
// twice, which the map alone would silently hide.
std::map<int32_t, float> as_map(const BoostTable& table) {
  std::map<int32_t, float> m;
  for (const auto& [token, score] : table.scores) {
    EXPECT_TRUE(m.emplace(token, score).second) << "token " << token << " listed twice";
  }
  return m;
}

// Feeds the tokens through advance() from the root, so the tests find nodes by path and do not
// depend on the order of indices.
int32_t walk(const ContextBiasingTree& tree, const std::vector<int32_t>& tokens) {
  int32_t node = 0;
  for (const int32_t t : tokens) node = tree.advance(node, t);
  return node;
}

// With score 1 and step 2 the node scores add up to 1, 3 + ln 2 and 5 + ln 2 + ln 3.
TEST(ContextBiasingTree, OnePhraseScoresGrowAlongItAndBackOffToTheRoot) {
  ContextBiasingTree tree;
  tree.build({{A, B, C}}, {1.0f}, 2.0f);
  const float ln2 = std::log(2.0f), ln3 = std::log(3.0f);
  const int32_t a = walk(tree, {A}), ab = walk(tree, {A, B}), abc = walk(tree, {A, B, C});
  EXPECT_FLOAT_EQ(tree.node(a).token_score, 1.0f);
  EXPECT_FLOAT_EQ(tree.node(ab).token_score, ln2 + 2.0f);
  EXPECT_FLOAT_EQ(tree.node(abc).token_score, ln3 + 2.0f);
  EXPECT_FLOAT_EQ(tree.node(ab).node_score, 3.0f + ln2);
  EXPECT_FLOAT_EQ(tree.node(abc).node_score, 5.0f + ln2 + ln3);
  EXPECT_TRUE(tree.node(abc).is_end);
  EXPECT_FLOAT_EQ(tree.node(abc).backoff, 0.0f);

  const BoostTable at_a = tree.next_token_scores(a);
  // The climb from A to the root adds one backoff, 0 - 1 = -1.
  EXPECT_FLOAT_EQ(at_a.backoff_sum, -1.0f);
  const auto scores = as_map(at_a);
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_FLOAT_EQ(scores.at(B), ln2 + 2.0f);
  // A is offered by the root, after the backoff was added: -1 + 1 = 0. B comes from the node
  // itself, with nothing added yet.
  EXPECT_FLOAT_EQ(scores.at(A), 0.0f);
  // What the decoder adds to the logits: continuing is worth 3 + ln 2, restarting 1.
  EXPECT_FLOAT_EQ(scores.at(B) - at_a.backoff_sum, 3.0f + ln2);
  EXPECT_FLOAT_EQ(scores.at(A) - at_a.backoff_sum, 1.0f);

  const BoostTable at_root = tree.next_token_scores(0);
  EXPECT_FLOAT_EQ(at_root.backoff_sum, 0.0f);
  EXPECT_EQ(as_map(at_root), (std::map<int32_t, float>{{A, 1.0f}}));
}

// The last token of the first phrase is also the first of the second, so the end of A B must link
// to the node of B.
TEST(ContextBiasingTree, FailureLinksCarryAMatchIntoAnotherPhrase) {
  ContextBiasingTree tree;
  tree.build({{A, B}, {B, C}}, {1.0f, 1.0f}, 2.0f);
  const int32_t ab = walk(tree, {A, B});
  const int32_t b = tree.advance(0, B);
  EXPECT_EQ(tree.node(ab).fail, b);
  // The phrase A B has ended; its fail node still offers C.
  EXPECT_EQ(as_map(tree.next_token_scores(ab)).count(C), 1u);
  // The end of A B has no children, so advance() climbs to the node of B and takes C from there.
  EXPECT_EQ(tree.advance(ab, C), walk(tree, {B, C}));
}

TEST(ContextBiasingTree, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<std::vector<int32_t>> phrases;
    std::vector<float> scores;
    std::vector<int32_t> path;
    int32_t next;
    // Expected: the node after path + next is the root.
    bool root_after;
  };
  // The empty phrase still needs its own score, since build() compares the counts before it looks
  // at the phrases.
  const Case cases[] = {
      {"a token nothing continues returns the root", {{A, B}}, {1.0f}, {A}, D, true},
      {"an empty phrase adds nothing", {{}, {A}}, {1.0f, 1.0f}, {}, A, false},
      {"the root stays the root", {{A}}, {1.0f}, {}, D, true},
  };
  for (const Case& c : cases) {
    ContextBiasingTree tree;
    tree.build(c.phrases, c.scores, 2.0f);
    const int32_t node = tree.advance(walk(tree, c.path), c.next);
    EXPECT_EQ(node == 0, c.root_after) << c.name;
  }

  ContextBiasingTree prefix;
  // The longer phrase goes in first, so the shorter one creates no node and only marks an existing
  // one as an end.
  prefix.build({{A, B, C}, {A, B}}, {1.0f, 1.0f}, 2.0f);
  const int32_t ab = walk(prefix, {A, B});
  EXPECT_TRUE(prefix.node(ab).is_end) << "a phrase that is a prefix of another ends inside it";
  EXPECT_FLOAT_EQ(prefix.node(ab).backoff, 0.0f);
  EXPECT_FALSE(prefix.node(walk(prefix, {A})).is_end);

  ContextBiasingTree twice;
  // The second, higher score replaces the first along the whole path: 3 for A and ln 2 + 3 x 2 for
  // B. Three nodes are the root, A and A B.
  twice.build({{A, B}, {A, B}}, {1.0f, 3.0f}, 2.0f);
  EXPECT_EQ(twice.size(), 3u) << "equal phrases keep one path";
  EXPECT_FLOAT_EQ(twice.node(walk(twice, {A})).token_score, 3.0f);
  EXPECT_FLOAT_EQ(twice.node(walk(twice, {A, B})).token_score, std::log(2.0f) + 6.0f);
}

// A valid build comes first, so the size check after the throw shows that the old phrase is gone
// and not merely that nothing was added.
TEST(ContextBiasingTree, ScoreCountMustMatchThePhrases) {
  ContextBiasingTree tree;
  tree.build({{A}}, {1.0f}, 2.0f);
  try {
    tree.build({{A}, {B}}, {1.0f}, 2.0f);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "ContextBiasingTree: one score per phrase required");
  }
  EXPECT_EQ(tree.size(), 1u);
  EXPECT_TRUE(tree.next_token_scores(0).scores.empty());
}

}  // namespace
}  // namespace vocet_speech::asr
