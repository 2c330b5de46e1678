// The part of URL parsing the system needs: "http" and "https" URLs read
// the way browsers read them (tabs and line breaks dropped, backslashes
// taken as slashes, IPv4 addresses in every numeric spelling, "." and ".."
// segments resolved, the host in lower case, the scheme's default port
// dropped), alone or as a reference against a base URL. Other schemes,
// bracketed hosts and hosts outside ASCII are refused rather than guessed
// at. Origins are compared on this form: an HTTP library's own URL reading
// may keep a host's case or an explicit default port.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core::url {

enum class Scheme : std::uint8_t { Http, Https };

struct Url {
  Scheme scheme = Scheme::Http;
  std::string username;
  std::string password;
  std::string host;                   // as serialised: dotted IPv4 or a lower-case name
  std::optional<std::uint16_t> port;  // nothing when absent or the scheme's default
  std::string path;                   // serialised, always starting with "/"
  std::optional<std::string> query;   // present also when empty ("?")
  std::optional<std::string> fragment;

  std::string serialize() const;
  // The port, the scheme's default when none is written.
  std::uint16_t effective_port() const;
  // Same scheme, host and port.
  bool same_origin(const Url& other) const;
};

std::string_view scheme_name(Scheme scheme);

// An absolute "http" or "https" URL; nothing when the text is none.
std::optional<Url> parse(std::string_view text);
// The text read as a reference against `base`: a relative path, a path
// from the root, a query, a fragment, a reference to another host ("//")
// or an absolute URL. Nothing when it does not read.
std::optional<Url> parse(std::string_view text, const Url& base);
// As parse, for the "http" scheme only.
std::optional<Url> parse_http(std::string_view text);

// The application/x-www-form-urlencoded form of one name or value: ASCII
// letters, digits and "*-._" kept, a space as "+", every other byte as
// "%XX" in upper-case hexadecimal.
std::string form_encode(std::string_view text);
// One name or value of that form read back: "+" as a space, "%XX" as its
// byte; a "%" not followed by two hexadecimal digits stays as it is.
std::string form_decode(std::string_view text);
// Each non-empty "name=value" pair of a form-encoded query (a pair without
// "=" has an empty value), both read back, in order. `each` may move the
// value out; what it leaves is wiped. False once `each` answers false.
bool each_form_pair(std::string_view query, const std::function<bool(const std::string& name, std::string& value)>& each);

}  // namespace core::url
