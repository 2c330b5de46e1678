// A fresh notebook key for a test's notebook: 32 random bytes in base64.
#pragma once

#include <QRandomGenerator>

#include <array>
#include <cstdint>
#include <string>

#include "text/base64.h"

namespace zelvan::testing {

inline std::string randomNotebookKey() {
  std::array<std::uint8_t, 32> key{};
  QRandomGenerator::system()->generate(key.begin(), key.end());
  return core::text::encode_base64(key);
}

}  // namespace zelvan::testing
