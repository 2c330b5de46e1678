/* The notebook engine's C interface. Structured data crosses it as UTF-8
 * JSON text; every returned text belongs to the engine until it is passed
 * to zelvan_free. Failures come back as data, never as exceptions. */
#ifndef ZELVAN_NOTEBOOK_H
#define ZELVAN_NOTEBOOK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define ZELVAN_EXPORT __declspec(dllexport)
#else
#define ZELVAN_EXPORT __attribute__((visibility("default")))
#endif

/* Opens the notebook named by an open request {"root","key_base64","config"}. */
ZELVAN_EXPORT char* zelvan_open(const char* request);
/* Runs one engine command on the open notebook. */
ZELVAN_EXPORT char* zelvan_call(const char* command);
/* Closes the open notebook; {"data":null,"ok":true} also when none was open. */
ZELVAN_EXPORT char* zelvan_close(void);
/* Releases a text returned by zelvan_open, zelvan_call or zelvan_close. */
ZELVAN_EXPORT void zelvan_free(char* text);
/* Calls create with the device's 32-byte identity secret and returns its
 * result; 0 when nothing is open or the identity cannot be had. */
ZELVAN_EXPORT uint64_t zelvan_transport_identity(uint64_t (*create)(const uint8_t* secret, size_t length));
/* A recording reserves (true) or releases (false) capture priority. */
ZELVAN_EXPORT void zelvan_capture_priority(bool reserved);
/* The work class of a request: bits 0-1 the class, bit 2 "yields to capture". */
ZELVAN_EXPORT uint8_t zelvan_work_class(const char* op, const char* action);

/* The on-device notes model, driven part by part through a handle. One
 * generation is open at a time: begin returns its handle (1, 2, 3 ...), or 0
 * while one is open. zelvan_llm_generate runs a request {"model_path",
 * "model_sha256","context_tokens","threads","system_prompt","chunks",
 * "use_gpu","part_gate"} on the caller's thread and answers {"drafts":[...]}
 * or {"error":CODE}; the other calls may come from other threads meanwhile.
 * zelvan_llm_end releases the handle, on every path. Texts are released with
 * zelvan_free. */
ZELVAN_EXPORT uint64_t zelvan_llm_begin(void);
ZELVAN_EXPORT void zelvan_llm_cancel(uint64_t handle);
/* Lets a part-gated generation begin `part` (counted from 1) once it awaits it. */
ZELVAN_EXPORT void zelvan_llm_allow_part(uint64_t handle, uint32_t part);
/* Tokens generated so far; 0 for a handle that is not open. */
ZELVAN_EXPORT uint32_t zelvan_llm_progress(uint64_t handle);
/* {"updates":[{"index","raw","complete"}...],"awaiting_part","tokens","backend"}. */
ZELVAN_EXPORT char* zelvan_llm_snapshot(uint64_t handle);
ZELVAN_EXPORT void zelvan_llm_end(uint64_t handle);
ZELVAN_EXPORT char* zelvan_llm_generate(uint64_t handle, const char* request);
/* {"gpu_available":BOOL,"devices":[{"name","backend"}...]}, or
 * {"gpu_available":false,"error":"busy"|"backend_initialization"}. */
ZELVAN_EXPORT char* zelvan_llm_probe(void);

/* Cuts a UTF-8 text (not terminated; at most 512 bytes when short_input,
 * else 65536) into windows of token ids for the embedding model, with the
 * tokenizer file at tokenizer_path. Answers {"bytes":N,"windows":[{"end_byte",
 * "ids","start_byte"}...]} or {"error":CODE}, released with zelvan_free.
 * is_cancelled(job) is polled on the calling thread; non-zero stops the work.
 * Needs no open notebook and takes no engine lock. */
ZELVAN_EXPORT char* zelvan_text_tokenize(uint64_t job, const char* tokenizer_path, const uint8_t* text,
                                         uint64_t text_len, bool short_input, int32_t (*is_cancelled)(uint64_t job));
/* Drops the tokenizer kept loaded between calls. */
ZELVAN_EXPORT void zelvan_text_tokenizer_clear(void);

#ifdef __cplusplus
}
#endif

#endif
