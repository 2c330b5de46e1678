// The diarization functions over a tiny Sortformer model: argument and
// record checks with their texts, live streams and whole-recording results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "asr/diarization/sortformer_model.h"
#include "asr/diarization/testing/tiny_sortformer.h"
#include "asr/resampler.h"
#include "vocet_speech.h"

namespace vocet_speech::asr {
namespace {

using testing::Floats;
using testing::GgufWriter;
using testing::random_values;
using testing::scaled_error;
using testing::TinySortformer;

// Supplies each test with a tiny model file and a config record for it. GoogleTest builds a new
// fixture object for each test, so the cached path is not shared between tests.
class DiarApiTest : public testing::ModelFileTest {
 protected:
  // Writes the default model on first use and returns the same path afterwards. The empty string
  // marks "not written yet".
  const std::string& path() {
    if (path_.empty()) {
      TinySortformer tiny(false, 8, "", 600);
      path_ = write(tiny.file).string();
    }
    return path_;
  }
  // Starts from a record that changes nothing: -1 in each geometry field leaves the preset's or
  // model's value, whereas the zeros of c{} would be taken as real lengths. Device -1 keeps the
  // test on the processor.
  vocet_speech_diar_model_config config(const char* preset = nullptr) {
    vocet_speech_diar_model_config c{};
    c.size = sizeof c;
    // The record stores a bare pointer into path_, so it is valid only while the fixture lives and
    // path_ is left unchanged.
    c.model_path = path().c_str();
    c.gpu_device = -1;
    c.preset = preset;
    c.chunk_len = -1;
    c.chunk_right_context = -1;
    c.chunk_left_context = -1;
    c.fifo_len = -1;
    c.spkcache_len = -1;
    c.spkcache_update_period = -1;
    c.threads = 1;
    return c;
  }
  // Writes the given model and points a record at it. The caller supplies the string because the
  // record only borrows its characters, so the string has to stay in place until the model has
  // been created.
  vocet_speech_diar_model_config config_of(TinySortformer& tiny, std::string& path) {
    path = write(tiny.file).string();
    vocet_speech_diar_model_config c = config();
    c.model_path = path.c_str();
    return c;
  }
  // A failure is recorded with the library's text but does not stop the test; the null returned is
  // why callers assert on the handle before using it.
  vocet_speech_diar_model* create(const vocet_speech_diar_model_config& c) {
    vocet_speech_diar_model* model = nullptr;
    EXPECT_EQ(vocet_speech_diar_create(&c, &model), 0) << vocet_speech_asr_last_error();
    return model;
  }
  std::string path_;
};

// Every row a stream holds, read through the C functions.
std::vector<float> rows_of(vocet_speech_diar_stream* stream, int32_t n_spk) {
  // The frame count is absolute, so the start is subtracted to get the rows still held. Without
  // this a compacted stream would be asked for rows it has dropped.
  const size_t rows = vocet_speech_diar_frame_count(stream) - vocet_speech_diar_frame_probs_start(stream);
  std::vector<float> out(rows * static_cast<size_t>(n_spk));
  EXPECT_EQ(vocet_speech_diar_frame_probs(stream, out.data(), out.size()), 0);
  return out;
}

// Pushes the audio in 4096-sample blocks.
void push_blocks(vocet_speech_diar_stream* stream, const float* audio, size_t n, int32_t rate) {
  for (size_t at = 0; at < n; at += 4096) {
    // A fatal assertion in a helper leaves only the helper. The test that called it carries on,
    // with the failure already recorded.
    ASSERT_EQ(vocet_speech_diar_stream_push_f32(stream, audio + at, std::min<size_t>(4096, n - at), rate), 0)
        << vocet_speech_asr_last_error();
  }
}

TEST_F(DiarApiTest, CreateRefusesMissingArgumentsWithTheirTexts) {
  // A made-up non-null pointer, never followed: it shows whether create really clears the output,
  // which a variable that started as null could not.
  vocet_speech_diar_model* model = reinterpret_cast<vocet_speech_diar_model*>(1);
  struct Case {
    const char* name;
    vocet_speech_diar_model_config config;
    bool null_config;
    const char* text;
  };
  vocet_speech_diar_model_config short_record = config();
  // The path pointer takes bytes 8 to 15, so a size of 15 cuts off its last byte and the whole
  // field counts as absent.
  short_record.size = 15;
  vocet_speech_diar_model_config empty_path = config();
  empty_path.model_path = "";
  vocet_speech_diar_model_config bad_preset = config("Offline");
  bad_preset.model_path = "/nonexistent/model.gguf";  // the preset is checked before any file is read
  vocet_speech_diar_model_config missing = config();
  missing.model_path = "/nonexistent/model.gguf";
  const Case cases[] = {
      {"null config", {}, true, "vocet_speech_diar_model_config.model_path is required"},
      {"size below the path", short_record, false, "vocet_speech_diar_model_config.model_path is required"},
      {"empty path", empty_path, false, "vocet_speech_diar_model_config.model_path is required"},
      {"preset", bad_preset, false,
       "unknown diarizer geometry preset 'Offline' (expected streaming | offline | v3-streaming | v3-offline)"},
  };
  for (const Case& c : cases) {
    // Set again for each case, since the call before it has cleared the pointer.
    model = reinterpret_cast<vocet_speech_diar_model*>(1);
    EXPECT_EQ(vocet_speech_diar_create(c.null_config ? nullptr : &c.config, &model), 1) << c.name;
    EXPECT_EQ(model, nullptr) << c.name;
    EXPECT_STREQ(vocet_speech_asr_last_error(), c.text) << c.name;
  }
  // A well-formed request for a file that cannot be loaded gives 3, the status of a runtime error.
  // The refusals above give 1 because the arguments themselves were wrong.
  EXPECT_EQ(vocet_speech_diar_create(&missing, &model), 3);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "Failed to load GGML file: /nonexistent/model.gguf");
  const vocet_speech_diar_model_config good = config();
  EXPECT_EQ(vocet_speech_diar_create(&good, nullptr), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "out must not be NULL");

  // Only the path: gpu_device 0, which this processor-only build cannot open.
  vocet_speech_diar_model_config path_only = config();
  // The record still holds gpu_device = -1, but 16 bytes end before that field, so create uses its
  // default of 0.
  path_only.size = 16;
  EXPECT_EQ(vocet_speech_diar_create(&path_only, &model), 3);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "use_gpu=true but no matching GPU device found (gpu_device_idx=0)");
}

TEST_F(DiarApiTest, NullHandlesAnswerWithTheirTexts) {
  vocet_speech_diar_stream* stream = nullptr;
  const float sample = 0.0f;
  size_t count = 0;
  float probs[4];
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    const char* text;
  };
  // Apart from the null handle the arguments would pass the checks, so the text can come only from
  // the handle. Null options and a null segment buffer are allowed in their own right.
  const Case cases[] = {
      {"offline", [&] { return vocet_speech_diar_offline_f32(nullptr, &sample, 1, 16000, &stream); },
       "model and out must not be NULL"},
      {"open", [&] { return vocet_speech_diar_stream_open(nullptr, &stream); }, "model and out must not be NULL"},
      {"push", [&] { return vocet_speech_diar_stream_push_f32(nullptr, &sample, 1, 16000); },
       "not a live diarization stream"},
      {"finish", [&] { return vocet_speech_diar_stream_finish(nullptr); }, "not a live diarization stream"},
      {"segments", [&] { return vocet_speech_diar_segments(nullptr, nullptr, nullptr, 0, &count); },
       "stream and count must not be NULL"},
      {"probs", [&] { return vocet_speech_diar_frame_probs(nullptr, probs, 4); }, "stream and out must not be NULL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), 1) << c.name;
    EXPECT_STREQ(vocet_speech_asr_last_error(), c.text) << c.name;
  }
  // These calls return a value and have no status to report with, so a null handle answers zero.
  EXPECT_EQ(vocet_speech_diar_num_speakers(nullptr), 0);
  EXPECT_EQ(vocet_speech_diar_seconds_per_frame(nullptr), 0.0);
  EXPECT_EQ(vocet_speech_diar_frame_count(nullptr), 0u);
  EXPECT_EQ(vocet_speech_diar_frame_probs_start(nullptr), 0u);
  // Releasing null does nothing, which lets callers clean up without first checking that creation
  // worked.
  vocet_speech_diar_destroy(nullptr);
  vocet_speech_diar_stream_close(nullptr);
}

// Follows one live stream through its whole life: open, push, finish, then read probabilities and
// segments, with refused calls in between to show that they do no harm to what follows.
TEST_F(DiarApiTest, LiveStreamCountThenFillAndProbabilities) {
  vocet_speech_diar_model* model = create(config());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(vocet_speech_diar_num_speakers(model), 3);
  EXPECT_NEAR(vocet_speech_diar_seconds_per_frame(model), 0.08, 1e-7);

  vocet_speech_diar_stream* stream = nullptr;
  ASSERT_EQ(vocet_speech_diar_stream_open(model, &stream), 0);
  vocet_speech_diar_destroy(model);  // the stream keeps the model alive

  const Floats audio = random_values(48000, 11, 0.5f);
  // A null pointer is refused only when it claims samples. The same pointer with length 0 is
  // accepted just below.
  EXPECT_EQ(vocet_speech_diar_stream_push_f32(stream, nullptr, 5, 16000), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "samples must not be NULL");
  EXPECT_EQ(vocet_speech_diar_stream_push_f32(stream, nullptr, 0, 16000), 0);
  for (std::size_t at = 0; at < audio.size(); at += 4096) {
    const std::size_t n = std::min<std::size_t>(4096, audio.size() - at);
    ASSERT_EQ(vocet_speech_diar_stream_push_f32(stream, audio.data() + at, n, 16000), 0);
  }
  // The earlier pushes fixed the rate at 16000. Refusing 8000 must not end the stream, as the
  // finish that follows still has to succeed.
  EXPECT_EQ(vocet_speech_diar_stream_push_f32(stream, audio.data(), 10, 8000), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "input sample rate cannot change within a stream");
  ASSERT_EQ(vocet_speech_diar_stream_finish(stream), 0);

  const size_t frames = vocet_speech_diar_frame_count(stream) - vocet_speech_diar_frame_probs_start(stream);
  EXPECT_GT(frames, 0u);
  // One float more than needed, filled with -1. No probability can have that value, so an
  // overwritten last element would show.
  std::vector<float> probs(frames * 3 + 1, -1.0f);
  // One float short of the full rows is enough to be refused, and the text names the number
  // needed.
  EXPECT_EQ(vocet_speech_diar_frame_probs(stream, probs.data(), frames * 3 - 1), 1);
  EXPECT_EQ(std::string(vocet_speech_asr_last_error()), "capacity_floats too small (need " + std::to_string(frames * 3) + ")");
  ASSERT_EQ(vocet_speech_diar_frame_probs(stream, probs.data(), probs.size()), 0);
  EXPECT_EQ(probs.back(), -1.0f);  // exactly the rows, nothing past them
  for (std::size_t i = 0; i + 1 < probs.size(); ++i) {
    EXPECT_GE(probs[i], 0.0f);
    EXPECT_LE(probs[i], 1.0f);
  }

  // Thresholds low enough that every speaker speaks throughout.
  vocet_speech_diar_segment_options options{};
  options.size = sizeof options;
  // The closing threshold lies below the opening one, and both are far under what the model gives,
  // so no speaker's segment closes early.
  options.onset = 1e-6f;
  options.offset = 1e-7f;
  size_t count = 0;
  ASSERT_EQ(vocet_speech_diar_segments(stream, &options, nullptr, 0, &count), 0);
  ASSERT_GT(count, 0u);
  std::vector<vocet_speech_diar_segment> segments(count);
  // The refused call still stores the full number in count, which is what the expected text and
  // the retry below rely on.
  EXPECT_EQ(vocet_speech_diar_segments(stream, &options, segments.data(), count - 1, &count), 1);
  EXPECT_EQ(std::string(vocet_speech_asr_last_error()), "capacity too small (need " + std::to_string(count) + ")");
  ASSERT_EQ(vocet_speech_diar_segments(stream, &options, segments.data(), count, &count), 0);
  // Speakers numbered from 1, listed speaker by speaker.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_GE(segments[i].speaker, 1);
    EXPECT_LE(segments[i].speaker, 3);
    EXPECT_LT(segments[i].start_s, segments[i].end_s);
    // Speaker numbers may repeat or rise from one record to the next but not fall: all segments of
    // speaker 1 come before those of speaker 2.
    if (i > 0) {
      EXPECT_LE(segments[i - 1].speaker, segments[i].speaker);
    }
  }

  // Onset alone (size 12): the other thresholds keep their defaults.
  options.size = 12;
  // options.offset still holds 1e-7 from above, but it begins at byte 12 and therefore is not read
  // with this size.
  options.onset = 2.0f;  // above every probability: no segment
  ASSERT_EQ(vocet_speech_diar_segments(stream, &options, nullptr, 0, &count), 0);
  EXPECT_EQ(count, 0u);
  vocet_speech_diar_stream_close(stream);
}

TEST_F(DiarApiTest, OfflineResultsAreReadLikeStreamsButTakeNoAudio) {
  vocet_speech_diar_model_config c = config("offline");
  // Zero is a length like any other here, and only a negative value leaves the preset alone, so
  // this really asks for no left context.
  c.chunk_left_context = 0;   // overrides the preset
  c.chunk_right_context = 0;  // keeps the preset's
  vocet_speech_diar_model* model = create(c);
  ASSERT_NE(model, nullptr);
  const Floats audio = random_values(44100, 12, 0.5f);
  vocet_speech_diar_stream* result = nullptr;
  EXPECT_EQ(vocet_speech_diar_offline_f32(model, nullptr, 3, 16000, &result), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "samples must not be NULL");
  // 7999 is one below the lowest accepted rate. The output was cleared before the run began, so it
  // is still null afterwards.
  EXPECT_EQ(vocet_speech_diar_offline_f32(model, audio.data(), audio.size(), 7999, &result), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "input sample rate must be between 8000 and 96000 Hz");
  EXPECT_EQ(result, nullptr);
  ASSERT_EQ(vocet_speech_diar_offline_f32(model, audio.data(), audio.size(), 44100, &result), 0);

  // The handle type is the same as a live stream's, so only the value held inside tells push and
  // finish to refuse it.
  EXPECT_EQ(vocet_speech_diar_stream_push_f32(result, audio.data(), 10, 16000), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "not a live diarization stream");
  EXPECT_EQ(vocet_speech_diar_stream_finish(result), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "not a live diarization stream");

  // One second at 44.1 kHz: 16000 samples at the model's rate, 80 ms frames.
  EXPECT_EQ(vocet_speech_diar_frame_probs_start(result), 0u);
  const size_t frames = vocet_speech_diar_frame_count(result);
  // 16000 samples at 1280 samples per 80 ms frame make 12.5 frames, so at least 12 whole ones must
  // be there.
  EXPECT_GE(frames, 12u);
  std::vector<float> probs(frames * 3);
  EXPECT_EQ(vocet_speech_diar_frame_probs(result, probs.data(), probs.size()), 0);
  size_t count = 99;
  EXPECT_EQ(vocet_speech_diar_frame_probs(result, nullptr, 0), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "stream and out must not be NULL");
  // The zeros for pads and durations stand for the defaults, not for "none". Only the two
  // thresholds are changed, low enough to keep each speaker open from start to end.
  vocet_speech_diar_segment_options everything{sizeof everything, 1e-6f, 1e-7f, 0, 0, 0, 0};
  ASSERT_EQ(vocet_speech_diar_segments(result, &everything, nullptr, 0, &count), 0);
  EXPECT_EQ(count, 3u);  // one whole-recording segment per speaker
  std::vector<vocet_speech_diar_segment> segments(count);
  ASSERT_EQ(vocet_speech_diar_segments(result, &everything, segments.data(), count, &count), 0);
  for (int i = 0; i < 3; ++i) {
    // With one segment per speaker, the record's index plus one is its speaker number.
    EXPECT_EQ(segments[i].speaker, i + 1);
    EXPECT_EQ(segments[i].start_s, 0.0);
  }
  vocet_speech_diar_stream_close(result);
  vocet_speech_diar_destroy(model);
}

// Lengths are tried on both sides of each limit. The cache needs at least 12 rows for 3 speakers,
// and cache, FIFO and chunk together may not exceed the 600 positions: 160 + 80 + 360 fits
// exactly, 361 gives 601.
TEST_F(DiarApiTest, GeometryFromPresetAndOverridesIsCheckedAtCreate) {
  // The tiny model: 3 speakers, 600 encoder positions; by default a cache of
  // 160 rows, a FIFO of 80, chunks of 20 and no context.
  struct Case {
    const char* name;
    const char* preset;
    int32_t spkcache_len;
    int32_t chunk_len;
    int32_t status;
    // The text for a refused case; it stays empty for accepted ones, where no text is compared
    // because success does not clear an earlier one.
    std::string text;
  };
  const Case cases[] = {
      {"a preset matched whole", "v3", -1, -1, 1,
       "unknown diarizer geometry preset 'v3' (expected streaming | offline | v3-streaming | v3-offline)"},
      {"a preset matched with its case", "Streaming", -1, -1, 1,
       "unknown diarizer geometry preset 'Streaming' (expected streaming | offline | v3-streaming | v3-offline)"},
      {"cache one row short", nullptr, 11, -1, 1,
       "diar geometry: spkcache_len must be >= (1 + sil_frames_per_spk) * n_spk = 12 (got 11)"},
      {"cache just long enough", nullptr, 12, -1, 0, ""},
      {"one position too many", nullptr, -1, 361, 1,
       "diar geometry: total sequence length 601 exceeds the encoder position limit (600)"},
      {"every position used", nullptr, -1, 360, 0, ""},
      {"a preset, then an override past the limit", "streaming", -1, 361, 1,
       "diar geometry: total sequence length 601 exceeds the encoder position limit (600)"},
  };
  for (const Case& c : cases) {
    vocet_speech_diar_model_config record = config(c.preset);
    // The loop overrides only these two lengths. A -1 from the table passes through as "keep", so
    // the remaining sizes come from the preset or the model.
    record.spkcache_len = c.spkcache_len;
    record.chunk_len = c.chunk_len;
    vocet_speech_diar_model* model = nullptr;
    EXPECT_EQ(vocet_speech_diar_create(&record, &model), c.status) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(model, nullptr) << c.name;
      EXPECT_EQ(vocet_speech_asr_last_error(), c.text) << c.name;
    }
    // Runs for refused cases as well, where model is null.
    vocet_speech_diar_destroy(model);
  }
}

// Finds the exact sample at which a stream's first rows appear, so a change in buffering by even
// one sample is noticed. Mel frames are centred 160 samples apart: the 160th is centred at 159 *
// 160 = 25440, and the v2 chunk becomes complete 256 samples later, at 25696.
TEST_F(DiarApiTest, RowsAreCommittedOnceAChunksLastMelFrameIsComplete) {
  // v2 without a preset: 20 rows of 80 ms at 25696 samples; v3: 104 rows of 10 ms at 18016.
  struct Case {
    bool v3;
    size_t samples;
    size_t rows;
  };
  const Floats audio = random_values(26000, 13, 0.3f);
  for (const Case& c : {Case{false, 25696, 20}, Case{true, 18016, 104}}) {
    TinySortformer tiny(c.v3, 8, "", 600);
    std::string file;
    vocet_speech_diar_model* model = create(config_of(tiny, file));
    ASSERT_NE(model, nullptr);
    vocet_speech_diar_stream* stream = nullptr;
    ASSERT_EQ(vocet_speech_diar_stream_open(model, &stream), 0);
    // All but the last sample must give no rows; the single sample pushed next must release the
    // whole chunk at once.
    ASSERT_EQ(vocet_speech_diar_stream_push_f32(stream, audio.data(), c.samples - 1, 16000), 0);
    EXPECT_EQ(vocet_speech_diar_frame_count(stream), 0u) << c.v3;
    ASSERT_EQ(vocet_speech_diar_stream_push_f32(stream, audio.data() + c.samples - 1, 1, 16000), 0);
    // Rows are counted before finish is called, so they come from the chunk being complete and not
    // from the end of the stream.
    EXPECT_EQ(vocet_speech_diar_frame_count(stream), c.rows) << c.v3;
    vocet_speech_diar_stream_close(stream);
    vocet_speech_diar_destroy(model);
  }
}

TEST_F(DiarApiTest, RefusedRatesLeaveTheStreamUsableAndResampledAudioMatchesTheModelRate) {
  vocet_speech_diar_model* model = create(config());
  ASSERT_NE(model, nullptr);
  const Floats audio = random_values(44100 * 3, 14, 0.3f);
  vocet_speech_diar_stream* cd = nullptr;
  ASSERT_EQ(vocet_speech_diar_stream_open(model, &cd), 0);
  // Just below the range, just above it and negative. These come before any accepted push, so a
  // refused rate must not become the stream's rate either.
  for (const int32_t rate : {7999, 96001, -1}) {
    EXPECT_EQ(vocet_speech_diar_stream_push_f32(cd, audio.data(), 10, rate), 1) << rate;
    EXPECT_STREQ(vocet_speech_asr_last_error(), "input sample rate must be between 8000 and 96000 Hz") << rate;
  }
  push_blocks(cd, audio.data(), 44100, 44100);
  // 48000 is a valid rate in itself and is refused only because this stream began at 44100. The
  // ten samples must not enter the stream, or its rows would differ from those compared at the
  // end.
  EXPECT_EQ(vocet_speech_diar_stream_push_f32(cd, audio.data(), 10, 48000), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "input sample rate cannot change within a stream");
  // Goes on from the second second, so that the accepted pushes together are the full recording
  // without a gap.
  push_blocks(cd, audio.data() + 44100, audio.size() - 44100, 44100);
  ASSERT_EQ(vocet_speech_diar_stream_finish(cd), 0);

  // The same audio at the model's rate (0 names it), resampled beforehand.
  const Floats at_16k = resample(audio.data(), audio.size(), 44100, 16000);
  vocet_speech_diar_stream* direct = nullptr;
  ASSERT_EQ(vocet_speech_diar_stream_open(model, &direct), 0);
  // The whole recording was resampled in one call here, while the other stream did it block by
  // block as audio arrived.
  push_blocks(direct, at_16k.data(), at_16k.size(), 0);
  ASSERT_EQ(vocet_speech_diar_stream_finish(direct), 0);
  EXPECT_EQ(vocet_speech_diar_frame_count(cd), vocet_speech_diar_frame_count(direct));
  // Three seconds divided by 80 ms is 37.5, so stopping at the last full chunk instead of running
  // to the end would give fewer rows than this.
  EXPECT_GE(vocet_speech_diar_frame_count(cd), 37u);  // to the end: three seconds of 80 ms rows
  // Compared without a tolerance: neither the block edges nor the refused pushes may change a
  // single value.
  EXPECT_EQ(rows_of(cd, 3), rows_of(direct, 3));
  vocet_speech_diar_stream_close(cd);
  vocet_speech_diar_stream_close(direct);
  vocet_speech_diar_destroy(model);
}

TEST_F(DiarApiTest, OnePassStopsAtThePositionLimitWhereStreamsGoOn) {
  // 1500 positions of 8 mel frames: 12000 mel frames fit one pass, 12001 do not.
  TinySortformer tiny(false, 8, "", 1500);
  std::string file;
  vocet_speech_diar_model* model = create(config_of(tiny, file));
  ASSERT_NE(model, nullptr);
  // 12000 * 160 samples give 12000 + 1 frames, as the first one is centred on sample 0. At 8
  // frames per position, 12001 frames need 1501 positions.
  const Floats audio = random_values(12000 * 160, 15, 0.3f);  // 12001 centred mel frames
  vocet_speech_diar_stream* result = nullptr;
  EXPECT_EQ(vocet_speech_diar_offline_f32(model, audio.data(), audio.size(), 16000, &result), 1);
  EXPECT_STREQ(vocet_speech_asr_last_error(),
               "diarize_offline: 1501 encoder frames exceeds the model position limit (1500 = ~2 min); use DiarStream "
               "for long-form audio");
  EXPECT_EQ(result, nullptr);
  // One sample fewer drops the last frame: 12000 frames fill the 1500 positions exactly and the
  // run is accepted.
  ASSERT_EQ(vocet_speech_diar_offline_f32(model, audio.data(), audio.size() - 1, 16000, &result), 0);
  EXPECT_EQ(vocet_speech_diar_frame_count(result), 1500u);
  vocet_speech_diar_stream_close(result);

  vocet_speech_diar_stream* stream = nullptr;
  ASSERT_EQ(vocet_speech_diar_stream_open(model, &stream), 0);
  // The same audio that one pass refused. A stream works chunk by chunk, so the position limit
  // does not bound its total length.
  push_blocks(stream, audio.data(), audio.size(), 16000);
  ASSERT_EQ(vocet_speech_diar_stream_finish(stream), 0);
  EXPECT_GE(vocet_speech_diar_frame_count(stream), 1500u);
  vocet_speech_diar_stream_close(stream);

  // A recording without a positive sample still gives probabilities.
  const Floats quiet(16000, -0.001f);
  // result still holds the handle closed above; the call clears it before it stores the new one,
  // so nothing is closed twice.
  ASSERT_EQ(vocet_speech_diar_offline_f32(model, quiet.data(), quiet.size(), 16000, &result), 0);
  for (const float p : rows_of(result, 3)) EXPECT_TRUE(std::isfinite(p));
  vocet_speech_diar_stream_close(result);
  vocet_speech_diar_destroy(model);
}

TEST_F(DiarApiTest, ConstantRowModelsPassThroughTheAdmissionGate) {
  // Every row the model gives is the same; a v2 stream shows a speaker only
  // once it was clearly dominant four times, folding the others into it.
  const auto logit = [](float p) { return std::log(p / (1.0f - p)); };
  // row is what the network gives for each frame and shown is what the stream should report for
  // it, one value per speaker.
  struct Case {
    const char* name;
    bool v3;
    std::vector<float> row;
    std::vector<float> shown;
  };
  // In the first case 0.9 is admitted, so 0.6 and 0.2 are shown as 0. With two equal values of 0.7
  // the first speaker wins. Where nobody qualifies, as with a best value of 0.45, the rows come
  // through unchanged.
  const Case cases[] = {
      {"a clean speaker is admitted and takes the others", false, {0.9f, 0.6f, 0.2f}, {0.9f, 0.0f, 0.0f}},
      {"an equal rival is folded too", false, {0.7f, 0.7f, 0.05f}, {0.7f, 0.0f, 0.0f}},
      {"too faint to be seen: rows as they are", false, {0.25f, 0.2f, 0.1f}, {0.25f, 0.2f, 0.1f}},
      {"seen but never clean", false, {0.45f, 0.2f, 0.1f}, {0.45f, 0.2f, 0.1f}},
      {"v3 streams have no gate", true, {0.9f, 0.6f, 0.2f}, {0.9f, 0.6f, 0.2f}},
  };
  const Floats audio = random_values(16000 * 4, 16, 0.3f);
  for (const Case& c : cases) {
    // The model turns these numbers into probabilities with a sigmoid, so the inverse is passed
    // in: logit(0.9) = ln(0.9 / 0.1), about 2.197, comes out as 0.9 again.
    TinySortformer tiny(c.v3, 8, "", 600, {logit(c.row[0]), logit(c.row[1]), logit(c.row[2])});
    std::string file;
    vocet_speech_diar_model* model = create(config_of(tiny, file));
    ASSERT_NE(model, nullptr) << c.name;
    vocet_speech_diar_stream* stream = nullptr;
    ASSERT_EQ(vocet_speech_diar_stream_open(model, &stream), 0);
    push_blocks(stream, audio.data(), audio.size(), 16000);
    ASSERT_EQ(vocet_speech_diar_stream_finish(stream), 0);
    const std::vector<float> rows = rows_of(stream, 3);
    // The loop below would pass without comparing anything if the stream held no rows.
    ASSERT_FALSE(rows.empty()) << c.name;
    for (size_t i = 0; i < rows.size(); ++i) {
      // Values lie row after row with 3 speakers each, so index 7 is speaker 1 of row 2, counting
      // both from 0. The check begins at the very first row, so folding has to hold there too.
      ASSERT_NEAR(rows[i], c.shown[i % 3], 1e-5f) << c.name << ", row " << i / 3;
    }
    vocet_speech_diar_stream_close(stream);
    vocet_speech_diar_destroy(model);
  }
}

TEST_F(DiarApiTest, StepLocalModelsStreamTheirOnePassRowsAndSegments) {
  // Each row of this model comes from its own encoder step alone, so what a
  // stream gives chunk by chunk, with a small cache and FIFO in front that
  // overflow and are compressed on the way, is what one pass gives: the same
  // rows to the last frame and the same segments at the same times.
  TinySortformer tiny(true, 8, "", 600, {}, true);
  std::string file;
  vocet_speech_diar_model_config record = config_of(tiny, file);
  // Twelve rows are the fewest the geometry check accepts for 3 speakers. Nine seconds make over
  // 110 encoder steps of 80 ms, far more than the 12 + 8 rows kept, so both stores overflow many
  // times.
  record.spkcache_len = 12;
  record.fifo_len = 8;
  record.spkcache_update_period = 4;
  record.chunk_left_context = 1;
  vocet_speech_diar_model* model = create(record);
  ASSERT_NE(model, nullptr);

  // Bursts of noise and pauses; the peak of 0.999 keeps one pass's peak
  // scaling at 1, and the quiet end gives both the same last frames.
  Floats audio(16000 * 9, 0.0f);
  const Floats noise = random_values(audio.size(), 17, 0.5f);
  // The loop ends 8000 samples early and leaves the last half second silent.
  for (size_t i = 0; i + 16000 / 2 < audio.size(); ++i) {
    // 16 samples are one millisecond at 16 kHz.
    const size_t ms = i / 16;
    // Each 1.3 s cycle has 0.7 s of noise followed by silence. The gain climbs within a burst from
    // 0.3 towards 0.9, for instance 0.3 + 0.6 * 0.5 = 0.6 at 350 ms, so the rows vary in level as
    // well.
    if (ms % 1300 < 700) audio[i] = noise[i] * (0.3f + 0.6f * static_cast<float>(ms % 1300) / 700.0f);
  }
  // One pass divides by the peak plus 0.001, and 0.999 + 0.001 is 1, so its input stays as the
  // stream sees it.
  audio[4000] = 0.999f;

  vocet_speech_diar_stream* one_pass = nullptr;
  ASSERT_EQ(vocet_speech_diar_offline_f32(model, audio.data(), audio.size(), 16000, &one_pass), 0)
      << vocet_speech_asr_last_error();
  vocet_speech_diar_stream* stream = nullptr;
  ASSERT_EQ(vocet_speech_diar_stream_open(model, &stream), 0);
  push_blocks(stream, audio.data(), audio.size(), 16000);
  ASSERT_EQ(vocet_speech_diar_stream_finish(stream), 0);

  const std::vector<float> expected = rows_of(one_pass, 3), rows = rows_of(stream, 3);
  ASSERT_EQ(rows.size(), expected.size());
  // 144000 samples at 160 per row make 900, plus one for the row centred on sample 0.
  EXPECT_EQ(vocet_speech_diar_frame_count(stream), 901u);  // 10 ms rows to the end
  float worst = 0.0f;
  // Keeps the largest difference over all rows, so one bad row cannot be hidden by many good ones.
  for (size_t i = 0; i < rows.size(); ++i) worst = std::max(worst, std::fabs(rows[i] - expected[i]));
  EXPECT_LT(worst, 1e-5f);

  // Thresholds inside the range of the first speaker's values, so that its
  // segments open and close all through the recording (pads and durations
  // too short to join or drop any; 0 would mean the defaults).
  std::vector<float> sorted;
  // Every third value, from index 0, is the first speaker's.
  for (size_t i = 0; i < expected.size(); i += 3) sorted.push_back(expected[i]);
  std::sort(sorted.begin(), sorted.end());
  // Taking thresholds from the data fits them to whatever level the model gives. Of 901 sorted
  // values, number 540 opens a segment and number 450 closes it, so opening needs a level at least
  // as high as closing.
  const vocet_speech_diar_segment_options options{sizeof options, sorted[sorted.size() * 6 / 10],
                                                   sorted[sorted.size() / 2], 1e-9, 1e-9, 1e-9, 1e-9};
  // Asks for the count, allocates and fills, the two-call pattern. Both handles go through it with
  // the same options, so differences can come only from their rows.
  auto segments_of = [&](vocet_speech_diar_stream* s) {
    size_t count = 0;
    EXPECT_EQ(vocet_speech_diar_segments(s, &options, nullptr, 0, &count), 0);
    std::vector<vocet_speech_diar_segment> out(count);
    EXPECT_EQ(vocet_speech_diar_segments(s, &options, out.data(), count, &count), 0);
    // Segments that start together come in either order.
    std::sort(out.begin(), out.end(), [](const vocet_speech_diar_segment& a, const vocet_speech_diar_segment& b) {
      // The speaker decides between equal starts, giving both lists one fixed order in which they
      // can be compared index by index.
      return a.start_s != b.start_s ? a.start_s < b.start_s : a.speaker < b.speaker;
    });
    return out;
  };
  const std::vector<vocet_speech_diar_segment> want = segments_of(one_pass), got = segments_of(stream);
  // Without a lower bound, two empty or nearly empty lists would agree and prove nothing.
  EXPECT_GE(want.size(), 100u);
  // Fatal, because the loop below indexes both lists with one counter.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].speaker, want[i].speaker) << i;
    EXPECT_NEAR(got[i].start_s, want[i].start_s, 1e-9) << i;
    EXPECT_NEAR(got[i].end_s, want[i].end_s, 1e-9) << i;
  }
  vocet_speech_diar_stream_close(one_pass);
  vocet_speech_diar_stream_close(stream);
  vocet_speech_diar_destroy(model);
}

// Changes one metadata entry at a time in an otherwise loadable model, so the text seen belongs to
// that entry. The arguments are in order and the file is not, hence status 3 instead of 1.
TEST_F(DiarApiTest, MalformedModelFilesAnswerStatusThreeWithTheirTexts) {
  struct Case {
    const char* name;
    bool v3;
    std::function<void(GgufWriter&)> edit;
    const char* text;  // nullptr: the file loads
  };
  // The same entry can matter in one model version and not in the other: pre_ln stops a v2 file
  // from loading, while a v3 file with it set loads and runs.
  const Case cases[] = {
      {"another version", false, [](GgufWriter& f) { f.set_string("sortformer.version", "v4"); },
       "sortformer: unsupported model version 'v4'"},
      {"normalised queries and keys", true, [](GgufWriter& f) { f.set_bool("sortformer.encoder.qk_norm", true); },
       "sortformer: qk_norm RoPE encoders are not supported"},
      {"a v2 pre-norm transformer", false,
       [](GgufWriter& f) { f.set_bool("sortformer.transformer.pre_ln", true); },
       "sortformer: pre_ln transformer variant is not supported"},
      {"v3 without learned silence", true,
       [](GgufWriter& f) { f.set_bool("sortformer.learnable_silence", false); },
       "sortformer: unsupported v3 resolution or silence contract"},
      {"v3 at the encoder rate", true, [](GgufWriter& f) { f.set_u32("sortformer.output_subsampling_factor", 8); },
       "sortformer: unsupported v3 resolution or silence contract"},
      {"v2 without heads", false, [](GgufWriter& f) { f.set_u32("sortformer.encoder.n_heads", 0); },
       "sortformer: sortformer.encoder.n_heads = 0, must be at least 1"},
      {"v3 without heads", true, [](GgufWriter& f) { f.set_u32("sortformer.encoder.n_heads", 0); },
       "sortformer: sortformer.encoder.n_heads = 0, must be at least 1"},
      {"a v3 file says pre_ln", true, [](GgufWriter& f) { f.set_bool("sortformer.transformer.pre_ln", true); },
       nullptr},
  };
  const Floats audio = random_values(16000, 18, 0.3f);
  for (const Case& c : cases) {
    TinySortformer tiny(c.v3, 8, "", 600);
    // Has to come before config_of, which writes the model to disk; an edit made later would not
    // reach the file that create reads.
    c.edit(tiny.file);
    std::string file;
    const vocet_speech_diar_model_config record = config_of(tiny, file);
    // Starts as non-null so that the refused cases prove the output was cleared.
    vocet_speech_diar_model* model = reinterpret_cast<vocet_speech_diar_model*>(1);
    const int32_t status = vocet_speech_diar_create(&record, &model);
    if (c.text != nullptr) {
      EXPECT_EQ(status, 3) << c.name;
      EXPECT_EQ(model, nullptr) << c.name;
      EXPECT_STREQ(vocet_speech_asr_last_error(), c.text) << c.name;
      continue;
    }
    ASSERT_EQ(status, 0) << c.name << ": " << vocet_speech_asr_last_error();
    vocet_speech_diar_stream* result = nullptr;
    // Loading alone is not enough for the accepted file: it must also carry a run through to
    // actual rows.
    ASSERT_EQ(vocet_speech_diar_offline_f32(model, audio.data(), audio.size(), 16000, &result), 0) << c.name;
    EXPECT_GT(vocet_speech_diar_frame_count(result), 0u) << c.name;
    vocet_speech_diar_stream_close(result);
    vocet_speech_diar_destroy(model);
  }
}

// Frame times are this value multiplied by a frame number, so even a last-digit change would shift
// the times of a long recording.
TEST_F(DiarApiTest, SecondsPerFrameIsTheSinglePrecisionProductWidened) {
  // The output factor times the 0.01 s frame shift, both as float, then
  // widened: not the decimal 0.08 or 0.01.
  struct Case {
    bool v3;
    double seconds;
  };
  for (const Case& c : {Case{false, 0.07999999821186066}, Case{true, 0.009999999776482582}}) {
    TinySortformer tiny(c.v3, 8, "", 600);
    std::string file;
    vocet_speech_diar_model* model = create(config_of(tiny, file));
    ASSERT_NE(model, nullptr);
    // Exact equality is intended: a product computed in double would give 0.08, which differs from
    // the expected value in the ninth decimal.
    EXPECT_EQ(vocet_speech_diar_seconds_per_frame(model), c.seconds) << c.v3;
    vocet_speech_diar_destroy(model);
  }
}

// Computes the expected rows by a second route, front end and network called directly, and
// compares the C function with them. This would catch a wrong scale or a shifted row that a
// comparison of two C calls might share.
TEST_F(DiarApiTest, OnePassV3RowsFollowTheNetworkOfThePeakScaledFeatures) {
  TinySortformer tiny(true, 8, "", 600);
  std::string file;
  const vocet_speech_diar_model_config record = config_of(tiny, file);
  vocet_speech_diar_model* model = create(record);
  ASSERT_NE(model, nullptr);
  Floats audio = random_values(16000 * 2 + 123, 19, 0.25f);
  // Set by hand to be the largest sample, so that the gain used below is known.
  audio[777] = 0.5f;  // the peak

  // The expected rows: the model's front end over the scaled audio, then the
  // direct evaluation of the network without state, one row per mel frame.
  ggml_runtime::BackendSet backends{ggml_runtime::BackendOptions{}};
  // A second copy loaded from the same file, used for its front end; it shares no state with the
  // handle under test.
  SortformerModel loaded(&backends, file, BatchingOptions{});
  Floats scaled = audio;
  // The gain is 1 / 0.501, about 1.996, which takes the peak of 0.5 to about 0.998. The small
  // addend keeps the result just under 1.
  for (float& v : scaled) v *= 1.0f / (0.5f + 0.001f);
  Floats mel;
  int32_t m = 0;
  loaded.frontend().compute(scaled.data(), scaled.size(), mel, m, true, false);
  Floats e;
  const Floats hires = tiny.probabilities(mel, m, {}, e);
  // The direct evaluation may give more rows than there are mel frames, so only the first m rows
  // of 3 values are kept for the comparison.
  ASSERT_GE(hires.size(), static_cast<std::size_t>(m) * 3);
  const Floats want(hires.begin(), hires.begin() + static_cast<std::ptrdiff_t>(m) * 3);

  vocet_speech_diar_stream* result = nullptr;
  ASSERT_EQ(vocet_speech_diar_offline_f32(model, audio.data(), audio.size(), 16000, &result), 0)
      << vocet_speech_asr_last_error();
  EXPECT_EQ(vocet_speech_diar_frame_count(result), static_cast<size_t>(m));
  const Floats rows = rows_of(result, 3);
  // Unlike the comparisons between two runs of the library, this one has a tolerance, because the
  // two sides are computed by different code.
  EXPECT_LE(scaled_error(rows, want), 1e-2f);
  // Rows that move: a network stuck at one row would pass otherwise.
  const auto [low, high] = std::minmax_element(want.begin(), want.end());
  // The values must spread by more than 0.1, ten times the error allowed above.
  EXPECT_GT(*high - *low, 0.1f);
  vocet_speech_diar_stream_close(result);
  vocet_speech_diar_destroy(model);
}

// Two live streams share one model but hold their own audio state. Each is run alone first, then
// both at once, and any leak between them would show as changed rows.
TEST_F(DiarApiTest, TwoStreamsOnOneModelFromTwoThreadsEqualTheirSequentialRuns) {
  for (const bool v3 : {false, true}) {
    TinySortformer tiny(v3, 8, "", 600);
    std::string file;
    vocet_speech_diar_model* model = create(config_of(tiny, file));
    ASSERT_NE(model, nullptr);
    // Different seeds and lengths, so that rows swapped between the streams would not go
    // unnoticed.
    const Floats audio[2] = {random_values(16000 * 3, 20, 0.3f), random_values(16000 * 3 + 999, 21, 0.3f)};
    // An assertion that fails in here ends only this run and leaves rows empty, which the checks
    // after the join then report.
    auto run = [&](const Floats& samples, std::vector<float>& rows) {
      vocet_speech_diar_stream* stream = nullptr;
      ASSERT_EQ(vocet_speech_diar_stream_open(model, &stream), 0);
      push_blocks(stream, samples.data(), samples.size(), 16000);
      ASSERT_EQ(vocet_speech_diar_stream_finish(stream), 0);
      rows = rows_of(stream, 3);
      vocet_speech_diar_stream_close(stream);
    };
    std::vector<float> alone[2], together[2];
    run(audio[0], alone[0]);
    run(audio[1], alone[1]);
    std::thread first([&] { run(audio[0], together[0]); });
    std::thread second([&] { run(audio[1], together[1]); });
    // Both threads must be finished before their rows are read and before the model is destroyed.
    first.join();
    second.join();
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(alone[i].empty()) << v3;
      // Exact equality: sharing the model may cost time but may not change a value.
      EXPECT_EQ(together[i], alone[i]) << v3 << ", stream " << i;
    }
    // If both recordings gave the same rows, the comparison above could not tell the streams
    // apart.
    EXPECT_NE(alone[0], alone[1]) << v3;
    vocet_speech_diar_destroy(model);
  }
}

TEST_F(DiarApiTest, ALongStreamCompactsTwiceAndItsSegmentsKeepTheirAbsoluteTimes) {
  // Compaction counts seconds: past twenty minutes of held rows it cuts in a
  // quiet run and keeps the last ten, so 31 minutes compact twice (just after
  // 20:00 and just after 30:00). Frames of 0.1 s make the 0.8 s rows that keep
  // this affordable; every row is (0.4, 0.3, 0.2): quiet, so any run of rows
  // may be cut, and above the low onset the segments are read with.
  const auto logit = [](float p) { return std::log(p / (1.0f - p)); };
  // 0.4 is too low for the admission gate to fold the others into it, so all three speakers stay
  // visible and each can have its own segment.
  TinySortformer tiny(false, 8, "", 600, {logit(0.4f), logit(0.3f), logit(0.2f)});
  // Eight mel frames of 0.1 s make a row of 0.8 s. Must be set before config_of writes the file.
  tiny.file.set_f32("sortformer.preprocessor.window_stride", 0.1f);
  std::string file;
  vocet_speech_diar_model* model = create(config_of(tiny, file));
  ASSERT_NE(model, nullptr);
  const double d = vocet_speech_diar_seconds_per_frame(model);
  ASSERT_NEAR(d, 0.8, 1e-6);

  // Three-second bursts of a tone with noise, two-second pauses.
  constexpr size_t kRate = 16000, kSeconds = 31 * 60;
  // One second of noise is enough: it is repeated through i % kRate instead of being generated for
  // all 31 minutes.
  const Floats noise = random_values(kRate, 22, 0.03f);
  Floats audio(kSeconds * kRate);
  for (size_t i = 0; i < audio.size(); ++i) {
    // Whole seconds counted modulo 5: seconds 0, 1 and 2 sound, 3 and 4 are pause.
    const bool burst = (i / kRate) % 5 < 3;
    audio[i] = burst ? 0.3f * std::sin(0.05f * static_cast<float>(i)) + noise[i % kRate] : 0.1f * noise[i % kRate];
  }
  vocet_speech_diar_stream* stream = nullptr;
  ASSERT_EQ(vocet_speech_diar_stream_open(model, &stream), 0);
  std::vector<double> compacted_at;
  size_t start = 0, most_held = 0;
  for (size_t at = 0; at < audio.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, audio.size() - at);
    ASSERT_EQ(vocet_speech_diar_stream_push_f32(stream, audio.data() + at, n, 16000), 0)
        << vocet_speech_asr_last_error();
    const size_t now = vocet_speech_diar_frame_probs_start(stream);
    // The first held row moves only when a compaction drops rows, so a change marks one. The time
    // recorded is that of the audio pushed so far, exact to one block of 4096 samples, about a
    // quarter of a second.
    if (now != start) compacted_at.push_back(static_cast<double>(at + n) / kRate);
    start = now;
    // Measured after each push, since a look at the end alone would miss the peak. Twenty minutes
    // are 1200 / 0.8 = 1500 rows, so with the allowance of 21 at most about 1521 may be held.
    most_held = std::max(most_held, vocet_speech_diar_frame_count(stream) - now);
  }
  ASSERT_EQ(vocet_speech_diar_stream_finish(stream), 0);
  // Fatal, because the two entries are read by index next.
  ASSERT_EQ(compacted_at.size(), 2u);
  EXPECT_GT(compacted_at[0], 1200.0);
  EXPECT_LT(compacted_at[0], 1260.0);
  // The first cut leaves about ten minutes, so another ten have to arrive before the limit is
  // passed again.
  EXPECT_GT(compacted_at[1], 1800.0);
  // Held rows stay within twenty minutes and the chunk that passed them.
  EXPECT_LE(static_cast<double>(most_held), 1200.0 / d + 21);

  // The rows held start ten minutes or so before the end, and so do the
  // segments read from them: at their times in the recording, not in the rows.
  const double first_held = static_cast<double>(vocet_speech_diar_frame_probs_start(stream)) * d;
  // The second cut, just after 1800 s, keeps the last 600 s. The 30 s of slack allow for where the
  // quiet run is cut, so the rows must start after 1170 s.
  EXPECT_GT(first_held, 1800.0 - 600.0 - 30.0);
  // Even the weakest speaker at 0.2 stays above the opening threshold of 0.1, so no segment closes
  // inside the held rows. The zeros select the default pads and durations.
  const vocet_speech_diar_segment_options low{sizeof low, 0.1f, 0.05f, 0.0, 0.0, 0.0, 0.0};
  size_t count = 0;
  ASSERT_EQ(vocet_speech_diar_segments(stream, &low, nullptr, 0, &count), 0);
  std::vector<vocet_speech_diar_segment> segments(count);
  ASSERT_EQ(vocet_speech_diar_segments(stream, &low, segments.data(), count, &count), 0);
  // The last row ends at the recording's end, give or take the row that
  // finishing's padded tail may add.
  const double last_end = static_cast<double>(vocet_speech_diar_frame_count(stream)) * d;
  // One and a half rows are 1.2 s, which covers one extra row and the rounding of the last one.
  EXPECT_NEAR(last_end, static_cast<double>(kSeconds), 1.5 * d);
  ASSERT_EQ(segments.size(), 3u);  // one per speaker over the rows held
  for (const vocet_speech_diar_segment& seg : segments) {
    // Times counted from the first held row would begin near 0 here instead of some twenty minutes
    // into the recording.
    EXPECT_NEAR(seg.start_s, first_held, 1e-6) << seg.speaker;
    EXPECT_NEAR(seg.end_s, last_end, 1e-6) << seg.speaker;
  }
  vocet_speech_diar_stream_close(stream);
  vocet_speech_diar_destroy(model);
}

}  // namespace
}  // namespace vocet_speech::asr
