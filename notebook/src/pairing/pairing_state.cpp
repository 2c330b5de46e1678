#include "pairing/pairing_state.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelvan::pairing {

EngineResult<void> clear_pairing_state(NotebookStore& store) {
  for (const std::string_view name : {kPairingStateFileName, kPairingStatePendingName}) {
    const auto path = store.root / name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return engine_failure(EngineError::Io, "remove " + path.string() + ": " + std::strerror(errno));
    }
  }
  return {};
}

}  // namespace zelvan::pairing
