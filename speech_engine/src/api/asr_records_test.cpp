// The recognition records field by field: sizes that end before or inside a
// field, values out of range, and the rules that tie fields together.
#include "api/asr_records.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace vocet_speech::asr {
namespace {

// The literals pin the defaults that later tests expect back when a field is refused or not
// covered, such as 800.0f, 1024 and 10.0, so changing one of these defaults means updating those
// tests too. chunk_size is compared with a fresh RecognizerConfig instead, so a new default there
// passes unnoticed.
TEST(AsrRecords, ANullConfigGivesTheDefaults) {
  const RecognizerConfig c = read_recognizer_config(nullptr);
  const RecognizerConfig d;
  EXPECT_EQ(c.gpu_device, 0);
  EXPECT_EQ(c.model_path, "");
  EXPECT_EQ(c.chunk_size, d.chunk_size);
  EXPECT_EQ(c.right_context, 1);
  EXPECT_EQ(c.eou_silence_ms, 800.0f);
  EXPECT_EQ(c.diarizer_geometry, DiarGeometry{});
  EXPECT_EQ(c.batching.max_batch, 1024);
  EXPECT_EQ(c.batching.enabled, 0);
  EXPECT_EQ(c.lexicon_decoder_settings.lm_value_d, 10.0);
}

TEST(AsrRecords, TheBackendThreadCountIsTakenWhenNotNegative) {
  struct Case {
    uint64_t size;
    int32_t threads;
    int32_t want;
  };
  const Case cases[] = {
      {sizeof(vocet_speech_asr_backend_config), 3, 3},
      {sizeof(vocet_speech_asr_backend_config), 0, 0},
      {sizeof(vocet_speech_asr_backend_config), -2, 0},
      {offsetof(vocet_speech_asr_backend_config, threads), 3, 0},  // a record from before the field
  };
  for (const Case& k : cases) {
    // The other sub-record pointers in config stay null, so only the backend can move n_threads.
    // Size and value are separate reasons to get 0: -2 is refused though covered, while the 3 in
    // the last case is in memory but lies past the stated size.
    const vocet_speech_asr_backend_config backend{k.size, -1, k.threads};
    vocet_speech_asr_config config{};
    config.size = sizeof config;
    config.backend = &backend;
    EXPECT_EQ(read_recognizer_config(&config).n_threads, k.want) << k.size << " " << k.threads;
  }
}

// Most records here mix accepted values with refused ones, so one read shows both results side by
// side. An expected value that appears nowhere in its record, such as 800.0f for a silence of 0,
// is the default coming through.
TEST(AsrRecords, EverySubRecordFieldByItsRule) {
  vocet_speech_asr_backend_config backend{sizeof backend, -1, 0};
  vocet_speech_asr_model_config model{sizeof model, "m.gguf", "name"};
  // The trailing -1 must arrive unchanged: right_context defaults to 1, so a fallback would show.
  // The same goes for the backend's -1 against a default gpu_device of 0.
  vocet_speech_asr_streaming_config streaming{sizeof streaming, 0.5f, 0.0f, 2.0f, -1};
  // Of the numbers at the end, 0, -1.0 and 0.0 fall back to 32, 20.0 and 10.0, while 7, -0.5 and
  // 3.0 are kept. The negative -0.5 passes because that field takes any value.
  vocet_speech_asr_decoder_config decoder{sizeof decoder, 2, 0, "lm.bin", "lex.txt", "extra", 0, 7, -1.0, -0.5, 3.0, 0.0};
  vocet_speech_asr_vad_config vad{sizeof vad, "vad.gguf", true, 0.0f, 0.25f};
  vocet_speech_asr_endpoint_config endpoint{sizeof endpoint, true, true, 0};
  vocet_speech_asr_postprocess_config post{sizeof post, "words.txt", "itn", "pnc.gguf"};
  // DiarGeometry holds its fields in another order than this record, so the expected list below
  // can't be matched by position. Just one of the three zeros survives; the other two and the -2
  // become -1, and 5 and 9 pass through.
  vocet_speech_asr_diarizer_config diar{sizeof diar, "diar.gguf", 0, 0, 0, 5, -2, 9};
  vocet_speech_asr_batching_config batching{sizeof batching, true, 0, 0, -1, 0, 3};
  const vocet_speech_asr_config config{sizeof config, &backend, &model, &streaming, &decoder, &vad,
                                       &endpoint, &post, &diar, &batching};
  const RecognizerConfig c = read_recognizer_config(&config);
  EXPECT_EQ(c.gpu_device, -1);
  EXPECT_EQ(c.model_path, "m.gguf");
  EXPECT_EQ(c.model_name, "name");
  EXPECT_EQ(c.chunk_size, 0.5f);
  EXPECT_EQ(c.left_padding, 0.0f);  // any value: the recognizer checks the range
  EXPECT_EQ(c.right_context, -1);
  EXPECT_EQ(c.decoder_kind, 1);  // 2 would be 0, but an lm_path asks for 1
  EXPECT_EQ(c.lm_path, "lm.bin");
  EXPECT_EQ(c.lexicon_path, "lex.txt");
  EXPECT_EQ(c.lexicon_decoder_settings.lm_extra_path, "extra");
  EXPECT_EQ(c.lexicon_decoder_settings.lm_count_a, 32);  // 0 keeps the default
  EXPECT_EQ(c.lexicon_decoder_settings.lm_count_b, 7);
  EXPECT_EQ(c.lexicon_decoder_settings.lm_value_a, 20.0);  // must be above 0
  EXPECT_EQ(c.lexicon_decoder_settings.lm_value_b, -0.5);  // any value
  EXPECT_EQ(c.lexicon_decoder_settings.lm_value_c, 3.0);
  EXPECT_EQ(c.lexicon_decoder_settings.lm_value_d, 10.0);
  EXPECT_EQ(c.vad_model_path, "vad.gguf");
  EXPECT_TRUE(c.vad_gate_features);
  EXPECT_EQ(c.vad_threshold, 0.5f);
  EXPECT_EQ(c.vad_neg_threshold, 0.25f);
  EXPECT_TRUE(c.eou_enabled);
  EXPECT_TRUE(c.eou_vad_based);
  EXPECT_EQ(c.eou_silence_ms, 800.0f);
  EXPECT_EQ(c.postproc.profanity_words_path, "words.txt");
  EXPECT_EQ(c.postproc.itn_model_dir, "itn");
  EXPECT_EQ(c.postproc.pnc_model, "pnc.gguf");
  // No value in the post record is a 2, so this is the default.
  EXPECT_EQ(c.postproc.postproc_threads, 2);
  EXPECT_EQ(c.diarizer_model_path, "diar.gguf");
  // chunk_len and rc only above 0, lc from 0.
  EXPECT_EQ(c.diarizer_geometry, (DiarGeometry{-1, 5, -1, 9, 0, -1}));
  EXPECT_EQ(c.batching.enabled, 1);
  EXPECT_EQ(c.batching.max_batch, 1024);
  EXPECT_EQ(c.batching.max_wait_us, 0);
  EXPECT_EQ(c.batching.queue_capacity, 2048);
  EXPECT_EQ(c.batching.ingress_window_us, 0);
  EXPECT_EQ(c.batching.state_slots, 3);

  // A decoder kind of 2 without a language model is kind 0.
  decoder.lm_path = nullptr;
  // config holds the address of decoder, so the change is seen without rebuilding it.
  EXPECT_EQ(read_recognizer_config(&config).decoder_kind, 0);
}

// Every pointer stays set and every record stays whole in memory; only the stated sizes shrink. A
// default in the result therefore shows that the size was obeyed, not that the data was absent.
TEST(AsrRecords, SizesCutRecordsAndSubRecords) {
  vocet_speech_asr_backend_config backend{sizeof backend, -1, 0};
  vocet_speech_asr_model_config model{sizeof model, "m.gguf", "name"};
  vocet_speech_asr_endpoint_config endpoint{sizeof endpoint, true, true, 300};
  vocet_speech_asr_config config{sizeof config, &backend, &model, nullptr, nullptr, nullptr,
                                 &endpoint, nullptr, nullptr, nullptr};
  struct Case {
    const char* name;
    uint64_t config_size;
    uint64_t model_size;
    uint64_t endpoint_size;
    int32_t gpu_device;
    const char* model_name;
    bool vad_based;
    float silence;
  };
  // The literal sizes assume 8-byte pointers. 16 is the size field plus one pointer, so the config
  // reaches its backend but not its model or endpoint. In the endpoint, 9 ends after the first
  // flag and 10 after the second, before the silence value.
  const Case cases[] = {
      {"whole", sizeof config, sizeof model, sizeof endpoint, -1, "name", true, 300.0f},
      {"config up to the backend", 16, sizeof model, sizeof endpoint, -1, "", false, 800.0f},
      {"model without its name", sizeof config, 16, sizeof endpoint, -1, "", true, 300.0f},
      {"endpoint flags only", sizeof config, sizeof model, 10, -1, "name", true, 800.0f},
      {"endpoint first flag only", sizeof config, sizeof model, 9, -1, "name", false, 800.0f},
      {"size only", 8, sizeof model, sizeof endpoint, 0, "", false, 800.0f},
  };
  for (const Case& c : cases) {
    config.size = c.config_size;
    model.size = c.model_size;
    endpoint.size = c.endpoint_size;
    const RecognizerConfig r = read_recognizer_config(&config);
    EXPECT_EQ(r.gpu_device, c.gpu_device) << c.name;
    EXPECT_EQ(r.model_name, c.model_name) << c.name;
    EXPECT_EQ(r.eou_vad_based, c.vad_based) << c.name;
    EXPECT_EQ(r.eou_silence_ms, c.silence) << c.name;
  }
}

// One record is changed step by step, so the order matters: each check relies on the values and
// size left by the steps before it.
TEST(AsrRecords, RecognitionOptions) {
  const char* phrases[] = {"zelvan", nullptr};
  // The second context claims four phrases but has a null list. It still counts as a context, with
  // no phrases, which is why two are expected below.
  const vocet_speech_asr_speech_context contexts[] = {{0, phrases, 2, 3.5f, 0}, {0, nullptr, 4, 1.0f, 0}};
  vocet_speech_asr_recognition_options o;
  // o has no initializer, so this call has to come before the assignments; the first read uses the
  // size it sets.
  vocet_speech_asr_recognition_options_default(&o);
  o.language = "de";
  o.word_details = o.punctuation = o.verbatim = o.profanity_filter = true;
  o.endpoint_silence_ms = 450;
  o.speech_contexts = contexts;
  o.speech_context_count = 2;
  o.max_alternatives = 3;
  o.diarization = true;
  o.limit_value = 0;

  RecognitionRequest r = read_recognition_options(&o);
  EXPECT_EQ(r.language, "de");
  // Two flags change name on the way: word_details arrives as word_time_offsets and verbatim as
  // no_normalization.
  EXPECT_TRUE(r.options.word_time_offsets && r.options.punctuation && r.options.no_normalization && r.options.profanity_filter);
  EXPECT_EQ(r.options.eou_silence_override_ms, 450.0f);
  ASSERT_EQ(r.options.speech_contexts.size(), 2u);
  // A null phrase becomes an empty string rather than being dropped, so the list keeps its length
  // of 2.
  EXPECT_EQ(r.options.speech_contexts[0].phrases, (std::vector<std::string>{"zelvan", ""}));
  EXPECT_EQ(r.options.speech_contexts[0].boost, 3.5f);
  EXPECT_TRUE(r.options.speech_contexts[1].phrases.empty());
  EXPECT_EQ(r.options.max_alternatives, 3);
  EXPECT_TRUE(r.options.rudozazirer);
  // The record's 0 is refused and the default of 8 stays.
  EXPECT_EQ(r.options.limit_value, 8);

  // Size 26: the language and word_details, nothing after them.
  o.size = 26;
  // punctuation, the 450 ms silence, the contexts and the 3 alternatives are still set in o, so
  // the defaults below come from the size alone.
  r = read_recognition_options(&o);
  EXPECT_EQ(r.language, "de");
  EXPECT_TRUE(r.options.word_time_offsets);
  EXPECT_FALSE(r.options.punctuation);
  EXPECT_EQ(r.options.eou_silence_override_ms, -1.0f);
  EXPECT_TRUE(r.options.speech_contexts.empty());
  EXPECT_EQ(r.options.max_alternatives, 1);
  // The contexts need the record to cover their count as well.
  o.size = 48;
  EXPECT_TRUE(read_recognition_options(&o).options.speech_contexts.empty());

  // With the full size back, the remaining checks on o depend on values only.
  o.size = sizeof o;
  for (const int32_t n : {0, 1, -4}) {
    o.max_alternatives = n;
    // 0 and -4 fall back to 1, the same result as asking for 1.
    EXPECT_EQ(read_recognition_options(&o).options.max_alternatives, 1) << n;
  }
  o.endpoint_silence_ms = 0;
  // A silence of 0 gives the same -1.0f as a field that is not covered, so a caller can't ask for
  // a zero override.
  EXPECT_EQ(read_recognition_options(&o).options.eou_silence_override_ms, -1.0f);
  EXPECT_EQ(read_recognition_options(nullptr).options.max_alternatives, 1);
}

}  // namespace
}  // namespace vocet_speech::asr
