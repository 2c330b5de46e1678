/* The speech engine's C interface. Every function that can fail returns a
 * status; the failure's text is kept per thread and read with
 * vocet_speech_asr_last_error on the thread that made the call. Input
 * records begin with a uint64_t `size`, the number of bytes the caller
 * filled in; fields beyond it keep their defaults. */
#ifndef VOCET_SPEECH_H
#define VOCET_SPEECH_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VOCET_SPEECH_EXPORT __declspec(dllexport)
#else
#define VOCET_SPEECH_EXPORT __attribute__((visibility("default")))
#endif

enum {
  VOCET_SPEECH_OK = 0,
  VOCET_SPEECH_INVALID_ARGUMENT = 1,
  VOCET_SPEECH_OUT_OF_MEMORY = 2,
  VOCET_SPEECH_FAILED = 3
};

/* The calling thread's last failure text; empty when no call on this thread
 * has failed. Successful calls leave it unchanged. */
VOCET_SPEECH_EXPORT const char* vocet_speech_asr_last_error(void);
/* "vocet-speech-asr 0.2.0" */
VOCET_SPEECH_EXPORT const char* vocet_speech_asr_version(void);

/* ---- Recognition ------------------------------------------------------- */

typedef struct vocet_speech_asr_model vocet_speech_asr_model;
typedef struct vocet_speech_asr_stream vocet_speech_asr_stream;
typedef struct vocet_speech_asr_result vocet_speech_asr_result;

/* Each sub-record below starts with its own size; a null pointer keeps all
 * of its defaults. Numbers out of their range keep the default. */
typedef struct vocet_speech_asr_backend_config {
  uint64_t size;
  int32_t gpu_device; /* 0; negative: the processor only */
  int32_t threads;    /* 0: the engine's own choice; taken when >= 0 */
} vocet_speech_asr_backend_config;

typedef struct vocet_speech_asr_model_config {
  uint64_t size;
  const char* model_path; /* required */
  const char* model_name; /* empty: the model's own name */
} vocet_speech_asr_model_config;

typedef struct vocet_speech_asr_streaming_config {
  uint64_t size;
  float chunk_size;            /* seconds, 0.16; must be above 0 */
  float left_padding;          /* seconds, 1.92; must be 0 or above */
  float right_padding;         /* seconds, 1.92; must be 0 or above */
  int32_t cache_right_context; /* encoder frames, 1; negative: the model's own */
} vocet_speech_asr_streaming_config;

typedef struct vocet_speech_asr_decoder_config {
  uint64_t size;
  int32_t decoder_kind; /* 0; 1 asks for a language-model decoder (not in this build) */
  uint32_t reserved;
  const char* lm_path; /* non-empty also sets decoder_kind 1 */
  const char* lexicon_path;
  const char* lm_extra_path;
  int32_t lm_count_a; /* 32 */
  int32_t lm_count_b; /* 16 */
  double lm_value_a;  /* 20.0 */
  double lm_value_b;  /* 0.8, any value */
  double lm_value_c;  /* 1.0, any value */
  double lm_value_d;  /* 10.0 */
} vocet_speech_asr_decoder_config;

typedef struct vocet_speech_asr_vad_config {
  uint64_t size;
  const char* vad_model_path;
  bool vad_mask;
  float vad_onset;  /* 0.5 */
  float vad_offset; /* 0.3 */
} vocet_speech_asr_vad_config;

typedef struct vocet_speech_asr_endpoint_config {
  uint64_t size;
  bool endpointing;
  bool endpoint_vad_based;
  int32_t endpoint_silence_ms; /* 800 */
} vocet_speech_asr_endpoint_config;

typedef struct vocet_speech_asr_postprocess_config {
  uint64_t size;
  const char* profanity_words_path;
  const char* itn_model_dir;
  const char* pnc_model_path;
} vocet_speech_asr_postprocess_config;

/* Geometry in diarizer output frames; -1 means the model's own value. */
typedef struct vocet_speech_asr_diarizer_config {
  uint64_t size;
  const char* diar_model_path;
  int32_t chunk_len;              /* taken when > 0 */
  int32_t chunk_right_context;    /* taken when > 0 */
  int32_t chunk_left_context;     /* taken when >= 0 */
  int32_t fifo_len;               /* taken when > 0 */
  int32_t spkcache_len;           /* taken when > 0 */
  int32_t spkcache_update_period; /* taken when > 0 */
} vocet_speech_asr_diarizer_config;

typedef struct vocet_speech_asr_batching_config {
  uint64_t size;
  bool enabled;
  int32_t max_batch;         /* 1024 */
  int32_t max_wait_us;       /* 5000, 0 or above */
  int32_t queue_capacity;    /* 2048 */
  int32_t ingress_window_us; /* 20000, 0 or above */
  int32_t state_slots;       /* 16 */
} vocet_speech_asr_batching_config;

typedef struct vocet_speech_asr_config {
  uint64_t size;
  const vocet_speech_asr_backend_config* backend;
  const vocet_speech_asr_model_config* model;
  const vocet_speech_asr_streaming_config* streaming;
  const vocet_speech_asr_decoder_config* decoder;
  const vocet_speech_asr_vad_config* vad;
  const vocet_speech_asr_endpoint_config* endpoint;
  const vocet_speech_asr_postprocess_config* postprocess;
  const vocet_speech_asr_diarizer_config* diarizer;
  const vocet_speech_asr_batching_config* batching;
} vocet_speech_asr_config;

/* Phrases to favour (transducer models). */
typedef struct vocet_speech_asr_speech_context {
  uint64_t reserved0;
  const char* const* phrases;
  size_t phrase_count;
  float boost;
  uint32_t reserved1;
} vocet_speech_asr_speech_context;

/* Per-request options; a null pointer means all defaults. */
typedef struct vocet_speech_asr_recognition_options {
  uint64_t size;
  uint64_t reserved0;
  const char* language; /* empty or "auto": the detected language */
  uint8_t reserved1;
  bool word_details;     /* word list with times (milliseconds) */
  bool punctuation;      /* punctuate and capitalise final text */
  bool verbatim;         /* no text normalisation */
  bool profanity_filter; /* mask the words of the profanity list */
  int32_t endpoint_silence_ms; /* taken when > 0 */
  const vocet_speech_asr_speech_context* speech_contexts;
  size_t speech_context_count;
  int32_t max_alternatives; /* 1; taken when > 1 */
  bool diarization;         /* tag words with speakers (needs a diarizer) */
  int32_t limit_value;      /* 8 */
  uint32_t reserved2;
} vocet_speech_asr_recognition_options;

VOCET_SPEECH_EXPORT int32_t vocet_speech_asr_create(const vocet_speech_asr_config* config,
                                                    vocet_speech_asr_model** out);
VOCET_SPEECH_EXPORT void vocet_speech_asr_destroy(vocet_speech_asr_model* model);
/* Writes the defaults (size 72) into options and returns it. */
VOCET_SPEECH_EXPORT vocet_speech_asr_recognition_options* vocet_speech_asr_recognition_options_default(
    vocet_speech_asr_recognition_options* options);
/* One whole buffer; sample_rate 0 means the model's rate. */
VOCET_SPEECH_EXPORT int32_t vocet_speech_asr_recognize_f32(vocet_speech_asr_model* model,
                                                           const vocet_speech_asr_recognition_options* options,
                                                           const float* samples, size_t n_samples,
                                                           int32_t sample_rate, vocet_speech_asr_result** out);
VOCET_SPEECH_EXPORT int32_t vocet_speech_asr_streaming_recognize(vocet_speech_asr_model* model,
                                                                 const vocet_speech_asr_recognition_options* options,
                                                                 vocet_speech_asr_stream** out);
/* The first non-empty push fixes the stream's rate. */
VOCET_SPEECH_EXPORT int32_t vocet_speech_asr_stream_push_f32(vocet_speech_asr_stream* stream, const float* samples,
                                                             size_t n_samples, int32_t sample_rate);
/* *out is null when no result is ready. After finish: the final result once. */
VOCET_SPEECH_EXPORT int32_t vocet_speech_asr_stream_next(vocet_speech_asr_stream* stream,
                                                         vocet_speech_asr_result** out);
VOCET_SPEECH_EXPORT int32_t vocet_speech_asr_stream_force_endpoint(vocet_speech_asr_stream* stream);
VOCET_SPEECH_EXPORT int32_t vocet_speech_asr_stream_finish(vocet_speech_asr_stream* stream);
VOCET_SPEECH_EXPORT void vocet_speech_asr_stream_close(vocet_speech_asr_stream* stream);
VOCET_SPEECH_EXPORT void vocet_speech_asr_result_destroy(vocet_speech_asr_result* result);

/* Accessors: a null result or an index out of range gives "", 0 or false. */
VOCET_SPEECH_EXPORT size_t vocet_speech_asr_result_alternative_count(const vocet_speech_asr_result* result);
VOCET_SPEECH_EXPORT const char* vocet_speech_asr_result_transcript(const vocet_speech_asr_result* result, size_t alt);
VOCET_SPEECH_EXPORT float vocet_speech_asr_result_confidence(const vocet_speech_asr_result* result, size_t alt);
VOCET_SPEECH_EXPORT size_t vocet_speech_asr_result_language_count(const vocet_speech_asr_result* result,
                                                                        size_t alt);
VOCET_SPEECH_EXPORT const char* vocet_speech_asr_result_language_code(const vocet_speech_asr_result* result,
                                                                      size_t alt, size_t i);
VOCET_SPEECH_EXPORT size_t vocet_speech_asr_result_word_count(const vocet_speech_asr_result* result, size_t alt);
VOCET_SPEECH_EXPORT const char* vocet_speech_asr_result_word_text(const vocet_speech_asr_result* result, size_t alt,
                                                                  size_t i);
/* Milliseconds from the start of the stream. */
VOCET_SPEECH_EXPORT int32_t vocet_speech_asr_result_word_start_time(const vocet_speech_asr_result* result,
                                                                    size_t alt, size_t i);
VOCET_SPEECH_EXPORT int32_t vocet_speech_asr_result_word_end_time(const vocet_speech_asr_result* result, size_t alt,
                                                                  size_t i);
VOCET_SPEECH_EXPORT float vocet_speech_asr_result_word_confidence(const vocet_speech_asr_result* result, size_t alt,
                                                                  size_t i);
/* 0 for none, else the speaker number from 1. */
VOCET_SPEECH_EXPORT int32_t vocet_speech_asr_result_word_speaker_tag(const vocet_speech_asr_result* result,
                                                                     size_t alt, size_t i);
VOCET_SPEECH_EXPORT bool vocet_speech_asr_result_is_final(const vocet_speech_asr_result* result);
VOCET_SPEECH_EXPORT int32_t vocet_speech_asr_result_channel_tag(const vocet_speech_asr_result* result);
/* Seconds of audio the result covers. */
VOCET_SPEECH_EXPORT float vocet_speech_asr_result_audio_processed(const vocet_speech_asr_result* result);

/* ---- Speaker diarization ------------------------------------------------ */

typedef struct vocet_speech_diar_model vocet_speech_diar_model;
typedef struct vocet_speech_diar_stream vocet_speech_diar_stream;

/* Asked while computing; computing stops when it answers true. */
typedef bool (*vocet_speech_diar_cancel_callback)(void* user);

/* Geometry values count diarizer output frames: -1 each, then the preset's
 * row, then each override in range. */
typedef struct vocet_speech_diar_model_config {
  uint64_t size;
  const char* model_path; /* required */
  int32_t gpu_device;     /* 0; negative: the processor only */
  uint32_t reserved0;
  const char* preset; /* null or empty: none; "streaming", "offline", "v3-streaming", "v3-offline" */
  int32_t chunk_len;              /* taken when > 0 */
  int32_t chunk_right_context;    /* taken when > 0 */
  int32_t chunk_left_context;     /* taken when >= 0 */
  int32_t fifo_len;               /* taken when > 0 */
  int32_t spkcache_len;           /* taken when > 0 */
  int32_t spkcache_update_period; /* taken when > 0 */
  vocet_speech_diar_cancel_callback cancel_callback;
  void* cancel_user;
  int32_t threads; /* 4 */
  uint32_t reserved1;
} vocet_speech_diar_model_config;

/* Each value is taken when above 0; a null pointer means all defaults. */
typedef struct vocet_speech_diar_segment_options {
  uint64_t size;
  float onset;             /* 0.641: speech starts above */
  float offset;            /* 0.561: speech ends below */
  double pad_onset;        /* 0.229 s earlier at each start */
  double pad_offset;       /* 0.079 s later at each end */
  double min_duration_off; /* 0.296 s: shorter gaps are closed */
  double min_duration_on;  /* 0.511 s: shorter segments are dropped */
} vocet_speech_diar_segment_options;

typedef struct vocet_speech_diar_segment {
  double start_s;
  double end_s;
  int32_t speaker; /* from 1 */
  uint32_t reserved;
} vocet_speech_diar_segment;

VOCET_SPEECH_EXPORT int32_t vocet_speech_diar_create(const vocet_speech_diar_model_config* config,
                                                     vocet_speech_diar_model** out);
VOCET_SPEECH_EXPORT void vocet_speech_diar_destroy(vocet_speech_diar_model* model);
VOCET_SPEECH_EXPORT int32_t vocet_speech_diar_num_speakers(const vocet_speech_diar_model* model);
VOCET_SPEECH_EXPORT double vocet_speech_diar_seconds_per_frame(const vocet_speech_diar_model* model);
/* A whole recording in one pass; the result is read like a finished stream. */
VOCET_SPEECH_EXPORT int32_t vocet_speech_diar_offline_f32(vocet_speech_diar_model* model, const float* samples,
                                                          size_t n_samples, int32_t sample_rate,
                                                          vocet_speech_diar_stream** out);
VOCET_SPEECH_EXPORT int32_t vocet_speech_diar_stream_open(vocet_speech_diar_model* model,
                                                          vocet_speech_diar_stream** out);
/* sample_rate 0 means the model's rate; the first push fixes the rate. */
VOCET_SPEECH_EXPORT int32_t vocet_speech_diar_stream_push_f32(vocet_speech_diar_stream* stream, const float* samples,
                                                              size_t n_samples, int32_t sample_rate);
VOCET_SPEECH_EXPORT int32_t vocet_speech_diar_stream_finish(vocet_speech_diar_stream* stream);
VOCET_SPEECH_EXPORT void vocet_speech_diar_stream_close(vocet_speech_diar_stream* stream);
/* Count-then-fill: *count is always written; with out, capacity must hold it. */
VOCET_SPEECH_EXPORT int32_t vocet_speech_diar_segments(vocet_speech_diar_stream* stream,
                                                       const vocet_speech_diar_segment_options* options,
                                                       vocet_speech_diar_segment* out, size_t capacity,
                                                       size_t* count);
/* (frame_count - frame_probs_start) rows of num_speakers floats, row after row. */
VOCET_SPEECH_EXPORT int32_t vocet_speech_diar_frame_probs(vocet_speech_diar_stream* stream, float* out,
                                                          size_t capacity_floats);
VOCET_SPEECH_EXPORT size_t vocet_speech_diar_frame_count(const vocet_speech_diar_stream* stream);
VOCET_SPEECH_EXPORT size_t vocet_speech_diar_frame_probs_start(const vocet_speech_diar_stream* stream);

#ifdef __cplusplus
}
#endif

#endif
