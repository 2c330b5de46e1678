/*
 * Turns text into a Url in normal form and writes it back, and reads and writes form-encoded
 * pairs. Parsing first cleans the input, then looks for a scheme, and goes on either as an
 * absolute URL or as a reference that starts from a copy of the base. Both ways share the readers
 * for authority, path and query, which pass along a view of the text still to be read. That view
 * points into the cleaned string held by parse, while the Url stores its own strings. A part that
 * cannot be read makes the whole parse return nothing.
 */
#include "url/url.h"

#include "text/secure.h"

#include <vector>

namespace core::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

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
  // "%" is not in the set, so an escape already written in a path passes through unchanged instead
  // of becoming "%25".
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
    // Both digits must lie inside the text, so "100%" and "%4" keep their "%". The output is not
    // scanned again: "%2541" gives "%41", not "A".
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
  // The prefix is removed before the digits are read, so "0x" alone leaves nothing and counts as
  // 0. A single "0" has no prefix and is read as decimal.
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
    // hex_value accepts a to f in any radix, so the radix check is what refuses "9" in the octal
    // "09" or "a" in a decimal part.
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    // Clamping at each digit keeps a long run of digits from wrapping round in 64 bits and coming
    // out as a small, acceptable number.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  return value;
}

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
  // One trailing dot is allowed, as in "127.0.0.1.", and the part before it decides.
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
    // Every part but the last stands for exactly one byte.
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t count = numbers.size();
  // The last part fills all the bytes the others leave. With three parts it has 16 bits, so
  // "127.0.65535" passes and "127.0.65536" does not.
  if (numbers.back() >= (1ull << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // "127.1" gives 127 << 24 plus 1, which is 127.0.0.1.
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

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
  // Decoding comes before the checks, so they see the real bytes: "%31" takes part in an IPv4
  // address as "1", and "%00" is refused as a control character.
  std::string host = percent_decode(text);
  for (char& c : host) {
    const auto b = static_cast<unsigned char>(c);
    // Names outside ASCII would need international domain mapping first.
    if (b >= 0x80 || forbidden_in_domain(b)) return std::nullopt;
    c = lower(c);
  }
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// A segment counts as ".." in any mix of plain and escaped dots. The length bounds are those of
// ".." and "%2e%2e", so longer segments are not copied.
bool double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (const char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::uint16_t default_port(Scheme scheme) { return scheme == Scheme::Https ? 443 : 80; }

// The query from a "?" and the fragment from a "#" at the start of `rest`.
void read_query_onwards(std::string_view rest, Url& url) {
  if (!rest.empty() && rest.front() == '?') {
    const std::size_t hash = rest.find('#');
    // The text starts after the "?", so its length is hash - 1: in "?a#b" hash is 2 and the query
    // is "a". With no "#", npos takes everything that is left.
    url.query = std::string(rest.substr(1, hash == std::string_view::npos ? rest.npos : hash - 1));
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (!rest.empty() && rest.front() == '#') url.fragment = std::string(rest.substr(1));
}

// The path, query and fragment after the authority, the path's segments
// continuing `segments` (a relative reference's start).
void read_path_onwards(std::string_view rest, std::vector<std::string> segments, Url& url) {
  // The slash that opens the path is not a segment; left in, it would add an empty one at the
  // front.
  if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  std::string buffer;
  std::size_t i = 0;
  for (;; ++i) {
    // The loop runs one step past the last character so that the final segment is closed by the
    // same code as the others.
    const bool at_end = i == rest.size();
    const char c = at_end ? '\0' : rest[i];
    if (at_end || is_slash(c) || c == '?' || c == '#') {
      const bool more = !at_end && is_slash(c);
      if (double_dot(buffer)) {
        // At the root there is nothing to remove, so surplus ".." segments are dropped:
        // "/../../assistant" gives "/assistant".
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the end leaves an empty segment behind, which keeps the closing slash:
        // "/assistant/." becomes "/assistant/".
        if (!more) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (!more) segments.emplace_back();
      } else {
        // Empty segments are kept, so "a//b" stays as it is, and an empty path yields one empty
        // segment and thus "/".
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
  std::string path(1, '/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) path += '/';
    path += segments[i];
  }
  url.path = std::move(path);
  // This i is the outer one, the offset where the path stopped; the joining loop above has its
  // own. What remains is empty or starts with "?" or "#".
  rest.remove_prefix(i);
  read_query_onwards(rest, url);
}

// The userinfo, host and port up to the first slash, "?" or "#", taken off
// `rest`; false when they do not read.
bool read_authority(std::string_view& rest, Url& url) {
  // With no delimiter this is npos, and the whole rest is the authority.
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority.size());
  url.username.clear();
  url.password.clear();
  // The last "@" ends the userinfo; earlier ones belong to it and are encoded as "%40". Within the
  // userinfo the first ":" separates name and password, and later ones are encoded.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t split = userinfo.find(':');
    url.username = encode(userinfo.substr(0, split), in_userinfo_set);
    if (split != std::string_view::npos) url.password = encode(userinfo.substr(split + 1), in_userinfo_set);
    authority.remove_prefix(at + 1);
  }
  // Searched only after the userinfo is gone, since a password's colon would otherwise be taken
  // for the port's.
  const std::size_t port_colon = authority.find(':');
  auto host = parse_host(authority.substr(0, port_colon));
  if (!host) return false;
  url.host = std::move(*host);
  url.port.reset();
  if (port_colon != std::string_view::npos) {
    const std::string_view port = authority.substr(port_colon + 1);
    std::uint32_t value = 0;
    for (const char c : port) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so value stays below 655360 and cannot overflow however many
      // digits follow. Leading zeros do no harm: "08123" is 8123.
      if (value > 65535) return false;
    }
    // Needs url.scheme to be set already. An empty port, as in "host:/", leaves the port absent
    // just like the default one.
    if (!port.empty() && value != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
  }
  return true;
}

// Leading and trailing controls and spaces go, then every tab and line break.
std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  return input;
}

// The scheme before the first ":" when the text starts with one, lower-cased;
// `after` is the offset past the colon.
std::optional<std::string> read_scheme(std::string_view input, std::size_t& after) {
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (c == ':') {
      after = i + 1;
      return scheme;
    }
    // A character that no scheme may hold ends the search, so a colon later on does not count:
    // "v1/devices?after=a:b" stops at the "/" and has no scheme.
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += lower(c);
  }
  return std::nullopt;
}

std::optional<Scheme> known_scheme(std::string_view name) {
  if (name == "http") return Scheme::Http;
  if (name == "https") return Scheme::Https;
  return std::nullopt;
}

std::optional<Url> parse_absolute(Scheme scheme, std::string_view rest) {
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  Url url;
  url.scheme = scheme;
  if (!read_authority(rest, url)) return std::nullopt;
  read_path_onwards(rest, {}, url);
  return url;
}

// The base path's segments without its last one: where a relative path
// starts.
std::vector<std::string> directory_of(const Url& base) {
  std::vector<std::string> segments;
  // Relies on the path starting with "/"; substr(1) throws on an empty one. "/api/v2/" gives "api"
  // and "v2", while "/api/v2" gives only "api".
  std::string_view path = std::string_view(base.path).substr(1);
  while (true) {
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) break;
    segments.emplace_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
  return segments;
}

std::optional<Url> parse_relative(std::string_view rest, const Url& base) {
  // The copy supplies what the reference leaves out: credentials, host and port, and for an empty
  // or "#" reference the path and query too. The base's fragment is never carried over.
  Url url = base;
  url.fragment.reset();
  // Must be tested before the single slash, or "//host/x" would be read as a path. Only the scheme
  // comes from the base here.
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) return parse_absolute(base.scheme, rest);
  if (!rest.empty() && is_slash(rest.front())) {
    url.query.reset();
    read_path_onwards(rest, {}, url);
  } else if (!rest.empty() && rest.front() == '?') {
    url.query.reset();
    read_query_onwards(rest, url);
  } else if (!rest.empty() && rest.front() == '#') {
    read_query_onwards(rest, url);
  } else if (!rest.empty()) {
    url.query.reset();
    read_path_onwards(rest, directory_of(base), url);
  }
  return url;
}

}  // namespace

std::string_view scheme_name(Scheme scheme) { return scheme == Scheme::Https ? "https" : "http"; }

std::uint16_t Url::effective_port() const { return port ? *port : default_port(scheme); }

bool Url::same_origin(const Url& other) const {
  // Effective ports are compared, so a default port set explicitly equals an absent one.
  // Credentials play no part.
  return scheme == other.scheme && host == other.host && effective_port() == other.effective_port();
}

std::string Url::serialize() const {
  std::string out(scheme_name(scheme));
  out += "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) {
      out += ':';
      out += password;
    }
    out += "@";
  }
  out += host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::optional<Url> parse(std::string_view text) {
  // Must outlive the views passed on below, which point into it.
  const std::string input = clean_input(text);
  std::size_t after = 0;
  const auto name = read_scheme(input, after);
  if (!name) return std::nullopt;
  const auto scheme = known_scheme(*name);
  if (!scheme) return std::nullopt;
  return parse_absolute(*scheme, std::string_view(input).substr(after));
}

std::optional<Url> parse(std::string_view text, const Url& base) {
  const std::string input = clean_input(text);
  std::size_t after = 0;
  const auto name = read_scheme(input, after);
  if (!name) return parse_relative(input, base);
  const auto scheme = known_scheme(*name);
  if (!scheme) return std::nullopt;
  const std::string_view rest = std::string_view(input).substr(after);
  // "https:path" against an "https" base is a reference to the base's host.
  if (*scheme == base.scheme && !(!rest.empty() && is_slash(rest.front()))) return parse_relative(rest, base);
  return parse_absolute(*scheme, rest);
}

std::optional<Url> parse_http(std::string_view text) {
  auto url = parse(text);
  if (!url || url->scheme != Scheme::Http) return std::nullopt;
  return url;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      percent_encode_byte(out, b);
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a literal "+" becomes a space; an escaped "%2B" comes out as "+", because decoded bytes
    // are not looked at again.
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool each_form_pair(std::string_view query,
                    const std::function<bool(const std::string& name, std::string& value)>& each) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Moves on before the pair is handled, so skipping an empty pair, as in "a=1&&b=2", cannot
    // loop forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    const std::string name = form_decode(pair.substr(0, equals));
    // Only the first "=" separates, so "a=b=c" has the value "b=c". Without one, equals + 1 would
    // wrap to 0 and make the whole pair the value, hence the separate case.
    std::string value = form_decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    const bool go_on = each(name, value);
    // Comes before the test of go_on, so the value is wiped also when the callback stops the walk.
    core::wipe_text(value);
    if (!go_on) return false;
  }
  return true;
}

}  // namespace core::url
