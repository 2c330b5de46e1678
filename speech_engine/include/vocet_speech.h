/* The speech engine's C interface. Every function that can fail returns a
 * status; the failure's text is kept per thread and read with
 * vocet_speech_asr_last_error on the thread that made the call. Input
 * records begin with a uint64_t `size`, the number of bytes the caller
 * filled in; fields beyond it keep their defaults. */
#ifndef VOCET_SPEECH_H
#define VOCET_SPEECH_H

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

#ifdef __cplusplus
}
#endif

#endif
