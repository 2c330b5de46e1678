#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <string>

#include "text/base64.h"
#include "text/digest.h"
#include "text/secure.h"
#include "text/utf8.h"

namespace core::text {
namespace {

TEST(Base64, StrictPaddedDecoding) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zg", std::nullopt},       // padding required
      {"Zh==", std::nullopt},     // stray bits under the padding
      {"Zm9=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt}, // padding only at the end
      {"Zm9v\n", std::nullopt},
      {"Zm-_", std::nullopt},     // URL alphabet is not the standard one
      {"=Zg=", std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoded = decode_base64(c.text);
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
    }
  }
}

TEST(Base64, EncodeRoundTrips) {
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string text = encode_base64(bytes);
    EXPECT_EQ(base64_decoded_size(text), n);
    EXPECT_EQ(decode_base64(text), bytes);
  }
}

// Appending keeps what the text held and adds exactly the encoding, so
// that a stream encoded piece by piece (in whole groups) is one run.
TEST(Base64, AppendingAddsTheEncodingAfterWhatIsThere) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view bytes;
    const char* text;
  } kCases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00"sv, "//4A"}};
  for (const auto& c : kCases) {
    const std::string_view bytes = c.bytes;
    std::string out = "head:";
    append_base64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                  out);
    EXPECT_EQ(out, std::string("head:") + c.text) << c.text;
  }
  std::vector<std::uint8_t> whole(300);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 53 + 7);
  std::string pieces;
  for (std::size_t at = 0; at < whole.size(); at += 33) {
    append_base64(std::span<const std::uint8_t>(whole).subspan(at, std::min<std::size_t>(33, whole.size() - at)), pieces);
  }
  EXPECT_EQ(pieces, encode_base64(whole));
}

// Six bits at a time, the way the alphabet is defined.
std::string reference_base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t bit = 0; bit < bytes.size() * 8; bit += 6) {
    unsigned value = 0;
    for (std::size_t b = bit; b < bit + 6; ++b) {
      const unsigned set = b < bytes.size() * 8 ? (bytes[b / 8] >> (7 - b % 8)) & 1 : 0;
      value = value << 1 | set;
    }
    out.push_back(kAlphabet[value]);
  }
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

TEST(Base64, EncodesEveryLengthAndByteAsTheAlphabetDefines) {
  std::vector<std::uint8_t> every(256);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(encode_base64(every), reference_base64(every));
  EXPECT_EQ(decode_base64(reference_base64(every)), every);
  for (std::size_t n = 0; n < 70; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i + n) * 151 + 7);
    EXPECT_EQ(encode_base64(bytes), reference_base64(bytes)) << n;
    // Written in place: the same text, and nothing past its end.
    std::string placed(base64_encoded_size(n) + 8, '#');
    EXPECT_EQ(put_base64(bytes, placed.data()), base64_encoded_size(n)) << n;
    EXPECT_EQ(placed, reference_base64(bytes) + std::string(8, '#')) << n;
  }
  // Every 12-bit value in both halves of a three-byte group.
  std::vector<std::uint8_t> halves;
  for (std::uint32_t value = 0; value < 4096; ++value) {
    const std::uint32_t group = value << 12 | (4095 - value);
    halves.insert(halves.end(), {static_cast<std::uint8_t>(group >> 16), static_cast<std::uint8_t>(group >> 8),
                                 static_cast<std::uint8_t>(group)});
  }
  for (const std::vector<std::uint8_t>* bytes : {&every, &halves}) {
    std::string placed(base64_encoded_size(bytes->size()), '#');
    EXPECT_EQ(put_base64(*bytes, placed.data()), placed.size());
    EXPECT_EQ(placed, reference_base64(*bytes));
  }
}

TEST(Base64, ARefusedByteIsRefusedInEveryGroupAndPlace) {
  const std::string good = "Zm9vYmFyYmF6";  // "foobarbaz": three groups
  ASSERT_TRUE(decode_base64(good));
  for (const char bad : {'=', '-', '_', '\n', ' ', '\0', '\x80'}) {
    for (std::size_t at = 0; at < good.size(); ++at) {
      std::string text = good;
      text[at] = bad;
      EXPECT_FALSE(decode_base64(text)) << static_cast<int>(bad) << " at " << at;
      EXPECT_FALSE(decode_base64_secure(text)) << static_cast<int>(bad) << " at " << at;
    }
  }
}

TEST(Base64, UrlSafeWithoutPadding) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"-_8", "\xfb\xff"},
      {"Zg==", std::nullopt},  // no padding
      {"Zh", std::nullopt},    // stray bits in the last character
      {"Z", std::nullopt},
      {"+/8", std::nullopt},   // the standard alphabet is not this one
      {"Zm 8", std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoded = decode_base64url_secure(c.text);
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
    }
  }
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 67 + 250);
    const std::string text = encode_base64url(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    auto back = decode_base64url_secure(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()), bytes);
  }
}

TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc3", false},              // truncated
      {"\x80", false},
      {"\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.ok) << c.text;
}

TEST(Utf8, LongestValidPrefix) {
  struct Case {
    std::string text;
    std::size_t prefix;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3\xA9", 3},
      {"a\xC3", 1},                  // a character cut after its first byte
      {"a\xE2\x82", 1},              // and after two of three
      {"ab\xFF" "cd", 2},             // a malformed byte hides what follows
      {"\xF0\x9F\x98\x80!", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_utf8_prefix(c.text), c.prefix) << c.text;
}

TEST(Utf8, CutMovesBackToACharacterStart) {
  struct Case {
    std::string text;
    std::size_t limit, cut;
  } cases[] = {
      {"abc", 5, 3},
      {"abc", 3, 3},
      {"abc", 2, 2},
      {"a\xC3\xA9z", 2, 1},          // inside a two-byte character
      {"a\xC3\xA9z", 3, 3},          // just after it
      {"\xF0\x9F\x98\x80!", 3, 0},  // a first character that does not fit
      {"", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_cut(c.text, c.limit), c.cut) << c.text << " " << c.limit;
}

TEST(Digest, Sha256Hex) {
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(is_lower_hex_digest(sha256_hex(std::string_view(""))));
  EXPECT_FALSE(is_lower_hex_digest(std::string(64, 'A')));
  EXPECT_FALSE(is_lower_hex_digest(std::string(63, 'a')));
}

TEST(Digest, StreamedPiecesGiveTheOneShotDigest) {
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  Sha256Stream stream;
  // Uneven pieces, an empty one among them.
  std::size_t at = 0;
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{4095}}) {
    stream.update({data + at, piece});
    at += piece;
  }
  stream.update({data + at, bytes.size() - at});
  EXPECT_EQ(to_hex(stream.finish()), sha256_hex(std::string_view(bytes)));
  // A finished stream starts over.
  stream.update({reinterpret_cast<const std::uint8_t*>("abc"), 3});
  EXPECT_EQ(to_hex(stream.finish()), sha256_hex(std::string_view("abc")));
}

// OpenSSL refuses a set-up once its exit handler has torn it down.
void exit_unless_openssl_is_up() {
  if (OPENSSL_init_crypto(0, nullptr) != 1) std::_Exit(1);
}

// Threads that never stop (the connectivity runtime's workers) may still use
// OpenSSL while the process exits, so a digest, often the process's first use
// of OpenSSL, must not leave it to tear itself down at exit.
TEST(Digest, LeavesOpenSslUpAtExitWhenItIsTheFirstToUseIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, void (*)()> first_uses[] = {
      {"one-shot digest", [] { (void)sha256(std::string_view("abc")); }},
      {"streamed digest", [] { (void)Sha256Stream().finish(); }},
  };
  for (const auto& [name, first_use] : first_uses) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(
        {
          // Exit handlers run last registered first: this one runs after
          // any that OpenSSL registers at its first set-up.
          std::atexit(exit_unless_openssl_is_up);
          first_use();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "OpenSSL was torn down at exit";
  }
}

TEST(Hex, ReadsBackWhatToHexWritesAndNothingElse) {
  const std::array<std::uint8_t, 3> bytes{0x0a, 0xf0, 0x7e};
  std::array<std::uint8_t, 3> read{};
  ASSERT_TRUE(from_hex(to_hex(bytes), read));
  EXPECT_EQ(read, bytes);
  EXPECT_FALSE(from_hex("0AF07E", read));
  ASSERT_TRUE(from_hex("0AF07E", read, HexCase::Either));
  EXPECT_EQ(read, bytes);
  for (const std::string_view bad : {"0af07", "0af07e00", "0af0 e", "0ag07e", ""}) {
    EXPECT_FALSE(from_hex(bad, read, HexCase::Either)) << bad;
  }
}

TEST(Secure, WipeClearsTheWholeCapacity) {
  std::string text(100, 'k');
  text.resize(3);
  const char* data = text.data();
  wipe(text);
  EXPECT_TRUE(text.empty());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(data[i], '\0');
}

TEST(Secure, WipeTextZeroesAndEmptiesASecret) {
  std::string secret(64, 's');
  secret.resize(10);
  const char* data = secret.data();
  const std::size_t capacity = secret.capacity();
  core::wipe_text(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.data(), data);  // the same buffer, not a fresh one
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(data[i], '\0');
}

}  // namespace
}  // namespace core::text
