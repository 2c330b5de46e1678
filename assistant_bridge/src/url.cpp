/*
 * Turns the text of an absolute http URL into an HttpUrl with its parts in normal form, and joins
 * such parts back into text. parse_http works from left to right: it cleans the text, checks the
 * scheme, cuts off the authority, splits that into userinfo, host and port, then resolves the path
 * and takes query and fragment. The host passes through parse_host, which hands a name ending in a
 * number to the IPv4 reader. A refusal at one step is an empty optional that ends the whole parse,
 * so no half-filled HttpUrl reaches the caller.
 */
#include "url.h"

#include <vector>

namespace quadrel::url {
namespace {

// These tests are spelled out for ASCII, so they do not depend on the locale and a negative char
// simply matches nothing.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

// Gives -1 for a non-digit, so callers test the sign first; ipv4_number also compares the value
// with its radix.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  const char l = lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

void percent_encode_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// The path and userinfo encode sets, for the bytes that reach them.
bool in_path_set(unsigned char b) {
  // '%' is in neither set, so escapes already in the text are not encoded a second time: "%20"
  // stays "%20".
  return b < 0x20 || b > 0x7E || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' ||
         b == '?' || b == '`' || b == '{' || b == '}';
}
bool in_userinfo_set(unsigned char b) {
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
         (b >= '[' && b <= '^') || b == '|';
}

std::string encode(std::string_view text, bool (*in_set)(unsigned char)) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (in_set(b)) {
      percent_encode_byte(out, b);
    } else {
      out += c;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands. Decoding is a single pass, so
    // "%2531" gives "%31" and not "1".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One dotted part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
// Values beyond 32 bits are clamped; they fail the range checks anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // A lone "0" is too short for either prefix and stays decimal; "0x" leaves no digits and reads
  // as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    // The prefix has fixed the radix by now, so "09" is refused: it is octal, and 9 is not below
    // 8.
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    // Clamping after every digit keeps the next multiplication far inside 64 bits, however long
    // the part is.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  return value;
}

// Holds at least one part even for an empty host, so callers may use back(). "127.0.0.1." gives
// five parts, the last one empty. The parts are views into the host's text.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(host.substr(start));
      return parts;
    }
    parts.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool digits = !last.empty();
  for (const char c : last) digits = digits && is_digit(c);
  return digits || ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t count = numbers.size();
  // The last part fills the 5 - count bytes that the others leave. In 127.0.65535 count is 3 and
  // the limit is 1 << 16, so 65535 fits and 65536 does not. With one to four parts the shift stays
  // between 8 and 32.
  if (numbers.back() >= (1ull << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Part i belongs in byte 3 - i from the low end: 127.1 gives 1 + (127 << 24) = 2130706433, which
  // prints as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Runs on decoded text, so a '%' found here is left from a broken or doubly encoded escape.
bool forbidden_in_domain(unsigned char b) {
  switch (b) {
    case ' ': case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|': case '%':
      return true;
    default:
      return b < 0x20 || b == 0x7F;
  }
}

std::optional<std::string> parse_host(std::string_view text) {
  if (text.empty() || text.front() == '[') return std::nullopt;
  // Decoding has to precede the checks: an escaped "%3A" is then refused as ':', and "%31%32%37"
  // is recognised as 127.
  std::string host = percent_decode(text);
  for (char& c : host) {
    const auto b = static_cast<unsigned char>(c);
    // Names outside ASCII would need international domain mapping first.
    if (b >= 0x80 || forbidden_in_domain(b)) return std::nullopt;
    c = lower(c);
  }
  // There is no way back from here: a host that ends in a number but fails as an address is
  // refused.
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (const char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::string HttpUrl::serialize() const {
  std::string out = "http://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<HttpUrl> parse_http(std::string_view text) {
  // Leading and trailing controls and spaces go, then every tab and line break.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  const std::size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(input[0])) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = input[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += lower(c);
  }
  if (scheme != "http") return std::nullopt;

  // From here on the pieces are views into input, which must stay unchanged until the end.
  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);

  HttpUrl url;
  // The delimiter stays at the front of rest, where it tells the later steps whether a path, query
  // or fragment follows. Without one, the authority is all that is left.
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority.size());

  // The last '@' ends the userinfo and earlier ones belong to it: "a@b@h" gives username "a%40b"
  // and host "h".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t split = userinfo.find(':');
    url.username = encode(userinfo.substr(0, split), in_userinfo_set);
    if (split != std::string_view::npos) url.password = encode(userinfo.substr(split + 1), in_userinfo_set);
    authority.remove_prefix(at + 1);
  }
  // Searched only after the userinfo is gone, or the colon before a password would be taken for
  // the port's.
  const std::size_t port_colon = authority.find(':');
  auto host = parse_host(authority.substr(0, port_colon));
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (port_colon != std::string_view::npos) {
    const std::string_view port = authority.substr(port_colon + 1);
    std::uint32_t value = 0;
    for (const char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit keeps value from overflowing, while leading zeros do no harm:
      // "08123" is 8123.
      if (value > 65535) return std::nullopt;
    }
    if (!port.empty() && value != 80) url.port = static_cast<std::uint16_t>(value);
  }

  // The path, segment by segment; a backslash is a slash in this scheme.
  if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  std::vector<std::string> segments;
  std::string buffer;
  std::size_t i = 0;
  // Runs one step past the last character, so that the final segment is closed by the same branch
  // as the others.
  for (;; ++i) {
    const bool at_end = i == rest.size();
    const char c = at_end ? '\0' : rest[i];
    if (at_end || is_slash(c) || c == '?' || c == '#') {
      const bool more = !at_end && is_slash(c);
      // The buffer still holds "%2e" as written, which is why the dot tests know the escaped
      // spellings.
      if (double_dot(buffer)) {
        // At the root there is nothing to remove, so "/../../assistant" becomes "/assistant".
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the end leaves an empty one behind to keep the closing slash:
        // "/assistant/.." becomes "/".
        if (!more) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (!more) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (!more) break;
    } else {
      const auto b = static_cast<unsigned char>(c);
      if (in_path_set(b)) {
        percent_encode_byte(buffer, b);
      } else {
        buffer += c;
      }
    }
  }
  for (const std::string& segment : segments) url.path += "/" + segment;
  if (url.path.empty()) url.path = "/";

  // The loop left i on the '?' or '#', or at the end of the text.
  rest.remove_prefix(i);
  if (!rest.empty() && rest.front() == '?') {
    const std::size_t hash = rest.find('#');
    // The length hash - 1 leaves out the '?': in "?a#b" hash is 2, so one character is taken.
    url.query = std::string(rest.substr(1, hash == std::string_view::npos ? rest.npos : hash - 1));
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (!rest.empty() && rest.front() == '#') url.fragment = std::string(rest.substr(1));
  return url;
}

}  // namespace quadrel::url
