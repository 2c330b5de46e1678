/*
 * Checks parsing and serialising together by running a table of URL texts through parse_http and
 * comparing what serialize returns. Most of the accepted rows are different spellings of one
 * address, so they show that schemes, hosts, ports and paths end up in a single form. The refused
 * rows cover bad numbers, empty or unsupported hosts, bad ports and texts without the http scheme.
 */
#include "url.h"

#include <gtest/gtest.h>

namespace quadrel::url {
namespace {

// Each text and the URL it serialises to, or "" when it must be refused.
TEST(HttpUrl, ReadsAndSerialisesLikeBrowsers) {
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
    const auto url = parse_http(c.text);
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all failing rows, and the
    // input text is added to the message to tell them apart. The conditional yields a std::string,
    // so the contents are compared and not the pointers.
    EXPECT_EQ(url ? url->serialize() : "", c.serialised) << c.text;
  }
}

}  // namespace
}  // namespace quadrel::url
