/* The speaker library: who spoke when, two overlapping voices into two
 * recordings, voice fingerprints and text embeddings. Strings are NUL-terminated UTF-8; every returned text is a
 * JSON object from the standard heap that the caller releases with
 * quadrel_rudozazirer_free (also exported as quadrel_separation_free and
 * quadrel_text_embedding_free). A null text means that the last allocation
 * failed; treat it like {"error":"memory_pressure"}. */
#ifndef QUADREL_RUDOZAZIRER_H
#define QUADREL_RUDOZAZIRER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUADREL_EXPORT __attribute__((visibility("default")))

/* Diarization jobs: one open job at a time. */
QUADREL_EXPORT uint64_t quadrel_rudozazirer_begin(void);
QUADREL_EXPORT uint32_t quadrel_rudozazirer_progress(uint64_t job);
QUADREL_EXPORT void quadrel_rudozazirer_cancel(uint64_t job);
QUADREL_EXPORT void quadrel_rudozazirer_end(uint64_t job);
QUADREL_EXPORT char* quadrel_rudozazirer_process(uint64_t job, const char* segmentation_model_path,
                                                 const char* embedding_model_path, const char* wav_path,
                                                 int32_t threads, int32_t speakers, float threshold,
                                                 float window_shift_ratio);
QUADREL_EXPORT char* quadrel_rudozazirer_process_nemotron(uint64_t job, const char* model_path, const char* wav_path,
                                                          int32_t threads);
QUADREL_EXPORT void quadrel_rudozazirer_free(char* text);
QUADREL_EXPORT void quadrel_separation_free(char* text);
QUADREL_EXPORT void quadrel_text_embedding_free(char* text);

/* Voice fingerprints: 192 L2-normalised values from 0.1 s to 8 s of
 * 16 kHz mono speech. compute answers 192, or 0 and leaves out untouched. */
typedef struct quadrel_voice_embedding quadrel_voice_embedding;
QUADREL_EXPORT quadrel_voice_embedding* quadrel_voice_embedding_create(const char* model_path, uint32_t threads);
QUADREL_EXPORT int32_t quadrel_voice_embedding_compute(quadrel_voice_embedding* handle, const float* samples,
                                                       int32_t count, float* out);
QUADREL_EXPORT void quadrel_voice_embedding_destroy(quadrel_voice_embedding* handle);

/* Separation jobs: one open job at a time. begin answers 0 while a job is
 * open (a finished one too: end every job). process_v2 runs once per job and
 * blocks until both outputs are complete and kept, or answers an error and
 * leaves no output behind; progress and cancel may be called from any
 * thread meanwhile. */
QUADREL_EXPORT uint64_t quadrel_separation_begin(void);
QUADREL_EXPORT char* quadrel_separation_process_v2(uint64_t job, const char* input_wav_path,
                                                   const char* separation_model_path,
                                                   const char* embedding_model_path, const char* first_output_path,
                                                   const char* second_output_path, int32_t threads);
QUADREL_EXPORT uint32_t quadrel_separation_progress(uint64_t job);
QUADREL_EXPORT void quadrel_separation_cancel(uint64_t job);
QUADREL_EXPORT void quadrel_separation_end(uint64_t job);
/* The first version of the process call: always {"error":"runtime_unavailable"}. */
QUADREL_EXPORT char* quadrel_separation_process(uint64_t job, const char* input_wav_path,
                                                const char* separation_model_path, const char* first_output_path,
                                                const char* second_output_path, int32_t threads);

/* Text embedding jobs: one open job at a time. */
QUADREL_EXPORT uint64_t quadrel_text_embedding_begin(void);
QUADREL_EXPORT int32_t quadrel_text_embedding_cancelled(uint64_t job);
QUADREL_EXPORT void quadrel_text_embedding_cancel(uint64_t job);
QUADREL_EXPORT char* quadrel_text_embedding_process(uint64_t job, const uint8_t* model, size_t model_len,
                                                    const int64_t* ids, const uint32_t* token_counts,
                                                    const uint32_t* start_bytes, const uint32_t* end_bytes,
                                                    size_t count, int32_t threads, bool query);
QUADREL_EXPORT void quadrel_text_embedding_prepared_done(uint64_t job);
QUADREL_EXPORT void quadrel_text_embedding_finish(uint64_t job);

#undef QUADREL_EXPORT

#ifdef __cplusplus
}
#endif

#endif
