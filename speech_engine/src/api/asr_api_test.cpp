// The recognition functions over tiny CTC model files: the configuration
// and options records, whole-buffer recognition, streams with their held
// final result, and the result accessors.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "asr/encoder/testing/encoder_reference.h"
#include "asr/diarization/testing/tiny_sortformer.h"
#include "asr/model/testing/tiny_ctc_model.h"
#include "asr/pnc/testing/tiny_pnc_model.h"
#include "vocet_speech.h"

namespace vocet_speech::asr {
namespace {

using testing::GgufWriter;
using testing::TinyCtcModel;

constexpr const char* kWord = "\xE2\x96\x81" "damn";

// Records of a processor-only recognizer over a model path.
struct Records {
  vocet_speech_asr_backend_config backend{sizeof backend, -1};
  vocet_speech_asr_model_config model{sizeof model, nullptr, nullptr};
  vocet_speech_asr_streaming_config streaming{sizeof streaming, 0.16f, 1.92f, 1.92f, 1};
  vocet_speech_asr_vad_config vad{sizeof vad, nullptr, false, 0.5f, 0.3f};
  vocet_speech_asr_postprocess_config postprocess{sizeof postprocess, nullptr, nullptr, nullptr};
  vocet_speech_asr_config config{sizeof config, &backend, &model, &streaming, nullptr, &vad, nullptr,
                                 &postprocess, nullptr, nullptr};
};

class AsrApiTest : public testing::ModelFileTest {
 protected:
  // A model whose head always prefers its first piece ("damn" unless
  // changed): one token at frame 0 of any audio.
  std::string model_path(std::vector<std::string> vocabulary = {}) {
    TinyCtcModel tiny;
    tiny.encoder.pos_emb_max_len = 64;
    tiny.weights = testing::EncoderWeights(tiny.encoder, GGML_TYPE_F32);
    tiny.vocabulary[0] = kWord;
    if (!vocabulary.empty()) tiny.vocabulary = std::move(vocabulary);
    std::fill(tiny.head_w.begin(), tiny.head_w.end(), 0.0f);
    std::fill(tiny.head_b.begin(), tiny.head_b.end(), 0.0f);
    tiny.head_b[0] = 10.0f;
    GgufWriter file;
    tiny.add_to(file);
    return write(file).string();
  }
  std::string text_file(const std::string& text) {
    return next("words", ".txt", [&](const auto& path) { std::ofstream(path) << text; }).string();
  }
  vocet_speech_asr_model* create(Records& r, const std::string& path) {
    r.model.model_path = path.c_str();
    vocet_speech_asr_model* model = nullptr;
    EXPECT_EQ(vocet_speech_asr_create(&r.config, &model), 0) << vocet_speech_asr_last_error();
    return model;
  }
  static std::vector<float> second(float level = 0.1f) { return std::vector<float>(16000, level); }
  static vocet_speech_asr_recognition_options options() {
    vocet_speech_asr_recognition_options o;
    vocet_speech_asr_recognition_options_default(&o);
    return o;
  }
};

TEST_F(AsrApiTest, CreateChecksTheConfigurationBeforeAndWhileLoading) {
  vocet_speech_asr_model* model = reinterpret_cast<vocet_speech_asr_model*>(1);
  EXPECT_EQ(vocet_speech_asr_create(nullptr, &model), 1);
  EXPECT_EQ(model, nullptr);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "recognizer config: model.path is required");
  // The early null check leaves the last error as it was.
  EXPECT_EQ(vocet_speech_asr_create(nullptr, nullptr), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "recognizer config: model.path is required");

  const std::string path = model_path();
  struct Case {
    const char* name;
    void (*change)(Records&);
    int32_t status;
    std::string text;
  };
  const Case cases[] = {
      {"default backend: GPU 0", [](Records& r) { r.config.backend = nullptr; }, 3,
       "use_gpu=true but no matching GPU device found (gpu_device_idx=0)"},
      {"chunk 0", [](Records& r) { r.streaming.chunk_size = 0.0f; }, 1,
       "invalid streaming geometry: chunk_size must be > 0 and paddings must be >= 0"},
      {"negative padding", [](Records& r) { r.streaming.right_padding = -0.01f; }, 1,
       "invalid streaming geometry: chunk_size must be > 0 and paddings must be >= 0"},
      {"path outside the model record's size", [](Records& r) { r.model.size = 15; }, 1,
       "recognizer config: model.path is required"},
  };
  for (const Case& c : cases) {
    Records r;
    r.model.model_path = path.c_str();
    c.change(r);
    EXPECT_EQ(vocet_speech_asr_create(&r.config, &model), c.status) << c.name;
    EXPECT_EQ(model, nullptr) << c.name;
    EXPECT_EQ(vocet_speech_asr_last_error(), c.text) << c.name;
  }
  Records missing;
  missing.model.model_path = "/nonexistent/asr.gguf";
  EXPECT_EQ(vocet_speech_asr_create(&missing.config, &model), 3);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "Failed to load GGML file: /nonexistent/asr.gguf");

  // Paddings of 0 pass.
  Records zero_padding;
  zero_padding.streaming.left_padding = 0.0f;
  zero_padding.streaming.right_padding = 0.0f;
  vocet_speech_asr_destroy(create(zero_padding, path));
  vocet_speech_asr_destroy(nullptr);
}

TEST_F(AsrApiTest, OptionalModelsAreLoadedOnlyWhenTheyWouldBeUsed) {
  // A VAD path without gating or VAD end of utterance is never opened.
  const std::string path = model_path();
  Records vad;
  vad.vad.vad_model_path = "/nonexistent/vad.gguf";
  vocet_speech_asr_destroy(create(vad, path));
  vad.vad.vad_mask = true;
  vocet_speech_asr_model* model = nullptr;
  EXPECT_EQ(vocet_speech_asr_create(&vad.config, &model), 3);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "Failed to load GGML file: /nonexistent/vad.gguf");

  // The model writes its own full stops ("▁."): the PnC path is ignored with a warning.
  Records pnc;
  pnc.postprocess.pnc_model_path = "/nonexistent/pnc.gguf";
  ::testing::internal::CaptureStderr();
  vocet_speech_asr_destroy(create(pnc, path));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[pnc] WARNING: model emits its own punctuation"),
            std::string::npos);
  // A plain-text model loads it.
  const std::string plain = model_path({kWord, "b", "\xE2\x96\x81" "c", "d", "\xE2\x96\x81" ",", "e"});
  pnc.model.model_path = plain.c_str();
  EXPECT_EQ(vocet_speech_asr_create(&pnc.config, &model), 3);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "Failed to load GGML file: /nonexistent/pnc.gguf");
}

TEST_F(AsrApiTest, OptionsDefaultBytes) {
  vocet_speech_asr_recognition_options o;
  std::memset(&o, 0xAB, sizeof o);
  EXPECT_EQ(vocet_speech_asr_recognition_options_default(&o), &o);
  EXPECT_EQ(o.size, 72u);
  EXPECT_EQ(o.max_alternatives, 1);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&o);
  for (std::size_t i = 8; i < 72; ++i) {
    if (i >= 56 && i < 60) continue;  // max_alternatives
    EXPECT_EQ(bytes[i], 0) << "byte " << i;
  }
}

TEST_F(AsrApiTest, RecognizeOneBuffer) {
  Records r;
  const std::string words = text_file("  Damn\r\n\n");
  r.postprocess.profanity_words_path = words.c_str();
  vocet_speech_asr_model* model = create(r, model_path());
  ASSERT_NE(model, nullptr);
  const std::vector<float> audio = second();
  vocet_speech_asr_result* result = reinterpret_cast<vocet_speech_asr_result*>(1);

  EXPECT_EQ(vocet_speech_asr_recognize_f32(model, nullptr, nullptr, 16000, 16000, &result), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "empty audio");
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(vocet_speech_asr_recognize_f32(model, nullptr, audio.data(), 0, 16000, &result), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "empty audio");
  EXPECT_EQ(vocet_speech_asr_recognize_f32(model, nullptr, audio.data(), audio.size(), 7999, &result), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "input sample rate must be between 8000 and 96000 Hz");
  vocet_speech_asr_recognition_options diarize = options();
  diarize.diarization = true;
  EXPECT_EQ(vocet_speech_asr_recognize_f32(model, &diarize, audio.data(), audio.size(), 16000, &result), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(),
               "speaker diarization requested but no diarizer model is loaded (start the server with --diar-model)");

  vocet_speech_asr_recognition_options o = options();
  o.word_details = true;
  ASSERT_EQ(vocet_speech_asr_recognize_f32(model, &o, audio.data(), audio.size(), 16000, &result), 0);
  EXPECT_STREQ(vocet_speech_asr_result_transcript(result, 0), "damn");
  EXPECT_TRUE(vocet_speech_asr_result_is_final(result));
  EXPECT_EQ(vocet_speech_asr_result_channel_tag(result), 1);
  EXPECT_FLOAT_EQ(vocet_speech_asr_result_audio_processed(result), 1.0f);
  ASSERT_EQ(vocet_speech_asr_result_alternative_count(result), 1u);
  ASSERT_EQ(vocet_speech_asr_result_word_count(result, 0), 1u);
  EXPECT_STREQ(vocet_speech_asr_result_word_text(result, 0, 0), "damn");
  EXPECT_EQ(vocet_speech_asr_result_word_start_time(result, 0, 0), 0);
  EXPECT_EQ(vocet_speech_asr_result_word_end_time(result, 0, 0), 40);
  EXPECT_EQ(vocet_speech_asr_result_word_speaker_tag(result, 0, 0), 0);
  EXPECT_EQ(vocet_speech_asr_result_language_count(result, 0), 0u);
  // Out of range: "" and 0, never null.
  EXPECT_STREQ(vocet_speech_asr_result_word_text(result, 0, 1), "");
  EXPECT_STREQ(vocet_speech_asr_result_transcript(result, 1), "");
  EXPECT_STREQ(vocet_speech_asr_result_language_code(result, 0, 0), "");
  vocet_speech_asr_result_destroy(result);

  // The profanity filter masks the transcript and the words; at 44.1 kHz the
  // buffer is resampled first.
  o.profanity_filter = true;
  const std::vector<float> cd(44100, 0.1f);
  ASSERT_EQ(vocet_speech_asr_recognize_f32(model, &o, cd.data(), cd.size(), 44100, &result), 0);
  EXPECT_STREQ(vocet_speech_asr_result_transcript(result, 0), "d***");
  EXPECT_STREQ(vocet_speech_asr_result_word_text(result, 0, 0), "d***");
  EXPECT_NEAR(vocet_speech_asr_result_audio_processed(result), 1.0f, 0.01f);
  vocet_speech_asr_result_destroy(result);

  // A record of size 26 reads word_details and nothing after it.
  o.size = 26;
  ASSERT_EQ(vocet_speech_asr_recognize_f32(model, &o, audio.data(), audio.size(), 0, &result), 0);
  EXPECT_STREQ(vocet_speech_asr_result_transcript(result, 0), "damn");
  EXPECT_EQ(vocet_speech_asr_result_word_count(result, 0), 1u);
  vocet_speech_asr_result_destroy(result);
  vocet_speech_asr_destroy(model);
}

TEST_F(AsrApiTest, StreamsHandOutTheHeldFinalOnce) {
  Records r;
  vocet_speech_asr_model* model = create(r, model_path());
  ASSERT_NE(model, nullptr);
  vocet_speech_asr_stream* stream = nullptr;
  EXPECT_EQ(vocet_speech_asr_streaming_recognize(nullptr, nullptr, &stream), 1);
  ASSERT_EQ(vocet_speech_asr_streaming_recognize(model, nullptr, &stream), 0);

  const std::vector<float> audio(48000, 0.1f);
  EXPECT_EQ(vocet_speech_asr_stream_push_f32(stream, nullptr, 0, -5), 0);
  EXPECT_EQ(vocet_speech_asr_stream_push_f32(stream, nullptr, 10, 16000), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "audio samples must not be null when n_samples is nonzero");
  ASSERT_EQ(vocet_speech_asr_stream_push_f32(stream, audio.data(), 24000, 48000), 0);
  EXPECT_EQ(vocet_speech_asr_stream_push_f32(stream, audio.data(), 100, 44100), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "input sample rate cannot change within a stream");
  EXPECT_EQ(vocet_speech_asr_stream_push_f32(stream, audio.data(), 100, 0), 1);  // 0 is the model's 16 kHz
  ASSERT_EQ(vocet_speech_asr_stream_push_f32(stream, audio.data() + 24000, 24000, 48000), 0);

  vocet_speech_asr_result* result = nullptr;
  ASSERT_EQ(vocet_speech_asr_stream_next(stream, &result), 0);
  if (result != nullptr) {  // a partial result: the raw text, no words
    EXPECT_FALSE(vocet_speech_asr_result_is_final(result));
    EXPECT_EQ(vocet_speech_asr_result_confidence(result, 0), 0.0f);
    EXPECT_EQ(vocet_speech_asr_result_word_count(result, 0), 0u);
    vocet_speech_asr_result_destroy(result);
  }
  ASSERT_EQ(vocet_speech_asr_stream_finish(stream), 0);
  ASSERT_EQ(vocet_speech_asr_stream_next(stream, &result), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(vocet_speech_asr_result_is_final(result));
  EXPECT_STREQ(vocet_speech_asr_result_transcript(result, 0), "damn");
  vocet_speech_asr_result_destroy(result);
  result = reinterpret_cast<vocet_speech_asr_result*>(1);
  ASSERT_EQ(vocet_speech_asr_stream_next(stream, &result), 0);
  EXPECT_EQ(result, nullptr);

  EXPECT_EQ(vocet_speech_asr_stream_push_f32(stream, audio.data(), 100, 48000), 3);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "cannot append audio after resampler finish");
  vocet_speech_asr_stream_close(stream);
  vocet_speech_asr_stream_close(nullptr);

  EXPECT_EQ(vocet_speech_asr_stream_next(nullptr, &result), 1);
  EXPECT_EQ(vocet_speech_asr_stream_finish(nullptr), 1);
  EXPECT_EQ(vocet_speech_asr_stream_force_endpoint(nullptr), 1);
  vocet_speech_asr_destroy(model);
}

// Endpointing through the records and the stream functions: each case pushes
// seconds of audio one at a time and reads what the stream hands out after
// each; "F" is a final "damn", "-" no final. The model's token never ends
// (every frame is its token), so no silence ends the utterance, even with
// token-silence endpointing at 300 ms; a forced end does.
TEST_F(AsrApiTest, AForcedEndpointEndsTheUtteranceBeforeTheStreamEnds) {
  struct EndpointCase {
    const char* name;
    bool endpointing;
    int32_t request_silence_ms;  // the stream's, 0: the recognizer's
    int forced_after;            // force_endpoint after this second, -1: never
    std::string outcome;         // after each second
  };
  const EndpointCase cases[] = {
      {"off", false, 0, -1, "--"},
      {"forced with endpointing off", false, 0, 0, "F-"},
      {"forced with endpointing on", true, 300, 1, "-F"},
  };
  const std::string path = model_path();
  for (const EndpointCase& c : cases) {
    Records r;
    // Windows of 1.12 s stay within the tiny model's 64 positions.
    r.streaming.left_padding = r.streaming.right_padding = 0.48f;
    vocet_speech_asr_endpoint_config endpoint{sizeof endpoint, c.endpointing, false, 800};
    r.config.endpoint = &endpoint;
    vocet_speech_asr_model* model = create(r, path);
    ASSERT_NE(model, nullptr) << c.name;
    vocet_speech_asr_recognition_options o = options();
    o.endpoint_silence_ms = c.request_silence_ms;
    vocet_speech_asr_stream* stream = nullptr;
    ASSERT_EQ(vocet_speech_asr_streaming_recognize(model, &o, &stream), 0);
    const std::vector<float> audio = second();
    std::string outcome;
    for (int s = 0; s < static_cast<int>(c.outcome.size()); ++s) {
      ASSERT_EQ(vocet_speech_asr_stream_push_f32(stream, audio.data(), audio.size(), 16000), 0);
      if (s == c.forced_after) {
        ASSERT_EQ(vocet_speech_asr_stream_force_endpoint(stream), 0);
      }
      char mark = '-';
      for (vocet_speech_asr_result* result = nullptr;;) {
        ASSERT_EQ(vocet_speech_asr_stream_next(stream, &result), 0) << c.name << ": " << vocet_speech_asr_last_error();
        if (result == nullptr) break;
        if (vocet_speech_asr_result_is_final(result)) {
          mark = 'F';
          EXPECT_STREQ(vocet_speech_asr_result_transcript(result, 0), "damn") << c.name;
        }
        vocet_speech_asr_result_destroy(result);
      }
      outcome += mark;
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    vocet_speech_asr_stream_close(stream);
    vocet_speech_asr_destroy(model);
  }
}

TEST_F(AsrApiTest, PunctuationComesFromThePncModelOfAPlainTextModel) {
  testing::TinyPncModel pnc;
  pnc.tensors["pnc.punct_head.bias"] = {0.0f, 0.0f, 50.0f, 0.0f};  // "."
  pnc.tensors["pnc.capit_head.bias"] = {0.0f, 50.0f};              // "U"
  GgufWriter file;
  pnc.add_to(file);
  const std::string pnc_path = write(file).string();
  const std::string hello = "\xE2\x96\x81" "hello";
  Records r;
  r.postprocess.pnc_model_path = pnc_path.c_str();
  vocet_speech_asr_model* model = create(r, model_path({hello, "b", "c", "d", "\xE2\x96\x81" ",", "e"}));
  ASSERT_NE(model, nullptr);
  const std::vector<float> audio = second();
  vocet_speech_asr_recognition_options o = options();
  vocet_speech_asr_result* result = nullptr;
  o.punctuation = true;
  ASSERT_EQ(vocet_speech_asr_recognize_f32(model, &o, audio.data(), audio.size(), 16000, &result), 0);
  EXPECT_STREQ(vocet_speech_asr_result_transcript(result, 0), "Hello.");
  vocet_speech_asr_result_destroy(result);
  // Without the flag: the plain form, no PnC.
  o.punctuation = false;
  ASSERT_EQ(vocet_speech_asr_recognize_f32(model, &o, audio.data(), audio.size(), 16000, &result), 0);
  EXPECT_STREQ(vocet_speech_asr_result_transcript(result, 0), "hello");
  vocet_speech_asr_result_destroy(result);
  vocet_speech_asr_destroy(model);
}

TEST_F(AsrApiTest, SummaryAndModeLinesAreWrittenOnce) {
  testing::TinySortformer diarizer(false, 8, "", 600);
  const std::string diar_path = write(diarizer.file).string();
  Records r;
  vocet_speech_asr_diarizer_config diar{sizeof diar, diar_path.c_str(), -1, -1, -1, -1, -1, -1};
  r.config.diarizer = &diar;
  ::testing::internal::CaptureStderr();
  vocet_speech_asr_model* model = create(r, model_path());
  ASSERT_NE(model, nullptr);
  const std::vector<float> audio = second();
  vocet_speech_asr_result* result = nullptr;
  vocet_speech_asr_recognition_options o = options();
  o.diarization = true;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(vocet_speech_asr_recognize_f32(model, &o, audio.data(), audio.size(), 16000, &result), 0);
    ASSERT_EQ(vocet_speech_asr_result_word_count(result, 0), 1u);  // diarization turns the words on
    EXPECT_GE(vocet_speech_asr_result_word_speaker_tag(result, 0, 0), 0);
    EXPECT_LE(vocet_speech_asr_result_word_speaker_tag(result, 0, 0), 3);
    vocet_speech_asr_result_destroy(result);
  }
  vocet_speech_asr_stream* stream = nullptr;
  ASSERT_EQ(vocet_speech_asr_streaming_recognize(model, nullptr, &stream), 0);
  vocet_speech_asr_stream_close(stream);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("[asr] model=asr head=ctc backend=CPU diarization=on\n"), std::string::npos) << lines;
  const auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = lines.find(line); at != std::string::npos; at = lines.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[asr] mode=offline head=ctc attention=full-context\n"), 1u) << lines;
  EXPECT_EQ(count("[asr] mode=streaming head=ctc chunk=0.16s left=1.92s right=1.92s window=4.00s\n"), 1u) << lines;
  vocet_speech_asr_destroy(model);
}

TEST_F(AsrApiTest, AccessorsOfANullResult) {
  EXPECT_EQ(vocet_speech_asr_result_alternative_count(nullptr), 0u);
  EXPECT_STREQ(vocet_speech_asr_result_transcript(nullptr, 0), "");
  EXPECT_EQ(vocet_speech_asr_result_confidence(nullptr, 0), 0.0f);
  EXPECT_EQ(vocet_speech_asr_result_language_count(nullptr, 0), 0u);
  EXPECT_STREQ(vocet_speech_asr_result_language_code(nullptr, 0, 0), "");
  EXPECT_EQ(vocet_speech_asr_result_word_count(nullptr, 0), 0u);
  EXPECT_STREQ(vocet_speech_asr_result_word_text(nullptr, 0, 0), "");
  EXPECT_EQ(vocet_speech_asr_result_word_start_time(nullptr, 0, 0), 0);
  EXPECT_EQ(vocet_speech_asr_result_word_end_time(nullptr, 0, 0), 0);
  EXPECT_EQ(vocet_speech_asr_result_word_confidence(nullptr, 0, 0), 0.0f);
  EXPECT_EQ(vocet_speech_asr_result_word_speaker_tag(nullptr, 0, 0), 0);
  EXPECT_FALSE(vocet_speech_asr_result_is_final(nullptr));
  EXPECT_EQ(vocet_speech_asr_result_channel_tag(nullptr), 0);
  EXPECT_EQ(vocet_speech_asr_result_audio_processed(nullptr), 0.0f);
  vocet_speech_asr_result_destroy(nullptr);
}

}  // namespace
}  // namespace vocet_speech::asr
