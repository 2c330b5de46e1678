/*
 * Runs the parser, the reference resolver and the form coding over tables of inputs and expected
 * texts. URLs are compared through serialize, so each row checks parsing and writing together. An
 * expected "" stands for a refusal, which is unambiguous because a serialised URL starts with its
 * scheme. Each failing row prints its input, so one run shows every row that broke.
 */
#include "url/url.h"

#include <gtest/gtest.h>

namespace core::url {
namespace {

// Each text and the URL it serialises to, or "" when it must be refused.
TEST(HttpUrl, ReadsAndSerialisesLikeBrowsers) {
  // The host rows spell one address in many ways: 2130706433 is 127 * 2^24 + 1, and "0177" is
  // octal for 127. The rows around 65535 and 65536 sit on either side of the 16 bits that a third
  // and last part may fill. A new row belongs here when a spelling should reach the same form or
  // be refused.
  const struct {
    const char* text;
    const char* serialised;
  } cases[] = {
      {"http://127.0.0.1:8123/assistant", "http://127.0.0.1:8123/assistant"},
      {"HTTP://127.0.0.1:8123/assistant", "http://127.0.0.1:8123/assistant"},
      {"  http://127.0.0.1:8123/assistant\n", "http://127.0.0.1:8123/assistant"},
      {"ht\ttp://127.0.\n0.1:81\r23/assi\tstant", "http://127.0.0.1:8123/assistant"},
      {"http:127.0.0.1:8123/assistant", "http://127.0.0.1:8123/assistant"},
      {"http:\\\\127.0.0.1:8123\\assistant", "http://127.0.0.1:8123/assistant"},
      {"http://127.1:8123/assistant", "http://127.0.0.1:8123/assistant"},
      {"http://127.0.1:8123/assistant", "http://127.0.0.1:8123/assistant"},
      {"http://2130706433:8123/assistant", "http://127.0.0.1:8123/assistant"},
      {"http://0x7f.0.0.1:8123/assistant", "http://127.0.0.1:8123/assistant"},
      {"http://0X7F000001:8123/assistant", "http://127.0.0.1:8123/assistant"},
      {"http://0177.0.0.01:8123/assistant", "http://127.0.0.1:8123/assistant"},
      {"http://127.0.0.1.:8123/assistant", "http://127.0.0.1:8123/assistant"},
      {"http://%31%32%37.0.0.1:8123/assistant", "http://127.0.0.1:8123/assistant"},
      {"http://127.0.0.1:08123/assistant", "http://127.0.0.1:8123/assistant"},
      {"http://127.0.0.1:80/assistant", "http://127.0.0.1/assistant"},
      {"http://127.0.0.1:080/assistant", "http://127.0.0.1/assistant"},
      {"http://127.0.0.1:/assistant", "http://127.0.0.1/assistant"},
      {"http://127.0.0.1:8123/./assistant", "http://127.0.0.1:8123/assistant"},
      {"http://127.0.0.1:8123/x/../assistant", "http://127.0.0.1:8123/assistant"},
      {"http://127.0.0.1:8123/x/%2e%2E/assistant", "http://127.0.0.1:8123/assistant"},
      {"http://127.0.0.1:8123/x/.%2e/%2e/assistant", "http://127.0.0.1:8123/assistant"},
      {"http://127.0.0.1:8123/../../assistant", "http://127.0.0.1:8123/assistant"},
      {"http://127.0.0.1:8123/assistant/.", "http://127.0.0.1:8123/assistant/"},
      {"http://127.0.0.1:8123/assistant/..", "http://127.0.0.1:8123/"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123/"},
      {"http://127.0.0.1:8123/a b\"<", "http://127.0.0.1:8123/a%20b%22%3C"},
      {"http://127.0.0.1:8123/assistant?", "http://127.0.0.1:8123/assistant?"},
      {"http://127.0.0.1:8123/assistant#", "http://127.0.0.1:8123/assistant#"},
      {"http://127.0.0.1:8123?a#b", "http://127.0.0.1:8123/?a#b"},
      {"http://u:p@127.0.0.1:8123/assistant", "http://u:p@127.0.0.1:8123/assistant"},
      {"http://@127.0.0.1:8123/assistant", "http://127.0.0.1:8123/assistant"},
      {"http://LocalHost:8123/assistant", "http://localhost:8123/assistant"},
      {"http://1.2.3.4.5:8123/", ""},
      {"http://256.0.0.1:8123/", ""},
      {"http://127.0.0.256:8123/", ""},
      {"http://127.0.65535:8123/", "http://127.0.255.255:8123/"},
      {"http://127.0.65536:8123/", ""},
      {"http://127.0.0.0x:8123/", "http://127.0.0.0:8123/"},
      {"http://127.0.0.09:8123/", ""},
      {"http://127.0.0.1:65536/", ""},
      {"http://127.0.0.1:8x/", ""},
      {"http://:8123/", ""},
      {"http://u@:8123/", ""},
      {"http:///", ""},
      {"http://[::1]:8123/", ""},
      {"http://ex ample:8123/", ""},
      {"http://ex%00ample/", ""},
      {"https://127.0.0.1:8123/assistant", ""},
      {"127.0.0.1:8123/assistant", ""},
      {"//127.0.0.1:8123/assistant", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // parse_http also refuses well-formed URLs of the other scheme, which is why the "https" row
    // expects "".
    const auto url = parse_http(c.text);
    EXPECT_EQ(url ? url->serialize() : "", c.serialised) << c.text;
  }
}

// Both schemes: the default port of each dropped, the other's kept, hosts in
// lower case whatever the writer used.
TEST(Url, ReadsBothSchemesWithTheirOwnDefaultPort) {
  // Ports 80 and 443 each appear under the scheme that does not own them, where they must be kept:
  // dropping 80 from an "https" URL would change the port it leads to.
  const struct {
    const char* text;
    const char* serialised;
  } cases[] = {
      {"https://Accounts.Example.COM:443/", "https://accounts.example.com/"},
      {"HTTPS://accounts.example.com", "https://accounts.example.com/"},
      {"https://accounts.example.com:80/", "https://accounts.example.com:80/"},
      {"http://accounts.example.com:443/", "http://accounts.example.com:443/"},
      {"https://127.0.0.1:8443/api/", "https://127.0.0.1:8443/api/"},
      {"https://[::1]/", ""},
      {"ftp://accounts.example.com/", ""},
      {"mailto:someone@example.com", ""},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.text);
    EXPECT_EQ(url ? url->serialize() : "", c.serialised) << c.text;
  }
  // The same text is accepted by parse, so only the scheme check can refuse it.
  EXPECT_FALSE(parse_http("https://accounts.example.com/"));
}

// References against a base: what a relative path lands on and whether the
// result keeps the base's origin.
TEST(Url, ResolvesReferencesAgainstABase) {
  const auto base = parse("https://accounts.example.com/");
  // Stops the test here if the base did not parse, since the table below dereferences it.
  ASSERT_TRUE(base);
  // The closing slash matters: it makes "v2" a directory, so "v1/devices" lands below it and
  // "../x" removes it, giving "/api/x".
  const auto nested = parse("https://accounts.example.com/api/v2/");
  ASSERT_TRUE(nested);
  // "https:v1/logout" repeats the base's scheme without a slash and so stays on the base's host,
  // while "http:v1" names another scheme and takes "v1" as its host. The two backslashes act like
  // "//" and also leave the base's host.
  const struct {
    // A reference, so the parsed bases above must live as long as the table.
    const Url& base;
    const char* reference;
    const char* resolved;
    bool same_origin;
  } cases[] = {
      {*base, "v1/devices", "https://accounts.example.com/v1/devices", true},
      {*base, "v1/devices?after=a%3Ab", "https://accounts.example.com/v1/devices?after=a%3Ab", true},
      {*base, "/v1/session", "https://accounts.example.com/v1/session", true},
      {*base, "../../v1/login", "https://accounts.example.com/v1/login", true},
      {*nested, "v1/devices", "https://accounts.example.com/api/v2/v1/devices", true},
      {*nested, "../x", "https://accounts.example.com/api/x", true},
      {*base, "?q=1", "https://accounts.example.com/?q=1", true},
      {*base, "#top", "https://accounts.example.com/#top", true},
      {*base, "", "https://accounts.example.com/", true},
      {*base, "https:v1/logout", "https://accounts.example.com/v1/logout", true},
      {*base, "https://ACCOUNTS.example.com:443/v1", "https://accounts.example.com/v1", true},
      {*base, "//other.example.com/v1/devices", "https://other.example.com/v1/devices", false},
      {*base, "\\\\other.example.com/v1", "https://other.example.com/v1", false},
      {*base, "https://other.example.com/v1/devices", "https://other.example.com/v1/devices", false},
      {*base, "https://accounts.example.com:8443/v1", "https://accounts.example.com:8443/v1", false},
      {*base, "http://accounts.example.com/v1", "http://accounts.example.com/v1", false},
      {*base, "http:v1", "http://v1/", false},
      {*base, "javascript:alert(1)", "", false},
      {*base, "//[::1]/", "", false},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.reference, c.base);
    EXPECT_EQ(url ? url->serialize() : "", c.resolved) << c.reference;
    // A refused reference has no origin to compare, so same_origin is not looked at in those rows.
    if (url) {
      EXPECT_EQ(url->same_origin(c.base), c.same_origin) << c.reference;
    }
  }
}

TEST(Url, FormEncodesEveryByteOutsideTheKeptSet) {
  EXPECT_EQ(form_encode("AZaz09*-._"), "AZaz09*-._");
  // "~" is outside the kept set and becomes "%7E", and a "+" in the input becomes "%2B" so that it
  // cannot be confused with an encoded space.
  EXPECT_EQ(form_encode("a b+c&d=e/f:g~"), "a+b%2Bc%26d%3De%2Ff%3Ag%7E");
  // The two bytes of the one character are escaped separately.
  EXPECT_EQ(form_encode("\xC3\xA9\n"), "%C3%A9%0A");
  EXPECT_EQ(form_encode(""), "");
}

TEST(Url, FormDecodesWhatFormEncodingWrites) {
  // Covers both cases of hexadecimal digits and the "%" that stays: at the end of the text, with
  // one digit after it, and before characters that are no digits.
  const struct {
    std::string_view encoded;
    std::string_view decoded;
  } cases[] = {
      {"a+b%2Bc%26d%3De", "a b+c&d=e"}, {"%c3%A9", "\xC3\xA9"}, {"100%", "100%"},
      {"%4", "%4"},                      {"%zz1", "%zz1"},        {"%41", "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.encoded), c.decoded) << c.encoded;
  // Mixes the separators "&" and "=", a control byte, a byte that is not valid UTF-8 and a bare
  // "%", since the coding works on bytes and must not depend on the text being well formed.
  const std::string every = "a b+\x01\xFF/?=&%";
  // The round trip holds in this order only: decoding "%c3" and encoding it again gives "%C3".
  EXPECT_EQ(form_decode(form_encode(every)), every);
}

}  // namespace
}  // namespace core::url
