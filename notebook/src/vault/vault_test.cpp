/*
 * Seals content with a small vault, then opens it as it stands, altered, or under another name or
 * key, and checks the content or the error variant that comes back. Payloads that sealing would
 * not produce are built by hand with zstd and libsodium and encrypted under the fixture's key, so
 * that they pass authentication and reach decompression. The global allocation functions are
 * replaced for the whole program, but sizes are recorded only while a flag is set around an open.
 * Tests of nonces swap the random source for the length of a scope. The last tests go one layer
 * up, to JSON records stored through the same payloads.
 */
#include "vault/vault.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "json/fields.h"
#include "json/parse.h"
#include "platform/random.h"
#include "vault/sealed_json.h"

// The bomb tests watch the largest single allocation made while a payload
// is opened: decompression must never ask for more than the bound.
namespace {
// Off except around the open_payload call being measured, so allocations made by the test itself
// are not counted.
std::atomic<bool> g_watch_allocations{false};
// Keeps the largest single request, not the sum, and has to be set to zero before each
// measurement.
std::atomic<std::size_t> g_largest_allocation{0};
}  // namespace

namespace {
// Shared by the throwing and the nothrow forms, so it reports failure as null and leaves the
// choice to them. Only memory asked for through operator new is seen here; a C library that calls
// malloc directly does not pass this way.
void* watched_allocation(std::size_t size) noexcept {
  if (g_watch_allocations.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    // A failed exchange reloads seen with the current maximum, so the loop ends as soon as this
    // size is stored or another thread has stored one at least as large.
    while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which callers would take for exhausted memory, while operator new
  // must give a non-null pointer even for size zero.
  return std::malloc(size == 0 ? 1 : size);
}
// The throwing forms may not return null, so a failed malloc becomes std::bad_alloc here.
void* watched_or_throw(std::size_t size) {
  if (void* p = watched_allocation(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Every unaligned form is replaced, so each release matches its allocation.
void* operator new(std::size_t size) { return watched_or_throw(size); }
void* operator new[](std::size_t size) { return watched_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return watched_allocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return watched_allocation(size);
}
// The replaced forms of new all end in malloc, so free is the matching release; it also accepts
// null, as delete must.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace zelvan::vault {
namespace {

using Bytes = std::vector<std::uint8_t>;
using core::text::SecureBytes;

// A small bound keeps the edge cases cheap: content may have 4096 bytes, and a sealed payload up
// to 4096 + 65536 = 69632.
constexpr std::uint64_t kMax = 4096;

// Seed 1 gives the bytes 1 to 32 and seed 100 gives 100 to 131. Seeds from 1 to 224 produce no
// zero byte, which is what lets the wipe test tell a key from cleared memory; from 225 on the sum
// wraps past 255 and a zero appears.
std::array<std::uint8_t, kKeyBytes> make_key(std::uint8_t seed) {
  std::array<std::uint8_t, kKeyBytes> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Random bytes do not shrink under zstd, so the frame is slightly longer than the content. This is
// the case that needs the slack above max_object_bytes.
Bytes random_content(std::size_t size) {
  Bytes out(size);
  randombytes_buf(out.data(), out.size());
  return out;
}

// ZSTD_compressBound gives room for the worst case, so the one-shot call cannot fail for lack of
// space. That call also states the content size in the frame header, unlike the stream built below
// with state_size false.
Bytes zstd_frame(const Bytes& content, int level = 3) {
  Bytes frame(ZSTD_compressBound(content.size()));
  const std::size_t n =
      ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  frame.resize(n);
  return frame;
}

// A frame of `size` zero bytes, compressed piecewise so the test never
// holds the content itself; its header states the size or not.
Bytes zero_stream_frame(std::size_t size, bool state_size) {
  // Parameters and the pledged size belong to the frame about to start, so they are set before the
  // first compress call.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (state_size) {
    ZSTD_CCtx_setPledgedSrcSize(cctx, size);
  } else {
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  }
  const Bytes zeros(1 << 20, 0);
  Bytes frame;
  Bytes chunk(ZSTD_CStreamOutSize());
  // For 64 MiB the loop runs 64 rounds of 1 MiB, and the last one brings left to 0 and ends the
  // frame. A size of 0 still makes one round, with no input, which writes an empty frame.
  std::size_t left = size;
  for (;;) {
    const std::size_t take = std::min(left, zeros.size());
    left -= take;
    ZSTD_inBuffer in{zeros.data(), take, 0};
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    std::size_t rc = 0;
    // The two modes finish differently. With ZSTD_e_continue the encoder may hold data back and
    // return non-zero, so consumed input is the test; with ZSTD_e_end only a return of 0 means
    // that the frame is fully flushed. Stopping earlier would leave the frame cut short.
    do {
      ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
      rc = ZSTD_compressStream2(cctx, &out, &in, mode);
      EXPECT_FALSE(ZSTD_isError(rc));
      frame.insert(frame.end(), chunk.begin(), chunk.begin() + out.pos);
    } while (mode == ZSTD_e_end ? rc != 0 : in.pos < in.size);
    if (left == 0) break;
  }
  ZSTD_freeCCtx(cctx);
  return frame;
}

// Lays out a payload around any inner bytes, encrypted under `key`: lets a
// test present content that a vault would never seal itself.
Bytes seal_raw(const std::array<std::uint8_t, kKeyBytes>& key, std::string_view ad,
               const Bytes& inner) {
  // The room is exact: encryption writes inner.size() + 16 bytes after the 28-byte header, as the
  // tag follows the ciphertext directly.
  Bytes sealed(kOverheadBytes + inner.size());
  std::copy(kMagic.begin(), kMagic.end(), sealed.begin());
  randombytes_buf(sealed.data() + kMagicBytes, kNonceBytes);
  unsigned long long written = 0;
  // The null argument is the secret nonce, which this construction does not use. The public nonce
  // is read from the place in the payload where it was just written.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.data() + kHeaderBytes, &written, inner.data(), inner.size(),
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
      sealed.data() + kMagicBytes, key.data());
  return sealed;
}

Bytes plain(const SecureBytes& bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Gives each test a fresh vault with a 4096-byte bound at zstd level 3, along with the raw key,
// which tests need for encrypting or decrypting beside the vault.
class VaultTest : public ::testing::Test {
 protected:
  // sodium_init returns 1 when the library is already initialised, as it is from the second test
  // on, so only a negative value is a failure.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // A failed seal is recorded and gives empty bytes. Fatal assertions need a function returning
  // void, so a helper with a result can only use EXPECT.
  Bytes seal(std::string_view ad, const Bytes& content) {
    auto sealed = seal_payload(vault_, ad, content);
    EXPECT_TRUE(sealed.has_value());
    return sealed ? *sealed : Bytes{};
  }
  // Conflict stands for an open that wrongly succeeded. No table in these tests expects it, so the
  // caller's comparison fails as well.
  EngineError::Variant open_error(std::string_view ad, const Bytes& sealed) {
    auto opened = open_payload(vault_, ad, sealed);
    EXPECT_FALSE(opened.has_value()) << "opened unexpectedly";
    return opened ? EngineError::Conflict : opened.error().variant;
  }

  // Members are initialised in the order of declaration, and vault_ reads key_, so key_ has to
  // stay first.
  std::array<std::uint8_t, kKeyBytes> key_ = make_key(1);
  Vault vault_{key_, kMax, 3};
};

TEST_F(VaultTest, RoundTripsContentUpToTheBound) {
  const struct {
    const char* name;
    Bytes content;
  } cases[] = {
      {"empty", {}},
      {"short text", text_bytes(R"({"schema_version":1,"title":"Weekly sync"})")},
      {"exactly max, incompressible", random_content(kMax)},
      {"exactly max, all zeros", Bytes(kMax, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes sealed = seal("note:4f2c", c.content);
    // Fatal, because the comparison after it reads the first four bytes.
    ASSERT_GE(sealed.size(), kOverheadBytes);
    EXPECT_TRUE(std::equal(kMagic.begin(), kMagic.end(), sealed.begin()));
    auto opened = open_payload(vault_, "note:4f2c", sealed);
    ASSERT_TRUE(opened.has_value()) << error_code(opened.error());
    EXPECT_EQ(plain(*opened), c.content);
  }
}

// Rebuilds the expected payload from the outside: a fixed nonce, a frame compressed separately at
// the same level and a direct libsodium decryption. A change to the layout, the associated data or
// the compression settings shows up here even if sealing and opening still agree with each other.
TEST_F(VaultTest, LayoutIsMagicNonceAndTheAeadOfOneZstdFrameAtTheVaultLevel) {
  const Bytes content = text_bytes(std::string(300, 'a') + "transcript " + std::string(300, 'b'));
  for (int level : {1, 9}) {
    SCOPED_TRACE(level);
    Vault vault(key_, kMax, level);
    // Has to be alive when seal_payload draws its nonce. The repeated 0xA5 makes the 24 nonce
    // bytes recognisable in the payload.
    const core::platform::testing::ScopedRandomSource fixed([](std::span<std::uint8_t> out) {
      std::fill(out.begin(), out.end(), 0xA5);
      return true;
    });
    auto sealed = seal_payload(vault, "audio:4f2c:7", content);
    ASSERT_TRUE(sealed.has_value());
    const Bytes frame = zstd_frame(content, level);
    // Fatal, since the decryption below writes the ciphertext length less 16 bytes into a buffer
    // of frame.size(); equal lengths make that fit exactly.
    ASSERT_EQ(sealed->size(), kOverheadBytes + frame.size());
    EXPECT_TRUE(std::all_of(sealed->begin() + kMagicBytes, sealed->begin() + kHeaderBytes,
                            [](std::uint8_t b) { return b == 0xA5; }));

    Bytes inner(frame.size());
    const std::string ad = "audio:4f2c:7";
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                  inner.data(), nullptr, nullptr, sealed->data() + kHeaderBytes,
                  sealed->size() - kHeaderBytes, reinterpret_cast<const unsigned char*>(ad.data()),
                  ad.size(), sealed->data() + kMagicBytes, key_.data()),
              0);
    EXPECT_EQ(inner, frame);
  }
}

// Two messages under one key and nonce would share a keystream, and their XOR would reveal the XOR
// of the plaintexts. Equal content under an equal name must therefore still get different nonces.
TEST_F(VaultTest, EverySealDrawsAFreshNonce) {
  const Bytes content = text_bytes("same record");
  const Bytes first = seal("check", content);
  const Bytes second = seal("check", content);
  EXPECT_NE(Bytes(first.begin() + kMagicBytes, first.begin() + kHeaderBytes),
            Bytes(second.begin() + kMagicBytes, second.begin() + kHeaderBytes));
  for (const Bytes* sealed : {&first, &second}) {
    auto opened = open_payload(vault_, "check", *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(plain(*opened), content);
  }
}

// A thread compresses into one buffer from seal to seal, and into a buffer
// of its own past a few MiB: what one seal leaves there never reaches the
// next, whatever their sizes.
TEST_F(VaultTest, SealsInTurnOfEverySizeEachOpenToTheirOwnContent) {
  // Leaves room for the 4 MiB case, which the fixture's 4096-byte vault would refuse.
  constexpr std::uint64_t kLarge = 5 * 1024 * 1024;
  Vault vault(key_, kLarge, 3);
  const struct {
    const char* name;
    Bytes content;
  } cases[] = {
      {"one MiB, incompressible", random_content(1024 * 1024)},
      {"short text after it", text_bytes("standup")},
      {"empty", {}},
      {"four MiB, incompressible", random_content(4 * 1024 * 1024)},
      {"two MiB of zeros", Bytes(2 * 1024 * 1024, 0)},
      {"short text again", text_bytes("retro")},
  };
  // The order of the cases matters: short and empty records come directly after large ones, where
  // a length or bytes left over from the previous seal would show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = seal_payload(vault, "chunk", c.content);
    ASSERT_TRUE(sealed.has_value());
    auto opened = open_payload(vault, "chunk", *sealed);
    ASSERT_TRUE(opened.has_value()) << error_code(opened.error());
    EXPECT_TRUE(plain(*opened) == c.content);
  }
}

// A source that answers false has filled nothing, so sealing has to stop instead of using whatever
// the nonce buffer holds.
TEST_F(VaultTest, SealFailsWithoutRandomBytes) {
  const core::platform::testing::ScopedRandomSource broken(
      [](std::span<std::uint8_t>) { return false; });
  auto sealed = seal_payload(vault_, "config", text_bytes("{}"));
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().variant, EngineError::RandomUnavailable);
}

// The bound applies to the plaintext, not to its compressed size: 4097 equal bytes shrink to a
// tiny frame and are still refused. With a bound of 0, a single byte is already too much.
TEST_F(VaultTest, SealRefusesContentOverTheBound) {
  for (std::uint64_t max : {std::uint64_t{0}, kMax}) {
    SCOPED_TRACE(max);
    Vault vault(key_, max, 3);
    auto sealed = seal_payload(vault, "settings", Bytes(max + 1, 'x'));
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().variant, EngineError::ObjectTooLarge);
  }
}

// Flips the lowest bit of each byte in turn. Positions 0 to 3 hit the magic, for example '1'
// becoming '0', and give UnsupportedVersion; the nonce, ciphertext and tag from position 4 on give
// AuthenticationFailed.
TEST_F(VaultTest, AnyAlteredByteIsRefused) {
  const Bytes sealed = seal("note:4f2c", text_bytes(R"({"title":"Standup","body":"notes"})"));
  for (std::size_t at = 0; at < sealed.size(); ++at) {
    SCOPED_TRACE(at);
    Bytes edited = sealed;
    edited[at] ^= 0x01;
    EXPECT_EQ(open_error("note:4f2c", edited), at < kMagicBytes
                                                   ? EngineError::UnsupportedVersion
                                                   : EngineError::AuthenticationFailed);
  }
}

// The name is compared byte for byte through the tag, so a trailing space or an empty name fails
// just as another id does. The second part keeps the name and changes only the key.
TEST_F(VaultTest, PayloadOpensOnlyForTheRecordAndKeyItWasSealedFor) {
  const struct {
    std::string_view sealed_for;
    std::string_view opened_as;
  } cases[] = {
      {"note:4f2c", "note:9b1e"},   // copied into another note's row
      {"note:4f2c", "audio:4f2c"},  // another kind with the same id
      {"audio:4f2c:7", "audio:4f2c:8"}, {"check", "config"},
      {"note:4f2c", "note:4f2c "},      {"note:4f2c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sealed_for) + " -> " + std::string(c.opened_as));
    EXPECT_EQ(open_error(c.opened_as, seal(c.sealed_for, text_bytes("row"))),
              EngineError::AuthenticationFailed);
  }

  const Bytes sealed = seal("note:4f2c", text_bytes("row"));
  const Vault other_notebook(make_key(2), kMax, 3);
  auto opened = open_payload(other_notebook, "note:4f2c", sealed);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().variant, EngineError::AuthenticationFailed);
}

// Some rows are wrong in two ways at once, and the error that wins shows the order of the checks.
// 43 bytes without the magic is reported as a length error, so the magic had not yet been looked
// at.
TEST_F(VaultTest, LengthIsCheckedBeforeMagicAndMagicBeforeDecryption) {
  const Bytes good = seal("note:4f2c", text_bytes("a recorded note"));
  const auto with_magic = [](std::size_t size, std::uint8_t fill) {
    Bytes bytes(size, fill);
    std::copy(kMagic.begin(), kMagic.end(), bytes.begin());
    return bytes;
  };
  // Without its last byte the payload still passes the length and magic checks, but the final 16
  // bytes are no longer the tag that was written.
  const Bytes truncated(good.begin(), good.end() - 1);
  Bytes bad_magic = good;
  bad_magic[3] = '2';
  const struct {
    const char* name;
    Bytes sealed;
    EngineError::Variant expected;
  } cases[] = {
      {"empty", {}, EngineError::ObjectTooLarge},
      {"43 bytes", with_magic(43, 0), EngineError::ObjectTooLarge},
      {"43 bytes without magic", Bytes(43, 'x'), EngineError::ObjectTooLarge},
      {"44 bytes pass the length test", with_magic(44, 0), EngineError::AuthenticationFailed},
      {"one byte short", truncated, EngineError::AuthenticationFailed},
      {"other version", bad_magic, EngineError::UnsupportedVersion},
      {"at the sealed bound", with_magic(kMax + kSealedSlackBytes, 7),
       EngineError::AuthenticationFailed},
      {"over the sealed bound", with_magic(kMax + kSealedSlackBytes + 1, 7),
       EngineError::ObjectTooLarge},
      {"over the bound without magic", Bytes(kMax + kSealedSlackBytes + 1, 'x'),
       EngineError::ObjectTooLarge},
  };
  // The lower edge is 44 bytes, a header and a tag around no ciphertext. The upper edge is 69632;
  // one byte more is refused by length.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_error("note:4f2c", c.sealed), c.expected);
  }
}

// top - 65536 reaches the largest value without overflow. For top itself a plain addition would
// wrap to 65535, a limit far smaller than the bound it is derived from.
TEST(SealedBound, SaturatesAtTheLargest64BitValue) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t max_object_bytes;
    std::uint64_t expected;
  } cases[] = {
      {0, 65536}, {16777216, 16842752}, {top - 65537, top - 1}, {top - 65536, top}, {top, top},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(max_sealed_bytes(c.max_object_bytes), c.expected) << c.max_object_bytes;
  }
}

// At this bound max_object_bytes + 1 wraps to 0 in 64 bits, so a decompression limit computed
// without clamping would turn away even this 16-byte record.
TEST_F(VaultTest, UnboundedVaultStillSealsAndOpens) {
  const Vault unbounded(key_, std::numeric_limits<std::uint64_t>::max(), 3);
  auto sealed = seal_payload(unbounded, "settings", text_bytes("{\"theme\":\"dark\"}"));
  ASSERT_TRUE(sealed.has_value());
  auto opened = open_payload(unbounded, "settings", *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(plain(*opened), text_bytes("{\"theme\":\"dark\"}"));
}

// Each payload is encrypted under the right key and name, so authentication succeeds and the
// refusal can only come from decompression. The last row has one complete frame followed by other
// bytes: finishing a frame is not enough, the input has to be used up as well.
TEST_F(VaultTest, AuthenticContentThatIsNotACompleteZstdStreamIsAStorageFailure) {
  const Bytes frame = zstd_frame(text_bytes(std::string(500, 'q')));
  const struct {
    const char* name;
    Bytes inner;
  } cases[] = {
      {"nothing", {}},
      {"plain JSON", text_bytes(R"({"title":"x"})")},
      {"frame cut short", Bytes(frame.begin(), frame.end() - 2)},
      {"frame then garbage",
       [&] {
         Bytes b = frame;
         b.insert(b.end(), {'j', 'u', 'n', 'k'});
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_error("note:4f2c", seal_raw(key_, "note:4f2c", c.inner)), EngineError::Io);
  }
}

TEST_F(VaultTest, DecompressionIsBoundedByTheObjectSize) {
  const Bytes exactly_max = zstd_frame(Bytes(kMax, 'z'));
  const Bytes one_over = zstd_frame(Bytes(kMax + 1, 'z'));
  // The frames hold 2048 and 2049 bytes, together 4097. Each fits alone, so the limit has to cover
  // the output of the whole stream and not start again at each frame.
  Bytes two_frames_over = zstd_frame(Bytes(kMax / 2, 'z'));
  const Bytes second_half = zstd_frame(Bytes(kMax / 2 + 1, 'z'));
  two_frames_over.insert(two_frames_over.end(), second_half.begin(), second_half.end());
  // One frame hides its size, so only counting the output can stop it; the other announces 64 MiB,
  // a number that must not be used as an allocation size.
  const Bytes bomb = zero_stream_frame(std::size_t{64} << 20, false);
  const Bytes stated_bomb = zero_stream_frame(std::size_t{64} << 20, true);
  ASSERT_EQ(ZSTD_getFrameContentSize(stated_bomb.data(), stated_bomb.size()),
            std::size_t{64} << 20);
  // Frames above the sealed bound would be refused by length with the same ObjectTooLarge, and the
  // test would pass without decompressing anything.
  ASSERT_LT(std::max(bomb.size(), stated_bomb.size()), kMax + kSealedSlackBytes);

  const struct {
    const char* name;
    Bytes inner;
    bool opens;
  } cases[] = {
      {"exactly max", exactly_max, true},
      {"one byte over", one_over, false},
      {"two frames together over", two_frames_over, false},
      {"64 MiB of zeros, no stated size", bomb, false},
      {"64 MiB of zeros, size stated", stated_bomb, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes sealed = seal_raw(key_, "note:4f2c", c.inner);
    // Reset for each case, after seal_raw has made its own allocations, so the maximum belongs to
    // this open alone.
    g_largest_allocation = 0;
    g_watch_allocations = true;
    auto opened = open_payload(vault_, "note:4f2c", sealed);
    g_watch_allocations = false;
    // Allows one buffer as large as the payload and the output bound together, at most tens of
    // kilobytes here against the 64 MiB that the bombs expand to.
    EXPECT_LE(g_largest_allocation.load(), sealed.size() + kMax + 1);
    if (c.opens) {
      ASSERT_TRUE(opened.has_value()) << error_code(opened.error());
      EXPECT_EQ(opened->size(), kMax);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().variant, EngineError::ObjectTooLarge);
    }
  }
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Reading a vault after it was moved from is intended here: the key is an array inside the object,
// so key() still refers to live memory and shows whether the source was cleared. Move assignment
// must also carry over the bound and the level, which is why the replacement differs in both.
TEST(VaultKey, IsWipedWhenMovedFromReplacedOrDropped) {
  const auto key_a = make_key(1);
  const auto key_b = make_key(100);

  Vault first(key_a, kMax, 3);
  Vault moved(std::move(first));
  EXPECT_TRUE(all_zero(first.key()));
  EXPECT_TRUE(std::equal(key_a.begin(), key_a.end(), moved.key().begin()));

  Vault replacement(key_b, 2 * kMax, 5);
  moved = std::move(replacement);
  EXPECT_TRUE(all_zero(replacement.key()));
  EXPECT_TRUE(std::equal(key_b.begin(), key_b.end(), moved.key().begin()));
  EXPECT_EQ(moved.max_object_bytes(), 2 * kMax);
  EXPECT_EQ(moved.compression_level(), 5);

  // The storage a dropped vault leaves behind holds no key byte.
  alignas(Vault) unsigned char storage[sizeof(Vault)];
  // Placement new puts the vault in a local buffer that outlives it, so the bytes can be inspected
  // after destruction. The destructor is called by hand, and nothing is freed.
  auto* vault = new (storage) Vault(key_a, kMax, 3);
  const auto* key_at = reinterpret_cast<const unsigned char*>(vault->key().data());
  // Worked out while the vault is alive, because key() may not be called once the destructor has
  // run.
  const std::size_t offset = static_cast<std::size_t>(key_at - storage);
  vault->~Vault();
  EXPECT_TRUE(all_zero(std::span<const std::uint8_t>(storage + offset, kKeyBytes)));
}

// Sealed JSON records: read with a record reader, each way of failing kept
// apart (the payload's own refusal, text that is not JSON, a value that does
// not read).
TEST_F(VaultTest, SealedJsonRecordsOpenIntoTheirReader) {
  // Checks for an object before find and for a string before as_string, so a value of any shape
  // ends in a decode failure.
  const auto read_title = [](const core::json::Value& value) -> core::json::Decoded<std::string> {
    const core::json::Value* title = value.is_object() ? value.find("title") : nullptr;
    if (title == nullptr || !title->is_string()) return core::json::decode_failure("no title");
    return title->as_string();
  };
  const auto record = core::json::parse(R"({"title":"Weekly sync"})");
  ASSERT_TRUE(record.has_value());
  const auto sealed = seal_json(vault_, "note:1", *record);
  ASSERT_TRUE(sealed.has_value());
  const auto title = open_json_as(vault_, "note:1", *sealed, read_title);
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(*title, "Weekly sync");

  // The wrong name fails below the JSON layer, and open_json_as has to hand on the same variant
  // that open_payload gives for these bytes.
  const auto other_data = open_json_as(vault_, "note:2", *sealed, read_title);
  ASSERT_FALSE(other_data.has_value());
  EXPECT_EQ(other_data.error().variant, open_error("note:2", *sealed));

  const struct {
    const char* text;
  } refused[] = {{R"({"name":"Weekly sync"})"}, {R"({"title":1})"}, {"[1,2"}, {R"({"title":"a"} x)"}};
  // The first two texts are valid JSON that the reader refuses; the last two do not parse. Both
  // kinds arrive as Json. They are sealed as raw bytes, since seal_json takes a parsed value and
  // could not be given the broken ones.
  for (const auto& c : refused) {
    const auto opened = open_json_as(vault_, "note:1", seal("note:1", text_bytes(c.text)), read_title);
    ASSERT_FALSE(opened.has_value()) << c.text;
    EXPECT_EQ(opened.error().variant, EngineError::Json) << c.text;
  }
}

// A record is sealed only as deep as a stored record is read back: one
// level more is refused and nothing is sealed, as text or as a value.
TEST_F(VaultTest, SealsNoRecordDeeperThanItsReaderReads) {
  // The object counts as one level and the arrays supply the rest: 3 gives
  // {"title":"x","deep":[[]]}. It needs at least 2, because 1 leaves "deep" without a value.
  const auto nested = [](unsigned levels) {
    return R"({"title":"x","deep":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  for (const unsigned levels : {core::json::kRecordDepth - 1, core::json::kRecordDepth, core::json::kRecordDepth + 1}) {
    const std::string text = nested(levels);
    // The parser at its default depth decides what is expected, so the test follows the reader's
    // limit and does not repeat it.
    const bool readable = core::json::parse(text).has_value();
    const auto as_text = seal_record(vault_, "note:1", text);
    EXPECT_EQ(as_text.has_value(), readable) << levels;
    if (as_text) {
      EXPECT_TRUE(open_json(vault_, "note:1", *as_text)) << levels;
    } else {
      EXPECT_EQ(as_text.error().variant, EngineError::Json) << levels;
    }
    // Passing levels as the limit lets the parser build even the value that is one level too deep,
    // so that seal_json can be seen to refuse it.
    const auto value = core::json::parse(text, levels);
    ASSERT_TRUE(value) << levels;
    EXPECT_EQ(seal_json(vault_, "note:1", *value).has_value(), readable) << levels;
  }
}

}  // namespace
}  // namespace zelvan::vault
