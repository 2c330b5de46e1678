/*
 * Makes the set-up call once and remembers whether it succeeded.
 */
#include "platform/openssl.h"

#include <openssl/crypto.h>

namespace core::platform {

bool openssl_ready() {
  static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  return ready;
}

}  // namespace core::platform
