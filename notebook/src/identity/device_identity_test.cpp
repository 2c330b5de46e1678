/*
 * Exercises the device identity through real files in a temporary notebook: creation, reloading,
 * refusal of unusable content, failed creation and the handover to a transport. The fixture opens
 * a store under key 1, and the tests plant or inspect the identity file and its staging file
 * around calls to load_device_identity or hand_identity. After a refusal they also look at the
 * disk, because a load must not repair or replace what it cannot use. The handover tests share the
 * global g_handed, which each of them resets first.
 */
#include "identity/device_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/random.h"
#include "store/testing/notebook_fixture.h"
#include "text/digest.h"

namespace zelvan::pairing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using test_support::key_of;

// A path that cannot be opened gives an empty vector rather than an error.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes secret_of(const DeviceIdentity& identity) { return Bytes(identity.secret().begin(), identity.secret().end()); }

// base_ is declared before store_, so the store is destroyed first and the folder outlives it. The
// file names are spelled out instead of taken from the header's constants, so changing a constant
// makes these tests fail.
class DeviceIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open(root(), 1);
  }
  static std::unique_ptr<NotebookStore> open(const fs::path& at, std::uint8_t key) {
    return test_support::open_notebook(at, key);
  }
  fs::path root() const { return base_ / "root"; }
  fs::path identity_file() const { return root() / "device-identity.enc"; }
  fs::path pending_file() const { return root() / "device-identity.enc.pending"; }
  void reopen() {
    // Releases the old store before the same root is opened again; a plain assignment would have
    // both alive for a moment.
    store_.reset();
    store_ = open(root(), 1);
  }
  // Seals under the open store's own vault, which lets a test build a payload that is
  // cryptographically sound but wrong in its length or associated data.
  Bytes seal(std::string_view associated_data, const Bytes& plain) {
    auto sealed = vault::seal_payload(*store_->vault, associated_data, plain);
    EXPECT_TRUE(sealed);
    return *sealed;
  }

  test_support::TempFolder base_{"identity"};
  std::unique_ptr<NotebookStore> store_;
};

TEST(DeviceIdentityKeys, PublicKeyFollowsEd25519FromTheSeed) {
  // RFC 8032, section 7.1, test 1.
  const Bytes seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
                      0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  const auto identity = DeviceIdentity::from_secret(std::span<const std::uint8_t, 32>(seed.data(), 32));
  EXPECT_EQ(identity.endpoint_id(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ties endpoint_id to the raw public key, so the two accessors cannot drift apart.
  EXPECT_EQ(core::text::to_hex(identity.public_key()), identity.endpoint_id());
  EXPECT_EQ(secret_of(identity), seed);
}

TEST_F(DeviceIdentityTest, MadeOnFirstUseAndTheSameAfterReopening) {
  ASSERT_FALSE(fs::exists(identity_file()));
  auto first = load_device_identity(*store_);
  ASSERT_TRUE(first) << first.error().detail;
  EXPECT_TRUE(fs::exists(identity_file()));
  EXPECT_FALSE(fs::exists(pending_file()));
  EXPECT_TRUE(core::text::is_lower_hex_digest(first->endpoint_id()));
  // The bytes are kept from before the reopening, to be compared with the file after the second
  // load.
  const Bytes stored = read_file(identity_file());

  reopen();
  auto second = load_device_identity(*store_);
  ASSERT_TRUE(second) << second.error().detail;
  EXPECT_EQ(secret_of(*second), secret_of(*first));
  EXPECT_EQ(second->endpoint_id(), first->endpoint_id());
  EXPECT_EQ(read_file(identity_file()), stored);  // loading never rewrites the file
}

TEST_F(DeviceIdentityTest, FileIsTheSecretSealedUnderTheNotebookKey) {
  auto identity = load_device_identity(*store_);
  ASSERT_TRUE(identity);
  const Bytes stored = read_file(identity_file());
  EXPECT_LE(stored.size(), kMaxIdentityFileBytes);

  // Opening the file by hand with the literal associated data pins the stored format: the
  // plaintext is the bare seed with nothing around it.
  auto plain = vault::open_payload(*store_->vault, "local-device-identity", stored);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Bytes(plain->begin(), plain->end()), secret_of(*identity));

  // Another notebook (another key) cannot use the file, and does not replace it.
  auto other = open(base_ / "other", 2);
  ASSERT_TRUE(other);
  write_file(other->root / "device-identity.enc", stored);
  // The second attempt would succeed if the first refusal had quietly made a new identity in place
  // of the file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = load_device_identity(*other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant, EngineError::AuthenticationFailed);
  }
  EXPECT_EQ(read_file(other->root / "device-identity.enc"), stored);
}

TEST_F(DeviceIdentityTest, UnusableFilesAreRefusedEveryTimeAndKept) {
  struct Case {
    const char* name;
    Bytes content;
    EngineError::Variant expected;
  };
  // The cases stop at different stages. The 300-byte file is read only up to 257 bytes, so it and
  // the 257-byte file both fail the size check before unsealing. The empty and 100-byte files pass
  // that check and get the vault's own errors. The 31-byte, 33-byte and empty secrets unseal
  // correctly and fail on plaintext length, while the last case has the right length but different
  // associated data.
  const std::vector<Case> cases = {
      {"empty", {}, EngineError::ObjectTooLarge},
      {"300 bytes", Bytes(300, 0x5a), EngineError::AuthenticationFailed},
      {"257 bytes", Bytes(257, 0x5a), EngineError::AuthenticationFailed},
      {"no magic", Bytes(100, 0x5a), EngineError::UnsupportedVersion},
      {"31-byte secret", seal("local-device-identity", Bytes(31, 7)), EngineError::AuthenticationFailed},
      {"33-byte secret", seal("local-device-identity", Bytes(33, 7)), EngineError::AuthenticationFailed},
      {"empty secret", seal("local-device-identity", Bytes{}), EngineError::AuthenticationFailed},
      {"sealed for another record", seal("check", Bytes(32, 7)), EngineError::AuthenticationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(identity_file(), c.content);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = load_device_identity(*store_);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().variant, c.expected);
    }
    EXPECT_EQ(read_file(identity_file()), c.content);
    EXPECT_FALSE(fs::exists(pending_file()));
  }
}

TEST_F(DeviceIdentityTest, AFileThatCannotBeReadIsAnIoFailure) {
  // A folder can be opened for reading, but reading from it fails. The error is therefore not "no
  // such file", and the load must not go on to create an identity.
  fs::create_directory(identity_file());
  auto refused = load_device_identity(*store_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::Io);
  EXPECT_TRUE(fs::is_directory(identity_file()));
}

TEST_F(DeviceIdentityTest, NoRandomBytesMakesNoIdentity) {
  {
    // The failing source lasts until the inner block ends, so the final load in this test gets
    // random bytes again and succeeds.
    core::platform::testing::ScopedRandomSource no_random([](std::span<std::uint8_t>) { return false; });
    auto refused = load_device_identity(*store_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant, EngineError::RandomUnavailable);
  }
  EXPECT_FALSE(fs::exists(identity_file()));
  EXPECT_FALSE(fs::exists(pending_file()));
  EXPECT_TRUE(load_device_identity(*store_));
}

TEST_F(DeviceIdentityTest, AStagingFileThatCannotBeWrittenLeavesNoIdentity) {
  // Opening a folder for writing fails, so write_pending returns before its clean-up branch and
  // the folder stays.
  fs::create_directory(pending_file());
  auto refused = load_device_identity(*store_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::Io);
  EXPECT_FALSE(fs::exists(identity_file()));
  EXPECT_TRUE(fs::is_directory(pending_file()));  // not ours to remove
}

TEST_F(DeviceIdentityTest, LeftoverStagingFile) {
  // Beside a missing identity it is overwritten by the creation.
  write_file(pending_file(), Bytes(500, 0x11));
  auto made = load_device_identity(*store_);
  ASSERT_TRUE(made) << made.error().detail;
  EXPECT_FALSE(fs::exists(pending_file()));
  const Bytes stored = read_file(identity_file());

  // Beside a good identity it changes nothing.
  write_file(pending_file(), Bytes(500, 0x22));
  auto again = load_device_identity(*store_);
  ASSERT_TRUE(again);
  EXPECT_EQ(secret_of(*again), secret_of(*made));
  EXPECT_EQ(read_file(identity_file()), stored);
}

// The transport create function the tests hand the secret to.
std::optional<Bytes> g_handed;
std::uint64_t record_secret(const std::uint8_t* secret, std::size_t length) {
  // The bytes are copied because hand_identity wipes its buffer once this function has returned.
  g_handed = Bytes(secret, secret + length);
  // Both 32-bit halves are non-zero and differ, so a handle cut to 32 bits would not compare
  // equal.
  return 0xfeedface12345678u;
}

TEST_F(DeviceIdentityTest, HandoverGivesTheSecretToCreateAndReturnsItsResult) {
  g_handed.reset();
  auto none = hand_identity(*store_, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  // A null `create` must return before the load, which would have made the file.
  EXPECT_FALSE(fs::exists(identity_file()));

  auto handle = hand_identity(*store_, &record_secret);
  ASSERT_TRUE(handle) << handle.error().detail;
  EXPECT_EQ(*handle, 0xfeedface12345678u);
  auto identity = load_device_identity(*store_);
  ASSERT_TRUE(identity);
  ASSERT_TRUE(g_handed);
  EXPECT_EQ(*g_handed, secret_of(*identity));
}

TEST_F(DeviceIdentityTest, HandoverDoesNotCallCreateWhenTheIdentityCannotBeLoaded) {
  g_handed.reset();
  // 300 bytes exceeds the limit, so the load fails and `create` must not run.
  write_file(identity_file(), Bytes(300, 1));
  auto refused = hand_identity(*store_, &record_secret);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::AuthenticationFailed);
  EXPECT_FALSE(g_handed);
}

}  // namespace
}  // namespace zelvan::pairing
