// The piece and text functions every decoder shares, and the default
// configure of the decoders without phrase boosting.
#include "asr/decoding/decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asr/decoding/ctc_decoder.h"

namespace vocet_speech::asr {
namespace {

// The three bytes that open a word in a piece. Only the whole sequence counts, so the two-byte
// case in the first test comes back from strip_word_marker unchanged.
const std::string kMark = "\xE2\x96\x81";

// A piece is judged after its marker is taken off, so the marked full stop gets the same answers
// as the bare one. Sentence end is narrower than punctuation: "?!" is punctuation but ends no
// sentence here. Length matters too, since three dots pass as punctuation and four do not.
TEST(PieceText, PiecesAreClassifiedAfterTheirWordMarker) {
  const struct {
    std::string piece;
    std::string stripped;
    bool sentence_end;
    bool punctuation;
  } cases[] = {
      {kMark + "hello", "hello", false, false},
      {kMark, "", false, false},
      {".", ".", true, true},
      {kMark + ".", ".", true, true},
      {kMark + ",", ",", false, true},
      {"?!", "?!", false, true},
      {"...", "...", false, true},
      {"....", "....", false, false},
      {"\xE0\xA5\xA4", "\xE0\xA5\xA4", true, true},    // danda
      {"\xE3\x80\x82", "\xE3\x80\x82", false, true},    // ideographic full stop
      {"\xD8\x9F", "\xD8\x9F", false, true},            // arabic question mark
      {"a.", "a.", false, false},
      {"\xE2\x96", "\xE2\x96", false, false},           // a cut marker is no marker
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_word_marker(c.piece), c.stripped) << c.piece;
    EXPECT_EQ(is_sentence_end_piece(c.piece), c.sentence_end) << c.piece;
    EXPECT_EQ(is_punctuation_piece(c.piece), c.punctuation) << c.piece;
  }
}

TEST(PieceText, TokensBecomeTextWithMarkersAsSpaces) {
  // Piece 2 carries a marker, yet the first case joins it to "world" without a space. Piece 5
  // holds its marker inside, where it still becomes a space.
  const std::vector<std::string> pieces = {kMark + "hello", kMark + "world", kMark + ".", kMark, "lo", "x" + kMark + "y"};
  const struct {
    std::vector<int32_t> ids;
    std::string text;
  } cases[] = {
      {{0, 1, 2}, "hello world."},
      {{3}, ""},
      {{0, 4}, "hellolo"},
      {{-1, 0, 99, 1}, "hello world"},  // ids outside the pieces are skipped
      {{5}, "x y"},
      {{2, 0}, ". hello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokens_to_text(c.ids, pieces), c.text);
  }
  // A text that was not empty keeps its own spacing.
  std::string text = "so";
  append_tokens_text(text, {0}, pieces);
  EXPECT_EQ(text, "so hello");
}

TEST(PieceText, BoostingIsIgnoredWithOneWarningPerProcessAndWordDetailsFollowTheOptions) {
  GreedyCtcDecoder a(1, {"a"});
  GreedyCtcDecoder b(1, {"a"});
  RecognitionOptions boosted;
  boosted.speech_contexts.push_back({{"zelvan"}, 2.0f});
  boosted.rudozazirer = true;
  ::testing::internal::CaptureStderr();
  a.configure(boosted);
  b.configure(boosted);
  // One capture spans both calls, so the second decoder has to stay silent. The comparison also
  // needs these to be the first calls in the process that trigger this warning.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[asr] speech_contexts (word boosting) ignored: this head has no LM; boosting requires the Flashlight "
            "decoder (--lm-path/--lexicon).\n");
  const int32_t ids[] = {0};
  const float probs[] = {0.5f};
  a.decode_frames(ids, probs, 1, 0);
  a.finish_word();
  EXPECT_EQ(a.words().size(), 1u);
  // The new options take back the word details that the boosted ones had turned on, so the same
  // frame leaves no word.
  b.configure(RecognitionOptions{});
  b.decode_frames(ids, probs, 1, 0);
  b.finish_word();
  EXPECT_TRUE(b.words().empty());
}

}  // namespace
}  // namespace vocet_speech::asr
