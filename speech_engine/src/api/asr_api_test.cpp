// The recognition functions over tiny CTC model files: the configuration
// and options records, whole-buffer recognition, streams with their held
// final result, and the result accessors.
#include <gtest/gtest.h>
#include <sentencepiece_processor.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asr/encoder/testing/encoder_reference.h"
#include "asr/decoding/ctc_decoder.h"
#include "asr/diarization/testing/tiny_sortformer.h"
#include "asr/features/fe.h"
#include "asr/model/ctc_model.h"
#include "asr/model/testing/tiny_ctc_model.h"
#include "asr/model/testing/tiny_rnnt_model.h"
#include "asr/recognizer.h"
#include "asr/model/testing/tiny_tokenizer.h"
#include "asr/pnc/testing/tiny_pnc_model.h"
#include "vocet_speech.h"

namespace vocet_speech::asr {
namespace {

using testing::GgufWriter;
using testing::speechlike;
using testing::TinyCtcModel;
using testing::TinyRnntModel;

constexpr const char* kWord = "\xE2\x96\x81" "damn";

// Records of a processor-only recognizer over a model path.
struct Records {
  vocet_speech_asr_backend_config backend{sizeof backend, -1, 0};
  vocet_speech_asr_model_config model{sizeof model, nullptr, nullptr};
  vocet_speech_asr_streaming_config streaming{sizeof streaming, 0.16f, 1.92f, 1.92f, 1};
  vocet_speech_asr_vad_config vad{sizeof vad, nullptr, false, 0.5f, 0.3f};
  vocet_speech_asr_postprocess_config postprocess{sizeof postprocess, nullptr, nullptr, nullptr};
  vocet_speech_asr_config config{sizeof config, &backend, &model, &streaming, nullptr, &vad, nullptr,
                                 &postprocess, nullptr, nullptr};
};

class AsrApiTest : public testing::ModelFileTest {
 protected:
  vocet_speech::asr::testing::ScopedRecognizerThreads threads_{1};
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

// ---- Models through the C functions --------------------------------------

struct Transcript {
  std::string text;
  float confidence = 0.0f;
  std::vector<std::string> words;
  std::vector<int32_t> starts, ends;
  std::vector<float> word_confidences;
  bool operator==(const Transcript&) const = default;
};

void PrintTo(const Transcript& t, std::ostream* os) {
  *os << '"' << t.text << "\" (" << t.words.size() << " words, confidence " << t.confidence << ")";
}

Transcript transcript_of(const vocet_speech_asr_result* result) {
  Transcript t;
  t.text = vocet_speech_asr_result_transcript(result, 0);
  t.confidence = vocet_speech_asr_result_confidence(result, 0);
  for (size_t i = 0; i < vocet_speech_asr_result_word_count(result, 0); ++i) {
    t.words.emplace_back(vocet_speech_asr_result_word_text(result, 0, i));
    t.starts.push_back(vocet_speech_asr_result_word_start_time(result, 0, i));
    t.ends.push_back(vocet_speech_asr_result_word_end_time(result, 0, i));
    t.word_confidences.push_back(vocet_speech_asr_result_word_confidence(result, 0, i));
  }
  return t;
}

class AsrApiModelTest : public AsrApiTest {
 protected:
  std::string file_of(const TinyRnntModel& tiny, const std::function<void(GgufWriter&)>& extra = {}) {
    GgufWriter file;
    tiny.add_to(file);
    if (extra) extra(file);
    return write(file).string();
  }
  std::string file_of(const TinyCtcModel& tiny, const char* arch = "asr", const std::string& prefix = "asr",
                      const std::function<void(GgufWriter&)>& extra = {}) {
    GgufWriter file;
    tiny.add_to(file, arch, prefix);
    if (extra) extra(file);
    return write(file).string();
  }
  // Tiny models with room for a second of audio in one pass.
  static TinyCtcModel ctc() {
    TinyCtcModel tiny;
    tiny.encoder.pos_emb_max_len = 64;
    tiny.weights = testing::EncoderWeights(tiny.encoder, GGML_TYPE_F32);
    return tiny;
  }
  static TinyRnntModel rnnt(std::vector<int32_t> durations = {}) {
    TinyRnntModel tiny(std::move(durations));
    tiny.encoder.pos_emb_max_len = 64;
    tiny.weights = testing::EncoderWeights(tiny.encoder, GGML_TYPE_F32);
    tiny.out_b[static_cast<std::size_t>(tiny.blank())] = -1.0f;  // emits often
    return tiny;
  }
  // The plain front end and encoder of the reference: joint-projected frames.
  static std::vector<float> reference_encoding(const TinyRnntModel& tiny, const std::vector<float>& audio,
                                               int64_t& frames) {
    std::vector<float> features;
    int32_t t = 0;
    PreprocessorConfig front;
    front.features = tiny.encoder.feat_in;
    MelSpectrogramExtractor frontend(front, nullptr, {});
    frontend.compute(audio.data(), audio.size(), features, t, true, true);
    return tiny.encode(features, t, frames);
  }
  // Transducer decoding runs a graph per token: a quarter of a second keeps
  // these tests quick.
  static std::vector<float> quarter(uint32_t seed) { return speechlike(4000, seed); }
  // One whole-buffer recognition with word details; fails the test on an error.
  Transcript recognize(vocet_speech_asr_model* model, const std::vector<float>& audio,
                       const vocet_speech_asr_recognition_options* given = nullptr) {
    vocet_speech_asr_recognition_options o = options();
    o.word_details = true;
    vocet_speech_asr_result* result = nullptr;
    const int32_t status = vocet_speech_asr_recognize_f32(model, given != nullptr ? given : &o, audio.data(),
                                                          audio.size(), 16000, &result);
    EXPECT_EQ(status, 0) << vocet_speech_asr_last_error();
    Transcript t = transcript_of(result);
    vocet_speech_asr_result_destroy(result);
    return t;
  }
  // `run` over `a` and over `b` from two threads on one model with batching
  // on: each must give what it gave alone.
  using Run = std::function<Transcript(vocet_speech_asr_model*, const std::vector<float>&)>;
  void expect_batched_runs_alike(const std::string& path, const Run& run, const std::vector<float>& a,
                                 const std::vector<float>& b, const Transcript& want_a, const Transcript& want_b) {
    vocet_speech_asr_batching_config batching{sizeof batching, true, 1024, 5000, 2048, 20000, 16};
    Records batched;
    batched.config.batching = &batching;
    vocet_speech_asr_model* model = create(batched, path);
    ASSERT_NE(model, nullptr);
    Transcript got_a, got_b;
    std::thread first([&] { got_a = run(model, a); });
    std::thread second_one([&] { got_b = run(model, b); });
    first.join();
    second_one.join();
    EXPECT_EQ(got_a, want_a) << path;
    EXPECT_EQ(got_b, want_b) << path;
    vocet_speech_asr_destroy(model);
  }
};

TEST_F(AsrApiModelTest, ModelFilesAreRefusedAtCreateWithTheirTexts) {
  const std::string text = next("text", ".gguf", [](const auto& path) { std::ofstream(path) << "not a model"; }).string();
  const auto s2s = [](std::vector<std::pair<std::string, std::vector<int64_t>>> tensors) {
    return [tensors](GgufWriter& f) {
      for (const auto& [name, shape] : tensors) {
        int64_t n = 1;
        for (const int64_t e : shape) n *= e;
        f.add_tensor(name, GGML_TYPE_F32, shape, testing::random_values(static_cast<std::size_t>(n), 3));
      }
    };
  };
  const auto u32 = [](const char* key, uint32_t value) { return [=](GgufWriter& f) { f.set_u32(key, value); }; };
  struct Case {
    const char* name;
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"head type spelled in capitals",
       file_of(ctc(), "asr", "asr", [](GgufWriter& f) { f.set_string("asr.head_type", "RNNT"); }),
       "Unknown asr.head_type='RNNT'"},
      {"the legacy transducer layout", file_of(ctc(), "vocet"),
       "Legacy RNNT GGUF detected. Re-export via convert_model.py to produce the supported conv-weight layout + "
       "asr.* metadata namespace."},
      {"another architecture", file_of(ctc(), "speechnet2"),
       "Unknown general.architecture='speechnet2'. Supported: 'asr' (preferred), 'parakeet-ctc'."},
      {"not a model file", text, "Failed to load GGML file: " + text},
      {"half a projection", file_of(rnnt(), s2s({{"proj.bias", {6}}})),
       "S2S perception requires both proj.weight and proj.bias"},
      {"a projection of another width", file_of(rnnt(), s2s({{"proj.weight", {6, 8}}, {"proj.bias", {8}}})),
       "S2S proj.weight has incompatible encoder geometry"},
      {"projection keys that disagree",
       file_of(rnnt(),
               [&](GgufWriter& f) {
                 s2s({{"proj.weight", {8, 6}}, {"proj.bias", {6}}})(f);
                 f.set_u32("s2s.perception.proj.in_dim", 7);
               }),
       "S2S projection metadata does not match proj.weight"},
      {"blank outside the vocabulary", file_of(rnnt(), u32("asr.rnnt.blank_id", 7)),
       "asr.rnnt.blank_id 7 is outside the vocabulary of 7 classes (asr.rnnt.vocab_size)"},
      {"no predictor width", file_of(rnnt(), u32("asr.rnnt.pred_hidden", 0)),
       "asr.rnnt.pred_hidden must be at least 1 (got 0)"},
  };
  for (const Case& c : cases) {
    Records r;
    r.model.model_path = c.path.c_str();
    vocet_speech_asr_model* model = reinterpret_cast<vocet_speech_asr_model*>(1);
    EXPECT_EQ(vocet_speech_asr_create(&r.config, &model), 3) << c.name;
    EXPECT_EQ(model, nullptr) << c.name;
    EXPECT_EQ(vocet_speech_asr_last_error(), c.text) << c.name;
  }

  // The process goes on: a file without an architecture loads with the legacy keys and recognizes.
  TinyCtcModel legacy = ctc();
  std::fill(legacy.head_w.begin(), legacy.head_w.end(), 0.0f);
  std::fill(legacy.head_b.begin(), legacy.head_b.end(), 0.0f);
  legacy.head_b[2] = 10.0f;  // "▁c" everywhere
  Records r;
  vocet_speech_asr_model* model = create(r, file_of(legacy, nullptr, "parakeet-ctc"));
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(recognize(model, second()).text, "c");
  vocet_speech_asr_destroy(model);
}

TEST_F(AsrApiModelTest, CtcResultsAreTheGreedyDecodeOfTheModelsFrames) {
  // Random weights; classes 4 and 5 have no piece: they count in the
  // confidence but add no text.
  TinyCtcModel tiny = ctc();
  tiny.vocabulary.resize(4);
  // The encoder's frames differ little on random weights: centre the head on
  // their mean and make it steep, so that neighbouring frames pick different
  // classes.
  std::vector<float> audio = speechlike(16000, 21);
  {
    std::vector<float> features;
    int32_t t = 0;
    PreprocessorConfig front;
    front.features = tiny.encoder.feat_in;
    MelSpectrogramExtractor(front, nullptr, {}).compute(audio.data(), audio.size(), features, t, true, true);
    int64_t frames = 0;
    const std::vector<float> y = tiny.weights.full(features, t, 1, {}, frames);
    const int64_t d = tiny.encoder.d_model;
    for (float& w : tiny.head_w) w *= 40.0f;
    for (int32_t v = 0; v < tiny.width(); ++v) {
      double bias = 0.0;
      for (int64_t f = 0; f < frames; ++f) {
        for (int64_t k = 0; k < d; ++k) bias -= tiny.head_w[static_cast<std::size_t>(v * d + k)] * y[static_cast<std::size_t>(f * d + k)];
      }
      tiny.head_b[static_cast<std::size_t>(v)] = static_cast<float>(bias / static_cast<double>(frames));
    }
  }
  const std::string path = file_of(tiny);

  // The model's own frames, decoded greedily.
  ggml_runtime::BackendSet backends{ggml_runtime::BackendOptions{}};
  const std::unique_ptr<AsrModel> loaded = AsrModel::load(&backends, path, BatchingOptions{});
  auto& model = dynamic_cast<CtcModel&>(*loaded);
  std::vector<int32_t> ids;
  std::vector<float> probs;
  int32_t frames = 0;
  model.infer_samples_full(audio.data(), audio.size(), ids, probs, frames);
  ASSERT_NE(std::find(ids.begin(), ids.begin() + frames, 4), ids.begin() + frames) << "a class without a piece is emitted";
  GreedyCtcDecoder reference(model.head_config().blank_id, model.vocabulary());
  reference.set_word_tracking(true);
  const std::vector<int32_t> tokens = reference.decode_frames(ids.data(), probs.data(), frames, 0);
  reference.finish_word();
  Transcript want;
  want.text = tokens_to_text(tokens, model.vocabulary());
  want.confidence = reference.confidence();
  for (const DecodedWord& w : reference.words()) {
    want.words.push_back(w.text);
    want.starts.push_back(static_cast<int32_t>(w.start * 40));  // frames of 40 ms at subsampling 4
    want.ends.push_back(static_cast<int32_t>(w.end * 40));
    want.word_confidences.push_back(w.confidence);
  }
  ASSERT_GE(want.words.size(), 2u);

  Records r;
  vocet_speech_asr_model* handle = create(r, path);
  ASSERT_NE(handle, nullptr);
  const Transcript got = recognize(handle, audio);
  EXPECT_EQ(got.text, want.text);
  EXPECT_NEAR(got.confidence, want.confidence, 1e-6);
  EXPECT_EQ(got.words, want.words);
  EXPECT_EQ(got.starts, want.starts);
  EXPECT_EQ(got.ends, want.ends);
  ASSERT_EQ(got.word_confidences.size(), want.word_confidences.size());
  for (std::size_t i = 0; i < got.word_confidences.size(); ++i) {
    EXPECT_NEAR(got.word_confidences[i], want.word_confidences[i], 1e-6) << i;
  }
  vocet_speech_asr_destroy(handle);
}

TEST_F(AsrApiModelTest, TransducerResultsFollowTheReferenceDecode) {
  const std::vector<float> audio = quarter(22);
  for (const bool tdt : {false, true}) {
    const TinyRnntModel tiny = tdt ? rnnt({0, 1, 2}) : rnnt();
    // The reference: the front end, the plain encoder and the greedy loop written out.
    int64_t frames = 0;
    const auto encoded = reference_encoding(tiny, audio, frames);
    const auto emissions = tdt ? tiny.greedy_tdt(encoded, frames) : tiny.greedy_rnnt(encoded, frames);
    // A mark (".", id 4) only right after a word. A word starts at its
    // first kept piece: the first of all, or one with the word marker.
    std::vector<int32_t> tokens, starts;
    for (const auto& [token, frame] : emissions) {
      if (token == 4 && (tokens.empty() || tokens.back() == 4)) continue;
      if (tokens.empty() || tiny.pieces[static_cast<std::size_t>(token)].rfind("\xE2\x96\x81", 0) == 0) {
        starts.push_back(static_cast<int32_t>(frame * 40));
      }
      tokens.push_back(token);
    }
    ASSERT_GE(tokens.size(), 2u) << tdt;
    const std::string want = tokens_to_text(tokens, tiny.pieces);

    Records r;
    vocet_speech_asr_model* model = create(r, file_of(tiny));
    ASSERT_NE(model, nullptr);
    const Transcript first = recognize(model, audio);
    EXPECT_EQ(first.text, want) << tdt;
    EXPECT_EQ(first.confidence, 1.0f) << tdt;
    EXPECT_EQ(first.starts, starts) << tdt;
    // Reused predictor slots start from zeros: the same audio again, the same result.
    if (!tdt) {
      EXPECT_EQ(recognize(model, audio), first);
    }
    vocet_speech_asr_destroy(model);
  }
}

TEST_F(AsrApiModelTest, AJointThatNeverSaysBlankEmitsMaxSymbolsPerFrame) {
  const std::vector<float> audio = quarter(23);
  struct Case {
    uint32_t in_file;
    std::size_t per_frame;
  };
  for (const Case c : {Case{3, 3}, Case{0, 1}}) {
    TinyRnntModel tiny = rnnt();
    tiny.pieces = {"\xE2\x96\x81" "a", "b", "c", "d", "e", "f"};
    std::fill(tiny.out_w.begin(), tiny.out_w.end(), 0.0f);
    std::fill(tiny.out_b.begin(), tiny.out_b.end(), 0.0f);
    tiny.out_b[0] = 5.0f;  // "▁a" at every step: each token its own word
    Records r;
    vocet_speech_asr_model* model =
        create(r, file_of(tiny, [&](GgufWriter& f) { f.set_u32("asr.rnnt.max_symbols_per_step", c.in_file); }));
    ASSERT_NE(model, nullptr);
    const Transcript got = recognize(model, audio);
    int64_t frames = 0;
    reference_encoding(tiny, audio, frames);
    ASSERT_GT(frames, 1);
    EXPECT_EQ(got.words.size(), static_cast<std::size_t>(frames) * c.per_frame) << c.in_file;
    EXPECT_EQ(got.starts.back(), (frames - 1) * 40) << c.in_file;
    vocet_speech_asr_destroy(model);
  }
}

TEST_F(AsrApiModelTest, TheDecoderKindAndTheEncoderDecideWhatCanStream) {
  const std::vector<float> audio = speechlike(8000, 24);
  vocet_speech_asr_decoder_config lm{};
  lm.size = sizeof lm;
  lm.decoder_kind = 1;
  const std::string flashlight = "flashlight decoder requires VOCET_SPEECH_WITH_FLASHLIGHT=ON";
  vocet_speech_asr_stream* stream = nullptr;
  vocet_speech_asr_result* result = nullptr;

  // CTC with the language-model decoder: refused before any audio.
  Records ctc_records;
  ctc_records.config.decoder = &lm;
  vocet_speech_asr_model* model = create(ctc_records, model_path());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(vocet_speech_asr_streaming_recognize(model, nullptr, &stream), 3);
  EXPECT_EQ(vocet_speech_asr_last_error(), flashlight);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(vocet_speech_asr_recognize_f32(model, nullptr, audio.data(), audio.size(), 16000, &result), 3);
  EXPECT_EQ(vocet_speech_asr_last_error(), flashlight);
  vocet_speech_asr_destroy(model);

  // A transducer decodes greedily whatever the kind: a cache-aware one streams.
  Records cache_records;
  cache_records.config.decoder = &lm;
  model = create(cache_records, file_of(TinyRnntModel::cache_aware()));
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(vocet_speech_asr_streaming_recognize(model, nullptr, &stream), 0) << vocet_speech_asr_last_error();
  ASSERT_EQ(vocet_speech_asr_stream_push_f32(stream, audio.data(), audio.size(), 16000), 0);
  ASSERT_EQ(vocet_speech_asr_stream_finish(stream), 0);
  ASSERT_EQ(vocet_speech_asr_stream_next(stream, &result), 0);
  EXPECT_TRUE(vocet_speech_asr_result_is_final(result));
  EXPECT_FLOAT_EQ(vocet_speech_asr_result_audio_processed(result), 0.5f);
  vocet_speech_asr_result_destroy(result);
  vocet_speech_asr_stream_close(stream);
  vocet_speech_asr_destroy(model);

  // An offline-only transducer opens no stream (its whole buffers are recognized above).
  Records offline_records;
  model = create(offline_records, file_of(rnnt()));
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(vocet_speech_asr_streaming_recognize(model, nullptr, &stream), 3);
  EXPECT_STREQ(vocet_speech_asr_last_error(),
               "this transducer encoder is offline-only and cannot serve StreamingRecognize");
  EXPECT_EQ(stream, nullptr);
  vocet_speech_asr_destroy(model);
}

TEST_F(AsrApiModelTest, BufferedStreamsWaitForTheirFirstWindowAndEndOnRequest) {
  Records r;
  vocet_speech_asr_model* model = create(r, model_path());
  ASSERT_NE(model, nullptr);
  const std::vector<float> audio(48000, 0.1f);
  vocet_speech_asr_stream* stream = nullptr;
  vocet_speech_asr_result* result = nullptr;

  // Chunk 0.16 s plus the 1.92 s right padding: 33280 samples before the first result.
  ASSERT_EQ(vocet_speech_asr_streaming_recognize(model, nullptr, &stream), 0);
  ASSERT_EQ(vocet_speech_asr_stream_push_f32(stream, audio.data(), 33279, 16000), 0);
  ASSERT_EQ(vocet_speech_asr_stream_next(stream, &result), 0);
  EXPECT_EQ(result, nullptr);
  ASSERT_EQ(vocet_speech_asr_stream_push_f32(stream, audio.data(), 1, 16000), 0);
  ASSERT_EQ(vocet_speech_asr_stream_next(stream, &result), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(vocet_speech_asr_result_is_final(result));
  EXPECT_FLOAT_EQ(vocet_speech_asr_result_audio_processed(result), 0.16f);
  EXPECT_STREQ(vocet_speech_asr_result_transcript(result, 0), "damn");
  vocet_speech_asr_result_destroy(result);

  // A forced end: the next result is final after one more chunk.
  ASSERT_EQ(vocet_speech_asr_stream_force_endpoint(stream), 0);
  ASSERT_EQ(vocet_speech_asr_stream_push_f32(stream, audio.data(), 2560, 16000), 0);
  ASSERT_EQ(vocet_speech_asr_stream_next(stream, &result), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(vocet_speech_asr_result_is_final(result));
  EXPECT_FLOAT_EQ(vocet_speech_asr_result_audio_processed(result), 0.32f);
  EXPECT_STREQ(vocet_speech_asr_result_transcript(result, 0), "damn");
  vocet_speech_asr_result_destroy(result);
  vocet_speech_asr_stream_close(stream);

  // Finished without audio: one final "" at 0 s.
  ASSERT_EQ(vocet_speech_asr_streaming_recognize(model, nullptr, &stream), 0);
  ASSERT_EQ(vocet_speech_asr_stream_finish(stream), 0);
  ASSERT_EQ(vocet_speech_asr_stream_next(stream, &result), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(vocet_speech_asr_result_is_final(result));
  EXPECT_STREQ(vocet_speech_asr_result_transcript(result, 0), "");
  EXPECT_EQ(vocet_speech_asr_result_audio_processed(result), 0.0f);
  vocet_speech_asr_result_destroy(result);
  vocet_speech_asr_stream_close(stream);
  vocet_speech_asr_destroy(model);
}

// A prompt-fusion model speaks its prompt's word on every frame (see
// speaks_its_prompt): the transcript shows which prompt a request's
// language selected, whole buffers (the offline encoder's one-hot input)
// and streams (the cache-aware encoder's tail) alike.
TEST_F(AsrApiModelTest, APromptFusionModelTranscribesByTheRequestedLanguage) {
  const std::vector<float> audio = quarter(41);
  const struct {
    bool stream;
    const char* language;
    const char* word;
  } cases[] = {{false, "en-US", "en"}, {false, "de-DE", "de"}, {false, "", "auto"},
               {false, "tlh-KL", "auto"}, {true, "de-DE", "de"},  {true, "tlh-KL", "auto"}};
  Records r;
  vocet_speech_asr_model* offline = create(r, file_of(TinyRnntModel::speaks_its_prompt()));
  vocet_speech_asr_model* streaming =
      create(r, file_of(TinyRnntModel::speaks_its_prompt(TinyRnntModel::cache_aware())));
  ASSERT_NE(offline, nullptr);
  ASSERT_NE(streaming, nullptr);
  for (const auto& c : cases) {
    vocet_speech_asr_recognition_options o = options();
    o.language = c.language;
    o.word_details = true;
    vocet_speech_asr_result* result = nullptr;
    if (c.stream) {
      vocet_speech_asr_stream* s = nullptr;
      ASSERT_EQ(vocet_speech_asr_streaming_recognize(streaming, &o, &s), 0) << vocet_speech_asr_last_error();
      ASSERT_EQ(vocet_speech_asr_stream_push_f32(s, audio.data(), audio.size(), 16000), 0);
      ASSERT_EQ(vocet_speech_asr_stream_finish(s), 0);
      // Partial results first, the final one last.
      for (vocet_speech_asr_result* next = nullptr;;) {
        ASSERT_EQ(vocet_speech_asr_stream_next(s, &next), 0);
        if (next == nullptr) break;
        vocet_speech_asr_result_destroy(result);
        result = next;
      }
      vocet_speech_asr_stream_close(s);
    } else {
      ASSERT_EQ(vocet_speech_asr_recognize_f32(offline, &o, audio.data(), audio.size(), 16000, &result), 0);
    }
    ASSERT_TRUE(vocet_speech_asr_result_is_final(result));
    const Transcript got = transcript_of(result);
    vocet_speech_asr_result_destroy(result);
    ASSERT_FALSE(got.words.empty()) << c.language << " stream " << c.stream;
    EXPECT_EQ(got.words, std::vector<std::string>(got.words.size(), c.word)) << c.language << " stream " << c.stream;
  }
  vocet_speech_asr_destroy(offline);
  vocet_speech_asr_destroy(streaming);
}

// Word boosting through the request's speech contexts, on a transducer
// whose joint says the same on every frame (one token a frame): "the" by
// logit 3 unless a boost lifts another piece above it. A phrase's first
// token gains the boost, the second token of a two-token phrase 3.69 times
// it; the largest boost of the request (5 at most, 1 for 0) counts for
// every phrase. The phrases go through the file's SentencePiece model.
TEST_F(AsrApiModelTest, WordBoostingFollowsThePhraseTreeThroughTheRequest) {
  const std::string spm = testing::trained_tokenizer();
  sentencepiece::SentencePieceProcessor words;
  ASSERT_TRUE(words.LoadFromSerializedProto(spm).ok());
  std::vector<std::string> pieces;
  for (int i = 0; i < words.GetPieceSize(); ++i) pieces.push_back(words.IdToPiece(i));
  const std::map<std::string, float> logits = {{"the", 3.0f},   {"of", 2.5f},     {"open", -1.9f},
                                               {"notes", -2.0f}, {"close", -3.0f}, {"notebook", 0.0f},
                                               {"meeting", 0.0f}};
  const auto model_file = [&](float blank, const std::string& spm_text) {
    testing::Floats out(pieces.size() + 1, -1.0f);
    for (const auto& [word, logit] : logits) {
      const int id = words.PieceToId("\xE2\x96\x81" + word);
      EXPECT_NE(id, words.unk_id()) << word;
      out[static_cast<std::size_t>(id)] = logit;
    }
    out.back() = blank;
    TinyRnntModel tiny = TinyRnntModel::constant_joint(pieces, std::move(out));
    tiny.encoder.pos_emb_max_len = 64;
    tiny.weights = testing::EncoderWeights(tiny.encoder, GGML_TYPE_F32);
    tiny.spm_model = spm_text;
    return file_of(tiny);
  };
  struct Context {
    std::vector<const char*> phrases;
    float boost;
  };
  struct Case {
    const char* name;
    const char* model;  // "speaks", "silent": blank wins, "broken": the key is not a model
    std::vector<Context> contexts;
    std::vector<std::string> cycle;  // the words of successive frames, repeated
  };
  const Case cases[] = {
      {"no boosting", "speaks", {}, {"the"}},
      {"a boosted word replaces the choice", "speaks", {{{"notebook"}, 4.0f}}, {"notebook"}},
      {"a boost below the margin", "speaks", {{{"notebook"}, 2.0f}}, {"the"}},
      {"a second token alone", "speaks", {{{"notes"}, 4.0f}}, {"the"}},
      {"a two-token phrase carries on", "speaks", {{{"meeting notes"}, 4.0f}}, {"meeting", "notes"}},
      {"10 acts as 5 (3.1 > 3)", "speaks", {{{"open"}, 10.0f}}, {"open"}},
      {"10 acts as 5 (2 < 3)", "speaks", {{{"close"}, 10.0f}}, {"the"}},
      {"0 acts as 1", "speaks", {{{"of"}, 0.0f}}, {"of"}},
      {"0.2 stays 0.2", "speaks", {{{"of"}, 0.2f}}, {"the"}},
      {"the request's largest boost", "speaks", {{{"notebook"}, 1.0f}, {{"close"}, 4.0f}}, {"notebook"}},
      {"a class name alone", "speaks", {{{"$CITY"}, 5.0f}}, {"the"}},
      {"a blank decision stays blank", "silent", {{{"notebook"}, 5.0f}}, {}},
      {"no tokenizer: no boosting", "broken", {{{"notebook"}, 4.0f}}, {"the"}},
  };
  const std::map<std::string, std::string> paths = {{"speaks", model_file(-10.0f, testing::base64(spm))},
                                                    {"silent", model_file(5.0f, testing::base64(spm))},
                                                    {"broken", model_file(-10.0f, testing::base64("no model"))}};
  std::map<std::string, vocet_speech_asr_model*> models;
  for (const auto& [name, path] : paths) {
    Records r;
    models[name] = create(r, path);
    ASSERT_NE(models[name], nullptr) << name;
  }
  const std::vector<float> audio = speechlike(2400, 42);  // a few frames, each a decoding step
  std::size_t frames = 0;
  for (const Case& c : cases) {
    std::vector<std::vector<const char*>> phrase_lists;
    std::vector<vocet_speech_asr_speech_context> contexts;
    for (const Context& given : c.contexts) phrase_lists.push_back(given.phrases);
    for (std::size_t i = 0; i < c.contexts.size(); ++i) {
      contexts.push_back({0, phrase_lists[i].data(), phrase_lists[i].size(), c.contexts[i].boost, 0});
    }
    vocet_speech_asr_recognition_options o = options();
    o.word_details = true;
    o.speech_contexts = contexts.data();
    o.speech_context_count = contexts.size();
    const Transcript got = recognize(models.at(c.model), audio, &o);
    if (frames == 0) frames = got.words.size();  // the first case speaks on every frame
    ASSERT_GE(frames, 3u);
    std::vector<std::string> want;
    for (std::size_t f = 0; !c.cycle.empty() && f < frames; ++f) want.push_back(c.cycle[f % c.cycle.size()]);
    EXPECT_EQ(got.words, want) << c.name;
  }
  for (const auto& [name, model] : models) vocet_speech_asr_destroy(model);
}

// The cache runner through the stream functions, on a cache-aware
// transducer (subsampling 8) whose joint never says blank: every encoder
// frame gives max_symbols_per_step (1) token, the word "a". A step
// takes K = R + 1 frames from N = 8K + 9 mel frames and moves on by 8K;
// the first runs once N real frames are held (9 zero frames then go in
// front), and pushes of 0.16 s bring 16 mel frames each (16p - 1 after p).
// finish adds N + 8K zero frames and runs the steps they allow.
TEST_F(AsrApiModelTest, TheCacheRunnerDecodesWholeStepsPerPushAndPadsAtFinish) {
  struct Case {
    int32_t right_context;  // -1: the model's 2
    // The words of the partial result after each push ("-": none), then of the final one.
    std::vector<std::string> counts;
  };
  const Case cases[] = {
      {1, {"-", "2", "4", "6", "8", "10", "12", "18"}},
      {-1, {"-", "-", "3", "6", "9", "9", "12", "21"}},
  };
  TinyRnntModel tiny = TinyRnntModel::cache_aware();
  tiny.max_symbols = 1;
  std::fill(tiny.out_w.begin(), tiny.out_w.end(), 0.0f);
  std::fill(tiny.out_b.begin(), tiny.out_b.end(), 0.0f);
  tiny.out_b[0] = 5.0f;  // "▁a" at every step
  const std::string path = file_of(tiny);
  const std::vector<float> audio = speechlike(7 * 2560, 43);
  const auto word_count = [](const char* text) {
    std::size_t n = 0;
    for (const char* c = text; *c != '\0'; ++c) n += *c == 'a';
    return n;
  };
  for (const Case& c : cases) {
    Records r;
    r.streaming.cache_right_context = c.right_context;
    vocet_speech_asr_model* model = create(r, path);
    ASSERT_NE(model, nullptr);
    vocet_speech_asr_stream* stream = nullptr;
    ASSERT_EQ(vocet_speech_asr_streaming_recognize(model, nullptr, &stream), 0) << vocet_speech_asr_last_error();
    std::vector<std::string> counts;
    const auto take = [&] {
      std::string count = "-";
      for (vocet_speech_asr_result* result = nullptr;;) {
        ASSERT_EQ(vocet_speech_asr_stream_next(stream, &result), 0) << vocet_speech_asr_last_error();
        if (result == nullptr) break;
        count = std::to_string(word_count(vocet_speech_asr_result_transcript(result, 0)));
        vocet_speech_asr_result_destroy(result);
      }
      counts.push_back(count);
    };
    for (std::size_t at = 0; at < audio.size(); at += 2560) {
      ASSERT_EQ(vocet_speech_asr_stream_push_f32(stream, audio.data() + at, 2560, 16000), 0);
      take();
    }
    ASSERT_EQ(vocet_speech_asr_stream_finish(stream), 0);
    take();
    EXPECT_EQ(counts, c.counts) << c.right_context;
    vocet_speech_asr_stream_close(stream);
    vocet_speech_asr_destroy(model);
  }
}

// Token-silence endpointing through the stream functions, on a model that
// speaks where the audio is loud: two bursts of noise in digital silence,
// heard on encoder frames 13..37 and 75..99 (40 ms each), so the last
// token's frame ends at 1.52 s and at 4.00 s. Chunks of 0.64 s with 0.48 s
// paddings: the chunk that ends at P runs once P + 0.48 s is held. The
// utterance ends at the first chunk end P with P - that time >= the silence,
// once per burst (the silence between bursts ends nothing more); pushing a
// chunk at a time shows after which push.
TEST_F(AsrApiModelTest, SilenceAfterTheLastTokenEndsTheUtteranceOncePerBurst) {
  constexpr std::size_t kChunk = 10240;
  std::vector<float> audio(9 * kChunk, 0.0f);  // 5.76 s
  uint32_t x = 7;
  for (const auto& [first, end] : {std::pair{7944, 23944}, std::pair{47624, 63624}}) {
    for (int i = first; i < end; ++i) {
      x = x * 1664525u + 1013904223u;
      audio[static_cast<std::size_t>(i)] = static_cast<float>(static_cast<int32_t>(x >> 8) % 2001 - 1000) / 10000.0f;
    }
  }
  struct Case {
    const char* name;
    int32_t request_silence_ms;
    // Per final: "<pushes> <audio_processed> <text> <first word's start ms>"; "end" at finish.
    std::vector<std::string> finals;
  };
  const Case cases[] = {
      {"the recognizer's 800 ms", 0, {"5 2.56 a 520", "9 5.12 a 3000", "end 5.76  -1"}},
      {"the request's 300 ms", 300, {"4 1.92 a 520", "8 4.48 a 3000", "end 5.76  -1"}},
  };
  const std::string path = file_of(TinyCtcModel::hears_loudness());
  for (const Case& c : cases) {
    Records r;
    r.streaming.chunk_size = 0.64f;
    r.streaming.left_padding = r.streaming.right_padding = 0.48f;
    vocet_speech_asr_endpoint_config endpoint{sizeof endpoint, true, false, 800};
    r.config.endpoint = &endpoint;
    vocet_speech_asr_model* model = create(r, path);
    ASSERT_NE(model, nullptr) << c.name;
    vocet_speech_asr_recognition_options o = options();
    o.word_details = true;
    o.endpoint_silence_ms = c.request_silence_ms;
    vocet_speech_asr_stream* stream = nullptr;
    ASSERT_EQ(vocet_speech_asr_streaming_recognize(model, &o, &stream), 0);
    std::vector<std::string> finals;
    const auto take = [&](const std::string& when) {
      for (vocet_speech_asr_result* result = nullptr;;) {
        ASSERT_EQ(vocet_speech_asr_stream_next(stream, &result), 0) << c.name << ": " << vocet_speech_asr_last_error();
        if (result == nullptr) return;
        if (vocet_speech_asr_result_is_final(result)) {
          char seconds[16];
          std::snprintf(seconds, sizeof seconds, "%.2f", vocet_speech_asr_result_audio_processed(result));
          const bool words = vocet_speech_asr_result_word_count(result, 0) > 0;
          finals.push_back(when + " " + seconds + " " + vocet_speech_asr_result_transcript(result, 0) + " " +
                           std::to_string(words ? vocet_speech_asr_result_word_start_time(result, 0, 0) : -1));
        }
        vocet_speech_asr_result_destroy(result);
      }
    };
    for (std::size_t at = 0, pushes = 1; at < audio.size(); at += kChunk, ++pushes) {
      ASSERT_EQ(vocet_speech_asr_stream_push_f32(stream, audio.data() + at, kChunk, 16000), 0);
      take(std::to_string(pushes));
    }
    ASSERT_EQ(vocet_speech_asr_stream_finish(stream), 0);
    take("end");
    EXPECT_EQ(finals, c.finals) << c.name;
    vocet_speech_asr_stream_close(stream);
    vocet_speech_asr_destroy(model);
  }
}

TEST_F(AsrApiModelTest, ConcurrentRecognitionsWithBatchingEqualTheirSingleRuns) {
  // Recognitions arriving together form one group and share the model's
  // batched runs; each must still get its own transcript.
  const std::vector<float> a = quarter(31), b = speechlike(2400, 32);
  const std::string paths[] = {file_of(ctc()), file_of(rnnt())};
  for (const std::string& path : paths) {
    Records single;
    vocet_speech_asr_model* alone = create(single, path);
    ASSERT_NE(alone, nullptr);
    const Transcript want_a = recognize(alone, a), want_b = recognize(alone, b);
    vocet_speech_asr_destroy(alone);
    expect_batched_runs_alike(
        path, [this](vocet_speech_asr_model* m, const std::vector<float>& audio) { return recognize(m, audio); }, a, b,
        want_a, want_b);
  }
}


// Reads a stream's results to the end: the last final one, or null.
vocet_speech_asr_result* last_final(vocet_speech_asr_stream* stream) {
  vocet_speech_asr_result* final_result = nullptr;
  for (vocet_speech_asr_result* next = nullptr;;) {
    EXPECT_EQ(vocet_speech_asr_stream_next(stream, &next), 0) << vocet_speech_asr_last_error();
    if (next == nullptr) break;
    if (vocet_speech_asr_result_is_final(next)) {
      vocet_speech_asr_result_destroy(final_result);
      final_result = next;
    } else {
      vocet_speech_asr_result_destroy(next);
    }
  }
  return final_result;
}

// One stream over the whole audio, finished: its final result.
// With word details, and punctuation when asked for (so that marks stay).
Transcript stream_transcript(vocet_speech_asr_model* model, const std::vector<float>& audio,
                             std::vector<std::string>* codes = nullptr, bool punctuation = false) {
  vocet_speech_asr_recognition_options o;
  vocet_speech_asr_recognition_options_default(&o);
  o.word_details = true;
  o.punctuation = punctuation;
  vocet_speech_asr_stream* stream = nullptr;
  EXPECT_EQ(vocet_speech_asr_streaming_recognize(model, &o, &stream), 0) << vocet_speech_asr_last_error();
  if (stream == nullptr) return {};
  EXPECT_EQ(vocet_speech_asr_stream_push_f32(stream, audio.data(), audio.size(), 16000), 0);
  EXPECT_EQ(vocet_speech_asr_stream_finish(stream), 0);
  vocet_speech_asr_result* result = last_final(stream);
  vocet_speech_asr_stream_close(stream);
  EXPECT_NE(result, nullptr);
  const Transcript t = transcript_of(result);
  if (codes != nullptr) {
    codes->clear();
    for (size_t i = 0; i < vocet_speech_asr_result_language_count(result, 0); ++i) {
      codes->emplace_back(vocet_speech_asr_result_language_code(result, 0, i));
    }
  }
  vocet_speech_asr_result_destroy(result);
  return t;
}

// Marks from a transducer that says ", . ▁a ?" in turn, one a frame: the
// two before the first word are dropped, "?" follows each word and the
// ", ." after it are dropped, whole buffers and streams alike. Punctuation
// is asked for, or the plain form would remove every mark.
TEST_F(AsrApiModelTest, TransducerMarksBeforeAnyWordAreDroppedAndOneFollowsAWord) {
  const std::vector<std::string> pieces = {"\xE2\x96\x81" "a", ",", ".", "?"};
  const std::vector<int32_t> next = {3, 2, 0, 1, 1};  // after "▁a" "?", after "," ".", ... after the blank ","
  const std::vector<float> audio = speechlike(16000, 25);
  {
    const TinyRnntModel tiny = TinyRnntModel::speaks_in_turn(pieces, next, rnnt());
    int64_t frames = 0;
    reference_encoding(tiny, audio, frames);
    ASSERT_EQ(frames, 26);  // ", . a ?" six times, then ", ."
    Records r;
    vocet_speech_asr_model* model = create(r, file_of(tiny));
    ASSERT_NE(model, nullptr);
    vocet_speech_asr_recognition_options o = options();
    o.word_details = true;
    o.punctuation = true;
    const Transcript got = recognize(model, audio, &o);
    EXPECT_EQ(got.text, "a? a? a? a? a? a?");
    EXPECT_EQ(got.words, std::vector<std::string>(6, "a?"));
    EXPECT_EQ(got.starts, (std::vector<int32_t>{80, 240, 400, 560, 720, 880}));
    EXPECT_EQ(got.ends, (std::vector<int32_t>{120, 280, 440, 600, 760, 920})) << "a mark does not extend its word";
    vocet_speech_asr_destroy(model);
  }
  Records r;
  vocet_speech_asr_model* model =
      create(r, file_of(TinyRnntModel::speaks_in_turn(pieces, next, TinyRnntModel::cache_aware())));
  ASSERT_NE(model, nullptr);
  const Transcript got = stream_transcript(model, audio, nullptr, true);
  ASSERT_GE(got.words.size(), 3u);
  std::vector<std::string> want(got.words.size(), "a?");
  if (got.words.back() == "a") want.back() = "a";  // the stream may end before the last mark
  EXPECT_EQ(got.words, want);
  std::string text;
  for (const std::string& word : want) text += (text.empty() ? "" : " ") + word;
  EXPECT_EQ(got.text, text);
  vocet_speech_asr_destroy(model);
}

// Predictor slots are reused by the next recognition: it starts from
// zeros, so the same audio again, or in a second stream after the first
// closed, gives the same transcript. The model's words follow what its
// predictor remembers, so a stale state would show at the first word.
TEST_F(AsrApiModelTest, TheSameAudioAgainOrInASecondStreamStartsFromAClearedPredictor) {
  const std::vector<float> audio = speechlike(8000, 26);
  const auto expected = [](std::size_t n) {
    std::vector<std::string> words(n, "b");
    words[0] = words[1] = "a";
    return words;
  };
  {
    Records r;
    vocet_speech_asr_model* model = create(r, file_of(TinyRnntModel::remembers_its_words(rnnt())));
    ASSERT_NE(model, nullptr);
    const Transcript first = recognize(model, audio);
    ASSERT_GE(first.words.size(), 4u);
    EXPECT_EQ(first.words, expected(first.words.size()));
    EXPECT_EQ(recognize(model, audio), first);
    vocet_speech_asr_destroy(model);
  }
  Records r;
  vocet_speech_asr_model* model = create(r, file_of(TinyRnntModel::remembers_its_words(TinyRnntModel::cache_aware())));
  ASSERT_NE(model, nullptr);
  const Transcript first = stream_transcript(model, audio);
  ASSERT_GE(first.words.size(), 4u);
  EXPECT_EQ(first.words, expected(first.words.size()));
  EXPECT_EQ(stream_transcript(model, speechlike(4000, 27)).words.front(), "a");
  EXPECT_EQ(stream_transcript(model, audio), first);
  vocet_speech_asr_destroy(model);
}

// Two streams fed from two threads with batching on: each gets the
// transcript it gets alone, for a random cache-aware transducer (its words
// follow the encoder rows) and for one whose words follow the predictor's
// own cell (a slot shared or swapped would show).
TEST_F(AsrApiModelTest, TwoStreamsFromTwoThreadsWithBatchingEqualTheirSingleRuns) {
  TinyRnntModel random = TinyRnntModel::cache_aware();
  random.out_b[static_cast<std::size_t>(random.blank())] = -1.0f;  // emits often
  const std::string paths[] = {file_of(random),
                               file_of(TinyRnntModel::remembers_its_words(TinyRnntModel::cache_aware()))};
  const std::vector<float> a = speechlike(8000, 33), b = speechlike(12000, 34);
  for (const std::string& path : paths) {
    Records single;
    vocet_speech_asr_model* alone = create(single, path);
    ASSERT_NE(alone, nullptr);
    const Transcript want_a = stream_transcript(alone, a), want_b = stream_transcript(alone, b);
    vocet_speech_asr_destroy(alone);
    ASSERT_FALSE(want_a.words.empty());
    ASSERT_NE(want_a, want_b);
    expect_batched_runs_alike(
        path, [](vocet_speech_asr_model* m, const std::vector<float>& audio) { return stream_transcript(m, audio); },
        a, b, want_a, want_b);
  }
}

// A transducer that hears loudness, over 4 s: more than its 64 encoder
// positions hold, and no stream for an offline-only encoder, so the
// offline runner cuts the audio. Halving [16000, 64000) settles on segments
// of at most L = 40937 samples; the quietest 100 ms window in
// [L - L/10, L), stepped by 50 ms from 36844, first lies wholly in the
// silent gap [38000, 40400) at 38444, and the cut comes 50 ms after its
// start: 39244. Each segment is encoded alone and decoded on one frame clock.
TEST_F(AsrApiModelTest, AnOfflineTransducerCutsLongAudioAtTheQuietWindowOnOneFrameClock) {
  std::vector<float> audio(64000, 0.0f);
  uint32_t x = 11;
  for (const auto& [first, end] : {std::pair{4800, 16000}, std::pair{24000, 38000}, std::pair{40400, 48000},
                                   std::pair{56000, 60000}}) {
    for (int i = first; i < end; ++i) {
      x = x * 1664525u + 1013904223u;
      audio[static_cast<std::size_t>(i)] = static_cast<float>(static_cast<int32_t>(x >> 8) % 2001 - 1000) / 10000.0f;
    }
  }
  const TinyRnntModel tiny = TinyRnntModel::hears_loudness();
  constexpr std::size_t kCut = 39244;
  Transcript want;
  int64_t offset = 0;
  for (const auto& [begin, end] : {std::pair<std::size_t, std::size_t>{0, kCut}, {kCut, audio.size()}}) {
    const std::vector<float> segment(audio.begin() + static_cast<std::ptrdiff_t>(begin),
                                     audio.begin() + static_cast<std::ptrdiff_t>(end));
    int64_t frames = 0;
    const auto encoded = reference_encoding(tiny, segment, frames);
    for (const auto& [token, frame] : tiny.greedy_rnnt(encoded, frames)) {
      ASSERT_EQ(token, 0);
      want.words.emplace_back("a");
      want.starts.push_back(static_cast<int32_t>((offset + frame) * 40));
    }
    offset += frames;
  }
  ASSERT_GT(want.starts.back(), 2560) << "words after the first segment";

  Records r;
  vocet_speech_asr_model* model = create(r, file_of(tiny));
  ASSERT_NE(model, nullptr);
  const Transcript got = recognize(model, audio);
  EXPECT_EQ(got.words, want.words);
  EXPECT_EQ(got.starts, want.starts);
  // The timing line counts the segments and the frames of both.
  ::setenv("VOCET_SPEECH_TIMING", "1", 1);
  ::testing::internal::CaptureStderr();
  const Transcript again = recognize(model, audio);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ::unsetenv("VOCET_SPEECH_TIMING");
  EXPECT_EQ(again, got);
  EXPECT_NE(lines.find("[timing] offline-transducer decode frames=" + std::to_string(offset) + " segments=2 = "),
            std::string::npos)
      << lines;
  vocet_speech_asr_destroy(model);
}

// A forced end in the cache runner lets every step the held audio allows
// run first: the final result carries all their tokens, and the stream
// goes on with the next utterance. The model and the counts are those of
// TheCacheRunnerDecodesWholeStepsPerPushAndPadsAtFinish (R = 1).
TEST_F(AsrApiModelTest, AForcedEndInTheCacheRunnerWaitsForTheHeldSteps) {
  TinyRnntModel tiny = TinyRnntModel::cache_aware();
  tiny.max_symbols = 1;
  std::fill(tiny.out_w.begin(), tiny.out_w.end(), 0.0f);
  std::fill(tiny.out_b.begin(), tiny.out_b.end(), 0.0f);
  tiny.out_b[0] = 5.0f;  // "▁a" at every step
  Records r;
  r.streaming.cache_right_context = 1;
  vocet_speech_asr_model* model = create(r, file_of(tiny));
  ASSERT_NE(model, nullptr);
  const std::vector<float> audio = speechlike(7 * 2560, 43);
  vocet_speech_asr_recognition_options o = options();
  o.word_details = true;
  vocet_speech_asr_stream* stream = nullptr;
  ASSERT_EQ(vocet_speech_asr_streaming_recognize(model, &o, &stream), 0) << vocet_speech_asr_last_error();
  ASSERT_EQ(vocet_speech_asr_stream_push_f32(stream, audio.data(), audio.size(), 16000), 0);
  ASSERT_EQ(vocet_speech_asr_stream_force_endpoint(stream), 0);
  vocet_speech_asr_result* result = nullptr;
  ASSERT_EQ(vocet_speech_asr_stream_next(stream, &result), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(vocet_speech_asr_result_is_final(result));
  EXPECT_EQ(transcript_of(result).words, std::vector<std::string>(12, "a")) << "six steps of two frames";
  EXPECT_FLOAT_EQ(vocet_speech_asr_result_audio_processed(result), 1.12f);
  vocet_speech_asr_result_destroy(result);
  ASSERT_EQ(vocet_speech_asr_stream_next(stream, &result), 0);
  EXPECT_EQ(result, nullptr);
  ASSERT_EQ(vocet_speech_asr_stream_finish(stream), 0);
  result = last_final(stream);
  ASSERT_NE(result, nullptr);
  const Transcript rest = transcript_of(result);
  EXPECT_EQ(rest.words, std::vector<std::string>(6, "a")) << "the padded steps at finish";
  ASSERT_FALSE(rest.starts.empty());
  EXPECT_EQ(rest.starts[0], 12 * 80) << "the next utterance keeps the stream's frame clock";
  vocet_speech_asr_result_destroy(result);
  vocet_speech_asr_stream_close(stream);
  vocet_speech_asr_destroy(model);
}

// Language tags: the cache runner and the offline runner take them out of
// the text and report their codes, once each, in order, and the tag tokens
// are no words; the buffered runner leaves them in the text and reports
// none. The tags are pieces of their own ("▁<de-DE>"): a piece without
// the marker would join the word before it.
TEST_F(AsrApiModelTest, LanguageTagsLeaveTheTextAsCodesExceptInBufferedStreams) {
  const std::vector<std::string> pieces = {"\xE2\x96\x81" "<de-DE>", "\xE2\x96\x81" "a",
                                           "\xE2\x96\x81" "<fr-FR>", "\xE2\x96\x81" "b"};
  const std::vector<int32_t> next = {1, 2, 3, 0, 0};  // <de-DE> a <fr-FR> b <de-DE> ...
  const std::vector<float> audio = speechlike(16000, 28);
  std::vector<std::string> codes;

  Records cache_records;
  vocet_speech_asr_model* model =
      create(cache_records, file_of(TinyRnntModel::speaks_in_turn(pieces, next, TinyRnntModel::cache_aware())));
  ASSERT_NE(model, nullptr);
  Transcript got = stream_transcript(model, audio, &codes);
  ASSERT_GE(got.words.size(), 2u);
  EXPECT_EQ(got.text.substr(0, 3), "a b");
  EXPECT_EQ(got.text.find('<'), std::string::npos) << got.text;
  EXPECT_EQ(codes, (std::vector<std::string>{"de-DE", "fr-FR"}));
  for (const std::string& word : got.words) EXPECT_TRUE(word == "a" || word == "b") << word;
  vocet_speech_asr_destroy(model);

  Records offline_records;
  model = create(offline_records, file_of(TinyRnntModel::speaks_in_turn(pieces, next, rnnt())));
  ASSERT_NE(model, nullptr);
  vocet_speech_asr_recognition_options o = options();
  o.word_details = true;
  vocet_speech_asr_result* result = nullptr;
  ASSERT_EQ(vocet_speech_asr_recognize_f32(model, &o, audio.data(), audio.size(), 16000, &result), 0);
  got = transcript_of(result);
  EXPECT_EQ(got.text, "a b a b a b a b a b a b a");  // 26 frames
  ASSERT_EQ(vocet_speech_asr_result_language_count(result, 0), 2u);
  EXPECT_STREQ(vocet_speech_asr_result_language_code(result, 0, 0), "de-DE");
  EXPECT_STREQ(vocet_speech_asr_result_language_code(result, 0, 1), "fr-FR");
  EXPECT_EQ(got.words.size(), 13u);
  vocet_speech_asr_result_destroy(result);
  vocet_speech_asr_destroy(model);

  // A CTC model that says one tag, streamed in buffered windows (of 1.12 s:
  // within its 64 positions).
  Records buffered_records;
  buffered_records.streaming.left_padding = buffered_records.streaming.right_padding = 0.48f;
  model = create(buffered_records, model_path({"<de-DE>", "b", "\xE2\x96\x81" "c", "d", "\xE2\x96\x81" ".", "e"}));
  ASSERT_NE(model, nullptr);
  got = stream_transcript(model, std::vector<float>(48000, 0.1f), &codes, true);  // the plain form lower-cases
  EXPECT_EQ(got.text, "<de-DE>");
  EXPECT_TRUE(codes.empty());
  vocet_speech_asr_destroy(model);
}

}  // namespace
}  // namespace vocet_speech::asr
