// The speech library's tiny test models, written to files for the tests
// and benchmarks that run the real library (kept apart from Qt's headers,
// whose keywords the speech engine's headers use as names).
#pragma once

#include <string>

namespace zelvan::testing {

// A recogniser that hears every loud stretch as the word "a", on positions
// enough for the library's 10 s pieces.
void writeLoudnessRecogniser(const std::string& path);

// A voice-activity model that hears speech everywhere.
void writeEverywhereVad(const std::string& path);

}  // namespace zelvan::testing
