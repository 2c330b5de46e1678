// The clustering diarization path: the whole recording through the kit's
// offline diarization (segmentation, voice embeddings, clustering), its
// segments sorted by start and written with their confidences.
#include <algorithm>
#include <cmath>
#include <vector>

#include "diarization/segments_text.h"
#include "jobs/diarization_jobs.h"
#include "jobs/result_text.h"
#include "kit/offline_speaker_rudozazirer.h"
#include "wav_input/wav_input.h"

namespace rudozazirer::diarization {

namespace {

void stop_when_cancelled(const Job& job) {
  if (job.cancelled.load()) throw Failure("cancelled");
}

void check_limits(const ClusteringArguments& a) {
  const bool ok = a.segmentation_model_path != nullptr && a.embedding_model_path != nullptr &&
                  a.wav_path != nullptr && a.threads >= 1 && a.threads <= 2 && a.speakers >= -1 &&
                  a.speakers <= 32 && a.threshold > 0.0f && a.threshold <= 1.0f &&
                  a.window_shift_ratio >= 0.1f && a.window_shift_ratio <= 0.5f;  // NaN fails both
  if (!ok) throw Failure("config_invalid");
}

kit::OfflineSpeakerRudozazirerConfig kit_config(const ClusteringArguments& a) {
  kit::OfflineSpeakerRudozazirerConfig config;
  config.segmentation.pyannote.model = a.segmentation_model_path;
  config.segmentation.pyannote.window_shift_ratio = a.window_shift_ratio;
  config.segmentation.num_threads = a.threads;
  config.segmentation.debug = false;
  config.segmentation.provider = "cpu";
  config.embedding.model = a.embedding_model_path;
  config.embedding.num_threads = a.threads;
  config.embedding.debug = false;
  config.embedding.provider = "cpu";
  config.clustering.num_clusters = a.speakers;
  config.clustering.threshold = a.threshold;
  config.clustering.compute_confidence = true;
  // min_duration_on and min_duration_off keep the kit's 0.3 and 0.5.
  return config;
}

// The kit's progress callback: 0 stops a cancelled run; otherwise the
// per-mille of done / total, stored only when it raises the job's progress.
std::int32_t on_progress(std::int32_t done, std::int32_t total, void* user) {
  Job& job = *static_cast<Job*>(user);
  if (job.cancelled.load()) return 0;
  const double value = total <= 0 ? 0.0 : std::trunc(static_cast<double>(done) * 1000.0 / total);
  if (value > 0.0) raise_progress(job, static_cast<std::uint32_t>(std::min(value, 1000.0)));
  return 1;
}

}  // namespace

std::string run_clustering_engine(Job& job, const ClusteringArguments& arguments) {
  stop_when_cancelled(job);
  check_limits(arguments);
  const kit::OfflineSpeakerRudozazirerConfig config = kit_config(arguments);
  const std::vector<float> samples = wav::read_all_samples(arguments.wav_path, job.cancelled);
  stop_when_cancelled(job);
  const kit::OfflineSpeakerRudozazirer kit(config);
  stop_when_cancelled(job);
  // The reader caps the samples at 2^31 - 1 (a 32-bit data size in bytes).
  kit::OfflineSpeakerRudozazirerResult result =
      kit.process(samples.data(), static_cast<std::int32_t>(samples.size()), &on_progress, &job);
  stop_when_cancelled(job);

  result.sort_by_start_time();
  std::vector<ResultSegment> segments;
  segments.reserve(result.segments.size());
  for (const kit::OfflineSpeakerRudozazirerSegment& s : result.segments) {
    segments.push_back({s.start, s.end, s.speaker, s.confidence});
  }
  return segments_text(segments);
}

}  // namespace rudozazirer::diarization
