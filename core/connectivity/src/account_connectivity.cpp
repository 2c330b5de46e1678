/*
 * Works out the application version from a package description and puts it, with the protocol
 * version, into the bodies of two kinds of request. app_version_of finds the version line, trims
 * it and has valid_app_version judge it; app_version does that once for the built-in description
 * and keeps the result, which add_version_fields copies into a body.
 */
#include "account_connectivity.h"

#include <algorithm>

#include "account_package_description.h"  // generated: kPackageDescription
#include "text/unicode.h"

namespace quadrel::account_connectivity {

namespace {

bool all_digits(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text) {
  // Starting with first past last makes text of white space alone come out empty. For "  1.2 " the
  // loop leaves first at 2 and last at 5, so three characters remain. Bytes that decode to no code
  // point count as text and are kept.
  std::size_t first = text.size();
  std::size_t last = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    const auto c = core::text::next_code_point(text, offset);
    if (c && core::text::is_white_space(*c)) continue;
    first = std::min(first, start);
    last = offset;
  }
  return first >= last ? std::string_view() : text.substr(first, last - first);
}

}  // namespace

bool valid_app_version(std::string_view text) {
  std::string_view core_part = text;
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    if (!all_digits(build, 1, 9)) return false;  // a second "+" is no digit
    core_part = text.substr(0, plus);
  }
  for (int part = 0; part < 3; ++part) {
    const std::size_t dot = core_part.find('.');
    const bool last = part == 2;
    if (last != (dot == std::string_view::npos)) return false;
    if (!all_digits(core_part.substr(0, dot), 1, 4)) return false;
    if (!last) core_part.remove_prefix(dot + 1);
  }
  return true;
}

std::string app_version_of(std::string_view description) {
  constexpr std::string_view kKey = "version:";
  while (!description.empty()) {
    const std::size_t end = description.find('\n');
    const std::string_view line = description.substr(0, end);
    if (line.starts_with(kKey)) {
      const std::string_view value = trim(line.substr(kKey.size()));
      // The first such line settles it: when its value is invalid the fallback is returned, and
      // later lines are not tried.
      return std::string(valid_app_version(value) ? value : kFallbackAppVersion);
    }
    if (end == std::string_view::npos) break;
    description.remove_prefix(end + 1);
  }
  return std::string(kFallbackAppVersion);
}

const std::string& app_version() {
  static const std::string version = app_version_of(kPackageDescription);
  return version;
}

core::json::Value add_version_fields(std::string_view path, core::json::Value body) {
  if ((path != "v1/devices" && path != "v1/presence") || !body.is_object()) return body;
  body.set("protocol_version", core::json::Value(kProtocolVersion));
  body.set("app_version", core::json::Value(app_version()));
  return body;
}

}  // namespace quadrel::account_connectivity
