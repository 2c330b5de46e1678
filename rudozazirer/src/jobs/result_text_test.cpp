/*
 * Checks the result blocks and the number format against the C library's own printf. The number
 * tests cover two separate risks: a form that differs from %g, and a decimal separator taken from
 * the process locale. The locale test changes global state, so it saves the old locale and puts it
 * back.
 */
#include "jobs/result_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/fixtures.h"

namespace rudozazirer {
namespace {

using rudozazirer::testing::take_text;

TEST(ResultText, IsAHeapCopyOrAnErrorObject) {
  EXPECT_EQ(take_text(make_result_text("{\"segments\":[]}")), "{\"segments\":[]}");
  EXPECT_EQ(take_text(make_result_text("")), "");
  EXPECT_EQ(take_text(error_result("memory_pressure")), "{\"error\":\"memory_pressure\"}");
  EXPECT_EQ(error_json("cancelled"), "{\"error\":\"cancelled\"}");
}

// The general form of printf's %g at a given precision, in the C locale.
std::string printf_g(double value, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
  return buffer;
}

TEST(ResultText, NumbersHaveTheGeneralFormOfPrintf) {
  // The values cover the sign of zero, both sides of the switch to exponent form (0.0001 stays
  // fixed, 1e-5 does not), rounding of large integers, the float maximum and a float widened to
  // double.
  for (double value : {0.0, -0.0, 1.0, 0.5, -2.25, 1.0 / 3.0, 123456789.0, 1234567890123.0, 1e-5, 0.0001,
                       -7.0e-12, 3.4028234663852886e38, static_cast<double>(0.1f)}) {
    for (int digits : {6, 9}) {
      std::string out;
      append_number(out, value, digits);
      EXPECT_EQ(out, printf_g(value, digits)) << value << " at " << digits;
    }
  }
}

// A locale whose decimal separator is a comma: an installed one, or one
// compiled into `dir` from the system's locale sources.
bool use_decimal_comma_locale(const std::filesystem::path& dir) {
  // A failed setlocale leaves the current locale as it was, so trying names in turn is harmless.
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) return true;
  }
  const std::string build = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(build.c_str()) != 0) return false;
  // glibc looks for locales in LOCPATH when setlocale runs. Once loaded, the locale stays in
  // force, so the variable can be removed straight away.
  setenv("LOCPATH", dir.c_str(), 1);
  const bool ok = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  unsetenv("LOCPATH");
  return ok;
}

TEST(ResultText, NumbersIgnoreTheProcessLocale) {
  // Copied into a string because a later setlocale call may overwrite the text behind the returned
  // pointer.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  const rudozazirer::testing::ScratchDir dir;
  if (!use_decimal_comma_locale(dir.path())) GTEST_SKIP() << "no locale with a decimal comma can be had";
  char printed[16];
  // Printed while the comma locale is active. Without this control the test would also pass if the
  // locale had never taken effect.
  std::snprintf(printed, sizeof printed, "%g", 0.125);
  std::string out;
  append_number(out, 0.125, 9);
  out += ' ';
  append_number(out, 1.5e-7, 6);
  // Restored before the comparisons, so the checks and later tests run in the old locale.
  std::setlocale(LC_ALL, before.c_str());
  EXPECT_STREQ(printed, "0,125") << "the locale is in force";
  EXPECT_EQ(out, "0.125 1.5e-07");
}

}  // namespace
}  // namespace rudozazirer
