// Several Qt Test programs linked into one: each test's sources are
// compiled with its main renamed to an entry of its own, which registers
// under the test's name; the program's main runs the entry its first
// argument names (testing/module.cmake, zelvan_qt_test).
#pragma once

#include <string>
#include <vector>

namespace desktop_testing {

using QtTestEntry = int (*)(int argc, char** argv);

// Registers ENTRY as the test NAME of this program; a static object's
// constructor, before main.
struct QtTestRegistration {
  QtTestRegistration(const char* name, QtTestEntry entry);
};

// The entry registered as NAME, or null.
QtTestEntry findQtTest(const std::string& name);
std::vector<std::string> qtTestNames();

}  // namespace desktop_testing
