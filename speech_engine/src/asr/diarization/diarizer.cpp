/*
 * Runs diarization either over a whole recording in one call or over a live stream fed in blocks,
 * with the model shared between them. Input at another rate is resampled to the model's before it
 * reaches the network. Outside mode 1, run_offline() simply drives a live stream from start to
 * finish, so a change to LiveDiarStream changes its results too.
 */
#include "asr/diarization/diarizer.h"

#include <stdexcept>

namespace vocet_speech::asr {

namespace {

constexpr char kNoModel[] = "rudozazirer model must not be null";
constexpr char kBadRate[] = "input sample rate must be between 8000 and 96000 Hz";

// The rate to use for `rate` (0: the model's), or the invalid-argument error.
int32_t effective_rate(int32_t rate, const SortformerModel& model) {
  const int32_t effective = rate == 0 ? model.config().sample_rate : rate;
  if (rate < 0 || !is_supported_input_rate(effective)) throw std::invalid_argument(kBadRate);
  return effective;
}

}  // namespace

std::shared_ptr<Diarizer> load_diarizer(int32_t gpu_device, const std::string& path, const DiarGeometry& geometry,
                                        const BatchingOptions& batching, ggml_abort_callback abort_callback,
                                        void* abort_data, int32_t threads) {
  ggml_runtime::BackendOptions options;
  options.use_gpu = gpu_device >= 0;
  // A negative device number selects the CPU; the index is then set to 0 rather than passed on as
  // negative.
  options.gpu_device_idx = gpu_device >= 0 ? gpu_device : 0;
  options.n_threads = threads;
  options.abort_callback = abort_callback;
  options.abort_callback_data = abort_data;
  auto resources = std::make_shared<DiarizerResources>(options, path, batching);
  // This pointer refers to the model but shares ownership of the whole resources object, which
  // therefore lives until the last holder of the model lets go.
  std::shared_ptr<SortformerModel> model(resources, &resources->model);
  return std::make_shared<Diarizer>(std::move(model), geometry);
}

Diarizer::Diarizer(std::shared_ptr<SortformerModel> model, const DiarGeometry& geometry) : model_(std::move(model)) {
  if (!model_) throw std::invalid_argument(kNoModel);
  const SortformerConfig& c = model_->config();
  // Resolving and validating here makes a bad geometry fail at construction instead of at the
  // first open_stream().
  geometry_ = model_->resolve_geometry(geometry);
  geometry_.validate(c.num_speakers, c.spkcache_sil_frames_per_spk, c.pos_emb_max_len);
}

double Diarizer::seconds_per_frame() const {
  const SortformerConfig& c = model_->config();
  // The same single-precision product as in DiarStream, so both report identical row lengths.
  return static_cast<double>(static_cast<float>(c.output_subsampling_factor) * c.window_stride);
}

std::unique_ptr<LiveDiarStream> Diarizer::open_stream() const {
  return std::unique_ptr<LiveDiarStream>(new LiveDiarStream(model_, geometry_));
}

LiveDiarStream::LiveDiarStream(std::shared_ptr<SortformerModel> model, const DiarGeometry& geometry)
    : model_(std::move(model)) {
  if (!model_) throw std::invalid_argument(kNoModel);
  // DiarStream keeps only a reference to the model; model_ is what keeps it alive, even after the
  // Diarizer is gone.
  stream_ = std::make_unique<DiarStream>(*model_, geometry);
}

void LiveDiarStream::push(const float* samples, std::size_t count, int32_t rate) {
  if (samples == nullptr && count > 0) throw std::invalid_argument("samples must not be null");
  const int32_t effective = effective_rate(rate, *model_);
  // The first call fixes the rate, even with no samples. A later 0 still means the model's rate,
  // so it throws in a stream begun at a different one.
  if (input_rate_ == 0) {
    input_rate_ = effective;
    if (effective != model_->config().sample_rate) {
      resampler_ = std::make_unique<Resampler>(effective, model_->config().sample_rate);
    }
  } else if (effective != input_rate_) {
    throw std::invalid_argument("input sample rate cannot change within a stream");
  }
  if (count == 0) return;
  if (!resampler_) {
    stream_->push(samples, count);
    return;
  }
  scratch_.clear();
  resampler_->append(samples, count, &scratch_);
  if (!scratch_.empty()) stream_->push(scratch_.data(), scratch_.size());
}

void LiveDiarStream::finish() {
  if (resampler_) {
    scratch_.clear();
    // The samples still held in the resampler must reach the stream before it finishes, as it
    // ignores input afterwards. Dropping the resampler keeps a second finish() from flushing it
    // again.
    resampler_->finish(&scratch_);
    resampler_.reset();
    if (!scratch_.empty()) stream_->push(scratch_.data(), scratch_.size());
  }
  stream_->finish();
}

DiarResult Diarizer::run_offline(const float* samples, std::size_t count, int32_t rate, int32_t mode,
                                 const SegmentOptions& options) const {
  if (samples == nullptr && count > 0) throw std::invalid_argument("samples must not be null");
  const int32_t effective = effective_rate(rate, *model_);
  const SortformerConfig& c = model_->config();
  DiarResult result;
  // Seconds of the given audio at the rate it was given in (0: the model's).
  result.duration = static_cast<double>(count) / effective;
  // Declared outside the branch because samples points into it for the rest of the call.
  std::vector<float> resampled;
  if (effective != c.sample_rate && count > 0) {
    resampled = resample(samples, count, effective, c.sample_rate);
    samples = resampled.data();
    count = resampled.size();
  }
  result.n_spk = c.num_speakers;
  if (mode == 1) {
    int32_t frames = 0;
    result.probs = diarize_offline(*model_, samples, count, &frames);
    result.frame_count = frames;
    result.seconds_per_frame = seconds_per_frame();
    result.segments = probs_to_segments(result.probs, frames, c.num_speakers, result.seconds_per_frame, options);
    return result;
  }
  std::unique_ptr<LiveDiarStream> live = open_stream();
  // The samples are at the model's rate by now, so passing that rate keeps the stream from
  // creating a resampler.
  live->push(samples, count, c.sample_rate);
  live->finish();
  result.segments = live->segments(options);
  result.probs = live->probs();
  // After a long recording probs holds only the rows since the last compaction. first_frame tells
  // where they begin, while frame_count runs from the start of the audio and can exceed the rows
  // returned.
  result.first_frame = live->first_frame();
  result.frame_count = live->frame_count();
  result.seconds_per_frame = live->seconds_per_frame();
  return result;
}

}  // namespace vocet_speech::asr
