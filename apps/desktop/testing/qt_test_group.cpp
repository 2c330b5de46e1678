#include "qt_test_group.h"

#include <map>

namespace desktop_testing {

namespace {

std::map<std::string, QtTestEntry>& registeredTests() {
  static std::map<std::string, QtTestEntry> tests;
  return tests;
}

}  // namespace

QtTestRegistration::QtTestRegistration(const char* name, QtTestEntry entry) {
  registeredTests().emplace(name, entry);
}

QtTestEntry findQtTest(const std::string& name) {
  auto found = registeredTests().find(name);
  return found == registeredTests().end() ? nullptr : found->second;
}

std::vector<std::string> qtTestNames() {
  std::vector<std::string> names;
  for (const auto& [name, entry] : registeredTests()) names.push_back(name);
  return names;
}

}  // namespace desktop_testing
