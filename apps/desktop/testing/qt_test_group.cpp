/*
 * Keeps two process-wide tables, one from registration key to entry and one from test name to
 * source paths, and resolves a test name against both. A lookup takes the name as a key first and
 * only then matches registered keys against the sources listed for it. The listing and the
 * reachability check read the same tables, so their answers are complete once the static
 * registrations have run, before main begins.
 */
#include "qt_test_group.h"

#include <map>
#include <set>
#include <string_view>

namespace desktop_testing {

namespace {

// A static inside the function is built at first use, so registrations from other units' static
// constructors find it ready in whatever order they run.
std::map<std::string, QtTestEntry>& registeredEntries() {
  static std::map<std::string, QtTestEntry> entries;
  return entries;
}

std::map<std::string, std::vector<std::string>>& testSources() {
  static std::map<std::string, std::vector<std::string>> sources;
  return sources;
}

// The compiler names a source by its absolute path, by a path relative to
// the build tree (the compiler cache rewrites them so) or as given.
bool isSource(std::string_view path, std::string_view source) {
  // "/w/a/b.cpp" matches "a/b.cpp", while "/w/aa/b.cpp" does not, as the character before the
  // match must be a slash; the size test keeps that index in range.
  if (path == source) return true;
  return path.size() > source.size() && path.ends_with(source) && path[path.size() - source.size() - 1] == '/';
}

}  // namespace

QtTestRegistration::QtTestRegistration(const char* key, QtTestEntry entry) {
  // With a duplicate key, emplace keeps the entry registered first.
  registeredEntries().emplace(key, entry);
}

QtTestSources::QtTestSources(const char* name, const char* sources) {
  std::vector<std::string>& list = testSources()[name];
  std::string_view rest(sources);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    list.emplace_back(rest.substr(0, comma));
    // "a,b" yields "a" then "b"; without a comma the rest becomes empty, which ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
}

QtTestEntry findQtTest(const std::string& name) {
  const auto& entries = registeredEntries();
  if (auto found = entries.find(name); found != entries.end()) return found->second;
  const auto sources = testSources().find(name);
  if (sources == testSources().end()) return nullptr;
  for (const auto& [key, entry] : entries) {
    for (const std::string& source : sources->second) {
      if (isSource(key, source)) return entry;
    }
  }
  return nullptr;
}

std::vector<std::string> qtTestNames() {
  std::set<std::string> names;
  for (const auto& [name, sources] : testSources()) names.insert(name);
  for (const auto& [key, entry] : registeredEntries()) {
    // A key with a slash is a source path, not a name to offer.
    if (key.find('/') == std::string::npos) names.insert(key);
  }
  return {names.begin(), names.end()};
}

std::string unreachableQtTests() {
  std::string unreachable;
  for (const auto& [key, entry] : registeredEntries()) {
    bool reached = key.find('/') == std::string::npos;
    for (auto test = testSources().begin(); !reached && test != testSources().end(); ++test) {
      for (const std::string& source : test->second) reached = reached || isSource(key, source);
    }
    if (!reached) unreachable += key + "\n";
  }
  return unreachable;
}

}  // namespace desktop_testing
