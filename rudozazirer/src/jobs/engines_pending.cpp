// The two diarization engines are not part of this build yet: an open job
// that reaches one answers "rudozazirer_failed" (a cancelled one
// "cancelled"), without reading its inputs.
#include "jobs/diarization_jobs.h"
#include "jobs/result_text.h"

namespace rudozazirer::diarization {

namespace {

[[noreturn]] void unavailable(const Job& job) {
  if (job.cancelled.load()) throw Failure("cancelled");
  throw Failure("engine_unavailable");
}

}  // namespace

std::string run_clustering_engine(Job& job, const ClusteringArguments&) { unavailable(job); }

std::string run_speech_engine(Job& job, const SpeechEngineArguments&) { unavailable(job); }

}  // namespace rudozazirer::diarization
