// The speech-engine diarization path: the recording streamed in 8192-byte
// blocks through the speech engine's Sortformer diarization, its segments
// clamped to the recording and written in the engine's order.
#include <new>
#include <vector>

#include "diarization/segments_text.h"
#include "diarization/speech_engine_functions.h"
#include "jobs/diarization_jobs.h"
#include "jobs/result_text.h"
#include "wav_input/wav_input.h"

namespace rudozazirer::diarization {

namespace {

constexpr std::int32_t kSampleRate = 16000;

void cancel_check(const Job& job) {
  if (job.cancelled.load()) throw Failure("cancelled");
}

// The engine's cancel callback: true once the job is cancelled. Called from
// whatever thread the engine computes on; it only reads the atomic flag.
bool engine_cancelled(void* user) { return static_cast<const Job*>(user)->cancelled.load(); }

// After every engine call: a cancelled job ends as cancelled whatever the
// engine answered; then 2 is an allocation failure, 4 a cancellation.
void map_status(const Job& job, std::int32_t status) {
  cancel_check(job);
  switch (status) {
    case engine::kOk:
      return;
    case engine::kOutOfMemory:
      throw std::bad_alloc();
    case engine::kCancelled:
      throw Failure("cancelled");
    default:
      throw Failure("rudozazirer_failed");
  }
}

// The engine's model and stream, released on every path once made.
class EngineHandles {
 public:
  explicit EngineHandles(const engine::Functions& functions) : f_(functions) {}
  ~EngineHandles() {
    if (stream != nullptr) f_.stream_close(stream);
    if (model != nullptr) f_.destroy(model);
  }
  EngineHandles(const EngineHandles&) = delete;
  EngineHandles& operator=(const EngineHandles&) = delete;

  engine::Model* model = nullptr;
  engine::Stream* stream = nullptr;

 private:
  const engine::Functions& f_;
};

engine::ModelConfig model_config(const char* model_path, std::int32_t threads, Job& job) {
  engine::ModelConfig config{};
  config.size = sizeof config;
  config.model_path = model_path;
  config.gpu_device = -1;  // the processor only
  config.preset = "v3-offline";
  config.chunk_len = 0;  // 0 and -1: the preset's values
  config.chunk_right_context = 0;
  config.chunk_left_context = -1;
  config.fifo_len = 0;
  config.spkcache_len = 0;
  config.spkcache_update_period = 0;
  config.cancel_callback = &engine_cancelled;
  config.cancel_user = &job;
  config.threads = threads;
  return config;
}

// The engine's segments as result segments: bounds clamped to
// [0, duration], kept only when end > start (a NaN bound fails that),
// speakers from 0.
std::vector<ResultSegment> clamp_segments(const std::vector<engine::Segment>& found, double duration) {
  const auto clamp = [duration](double t) { return t < 0.0 ? 0.0 : t > duration ? duration : t; };
  std::vector<ResultSegment> kept;
  kept.reserve(found.size());
  for (const engine::Segment& s : found) {
    const double start = clamp(s.start_s), end = clamp(s.end_s);
    if (end > start) kept.push_back({start, end, std::int64_t{s.speaker} - 1, std::nullopt});
  }
  return kept;
}

std::vector<ResultSegment> diarize(Job& job, const SpeechEngineArguments& arguments) {
  const engine::Functions& f = engine::functions();
  cancel_check(job);
  if (arguments.model_path == nullptr || arguments.wav_path == nullptr) throw Failure("config_invalid");
  wav::BlockReader reader(arguments.wav_path);
  const double duration = reader.duration_seconds();
  if (arguments.threads < 1) throw Failure("config_invalid");

  EngineHandles handles(f);
  const engine::ModelConfig config = model_config(arguments.model_path, arguments.threads, job);
  map_status(job, f.create(&config, &handles.model));
  map_status(job, f.stream_open(handles.model, &handles.stream));

  const std::uint64_t data_size = reader.data_size();
  std::uint64_t consumed = 0;
  std::vector<float> block;
  block.reserve(wav::BlockReader::kBlockBytes / 2);
  while (consumed < data_size) {
    cancel_check(job);
    reader.next_block(block);
    const std::int32_t status = f.stream_push_f32(handles.stream, block.data(), block.size(), kSampleRate);
    map_status(job, status);
    cancel_check(job);
    consumed += block.size() * 2;
    job.progress_permille.exchange(static_cast<std::uint32_t>(consumed * 900 / data_size));
  }
  map_status(job, f.stream_finish(handles.stream));
  cancel_check(job);

  std::size_t count = 0;
  map_status(job, f.segments(handles.stream, nullptr, nullptr, 0, &count));
  std::vector<engine::Segment> found(count, engine::Segment{});
  std::size_t filled = count;
  map_status(job, f.segments(handles.stream, nullptr, found.data(), found.size(), &filled));
  if (filled < found.size()) found.resize(filled);
  std::vector<ResultSegment> segments = clamp_segments(found, duration);
  job.progress_permille.exchange(1000);
  return segments;  // the stream is closed and the model destroyed here
}

}  // namespace

std::string run_speech_engine(Job& job, const SpeechEngineArguments& arguments) {
  const std::vector<ResultSegment> segments = diarize(job, arguments);
  cancel_check(job);
  return segments_text(segments);
}

}  // namespace rudozazirer::diarization
