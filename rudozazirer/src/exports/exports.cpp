// The library's C functions. Each hands over to its family's module, none
// lets an exception out.
#include <cstdlib>

#include "jobs/diarization_jobs.h"
#include "quadrel_rudozazirer.h"
#include "separation/separation_jobs.h"
#include "text_embedding/text_embedding.h"
#include "voice_embedding/voice_embedding.h"

namespace diarization = rudozazirer::diarization;
namespace separation = rudozazirer::separation;
namespace text_embedding = rudozazirer::text_embedding;
namespace voice = rudozazirer::voice;

extern "C" {

// Answers 0 while a diarization job is open. Any other answer is an id that the calls below take,
// and the slot stays taken until end is called with it.
uint64_t quadrel_rudozazirer_begin(void) { return diarization::begin(); }

// Permille of the open job. An id that isn't open also reads 0, so 0 alone doesn't tell a job that
// has just begun from one that has ended.
uint32_t quadrel_rudozazirer_progress(uint64_t job) { return diarization::progress(job); }

// Raises a flag that the engine has to look at. The job stays open, so a new begin still answers 0
// until end.
void quadrel_rudozazirer_cancel(uint64_t job) { diarization::cancel(job); }

// Empties the slot but does not stop a running process call: that call holds its own reference to
// the job.
void quadrel_rudozazirer_end(uint64_t job) { diarization::end(job); }

char* quadrel_rudozazirer_process(uint64_t job, const char* segmentation_model_path, const char* embedding_model_path,
                                  const char* wav_path, int32_t threads, int32_t speakers, float threshold,
                                  float window_shift_ratio) {
  // The braces fill ClusteringArguments by position. Threads and speakers share a type, as do
  // threshold and window_shift_ratio, so a swapped pair would still compile.
  return diarization::process_clustering({job, segmentation_model_path, embedding_model_path, wav_path, threads,
                                          speakers, threshold, window_shift_ratio});
}

char* quadrel_rudozazirer_process_nemotron(uint64_t job, const char* model_path, const char* wav_path,
                                           int32_t threads) {
  // The id travels beside the braces because SpeechEngineArguments has no job field.
  return diarization::process_speech_engine(job, {model_path, wav_path, threads});
}

// One function for every result text of the library, under three names.
void quadrel_rudozazirer_free(char* text) { std::free(text); }
// The alias attribute needs its target defined in this same source file and named by its linker
// symbol, which extern "C" keeps equal to the C name. Renaming the function above means changing
// both strings.
void quadrel_separation_free(char* text) __attribute__((alias("quadrel_rudozazirer_free")));
void quadrel_text_embedding_free(char* text) __attribute__((alias("quadrel_rudozazirer_free")));

quadrel_voice_embedding* quadrel_voice_embedding_create(const char* model_path, uint32_t threads) {
  return voice::create(model_path, threads);
}

int32_t quadrel_voice_embedding_compute(quadrel_voice_embedding* handle, const float* samples, int32_t count,
                                        float* out) {
  return voice::compute(handle, samples, count, out);
}

void quadrel_voice_embedding_destroy(quadrel_voice_embedding* handle) { voice::destroy(handle); }

uint64_t quadrel_separation_begin(void) { return separation::begin(); }

char* quadrel_separation_process_v2(uint64_t job, const char* input_wav_path, const char* separation_model_path,
                                    const char* embedding_model_path, const char* first_output_path,
                                    const char* second_output_path, int32_t threads) {
  return separation::process(job, {input_wav_path, separation_model_path, embedding_model_path, first_output_path,
                                   second_output_path, threads});
}

uint32_t quadrel_separation_progress(uint64_t job) { return separation::progress(job); }

void quadrel_separation_cancel(uint64_t job) { separation::cancel(job); }

void quadrel_separation_end(uint64_t job) { separation::end(job); }

// The parameters have no names because none is read: no job is looked up, so any id and null paths
// get the same answer.
char* quadrel_separation_process(uint64_t, const char*, const char*, const char*, const char*, int32_t) {
  return separation::process_unavailable();
}

uint64_t quadrel_text_embedding_begin(void) { return text_embedding::begin(); }

// Answers 1 for a job that has been finished as well, so a caller polling an old id is told to
// stop.
int32_t quadrel_text_embedding_cancelled(uint64_t job) { return text_embedding::cancelled(job); }

void quadrel_text_embedding_cancel(uint64_t job) { text_embedding::cancel(job); }

char* quadrel_text_embedding_process(uint64_t job, const uint8_t* model, size_t model_len, const int64_t* ids,
                                     const uint32_t* token_counts, const uint32_t* start_bytes,
                                     const uint32_t* end_bytes, size_t count, int32_t threads, bool query) {
  // The three uint32_t arrays have one type, so their order in the braces must follow the struct.
  // The supported length is passed in here, which leaves the module's process free of a fixed
  // model size.
  return text_embedding::process(job, model, model_len, {ids, token_counts, start_bytes, end_bytes, count}, threads,
                                 query, text_embedding::kSupportedModelLength);
}

void quadrel_text_embedding_prepared_done(uint64_t job) { text_embedding::prepared_done(job); }

void quadrel_text_embedding_finish(uint64_t job) { text_embedding::finish(job); }

}  // extern "C"
