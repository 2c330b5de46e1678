/*
 * Checks the tag extraction, the choice of CTC decoder, the defaults of a result and the setup of
 * the end-of-utterance state. Fake models and a fake voice-activity source stand in for real ones,
 * so no model file is loaded. Warnings are checked by capturing stderr around the calls that may
 * print them.
 */
#include "asr/runners/utterance.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "asr/decoding/ctc_decoder.h"
#include "asr/runners/asr_runner.h"
#include "asr/runners/buffered_runner.h"
#include "asr/runners/offline_runner.h"
#include "asr/runners/testing/fakes.h"

namespace vocet_speech::asr {
namespace {

using testing::FakeModel;
using testing::FakeVoiceActivitySource;

TEST(LanguageTags, TakenOutOfTheTextWithTheirCodesOnce) {
  struct Case {
    std::string text;
    std::string cleaned;
    std::vector<std::string> codes;
  };
  // Seven letters, a single letter or a five-character region are not tags, and a text without a
  // tag keeps even its double spaces. In the fifth case, removing the tags leaves runs of spaces
  // that shrink to one before the ends are trimmed.
  const Case cases[] = {
      {"hello <en> world", "hello world", {"en"}},
      {"<de-CH> wort <de-CH>", "wort", {"de-CH"}},
      {"a <abcdefg> b <x> c", "a <abcdefg> b <x> c", {}},
      {"no  tags  here ", "no  tags  here ", {}},
      {" <fr>  oui <en> yes <fr> ", "oui yes", {"fr", "en"}},
      {"<en>", "", {"en"}},
      {"<en-ABCDE> x", "<en-ABCDE> x", {}},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(extract_language_tags(text), c.codes) << c.text;
    EXPECT_EQ(text, c.cleaned) << c.text;
  }
}

TEST(LanguageTags, IncrementalPassLooksTenCharactersBack) {
  std::vector<std::string> codes = {"fr"};
  // The tag is split between two appends. The old text is 24 characters long, so the search starts
  // at 14 and sees the opening bracket at 22.
  std::string text = "bonjour tout le monde <e";
  const std::size_t old_length = text.size();
  text += "n> hello";
  extract_new_language_tags(text, old_length, codes);
  EXPECT_EQ(text, "bonjour tout le monde hello");
  EXPECT_EQ(codes, (std::vector<std::string>{"fr", "en"}));

  // A tag far before the new text is not looked at again.
  std::string old = "<de> " + std::string(20, 'x');
  // The old length is 25, so the search starts at 15, past the tag at the front, and the text
  // stays as it is.
  const std::size_t length = old.size();
  old += " y";
  std::vector<std::string> none;
  extract_new_language_tags(old, length, none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(old.substr(0, 4), "<de>");
}

TEST(CtcDecoderFactory, FlashlightKindIsRefusedBeforeAnyAudio) {
  FakeModel model(0);
  RecognizerConfig settings;
  settings.decoder_kind = 1;
  // The factory and both runner constructors must refuse the kind with the same message, before
  // any audio is fed.
  for (int which = 0; which < 3; ++which) {
    try {
      if (which == 0) make_ctc_decoder(model, settings, std::make_unique<DecoderResources>());
      if (which == 1) OfflineRunner(&model, settings, nullptr);
      if (which == 2) BufferedStreamRunner(&model, settings, nullptr, nullptr);
      // Reached only when the call above did not throw; the number tells which of the three it
      // was.
      ADD_FAILURE() << which;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "flashlight decoder requires VOCET_SPEECH_WITH_FLASHLIGHT=ON");
    }
  }
  settings.decoder_kind = 2;
  auto decoder = make_ctc_decoder(model, settings, nullptr);
  ASSERT_NE(dynamic_cast<GreedyCtcDecoder*>(decoder.get()), nullptr);
  EXPECT_EQ(decoder->blank_id(), 0);
  EXPECT_EQ(decoder->pieces(), model.vocabulary());
  EXPECT_EQ(decoder->confidence(), 1.0f) << "before any frame";
}

// The warning is spent once per process, so this holds only while no earlier test in the same
// process has triggered it. Two runners are configured to show that the limit is not per runner.
TEST(CtcDecoderFactory, BoostingWarningOncePerProcess) {
  FakeModel model(0);
  RecognitionOptions options;
  options.speech_contexts.push_back({{"budget"}, 4.0f});
  ::testing::internal::CaptureStderr();
  BufferedStreamRunner first(&model, RecognizerConfig{}, nullptr, nullptr);
  BufferedStreamRunner second(&model, RecognizerConfig{}, nullptr, nullptr);
  first.configure(options);
  second.configure(options);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "[asr] speech_contexts (word boosting) ignored";
  ASSERT_NE(err.find(line), std::string::npos);
  // Searches again from one character past the first hit, so a second copy of the line would be
  // found.
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos);
}

// A result that no decoder has touched reports full confidence, not zero.
TEST(RunnerResult, FreshValues) {
  const RunnerResult r;
  EXPECT_TRUE(r.tokens.empty() && r.transcript.empty() && r.words.empty() && r.alternatives.empty());
  EXPECT_FALSE(r.is_final);
  EXPECT_EQ(r.confidence, 1.0f);
  EXPECT_EQ(r.audio_processed, 0.0f);
}

TEST(UtteranceEnd, SetupMakesWhatTheSettingsAskFor) {
  FakeModel model(0);
  auto source = std::make_shared<FakeVoiceActivitySource>([](int64_t) { return false; });
  struct Case {
    std::string path;
    bool mask;
    bool endpointing;
    bool vad_based;
    bool detector;
    bool masker;
    bool warns;
  };
  // The shared source is passed in every case, so the settings alone make the difference. Without
  // a path nothing is built and the warning appears; the last case shows that the voice-activity
  // clock counts for nothing while endpointing is off.
  const Case cases[] = {
      {"", true, true, true, false, false, true},
      {"vad.gguf", false, false, false, false, false, false},
      {"vad.gguf", true, false, false, true, true, false},
      {"vad.gguf", false, true, true, true, false, false},
      {"vad.gguf", false, false, true, false, false, false},
  };
  for (const Case& c : cases) {
    RecognizerConfig settings;
    settings.vad_model_path = c.path;
    settings.vad_gate_features = c.mask;
    settings.eou_enabled = c.endpointing;
    settings.eou_vad_based = c.vad_based;
    settings.vad_threshold = 0.6f;
    ::testing::internal::CaptureStderr();
    UtteranceEnd eou(model, settings, source);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(eou.detector() != nullptr, c.detector) << c.path << c.mask;
    EXPECT_EQ(eou.mask() != nullptr, c.masker);
    EXPECT_EQ(err == "[asr] endpointing: vad_based EOU requested but no VAD model loaded; using decoder "
                     "token-silence instead.\n",
              c.warns)
        << err;
    if (c.detector) {
      EXPECT_EQ(eou.detector()->frame_samples(), 160);
      // The source's log shows the threshold that reached the detector, which proves that the
      // setting was passed on.
      EXPECT_EQ(source->log->threshold, 0.6f);
    }
  }
}

TEST(UtteranceEnd, WithoutASharedModelItLoadsItsOwn) {
  FakeModel model(0);
  RecognizerConfig settings;
  settings.vad_model_path = "/nonexistent/vad.gguf";
  // Without this flag neither mask nor clock would be wanted, the path would never be opened and
  // nothing would throw.
  settings.vad_gate_features = true;
  EXPECT_THROW(UtteranceEnd(model, settings, nullptr), std::runtime_error);
}

}  // namespace
}  // namespace vocet_speech::asr
