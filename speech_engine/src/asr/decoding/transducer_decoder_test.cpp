// The greedy transducer decoders against a scripted engine: where tokens are
// emitted, how many per frame, held-back punctuation, word times, word
// boosting and the TDT duration walk.
#include "asr/decoding/transducer_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vocet_speech::asr {
namespace {

const std::string kMark = "\xE2\x96\x81";
// The last of the eight pieces, so the ids 0 to 6 are all real tokens.
constexpr int32_t kBlank = 7;
constexpr int32_t kWidth = 2;

// Each encoder row carries its absolute frame index in its first value. The
// joint answers for frame f the next unused entry of script[f] (blank once
// they are used up); an entry counts as used once the predictor consumes
// the token it produced. TDT entries come with their duration index.
class ScriptedEngine : public RnntEngine {
 public:
  struct Step {
    int32_t token;
    // An index into config.durations, not a number of frames. RNNT scripts leave it at 0.
    int32_t duration = 0;
  };

  ScriptedEngine() {
    config.vocab_size = 8;
    config.blank_id = kBlank;
    config.joint_dim = kWidth;
    config.max_symbols_per_step = 3;
    pieces = {kMark + "hel", "lo", kMark + "world", ".", ",", kMark + "Big", kMark + "small", "<blank>"};
  }

  const RnntConfig& rnnt_config() const override { return config; }
  const std::vector<std::string>& vocabulary() const override { return pieces; }
  std::unique_ptr<RnntStreamState> create_state() override {
    ++states;
    return std::make_unique<RnntStreamState>();
  }
  // The counter is back at 0 only if each opened step was closed, which the tests also check after
  // a decode has thrown.
  void begin_step() override { ++steps_open; }
  void end_step() override { --steps_open; }
  void predict_rnnt(RnntStreamState&, int32_t token, int32_t bank) override {
    predicts.push_back(token);
    banks.push_back(bank);
    // The entry is used up here and not in the joint, because the decoder may score the same frame
    // in several rounds before it takes the token.
    if (chosen >= 0) ++used[chosen];
    chosen = -1;
  }
  void joint_argmax(RnntStreamState&, const float* encoder, int32_t width, int32_t frames, int32_t* tokens,
                    const float* bias) override {
    EXPECT_EQ(width, kWidth);
    ++joints;
    for (int32_t i = 0; i < frames; ++i) {
      const auto f = static_cast<int32_t>(encoder[i * width]);
      const int32_t scripted = next(f).token;
      if (bias == nullptr) {
        tokens[i] = scripted;
        // Remembers only the first frame that is not blank, the same one the decoder will take.
        // The biased pass leaves this alone, so a boosted token still uses up the scripted entry
        // it replaced.
        if (chosen < 0 && scripted != kBlank) chosen = f;
        continue;
      }
      ++biased_joints;
      // Logits: the scripted class 0, every other class -margin.
      int32_t best = 0;
      // Lower than the -1e30 that the decoder gives to blank, so the search starts below every
      // score it will meet.
      float best_score = -1e38f;
      for (int32_t v = 0; v < config.vocab_size; ++v) {
        // A bias of 5 lifts another token to 3.5, above the scripted token's 0, while a bias of 1
        // lifts it only to -0.5 and the scripted one stays.
        const float score = (v == scripted ? 0.0f : -kMargin) + bias[v];
        if (score > best_score) {
          best = v;
          best_score = score;
        }
      }
      // On a blank frame this is some real token, as blank is pushed far down. The decoder has to
      // ignore it and trust the plain pass.
      tokens[i] = best;
    }
    if (bias == nullptr) return;
    last_bias.assign(bias, bias + config.vocab_size);
  }
  void joint_argmax_device(RnntStreamState&, const ggml_runtime::DeviceView&, int64_t, int32_t, int32_t, int32_t*,
                           const float*) override {
    // The tests pass host rows only, so reaching a device call means the decoder took the wrong
    // path.
    FAIL() << "not scripted";
  }
  void predict_and_joint_rnnt_argmax_device(RnntStreamState&, int32_t, int32_t, const ggml_runtime::DeviceView&,
                                            int64_t, int32_t, int32_t, int32_t*, const float*) override {
    FAIL() << "not scripted";
  }
  void joint_tdt_argmax(RnntStreamState&, const float* encoder, int32_t width, int32_t frames, int32_t* tokens,
                        int32_t* durations) override {
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(width, kWidth);
    take_tdt(static_cast<int32_t>(encoder[0]), tokens[0], durations[0]);
  }
  void predict_and_joint_tdt(RnntStreamState&, int32_t token, int32_t bank, const float* row, int32_t,
                             int32_t& out_token, int32_t& out_duration) override {
    // Prediction and joint happen in one call here, so the token is recorded and the answer is
    // taken from the script straight away.
    predicts.push_back(token);
    banks.push_back(bank);
    take_tdt(static_cast<int32_t>(row[0]), out_token, out_duration);
  }
  std::vector<int32_t> tokenize(const std::string& phrase) const override {
    const auto it = phrase_ids.find(phrase);
    // An unlisted phrase gives no ids, which makes the decoder leave it out of the phrase tree.
    return it == phrase_ids.end() ? std::vector<int32_t>{} : it->second;
  }

  // Looks without using anything up, so repeated scoring of a frame gives the same answer until
  // the count in used moves.
  Step next(int32_t f) const {
    const auto it = script.find(f);
    if (it == script.end()) return {kBlank};
    const auto u = static_cast<std::size_t>(used.count(f) != 0 ? used.at(f) : 0);
    return u < it->second.size() ? it->second[u] : Step{kBlank};
  }
  void take_tdt(int32_t f, int32_t& token, int32_t& duration) {
    const Step s = next(f);
    // The TDT decoder acts on each answer it gets, so the entry is used up at once. This also
    // leaves a count for frames without a script, which shows later which frames were visited at
    // all.
    ++used[f];
    token = s.token;
    duration = s.duration;
  }

  static constexpr float kMargin = 1.5f;
  RnntConfig config;
  std::vector<std::string> pieces;
  std::map<int32_t, std::vector<Step>> script;
  std::map<int32_t, int32_t> used;
  std::map<std::string, std::vector<int32_t>> phrase_ids;
  int32_t chosen = -1;
  int32_t states = 0;
  int32_t steps_open = 0;
  int32_t joints = 0;
  int32_t biased_joints = 0;
  std::vector<int32_t> predicts;
  std::vector<int32_t> banks;
  std::vector<float> last_bias;
};

// Rows for frames [first, first + n).
std::vector<float> rows(int64_t first, int64_t n) {
  std::vector<float> r;
  for (int64_t f = first; f < first + n; ++f) {
    r.push_back(static_cast<float>(f));
    // Filler that brings the row to the expected width; only the first value is read.
    r.push_back(0.0f);
  }
  return r;
}

std::vector<int32_t> decode(Decoder& d, int64_t first, int64_t n) {
  const std::vector<float> r = rows(first, n);
  // The absolute index of the first row is passed along too, so frames reported by the decoder
  // match the keys of the script.
  return d.decode(r.data(), kWidth, n, first);
}

TEST(RnntGreedyDecoder, EmitsWhereTheJointSaysAndCapsTokensPerFrame) {
  ScriptedEngine engine;
  // Frame 1 says "hel" and "lo". Frame 3 says "world" five times, but the cap of three leaves two
  // of them unsaid.
  engine.script = {{1, {{0}, {1}}}, {3, {{2}, {2}, {2}, {2}, {2}}}};
  RnntGreedyDecoder d(engine, {});
  EXPECT_EQ(engine.states, 1);
  d.set_word_tracking(true);
  EXPECT_EQ(decode(d, 0, 5), (std::vector<int32_t>{0, 1, 2, 2, 2}));
  EXPECT_EQ(engine.steps_open, 0);
  EXPECT_EQ(d.last_token_frame(), 3);
  // The first prediction starts from blank; the bank flips after every emission.
  EXPECT_EQ(engine.predicts, (std::vector<int32_t>{kBlank, 0, 1, 2, 2, 2}));
  EXPECT_EQ(engine.banks, (std::vector<int32_t>{0, 1, 0, 1, 0, 1}));
  d.finish_word();
  // "hel" and "lo" join into one word, as "lo" has no marker, while each "world" starts a new one:
  // one and three make four.
  ASSERT_EQ(d.words().size(), 4u);
  EXPECT_EQ(d.words()[0].text, "hello");
  EXPECT_EQ(d.words()[0].start, 1);
  EXPECT_EQ(d.words()[0].end, 2);
  EXPECT_EQ(d.words()[1].text, "world");
  EXPECT_EQ(d.words()[1].start, 3);
  EXPECT_FLOAT_EQ(d.confidence(), 1.0f);

  // An all-blank chunk: nothing, and the next chunk needs no new prediction.
  const std::size_t predicts = engine.predicts.size();
  EXPECT_TRUE(decode(d, 5, 4).empty());
  EXPECT_TRUE(decode(d, 9, 2).empty());
  EXPECT_EQ(engine.predicts.size(), predicts);
  EXPECT_TRUE(decode(d, 11, 0).empty());
}

TEST(RnntGreedyDecoder, AFrameThatNeverGoesBlankYieldsMaxSymbolsTokens) {
  for (const int32_t max_symbols : {1, 3}) {
    ScriptedEngine engine;
    engine.config.max_symbols_per_step = max_symbols;
    // Ten entries are more than either cap allows, so only the cap can end the frame.
    engine.script = {{0, std::vector<ScriptedEngine::Step>(10, {2})}};
    RnntGreedyDecoder d(engine, {});
    EXPECT_EQ(decode(d, 0, 1).size(), static_cast<std::size_t>(max_symbols));
  }
}

TEST(RnntGreedyDecoder, PunctuationFollowsWordsOnceAndCarriesAcrossUtterances) {
  ScriptedEngine engine;
  // 0: "hel" 1: "lo" 2: "world" 3: "." 4: "," 5: "Big" 6: "small"
  engine.script = {{0, {{3}}}, {1, {{2}}}, {2, {{3}, {3}}}};
  RnntGreedyDecoder d(engine, {});
  EXPECT_EQ(decode(d, 0, 3), (std::vector<int32_t>{2, 3})) << "a mark before any word is dropped, one after it";

  struct Case {
    const char* name;
    int32_t mark;
    int32_t next_word;
    std::vector<int32_t> emitted;
    std::string released;
  };
  const Case cases[] = {
      {"a comma is held and released once a word arrives", 4, 6, {6}, ","},
      {"a full stop is dropped before a lowercase word", 3, 6, {6}, ""},
      {"a full stop is released before a capitalised word", 3, 5, {5}, "."},
  };
  for (const Case& c : cases) {
    ScriptedEngine e;
    e.script = {{0, {{2}}}, {1, {{c.mark}}}, {2, {{c.next_word}}}};
    RnntGreedyDecoder dec(e, {});
    EXPECT_EQ(decode(dec, 0, 1), (std::vector<int32_t>{2})) << c.name;
    // The first utterance ended in "world" without a mark, so this call arms the decoder to hold
    // the mark that comes next.
    dec.begin_segment();
    EXPECT_TRUE(decode(dec, 1, 1).empty()) << c.name;
    // The mark is held but not yet decided on, and without flush it must not show.
    EXPECT_EQ(dec.take_trailing_text(false), "") << c.name;
    EXPECT_EQ(decode(dec, 2, 1), c.emitted) << c.name;
    EXPECT_EQ(dec.take_trailing_text(false), c.released) << c.name;
    // Taking the text empties it, so a mark is handed out only once.
    EXPECT_EQ(dec.take_trailing_text(false), "") << c.name;
  }

  // Held back at the end of the stream, the mark comes out with flush.
  ScriptedEngine e;
  e.script = {{0, {{2}}}, {1, {{4}}}};
  RnntGreedyDecoder dec(e, {});
  decode(dec, 0, 1);
  dec.begin_segment();
  decode(dec, 1, 1);
  EXPECT_EQ(dec.take_trailing_text(true), ",");
  // The held mark on frame 1 is not content, so the frame of "world" stands.
  EXPECT_EQ(dec.last_content_frame(), 0);
}

RecognitionOptions boosting(std::vector<std::string> phrases, float boost) {
  RecognitionOptions o;
  o.speech_contexts.push_back({std::move(phrases), boost});
  return o;
}

TEST(RnntGreedyDecoder, WordBoostingChangesWhichTokenNotWhetherOne) {
  ScriptedEngine engine;
  engine.phrase_ids = {{"Big small", {5, 6}}, {"hello", {0, 1}}};
  // Frame 0 would say "world" twice, frame 1 is blank.
  engine.script = {{0, {{2}, {2}}}};
  {
    RnntGreedyDecoder d(engine, {});
    d.configure(boosting({"Big small"}, 5.0f));
    EXPECT_TRUE(d.boosting());
    // A weight of 1 times a boost of 5, which is just at the cap.
    EXPECT_FLOAT_EQ(d.effective_boost(), 5.0f);
    // Bias 5 lifts "Big" over the joint's choice, then the phrase goes on to "small".
    EXPECT_EQ(decode(d, 0, 2), (std::vector<int32_t>{5, 6}));
    EXPECT_FLOAT_EQ(engine.last_bias[kBlank], -1e30f);
  }
  const struct {
    const char* name;
    float boost;
    float effective;
  } weights[] = {{"above the cap", 12.0f, 5.0f}, {"no boost", 0.0f, 1.0f}, {"a small boost", 0.05f, 0.1f}};
  // Zero is not a positive boost, so the scale falls back to 1, while 0.05 is raised to the lower
  // limit of 0.1.
  for (const auto& w : weights) {
    RnntGreedyDecoder d(engine, {});
    d.configure(boosting({"Big small"}, w.boost));
    EXPECT_FLOAT_EQ(d.effective_boost(), w.effective) << w.name;
  }
  {
    // The largest boost of the request holds for all its phrases.
    RnntGreedyDecoder d(engine, {});
    RecognitionOptions o = boosting({"hello"}, 1.0f);
    o.speech_contexts.push_back({{"Big small"}, 3.0f});
    d.configure(o);
    EXPECT_FLOAT_EQ(d.effective_boost(), 3.0f);
  }
  {
    // A weak boost (1 < margin 1.5) leaves the joint's choice.
    ScriptedEngine e;
    e.phrase_ids = engine.phrase_ids;
    // "Big" reaches only -0.5 against 0 for "world", so the biased pass picks the same token as
    // the plain one.
    e.script = {{0, {{2}}}};
    RnntGreedyDecoder d(e, {});
    d.configure(boosting({"Big small"}, 1.0f));
    EXPECT_EQ(decode(d, 0, 3), (std::vector<int32_t>{2}));
    EXPECT_GT(e.biased_joints, 0) << "blank frames were scored with the bias too, and stayed blank";
  }
  {
    TransducerDecodingOptions off;
    // A weight of zero makes configure return before it tokenizes any phrase.
    off.boost_weight = 0.0;
    RnntGreedyDecoder d(engine, off);
    d.configure(boosting({"Big small"}, 5.0f));
    EXPECT_FALSE(d.boosting());
  }
}

TEST(RnntGreedyDecoder, PhrasesWithoutTokensLeaveBoostingOffWithOneWarning) {
  ScriptedEngine engine;
  engine.script = {{0, {{2}}}};
  ::testing::internal::CaptureStderr();
  RnntGreedyDecoder first(engine, {});
  // Both phrases are class names, which are skipped before the tokenizer is asked. The second
  // decoder adds a phrase that yields no ids, and both end with an empty list.
  first.configure(boosting({"$CITY", "$A_B"}, 4.0f));
  RnntGreedyDecoder second(engine, {});
  second.configure(boosting({"$CITY", "no tokenizer for this"}, 4.0f));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(first.boosting());
  EXPECT_FALSE(second.boosting());
  // The single message covers both decoders, so the second one stayed silent. That needs no
  // earlier test in the process to have triggered the warning.
  EXPECT_EQ(err,
            "[asr] RNNT word boosting requested but no phrases could be tokenized (no embedded SentencePiece "
            "tokenizer in the GGUF?); boosting disabled.\n");
  EXPECT_EQ(decode(first, 0, 1), (std::vector<int32_t>{2}));
  // With boosting off, the decoder runs just the plain pass.
  EXPECT_EQ(engine.biased_joints, 0);
}

TEST(RnntGreedyDecoder, RefusesRowsOfAnotherWidthAndBadDeviceOutput) {
  ScriptedEngine engine;
  RnntGreedyDecoder d(engine, {});
  // Two rows of three values, enough for the width that is passed, though the width is refused
  // before any row is read.
  const std::vector<float> r(6, 0.0f);
  try {
    d.decode(r.data(), 3, 2, 0);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RnntGreedyDecoder: encoder input is not joint-projected (got 3, expected 2)");
  }
  try {
    // An empty view holds no tensor, which decode_device rejects before a step is opened.
    d.decode_device(ggml_runtime::DeviceView{}, kWidth, 2, 0);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RnntGreedyDecoder: invalid device encoder output");
  }
  EXPECT_EQ(engine.steps_open, 0);
}

TEST(TdtGreedyDecoder, DurationsMoveThroughAndAcrossChunks) {
  ScriptedEngine engine;
  // Scripts name positions in this list, so index 2 moves two frames and index 3 moves four.
  engine.config.durations = {0, 1, 2, 4};
  engine.config.max_symbols_per_step = 2;
  // Frame 0: blank with duration 0 (one frame on). Frame 1: a token staying
  // on the frame, then a token moving 2. Frame 3: tokens staying until the
  // cap, then one frame on. Frame 4: a token moving 4, past the chunk end.
  engine.script = {{0, {{kBlank, 0}}},
                   {1, {{0, 0}, {1, 2}}},
                   {3, {{2, 0}, {2, 0}, {2, 0}}},
                   {4, {{5, 3}}},
                   {8, {{6, 1}}}};
  TdtGreedyDecoder d(&engine);
  d.set_word_tracking(true);
  // The walk visits frames 0, 1, 3 and 4. The last token moves it to 8, two frames past this chunk
  // of six, and those two are carried over.
  EXPECT_EQ(decode(d, 0, 6), (std::vector<int32_t>{0, 1, 2, 2, 5}));
  EXPECT_EQ(d.last_token_frame(), 4);
  // Frames 6 and 7 are skipped: the duration of frame 4 ran to frame 8.
  EXPECT_EQ(decode(d, 6, 4), (std::vector<int32_t>{6}));
  EXPECT_EQ(d.last_token_frame(), 8);
  // Each scored frame gets an entry in used, even a blank one, so a missing entry proves that the
  // frame was never scored.
  EXPECT_EQ(engine.used.count(6), 0u);
  EXPECT_EQ(engine.used.count(7), 0u);
  d.finish_word();
  ASSERT_EQ(d.words().size(), 5u);
  EXPECT_EQ(d.words()[0].text, "hello");
  EXPECT_EQ(d.words()[0].start, 1);
  // "lo" sits on frame 1 and lasts two frames, which puts the end of the whole word at 3.
  EXPECT_EQ(d.words()[0].end, 3);
  EXPECT_EQ(d.words()[1].end, 4) << "a token that stays on its frame ends one frame later";
  EXPECT_EQ(d.words()[3].text, "Big");
  // Frame 4 plus a duration of 4; the end of a word may lie beyond the chunk that produced it.
  EXPECT_EQ(d.words()[3].end, 8);
  EXPECT_EQ(engine.steps_open, 0);
}

TEST(TdtGreedyDecoder, Refusals) {
  ScriptedEngine rnnt;
  const struct {
    const char* name;
    RnntEngine* engine;
  } none[] = {{"no engine", nullptr}, {"no durations", &rnnt}};
  // The second engine is a working one whose configuration lists no durations, as an RNNT head
  // would have it.
  for (const auto& c : none) {
    try {
      TdtGreedyDecoder d(c.engine);
      ADD_FAILURE() << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "TdtGreedyDecoder requires TDT durations") << c.name;
    }
  }

  const struct {
    const char* name;
    std::vector<int32_t> durations;
    int32_t index;
    int32_t width;
    const char* error;
  } cases[] = {
      {"index past the list", {0, 1}, 2, kWidth, "TDT joint returned an invalid duration index"},
      {"negative index", {0, 1}, -1, kWidth, "TDT joint returned an invalid duration index"},
      {"negative duration", {0, -2}, 1, kWidth, "TDT duration values must be non-negative"},
      {"width", {0, 1}, 0, 3, "TdtGreedyDecoder: invalid encoder projection width"},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine;
    engine.config.durations = c.durations;
    engine.script = {{0, {{1, c.index}}}};
    TdtGreedyDecoder d(&engine);
    // Four values in all, so even the case with width 3 has a full row behind the pointer.
    const std::vector<float> r = rows(0, 2);
    try {
      d.decode(r.data(), c.width, 1, 0);
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
    // The index and duration errors are thrown inside an open step, which must be closed as the
    // exception passes. The width error comes before any step is opened.
    EXPECT_EQ(engine.steps_open, 0) << c.name;
  }
  ScriptedEngine engine;
  engine.config.durations = {1};
  TdtGreedyDecoder d(&engine);
  try {
    // TdtGreedyDecoder does not override decode_device, so the refusal comes from the base class.
    d.decode_device(ggml_runtime::DeviceView{}, kWidth, 1, 0);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "decoder does not accept device-resident encoder output");
  }
}

}  // namespace
}  // namespace vocet_speech::asr
