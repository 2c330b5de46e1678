/*
 * Tests the sealed revocation list through its public calls, and through files sealed by hand to
 * reach states those calls would not write. Each test starts with an empty notebook folder; the
 * hand-made files use the same associated data as the real ones, so they open normally and fail
 * only on their contents.
 */
#include "trust/revocations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "store/testing/notebook_fixture.h"
#include "trust/testing/peer_rows.h"
#include "vault/vault.h"

namespace zelvan::cloud_sync {
namespace {

namespace fs = std::filesystem;

class RevocationsTest : public ::testing::Test {
 protected:
  test_support::TempFolder folder_{"revocations"};
  std::unique_ptr<NotebookStore> store_ = test_support::open_notebook(folder_.path());

  fs::path file() const { return folder_ / kRevocationsFileName; }

  // Seals `plaintext` as the revocations file of this device.
  void put_file(std::string_view plaintext) {
    // Nothing about the text is checked, which lets a test store malformed lists or a counter at
    // its limit.
    auto sealed = vault::seal_payload(
        *store_->vault, std::string(kRevocationsAssociatedDataPrefix) + test_support::own_endpoint(*store_),
        {reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()});
    ASSERT_TRUE(sealed);
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
  }
};

TEST_F(RevocationsTest, CountersStartAtOneAndGrowPerDevice) {
  const std::string a = test_support::endpoint_of(1), b = test_support::endpoint_of(2);
  auto empty = load_revocations(*store_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(record_revocation(*store_, a));
  ASSERT_TRUE(record_revocation(*store_, b));
  ASSERT_TRUE(record_revocation(*store_, a));
  auto loaded = load_revocations(*store_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (Revocations{{a, 2}, {b, 1}}));
  EXPECT_FALSE(fs::exists(folder_ / kRevocationsPendingName));
}

TEST_F(RevocationsTest, LimitsRefuseAndChangeNothing) {
  const std::string a = test_support::endpoint_of(1);
  // The counter is 2^64 - 1, the largest it can hold, so one more revocation has to be refused.
  put_file(R"({")" + a + R"(":18446744073709551615})");
  const std::string before = test_support::read_file(file());
  auto at_limit = record_revocation(*store_, a);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().variant, EngineError::ObjectTooLarge);

  std::string full = "{";
  for (std::size_t i = 0; i < kMaxRevokedDevices; ++i) {
    char key[65];
    // Gives distinct, well-formed keys of 64 lower-case digits; 10 becomes 63 zeros and "a". The
    // 4096 entries take about 283 kB, well under the file limit, so only the entry count can
    // refuse.
    std::snprintf(key, sizeof key, "%064zx", i);
    full += std::string(i ? "," : "") + "\"" + key + "\":1";
  }
  put_file(full + "}");
  const std::string full_bytes = test_support::read_file(file());
  auto one_more = record_revocation(*store_, a);
  ASSERT_FALSE(one_more);
  EXPECT_EQ(one_more.error().variant, EngineError::ObjectTooLarge);
  EXPECT_EQ(test_support::read_file(file()), full_bytes);
  EXPECT_NE(before, full_bytes);
}

TEST_F(RevocationsTest, DamagedListsFailWithTheirOwnError) {
  // "[]" is valid JSON but no object. "abc" has a good count, so its key is what fails; the last
  // two have good keys and bad counts.
  const struct {
    const char* plaintext;
    EngineError error;
  } cases[] = {
      {"[]", EngineError::Json},
      {R"({"abc":1})", EngineError::AuthenticationFailed},
      {R"({"0000000000000000000000000000000000000000000000000000000000000001":-1})", EngineError::Json},
      {R"({"0000000000000000000000000000000000000000000000000000000000000001":"1"})", EngineError::Json},
  };
  for (const auto& c : cases) {
    put_file(c.plaintext);
    auto loaded = load_revocations(*store_);
    ASSERT_FALSE(loaded) << c.plaintext;
    EXPECT_EQ(loaded.error().variant, c.error) << c.plaintext;
    // Recording loads the list first, so it fails as well and does not start a new list over the
    // damaged one.
    EXPECT_FALSE(record_revocation(*store_, test_support::endpoint_of(1))) << c.plaintext;
  }
  fs::remove(file());
  // A directory under the file's name exists but cannot be read as a file, so the answer is Io,
  // not the empty list given for a missing file.
  fs::create_directory(file());
  auto unreadable = load_revocations(*store_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().variant, EngineError::Io);
}

}  // namespace
}  // namespace zelvan::cloud_sync
