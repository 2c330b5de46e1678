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

#ifdef __cplusplus
}
#endif

#endif
