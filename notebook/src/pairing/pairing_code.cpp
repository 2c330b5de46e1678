#include "pairing/pairing_code.h"

namespace zelvan::pairing {

std::string strip_code_separators(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (const char c : code) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace zelvan::pairing
