/* The connectivity library's C interface. Every text it returns is a
   NUL-terminated UTF-8 JSON document owned by the library until it is handed
   back to quadrel_transport_free. */
#ifndef QUADREL_CONNECTIVITY_H
#define QUADREL_CONNECTIVITY_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QUADREL_EXPORT __declspec(dllexport)
#else
#define QUADREL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A transport for the device's 32-byte Ed25519 secret key: its handle, or 0. */
QUADREL_EXPORT uint64_t quadrel_transport_create(const uint8_t* key, size_t key_len);
/* Runs one JSON command; answers {"ok":true} or {"ok":false}. */
QUADREL_EXPORT char* quadrel_transport_command(uint64_t handle, const char* json);
/* Everything the transport has to tell its host. */
QUADREL_EXPORT char* quadrel_transport_poll(uint64_t handle);
QUADREL_EXPORT void quadrel_transport_free(char* text);
QUADREL_EXPORT void quadrel_transport_close(uint64_t handle);

#ifdef __cplusplus
}
#endif

#endif
