// Recognizer streams over a scripted runner: which polls give results,
// final results with alternatives, tags and word times, the push checks,
// and the batch hint restored on every exit.
#include "asr/recognizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

#include "asr/encoder/testing/encoder_reference.h"
#include "asr/diarization/testing/tiny_sortformer.h"
#include "asr/model/testing/tiny_ctc_model.h"
#include "asr/runners/buffered_runner.h"
#include "asr/vad/testing/tiny_silero_vad.h"

namespace vocet_speech::asr {
namespace {

using ggml_runtime::testing::invalid_argument_of;
using testing::GgufWriter;
using testing::TinyCtcModel;

// Answers its polls from a script and counts the audio it was fed.
class ScriptedRunner final : public AsrRunner {
 public:
  // fed points at a counter outside the runner, because the stream owns the runner and the test
  // must still read the count afterwards.
  ScriptedRunner(std::deque<RunnerResult> steps, std::vector<std::string> codes, std::size_t* fed)
      : steps_(std::move(steps)), codes_(std::move(codes)), fed_(fed) {}
  void feed_audio(const float*, std::size_t count) override { *fed_ += count; }
  // Each poll uses up one step, and front needs a non-empty deque, so a test scripts at least as
  // many steps as it polls.
  RunnerResult poll() override {
    RunnerResult step = steps_.front();
    steps_.pop_front();
    return step;
  }
  // Ignores the script and returns fixed texts, so a test can tell what came from finish and what
  // came from a poll.
  RunnerResult finalize() override {
    RunnerResult step;
    step.is_final = true;
    step.transcript = "end";
    step.released_text = " tail";
    return step;
  }
  void reset() override {}
  void set_prompt_id(int32_t) override {}
  std::vector<std::string> language_codes() const override { return codes_; }
  void configure(const RecognitionOptions&) override {}
  void force_endpoint() override {}

 private:
  std::deque<RunnerResult> steps_;
  std::vector<std::string> codes_;
  std::size_t* fed_;
};

// Fields not set here keep their defaults; tests for final results fill in words and alternatives
// themselves.
RunnerResult step(float seconds, std::string text, bool final = false) {
  RunnerResult r;
  r.audio_processed = seconds;
  r.transcript = std::move(text);
  r.is_final = final;
  return r;
}

// Streams are locals of the test bodies, so they are gone before the fixture's recognizer_ and
// fed_, which they refer to, are destroyed.
class RecognizerTest : public testing::ModelFileTest {
 protected:
  RecognizerConfig config() {
    TinyCtcModel tiny;
    tiny.encoder.pos_emb_max_len = 64;
    // The weights are generated from tiny.encoder, so pos_emb_max_len has to be set before this
    // line.
    tiny.weights = testing::EncoderWeights(tiny.encoder, GGML_TYPE_F32);
    GgufWriter file;
    tiny.add_to(file);
    RecognizerConfig config;
    config.gpu_device = -1;
    config.n_threads = 1;
    // Several tests compare the captured error stream exactly, so summary and mode lines stay off
    // unless a test turns them on.
    config.verbose = false;
    config.model_path = write(file).string();
    return config;
  }
  Recognizer& recognizer() {
    // Built on first use and then shared by the whole test, so a test that never asks for it does
    // not load a model.
    if (!recognizer_) recognizer_ = std::make_unique<Recognizer>(config());
    return *recognizer_;
  }
  std::unique_ptr<RecognizerStream> stream(std::deque<RunnerResult> steps, RecognitionOptions options = {},
                                           std::string language = "", std::vector<std::string> codes = {},
                                           Recognizer* over = nullptr) {
    // Every stream made here adds to the same fed_, which is not reset between streams of one
    // test.
    return std::make_unique<RecognizerStream>(
        over != nullptr ? *over : recognizer(),
        std::make_unique<ScriptedRunner>(std::move(steps), std::move(codes), &fed_), options, language, false);
  }
  std::unique_ptr<Recognizer> recognizer_;
  std::size_t fed_ = 0;
};

TEST_F(RecognizerTest, PartialsOnlyWhenAudioGrewAndTextIsNotEmpty) {
  // The audio times 0.5, 0.5, 1.0, 1.0, 1.5 pair with the five polls below: only the third and
  // fifth step bring both new audio and text.
  auto s = stream({step(0.5f, ""), step(0.5f, "Same Audio"), step(1.0f, "Hello, World"), step(1.0f, "x"),
                   step(1.5f, "y")});
  s->push_audio(std::vector<float>(100, 0.1f).data(), 100, 0);
  EXPECT_FALSE(s->next_result());  // no text
  // The step without text still raised the audio mark to 0.5 s; had it not, this step at 0.5 s
  // would have given a partial.
  EXPECT_FALSE(s->next_result());  // no new audio
  const auto partial = s->next_result();
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->is_final);
  EXPECT_EQ(partial->stability, 0.0f);
  EXPECT_EQ(partial->channel_tag, 1);
  ASSERT_EQ(partial->alternatives.size(), 1u);
  EXPECT_EQ(partial->alternatives[0].transcript, "Hello, World");  // as decoded
  EXPECT_EQ(partial->alternatives[0].confidence, 0.0f);
  EXPECT_TRUE(partial->alternatives[0].words.empty());
  EXPECT_FALSE(s->next_result());
  EXPECT_TRUE(s->next_result());
}

TEST_F(RecognizerTest, FinalResultsCarryAlternativesTagsAndWordTimes) {
  RunnerResult final_step = step(1.2f, "Hallo, Welt", true);
  final_step.confidence = 0.75f;
  final_step.released_text = "piece";
  // Start and end are encoder frames: at 40 ms each, "Hallo" from 1 to 3 becomes 40 to 120 ms and
  // "Welt" ends at 6 x 40 = 240 ms.
  final_step.words = {{"<de>", 0, 1, 1.0f}, {"Hallo", 1, 3, 0.5f}, {"Welt", 3, 6, 0.25f}};
  // Five are offered but max_alternatives is 3 and the best transcript takes one place, so only
  // "Alt 0" and "Alt 1" get through.
  for (int i = 0; i < 5; ++i) final_step.alternatives.push_back({"Alt " + std::to_string(i), 0.1f, {}});
  RecognitionOptions options;
  options.word_time_offsets = true;
  options.max_alternatives = 3;
  auto s = stream({final_step}, options, "AUTO", {"de"});
  const auto result = s->next_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_final);
  EXPECT_EQ(result->stability, 1.0f);
  EXPECT_EQ(result->utterance_text, "piece");
  ASSERT_EQ(result->alternatives.size(), 3u);
  const RecognitionAlternative& best = result->alternatives[0];
  EXPECT_EQ(best.transcript, "hallo welt");  // plain form without the punctuation flag
  EXPECT_EQ(best.confidence, 0.75f);
  EXPECT_EQ(best.language_codes, std::vector<std::string>{"de"});
  ASSERT_EQ(best.words.size(), 2u);  // the tag is not a word
  // Word texts come from the decoded tokens, not from the rewritten transcript, so the capital
  // letter stays.
  EXPECT_EQ(best.words[0].text, "Hallo");
  EXPECT_EQ(best.words[0].start_time, 40);  // 40 ms encoder frames
  EXPECT_EQ(best.words[0].end_time, 120);
  EXPECT_EQ(best.words[1].end_time, 240);
  EXPECT_EQ(best.words[1].language, "de");
  EXPECT_EQ(best.words[1].speaker_tag, 0);
  EXPECT_EQ(result->alternatives[2].transcript, "alt 1");

  options.max_alternatives = 1;
  auto one = stream({final_step}, options);
  // This final result closes the utterance and takes "piece" with it, which is why finish below
  // reports " tail" alone.
  EXPECT_EQ(one->next_result()->alternatives.size(), 1u);
  // finish: the utterance text gains the last step's piece.
  EXPECT_EQ(one->finish().utterance_text, " tail");
}

TEST_F(RecognizerTest, PushChecksInOrder) {
  auto s = stream({});
  const std::vector<float> audio(100, 0.1f);
  s->push_audio(nullptr, 0, -5);  // count 0: nothing checked
  // The null check comes before the rate checks, and the bad pushes that follow each reach one
  // check further.
  EXPECT_EQ(invalid_argument_of([&] { s->push_audio(nullptr, 10, 16000); }), "audio samples must not be null");
  EXPECT_EQ(invalid_argument_of([&] { s->push_audio(audio.data(), 10, -1); }), "input sample rate must be 0 or positive");
  // The nearest values outside the accepted range, which includes both 8000 and 96000.
  for (const int32_t rate : {7999, 96001}) {
    EXPECT_EQ(invalid_argument_of([&] { s->push_audio(audio.data(), 10, rate); }),
              "input sample rate must be between 8000 and 96000 Hz");
  }
  // No refused push reached the runner, and none fixed the stream's rate either, or the next push
  // could be refused.
  EXPECT_EQ(fed_, 0u);
  s->push_audio(audio.data(), audio.size(), 0);  // the model's 16 kHz: no resampling
  EXPECT_EQ(fed_, 100u);
  // 8000 is a supported rate, so only the rate fixed by the push before can refuse it.
  EXPECT_EQ(invalid_argument_of([&] { s->push_audio(audio.data(), 10, 8000); }),
            "input sample rate cannot change within a stream");
  // Rate 0 was stored as the model's own rate, so naming 16000 outright counts as the same rate.
  s->push_audio(audio.data(), audio.size(), 16000);
  EXPECT_EQ(fed_, 200u);
}

TEST_F(RecognizerTest, RecognizeRestoresTheBatchHintOnEveryExit) {
  // A value unlike the resting 0, so that a hint left changed or merely cleared by recognize would
  // show.
  batch_size_hint = 5;
  const std::vector<float> audio(16000, 0.1f);
  // The exit by exception: the rate is refused inside recognize, and the hint must be back before
  // the caller sees the error.
  EXPECT_EQ(invalid_argument_of([&] { recognizer().recognize(audio.data(), audio.size(), {}, "", 7999); }),
            "input sample rate must be between 8000 and 96000 Hz");
  EXPECT_EQ(batch_size_hint, 5);
  const RecognitionResult result = recognizer().recognize(audio.data(), audio.size(), {}, "", 16000);
  EXPECT_TRUE(result.is_final);
  EXPECT_EQ(batch_size_hint, 5);
  // The hint outlives this test, so it is put back to 0 for whichever test runs next in the
  // process.
  batch_size_hint = 0;
}

TEST_F(RecognizerTest, SpeakerTagsOnThePrimaryAlternativeAfterAnOnDemandFlush) {
  testing::TinySortformer tiny(false, 8, "", 600);
  RecognizerConfig settings = config();
  settings.diarizer_model_path = write(tiny.file).string();
  // Declared before the streams that use it and so destroyed after them, as a stream keeps a
  // reference to its recognizer.
  Recognizer with_diarizer(settings);
  RecognitionOptions options;
  options.rudozazirer = true;
  options.max_alternatives = 2;
  // The fixture's own recognizer has no diarizer, so opening the stream already throws, before any
  // audio is pushed.
  EXPECT_EQ(invalid_argument_of([&] { stream({}, options); }),
            "speaker diarization requested but no diarizer model is loaded (start the server with --diar-model)");

  // 1.2 s of audio; the words reach 0.96 s, frames the diarizer has not
  // committed yet (its chunks are 1.6 s).
  RunnerResult final_step = step(1.2f, "one two", true);
  // The last word ends at frame 24, and 24 x 40 ms is the 0.96 s the flush has to reach.
  final_step.words = {{"one", 0, 10, 0.9f}, {"two", 12, 24, 0.8f}};
  final_step.alternatives = {{"one too", 0.1f, {{"one", 0, 10, 0.9f}, {"too", 12, 24, 0.8f}}}};
  auto s = stream({final_step}, options, "", {}, &with_diarizer);
  // 19200 samples at 16 kHz are the 1.2 s that the scripted step reports.
  const std::vector<float> audio = testing::random_values(19200, 9, 0.4f);
  s->push_audio(audio.data(), audio.size(), 16000);
  ::testing::internal::CaptureStderr();
  const auto result = s->next_result();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the flush line needs VOCET_SPEECH_TIMING
  ASSERT_TRUE(result);
  ASSERT_EQ(result->alternatives.size(), 2u);
  for (const RecognizedWord& w : result->alternatives[0].words) {
    // A tag of 0 would mean no speaker was found for the word, so at least 1 shows that the flush
    // covered its frames.
    EXPECT_GE(w.speaker_tag, 1) << w.text;
    EXPECT_LE(w.speaker_tag, 3) << w.text;
  }
  ASSERT_EQ(result->alternatives[1].words.size(), 2u);
  // The second alternative has words at the same times, yet speakers are given to the primary one
  // only.
  for (const RecognizedWord& w : result->alternatives[1].words) EXPECT_EQ(w.speaker_tag, 0) << w.text;
  // With the switch, the flush reports its frontier and target: 0.96 s over
  // frames of 0.08 s held in single precision is just above 12, so 13.
  ::setenv("VOCET_SPEECH_TIMING", "", 1);
  // A new stream brings a new diarization state, so its frontier starts from 0 again.
  auto timed = stream({final_step}, options, "", {}, &with_diarizer);
  timed->push_audio(audio.data(), audio.size(), 16000);
  ::testing::internal::CaptureStderr();
  // The result is dropped; this call is made for the line that the flush writes.
  timed->next_result();
  const std::string line = ::testing::internal::GetCapturedStderr();
  ::unsetenv("VOCET_SPEECH_TIMING");
  EXPECT_TRUE(line.starts_with("[diar] on-demand flush at final: frontier 0 -> ")) << line;
  EXPECT_TRUE(line.ends_with(" frames (target 13)\n")) << line;
}

TEST_F(RecognizerTest, OneVoiceActivityModelServesEveryStream) {
  GgufWriter vad_file;
  testing::TinyVad(0.0f, 5.0f).add_to(vad_file);  // always speech
  RecognizerConfig settings = config();
  // The summary line checked below is printed only when verbose is on.
  settings.verbose = true;
  settings.vad_model_path = write(vad_file).string();
  settings.vad_gate_features = true;
  ::testing::internal::CaptureStderr();
  Recognizer with_vad(settings);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[asr] model=asr head=ctc backend=CPU vad=on\n");
  EXPECT_TRUE(with_vad.has_voice_activity_model());

  // Every frame is speech: gating changes nothing, so the streams agree with
  // a recognizer without the model.
  const std::vector<float> audio = testing::random_values(24000, 5, 0.3f);
  RecognitionOptions options;
  options.word_time_offsets = true;
  std::string texts[2];
  // The second is the fixture's recognizer, built from the same tiny model but without voice
  // activity.
  Recognizer* recognizers[2] = {&with_vad, &recognizer()};
  for (int i = 0; i < 2; ++i) {
    // Unlike the scripted streams above, these run the real model from audio to text.
    auto s = recognizers[i]->open_stream(options, "", false);
    s->push_audio(audio.data(), audio.size(), 16000);
    // at throws on an empty list, so a missing alternative fails the test instead of reading out
    // of bounds.
    texts[i] = s->finish().alternatives.at(0).transcript;
  }
  EXPECT_EQ(texts[0], texts[1]);

  // A runner given no shared model loads one of its own from the same file.
  BufferedStreamRunner own(const_cast<RunnerModel*>(&with_vad.runner_model()), settings, nullptr, nullptr);
  // The runner is fed directly, with no stream to resample for it, so the samples must already be
  // at the model's rate.
  own.feed_audio(audio.data(), audio.size());
  // texts[0] has been through the final result's plain form and this transcript has not, so they
  // match only while the tiny model's text is already plain.
  EXPECT_EQ(own.finalize().transcript, texts[0]);
}

}  // namespace
}  // namespace vocet_speech::asr
