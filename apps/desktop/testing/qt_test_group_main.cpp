// The main of a program of several Qt Test programs: `PROGRAM NAME
// [arguments...]` runs the test NAME with the arguments it took as a
// program of its own, under its own program name (Qt's application name,
// and with it the test's settings and data folders, come from it).
// `PROGRAM --check-entries` fails when some compiled test is no test's, so
// that it would run in none.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qt_test_group.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--check-entries") == 0) {
    const std::string unreachable = desktop_testing::unreachableQtTests();
    if (unreachable.empty()) return 0;
    std::fprintf(stderr, "compiled into this program but named by no test:\n%s", unreachable.c_str());
    return 1;
  }
  const desktop_testing::QtTestEntry entry = argc >= 2 ? desktop_testing::findQtTest(argv[1]) : nullptr;
  if (!entry) {
    std::fprintf(stderr, "usage: %s TEST [Qt Test arguments...], where TEST is one of:\n", argv[0]);
    for (const std::string& name : desktop_testing::qtTestNames()) std::fprintf(stderr, "  %s\n", name.c_str());
    return 2;
  }
  const std::string self = argv[0];
  const std::size_t slash = self.rfind('/');
  std::string program = (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + argv[1];
  std::vector<char*> arguments{program.data()};
  arguments.insert(arguments.end(), argv + 2, argv + argc);
  arguments.push_back(nullptr);
  int count = argc - 1;
  return entry(count, arguments.data());
}
