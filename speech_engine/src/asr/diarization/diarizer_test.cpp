// Loading a diarizer, live streams at any supported rate, and whole-buffer runs.
#include "asr/diarization/diarizer.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "asr/diarization/testing/tiny_sortformer.h"

namespace vocet_speech::asr {
namespace {

using ggml_runtime::testing::invalid_argument_of;
using testing::Floats;
using testing::random_values;
using testing::TinySortformer;

// The model file is written on the first load and its path kept, so a second load in the same test
// reads the same file. gtest makes a new fixture for each test, so no path carries over between
// tests.
class DiarizerTest : public testing::ModelFileTest {
 protected:
  std::shared_ptr<Diarizer> load(const DiarGeometry& geometry = {}) {
    if (path_.empty()) {
      TinySortformer tiny(false, 8, "", 600);
      path_ = write(tiny.file).string();
    }
    return load_diarizer(-1, path_, geometry, BatchingOptions{}, nullptr, nullptr, 2);
  }
  std::string path_;
};

TEST_F(DiarizerTest, GeometryIsResolvedAndCheckedAtLoad) {
  EXPECT_EQ(load()->geometry(), (DiarGeometry{160, 80, 20, 80, 0, 0}));
  // A geometry with no -1 field comes through loading unchanged, even a v3 preset on a model that
  // is not v3. Its 264 + 0 + 1 + 1 + 264 = 530 frames have to fit the model's position limit.
  EXPECT_EQ(load(geometry_from_preset("v3-offline"))->geometry(), (DiarGeometry{264, 0, 264, 188, 1, 1}));
  // Only the cache length is set. The other fields are filled before the checks run, since a
  // chunk_len still at -1 would be reported first.
  EXPECT_EQ(invalid_argument_of([&] { load({11, -1, -1, -1, -1, -1}); }),
            "diar geometry: spkcache_len must be >= (1 + sil_frames_per_spk) * n_spk = 12 (got 11)");
  EXPECT_EQ(invalid_argument_of([] { Diarizer(nullptr, {}); }), "rudozazirer model must not be null");
}

TEST_F(DiarizerTest, TheFirstPushFixesTheRate) {
  auto diarizer = load();
  const Floats audio = random_values(44100, 7, 0.3f);
  std::unique_ptr<LiveDiarStream> stream = diarizer->open_stream();
  // A refused push must leave the rate open: the same stream accepts 44100 afterwards.
  for (const int32_t rate : {7999, 96001, -1}) {
    EXPECT_EQ(invalid_argument_of([&] { stream->push(audio.data(), 10, rate); }),
              "input sample rate must be between 8000 and 96000 Hz");
  }
  EXPECT_EQ(invalid_argument_of([&] { stream->push(nullptr, 10, 44100); }), "samples must not be null");
  stream->push(audio.data(), 22050, 44100);
  EXPECT_EQ(invalid_argument_of([&] { stream->push(audio.data(), 10, 48000); }),
            "input sample rate cannot change within a stream");
  stream->push(audio.data() + 22050, 22050, 44100);
  stream->finish();

  // The same audio resampled up front, at the model's own rate (0 means it).
  const Floats at_16k = resample(audio.data(), audio.size(), 44100, 16000);
  // The probabilities are compared exactly, so resampling inside the stream, split over two
  // pushes, has to give the same values as one resample call over the whole second.
  std::unique_ptr<LiveDiarStream> direct = diarizer->open_stream();
  direct->push(at_16k.data(), at_16k.size(), 0);
  direct->finish();
  EXPECT_GT(stream->frame_count(), 0);
  EXPECT_EQ(stream->frame_count(), direct->frame_count());
  EXPECT_EQ(stream->probs(), direct->probs());

  std::unique_ptr<LiveDiarStream> empty = diarizer->open_stream();
  // An empty push may pass null, and it still fixes the rate: 16000 is refused after it.
  empty->push(nullptr, 0, 8000);
  EXPECT_EQ(invalid_argument_of([&] { empty->push(audio.data(), 10, 16000); }),
            "input sample rate cannot change within a stream");
}

TEST_F(DiarizerTest, StreamsOutliveTheDiarizerAndRunSideBySide) {
  auto diarizer = load();
  const Floats a = random_values(30000, 8, 0.3f), b = random_values(30000, 9, 0.3f);
  std::unique_ptr<LiveDiarStream> first = diarizer->open_stream(), second = diarizer->open_stream();
  std::unique_ptr<LiveDiarStream> alone_a = diarizer->open_stream(), alone_b = diarizer->open_stream();
  // Each stream holds its own reference to the model, so the pushes below still work once the
  // diarizer is gone.
  diarizer.reset();
  // Both threads run on one shared model, but each stream is touched by a single thread.
  std::thread ta([&] { first->push(a.data(), a.size(), 16000); first->finish(); });
  std::thread tb([&] { second->push(b.data(), b.size(), 16000); second->finish(); });
  ta.join();
  tb.join();
  // These streams run one after the other once the threads have joined, which makes them the
  // reference for the parallel results.
  for (auto& [stream, audio] : {std::pair{alone_a.get(), &a}, std::pair{alone_b.get(), &b}}) {
    stream->push(audio->data(), audio->size(), 16000);
    stream->finish();
  }
  EXPECT_EQ(first->probs(), alone_a->probs());
  EXPECT_EQ(second->probs(), alone_b->probs());
}

TEST_F(DiarizerTest, WholeBufferRuns) {
  auto diarizer = load();
  const Floats audio = random_values(44100, 10, 0.3f);
  const DiarResult one_pass = diarizer->run_offline(audio.data(), audio.size(), 44100, 1);
  EXPECT_DOUBLE_EQ(one_pass.duration, 1.0);
  EXPECT_EQ(one_pass.n_spk, 3);
  // 0.01f times 8 falls about 1.8e-9 short of 0.08. The tolerance of 1e-10 therefore tells the
  // single-precision product from a double-precision 0.08.
  EXPECT_NEAR(one_pass.seconds_per_frame, 0.0799999982, 1e-10);
  EXPECT_EQ(one_pass.frame_count, 13);  // 101 mel frames of the resampled second
  EXPECT_EQ(one_pass.probs.size(), 13u * 3);
  // Rate 0 means the model's 16000 Hz, so 16000 samples last one second, and mode 0 takes the
  // streaming path to the same 13 frames.
  const DiarResult streamed = diarizer->run_offline(audio.data(), 16000, 0, 0);
  EXPECT_DOUBLE_EQ(streamed.duration, 1.0);
  EXPECT_EQ(streamed.frame_count, 13);
  EXPECT_EQ(invalid_argument_of([&] { diarizer->run_offline(audio.data(), 10, 96001, 1); }),
            "input sample rate must be between 8000 and 96000 Hz");
  EXPECT_EQ(invalid_argument_of([&] { diarizer->run_offline(nullptr, 10, 0, 1); }), "samples must not be null");
}

}  // namespace
}  // namespace vocet_speech::asr
