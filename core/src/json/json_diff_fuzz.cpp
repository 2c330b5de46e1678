// Feeds the same bytes to the production reader and to the reference path
// (nlohmann's SAX parser) under three depth limits: both must give the same
// Value, or both must refuse (their detail texts may differ).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "json/parse.h"
#include "json/testing/reference_parse.h"
#include "json/write.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const unsigned depth : {core::json::kCommandDepth, core::json::kRecordDepth, 3u}) {
    const auto fast = core::json::parse(text, depth);
    const auto reference = core::json::testing::reference_parse(text, depth);
    if (fast.has_value() != reference.has_value()) {
      std::fprintf(stderr, "depth %u: the reader %s, the reference %s (%s)\n", depth,
                   fast ? "accepts" : "refuses", reference ? "accepts" : "refuses",
                   fast ? reference.error().detail.c_str() : fast.error().detail.c_str());
      std::abort();
    }
    // The written texts also tell floats apart that compare equal (0.0 and -0.0).
    if (fast && (!(*fast == *reference) || core::json::write(*fast) != core::json::write(*reference))) {
      std::fprintf(stderr, "depth %u: the two values differ\n", depth);
      std::abort();
    }
  }
  return 0;
}
