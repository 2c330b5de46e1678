// The one set-up of OpenSSL for the process.
#pragma once

namespace core::platform {

// Sets OpenSSL up, once, so that it stays up until the process ends: threads
// that never stop (the connectivity runtime's workers, a network thread still
// ending) may use it while the process exits, and would find its locks freed
// were its exit handler to tear it down. OpenSSL takes that choice from its
// first set-up in the process alone, whoever makes it, so every user of
// OpenSSL calls this before its first OpenSSL call. False when OpenSSL could
// not be set up.
bool openssl_ready();

}  // namespace core::platform
