// Several Qt Test programs linked into one (testing/module.cmake,
// zelvan_qt_test). A test's main becomes an entry of the program: written
// with ZELVAN_QT_TEST_MAIN or ZELVAN_QT_TEST_GUILESS_MAIN, it registers
// under the path of its source, and the build's table of tests names the
// sources of each test; any other main is renamed by the build to an entry
// that registers under the test's name. The program's main runs the entry
// its first argument names.
#pragma once

#include <string>
#include <vector>

namespace desktop_testing {

using QtTestEntry = int (*)(int argc, char** argv);

// Registers ENTRY under KEY, a test's name or the path of its source as
// the compiler gave it; a static object's constructor, before main.
struct QtTestRegistration {
  QtTestRegistration(const char* key, QtTestEntry entry);
};

// Tells the program that the test NAME is written in SOURCES, paths
// relative to the source tree separated by commas.
struct QtTestSources {
  QtTestSources(const char* name, const char* sources);
};

// The entry of the test NAME, or null.
QtTestEntry findQtTest(const std::string& name);
std::vector<std::string> qtTestNames();

// The registered entries that no test name reaches: "" when every entry is
// some test's, else one source per line.
std::string unreachableQtTests();

}  // namespace desktop_testing
