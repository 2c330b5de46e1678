/*
 * Checks that a notebook's probe verifies under the same key and is refused under another.
 * Notebooks are opened in folders below one temporary root, with the key chosen by a fill byte, so
 * two stores can share or differ in key at will. The refusal cases follow the steps of verify:
 * decoding the base64, opening the payload, then comparing the text.
 */
#include "sync/probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>
#include <vector>

#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "text/base64.h"

namespace zelvan::sync {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open("mine", 1); }

  std::unique_ptr<NotebookStore> open(const char* name, std::uint8_t key_fill) {
    return test_support::open_notebook(base_ / name, key_fill);
  }

  // Gives an empty string after reporting a failure, so the caller's own checks still run.
  static std::string probe_text(NotebookStore& store) {
    auto answer = probe(store);
    EXPECT_TRUE(answer) << answer.error().detail;
    if (!answer) return {};
    const core::json::Value* text = answer->find("probe");
    EXPECT_TRUE(text && text->is_string());
    return text && text->is_string() ? text->as_string() : std::string();
  }

  // Seals under this notebook's own key, so a refusal of the result comes from the name or the
  // plaintext and not from the key.
  std::string sealed_base64(std::string_view associated_data, std::string_view plain) {
    auto sealed = vault::seal_payload(
        *store_->vault, associated_data,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    EXPECT_TRUE(sealed);
    return core::text::encode_base64(*sealed);
  }

  test_support::TempFolder base_{"probe"};
  std::unique_ptr<NotebookStore> store_;  // closed before the folder goes
};

TEST_F(ProbeTest, ProbeCarriesTheStoredCheckRowAndVerifiesAtHome) {
  auto answer = probe(*store_);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->is_object());
  ASSERT_EQ(answer->as_object().size(), 1u);
  const std::string text = probe_text(*store_);

  auto row = sql::query_row<sql::Bytes>(store_->db, sql::Sql("SELECT payload FROM meta WHERE name='check'"), {});
  ASSERT_TRUE(row);
  // The stored bytes must come back exactly, which shows that the row is passed on still sealed.
  EXPECT_EQ(core::text::decode_base64(text), std::get<0>(*row));

  auto verified = verify(*store_, text);
  ASSERT_TRUE(verified) << verified.error().detail;
  EXPECT_TRUE(verified->is_null());
}

TEST_F(ProbeTest, ProbeOfANotebookWithAnotherKeyIsRefused) {
  auto other = open("theirs", 2);
  ASSERT_TRUE(other);
  auto refused = verify(*store_, probe_text(*other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::AuthenticationFailed);

  // The same key in another notebook root is the same key: it verifies.
  auto twin = open("twin", 1);
  ASSERT_TRUE(twin);
  EXPECT_TRUE(verify(*store_, probe_text(*twin)));
}

TEST_F(ProbeTest, VerifyRefusesWhatIsNotThisNotebooksCheck) {
  const std::string good = probe_text(*store_);
  struct Case {
    const char* name;
    std::string text;
    EngineError::Variant expected;
  };
  // The first five texts fail in strict base64 decoding. "YQ" lacks its two padding characters,
  // and "YR==" has a nonzero bit left over after its single byte, where "YQ==" would have none.
  // The case with another plaintext opens correctly and is caught only by the final text
  // comparison, while the one sealed for "config" holds the right text but does not open as
  // "check".
  const std::vector<Case> cases = {
      {"not base64", "not base64!", EngineError::AuthenticationFailed},
      {"missing padding", "YQ", EngineError::AuthenticationFailed},
      {"one character short", good.substr(0, good.size() - 1), EngineError::AuthenticationFailed},
      {"stray bits", "YR==", EngineError::AuthenticationFailed},
      {"line break inside", good.substr(0, 8) + "\n" + good.substr(8), EngineError::AuthenticationFailed},
      {"another plaintext", sealed_base64("check", "zelvan-notebook-kez"), EngineError::AuthenticationFailed},
      {"check text for another row", sealed_base64("config", store::kKeyCheckText), EngineError::AuthenticationFailed},
      // Base64 whose bytes are no sealed payload: the vault's own failure.
      {"no magic", core::text::encode_base64(Bytes(64, 0x41)), EngineError::UnsupportedVersion},
      {"too short", "", EngineError::ObjectTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = verify(*store_, c.text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant, c.expected);
  }
  // Guards against the cases passing merely because verify refuses everything.
  EXPECT_TRUE(verify(*store_, good));  // the notebook's own probe still verifies
}

TEST_F(ProbeTest, MissingCheckRowIsADatabaseFailure) {
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM meta WHERE name='check'")));
  auto failed = probe(*store_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant, EngineError::Database);
}

}  // namespace
}  // namespace zelvan::sync
