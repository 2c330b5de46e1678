// The main of a program that holds the GoogleTest programs of several tests
// (see zelvan_test in the top-level CMakeLists.txt).
//
//   PROGRAM --sources=a_test.cpp,b_test.cpp [GoogleTest flags...]
//     runs the cases written in those sources (paths relative to the source
//     tree), as the test's program of its own did: --gtest_filter, the
//     sharding variables and the other flags of GoogleTest apply to them
//     alone. Sources that hold no case at all are an error, so that a
//     path that no longer matches cannot pass by running nothing.
//   PROGRAM --sources=... --check-sources
//     checks that every case of the program was written in one of the
//     sources, so that each runs in some test.
//   PROGRAM [GoogleTest flags...]
//     runs every case of the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// GoogleTest's wildcards: `*` any run of characters, `?` one character.
bool matches_glob(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') return matches_glob(pattern + 1, name) || (*name != '\0' && matches_glob(pattern, name + 1));
  if (*name == '\0') return false;
  return (*pattern == '?' || *pattern == *name) && matches_glob(pattern + 1, name + 1);
}

bool matches_any(const std::vector<std::string>& patterns, const std::string& name) {
  for (const std::string& pattern : patterns) {
    if (matches_glob(pattern.c_str(), name.c_str())) return true;
  }
  return false;
}

// A --gtest_filter: `positive patterns[-negative patterns]`, each list
// separated by `:`; no positive pattern means every name.
bool matches_filter(const std::string& filter, const std::string& name) {
  const std::size_t dash = filter.find('-');
  std::vector<std::string> positive = split(std::string_view(filter).substr(0, dash), ':');
  if (positive.empty()) positive.push_back("*");
  const std::vector<std::string> negative =
      dash == std::string::npos ? std::vector<std::string>() : split(std::string_view(filter).substr(dash + 1), ':');
  return matches_any(positive, name) && !matches_any(negative, name);
}

// The compiler may name a source by its absolute path, by a path relative
// to the build tree (the compiler cache rewrites them so) or as given.
bool written_in(const char* file, const std::vector<std::string>& sources) {
  const std::string_view path(file == nullptr ? "" : file);
  for (const std::string& source : sources) {
    if (path == source) return true;
    if (path.size() > source.size() && path.ends_with(source) && path[path.size() - source.size() - 1] == '/') {
      return true;
    }
  }
  return false;
}

struct Case {
  std::string name;
  const char* file;
};

std::vector<Case> every_case() {
  std::vector<Case> cases;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& info = *suite.GetTestInfo(t);
      cases.push_back({std::string(suite.name()) + "." + info.name(), info.file()});
    }
  }
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments stay as given: a death test starts this program again
  // with them, and its case must be found there too.
  testing::InitGoogleTest(&argc, argv);
  const char* listed = nullptr;
  bool checking = false;
  std::vector<std::string> sources;
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view flag = "--sources=";
    if (std::string_view(argv[i]).starts_with(flag)) {
      listed = argv[i] + flag.size();
      sources = split(listed, ',');
    } else if (std::strcmp(argv[i], "--check-sources") == 0) {
      checking = true;
    } else {
      std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
      return 2;
    }
  }
  if (listed == nullptr) return RUN_ALL_TESTS();

  const std::vector<Case> cases = every_case();
  if (checking) {
    int outside = 0;
    for (const Case& c : cases) {
      if (!written_in(c.file, sources)) {
        std::fprintf(stderr, "%s (%s) is in no test's sources\n", c.name.c_str(), c.file);
        ++outside;
      }
    }
    return outside == 0 ? 0 : 1;
  }

  const std::string filter = GTEST_FLAG_GET(filter);
  std::string selected;
  bool any = false;
  for (const Case& c : cases) {
    if (!written_in(c.file, sources)) continue;
    any = true;
    if (!matches_filter(filter, c.name)) continue;
    if (!selected.empty()) selected += ':';
    selected += c.name;
  }
  if (!any) {
    std::fprintf(stderr, "%s: no case is written in %s\n", argv[0], listed);
    return 1;
  }
  // A filter that the sources' cases do not meet runs nothing, as it did.
  GTEST_FLAG_SET(filter, selected.empty() ? std::string("-*") : selected);
  return RUN_ALL_TESTS();
}
