/*
 * Runs the settings operations against a real notebook in a temporary folder and checks both what
 * they answer and what the sealed row then holds. The fixture has its own way to the row, reading
 * and writing it by SQL and the vault, so a test can compare bytes or plant a record that saving
 * would refuse. Most cases start from some_settings(), change a little, and compare with an
 * expected record built the same way. The last test needs no store and covers the digest check
 * alone.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>

#include "base/engine_error.h"
#include "json/parse.h"
#include "json/write.h"
#include "settings/model_constants.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "vault/vault.h"

namespace zelvan::settings {
namespace {

namespace fs = std::filesystem;
using core::json::Member;
using core::json::Object;
using core::json::Value;

// Well formed as a digest but not the pinned one, so it passes for Gemma and Gguf and fails for
// Qwen.
const std::string kDigest(64, 'b');

Value parse(std::string_view text) {
  // A text that does not parse marks the test failed and yields a null value, so the caller
  // carries on instead of stopping here.
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

Object patch_of(std::string_view text) { return parse(text).as_object(); }

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(root_.path());
    // A fatal failure in SetUp keeps the test body from running, so the bodies can dereference
    // store_ without testing it.
    ASSERT_TRUE(store_);
  }

  // The sealed row as stored, or nothing.
  std::optional<sql::Bytes> row() {
    // Asks the database directly, not load_sealed_settings, so the check does not depend on the
    // code under test.
    auto read = sql::optional(
        sql::query_row<sql::Bytes>(store_->db, sql::Sql("SELECT payload FROM meta WHERE name='settings'"), {}));
    EXPECT_TRUE(read);
    // A failed query also returns nothing, but the expectation above has marked the test failed by
    // then.
    if (!read || !*read) return std::nullopt;
    return std::get<0>(**read);
  }
  std::string stored_text() {
    auto sealed = row();
    EXPECT_TRUE(sealed);
    if (!sealed) return {};
    auto plain = vault::open_payload(*store_->vault, "settings", *sealed);
    EXPECT_TRUE(plain);
    return plain ? std::string(plain->begin(), plain->end()) : std::string();
  }
  // Stores a text as the row, past every check.
  void put_row(std::string_view text, std::string_view associated_data = "settings") {
    // The row is always named 'settings'; associated_data changes only the name the payload is
    // sealed for, which lets a test plant a payload that belongs to another row.
    auto sealed = vault::seal_payload(
        *store_->vault, associated_data,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // A fatal assertion returns from this helper only; the calling test goes on.
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db,
                             sql::Sql("INSERT INTO meta VALUES ('settings', ?1) "
                                      "ON CONFLICT(name) DO UPDATE SET payload=excluded.payload"),
                             {*sealed}));
  }
  ModelSettings loaded() {
    auto settings = store::load_settings(*store_);
    // The streamed message is evaluated only when the expectation fails, so error() is not touched
    // on a successful load.
    EXPECT_TRUE(settings) << settings.error().detail;
    return settings ? *settings : ModelSettings{};
  }

  test_support::TempFolder root_{"settings"};
  std::unique_ptr<NotebookStore> store_;  // closed before the folder goes
};

ModelSettings some_settings() {
  // The baseline must pass the save check and come back unchanged, since tests compare loaded()
  // with a fresh copy of it. A member that saving rewrites would break them all at once.
  ModelSettings s;
  s.desktop_model = "qwen3.5-9b";
  DesktopModelFiles files;
  files.path = "/models/qwen.gguf";
  files.sha256 = kDigest;
  files.bytes = 42;
  files.label = "Qwen";
  s.desktop_models["qwen3.5-4b"] = files;
  s.whisper_sha256 = kDigest;
  s.language = "en";
  s.lan = parse(R"({"url":"https://old.example.test"})");
  s.direct = parse(R"({"keep_on_device":false,"sync_enabled":true})");
  ProviderSettings provider;
  provider.base_url = "https://api.example.test/v1/chat/completions";
  provider.model = "m";
  provider.context_tokens = 8192;
  provider.token_parameter = "max_tokens";
  provider.authentication = "bearer";
  provider.options = {{"top_p", Value(1)}};
  s.provider = provider;
  return s;
}

TEST_F(SettingsStoreTest, AFreshNotebookAnswersTheDefaultsAndStoresThemByteExactly) {
  // No row may exist yet, otherwise the answer below would not prove that the defaults stand in
  // for a missing row.
  EXPECT_FALSE(row());
  auto answer = settings_command(*store_);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, settings_to_value(default_model_settings()));

  auto stored = set_settings(*store_, default_model_settings());
  ASSERT_TRUE(stored) << stored.error().detail;
  EXPECT_TRUE(stored->is_null());
  EXPECT_EQ(stored_text(), write_settings_text(default_model_settings()));
  EXPECT_EQ(loaded(), default_model_settings());
}

TEST_F(SettingsStoreTest, SavingReplacesTheRowAndDropsRetiredIds) {
  ASSERT_TRUE(set_settings(*store_, some_settings()));
  ModelSettings next = some_settings();
  // Both gemma ids are retired: saving drops this map entry and clears the selection below,
  // without refusing the record. The changed language shows that the rest of the new record did
  // replace the old one.
  next.desktop_models["gemma4-e4b"] = DesktopModelFiles{};
  next.desktop_model = "gemma4-e2b";
  next.language = "de";
  ASSERT_TRUE(set_settings(*store_, next));

  ModelSettings expected = some_settings();
  expected.desktop_model.reset();
  expected.language = "de";
  EXPECT_EQ(loaded(), expected);
  EXPECT_EQ(stored_text(), write_settings_text(expected));
}

TEST_F(SettingsStoreTest, ARefusedSaveLeavesTheRowByteIdentical) {
  ASSERT_TRUE(set_settings(*store_, some_settings()));
  const auto before = row();
  ASSERT_TRUE(before);

  ModelSettings bad = some_settings();
  // Set on the struct directly, so no JSON reader is involved and the refusal comes from the save
  // check.
  bad.whisper_model = "large";
  auto refused = set_settings(*store_, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::InvalidConfig);
  EXPECT_EQ(error_code(refused.error()), "invalid_config");

  bad = some_settings();
  bad.qwen_sha256 = kDigest;  // well formed, but not the pinned digest
  EXPECT_FALSE(set_settings(*store_, bad));

  // The variant tells which stage refused. Json means the merged value did not read as settings,
  // such as a null where none is allowed or a name in the wrong case. InvalidConfig means it read
  // well but broke a rule, such as a selected model that is not there.
  const std::pair<const char*, EngineError::Variant> patches[] = {
      {R"({"use_gpu":null})", EngineError::Json},
      {R"({"notes_model":null})", EngineError::Json},
      {R"({"notes_model":{"qwen":{}}})", EngineError::Json},
      {R"({"Use_gpu":false})", EngineError::Json},
      {R"({"provider":{"base_url":"b","model":"m"}})", EngineError::Json},
      {R"({"desktop_models":null})", EngineError::Json},
      {R"({"desktop_model":"hf-missing"})", EngineError::InvalidConfig},
      {R"({"custom_desktop_models":{"hf-x":{"label":"l","repository":"r","revision":"v","files":[]}}})",
       EngineError::InvalidConfig},
  };
  for (const auto& [patch, variant] : patches) {
    auto answer = patch_settings(*store_, patch_of(patch));
    ASSERT_FALSE(answer) << patch;
    EXPECT_EQ(answer.error().variant, variant) << patch;
  }
  // One comparison after the loop covers all the refusals above, because a write by any of them
  // would have had to leave the same sealed bytes.
  EXPECT_EQ(row(), before);
  EXPECT_EQ(loaded(), some_settings());
}

TEST_F(SettingsStoreTest, APatchChangesOnlyItsMembers) {
  ASSERT_TRUE(set_settings(*store_, some_settings()));
  struct Case {
    std::string patch;
    std::function<void(ModelSettings&)> expect;
  };
  // Each case pairs a patch with the edit it should make to the baseline. Members are replaced
  // whole: the "direct" patch loses the stored keep_on_device, and the "desktop_models" patch
  // loses the stored "qwen3.5-4b" entry.
  const Case cases[] = {
      {"{}", [](ModelSettings&) {}},
      {R"({"use_gpu":false})", [](ModelSettings& s) { s.use_gpu = false; }},
      {R"({"notes_model":"qwen"})", [](ModelSettings& s) { s.notes_model = NotesModel::Qwen; }},
      {R"({"notes_model":{"gguf":null},"notes_processing":"provider"})",
       [](ModelSettings& s) {
         s.notes_model = NotesModel::Gguf;
         s.notes_processing = NotesProcessing::Provider;
       }},
      {R"({"lan":null})", [](ModelSettings& s) { s.lan.reset(); }},
      {R"({"provider":null,"language":null})",
       [](ModelSettings& s) {
         s.provider.reset();
         s.language.reset();
       }},
      {R"({"language":"en","language":"de"})", [](ModelSettings& s) { s.language = "de"; }},
      {R"({"direct":{"sync_enabled":false}})",
       [](ModelSettings& s) { s.direct = parse(R"({"sync_enabled":false})"); }},
      {R"({"desktop_models":{"qwen3.5-9b":{"path":"/q9","sha256":")" + std::string(64, 'c') +
           R"(","bytes":9,"label":"Q9"}}})",
       [](ModelSettings& s) {
         // The values follow the member order of DesktopModelFiles, so reordering its members
         // breaks this line. The two {} and the 0 stand for members the patch does not name.
         DesktopModelFiles files{"/q9", std::string(64, 'c'), 9, {}, {}, 0, "Q9"};
         s.desktop_models = {{"qwen3.5-9b", files}};
       }},
  };
  for (const auto& c : cases) {
    // Stores the baseline again so that no case sees the changes of the one before.
    ASSERT_TRUE(set_settings(*store_, some_settings()));
    auto answer = patch_settings(*store_, patch_of(c.patch));
    ASSERT_TRUE(answer) << c.patch << ": " << answer.error().detail;
    ModelSettings expected = some_settings();
    c.expect(expected);
    EXPECT_EQ(loaded(), expected) << c.patch;
    EXPECT_EQ(*answer, settings_to_value(expected)) << c.patch;
  }
}

// The last occurrence wins only for a name the patch object repeats; a key
// repeated inside a record the patch holds refuses the patch, as the same
// record is refused by "set_settings".
TEST_F(SettingsStoreTest, APatchRefusesAKeyRepeatedInsideItsRecords) {
  const std::string revision = "0123456789abcdef0123456789abcdef01234567";
  // Both arguments are spliced in front of further members, so each must be a run of complete
  // members ending in a comma.
  const auto custom = [&](const std::string& file_keys, const std::string& label_keys) {
    return R"({"custom_desktop_models":{"hf-org-m":{)" + label_keys +
           R"("repository":"Org/M-GGUF","revision":")" + revision +
           R"(","quantization":"Q4_K_M","estimated_bytes":7000,"files":[{"role":"model","file":"m.gguf",)" +
           file_keys + R"("sha256":")" + kDigest + R"(","url":"https://huggingface.co/Org/M-GGUF/resolve/)" +
           revision + R"(/m.gguf"}]}}})";
  };
  ASSERT_TRUE(set_settings(*store_, some_settings()));
  // The same text without a repeat is accepted first, so the refusals below can only come from the
  // repeated keys.
  const auto accepted = patch_settings(*store_, patch_of(custom(R"("bytes":1000,)", R"("label":"M",)")));
  ASSERT_TRUE(accepted) << accepted.error().detail;
  const auto before = row();
  const ModelSettings stored = *store::load_settings(*store_);

  // The repeats are a file's "bytes" with a new value, its "role" with the same value, a record's
  // "label", and "bytes" in a desktop model. The last patch also holds a valid use_gpu change,
  // which must not be stored either.
  for (const std::string& patch : {custom(R"("bytes":1000,"bytes":5,)", R"("label":"M",)"),
                                   custom(R"("bytes":1000,"role":"model",)", R"("label":"M",)"),
                                   custom(R"("bytes":1000,)", R"("label":"M","label":"N",)"),
                                   std::string(R"({"use_gpu":false,"desktop_models":{"qwen3.5-9b":{"path":"/q9",)"
                                               R"("sha256":")" + kDigest + R"(","bytes":9,"bytes":10}}})")}) {
    auto refused = patch_settings(*store_, patch_of(patch));
    ASSERT_FALSE(refused) << patch;
    EXPECT_EQ(error_code(refused.error()), "invalid_request") << patch;
  }
  EXPECT_EQ(row(), before);
  EXPECT_EQ(loaded(), stored);

  // A repeat in the patch object itself: its last value is the one taken.
  const auto twice = patch_settings(*store_, patch_of(R"({"custom_desktop_models":{},)" +
                                                       custom(R"("bytes":1000,)", R"("label":"M",)").substr(1)));
  ASSERT_TRUE(twice) << twice.error().detail;
  EXPECT_EQ(loaded(), stored);
}

TEST_F(SettingsStoreTest, APatchTestsTheWholeMergedRecord) {
  // A stored record that breaks a rule (written past the check).
  ModelSettings broken = some_settings();
  // The capital letter breaks a rule but still reads as text, so the record loads and fails only
  // at the check.
  broken.whisper_model = "Base";
  put_row(write_settings_text(broken));
  const auto before = row();

  // The patch does not touch whisper_model; it is refused because saving checks the merged record
  // as a whole.
  auto answer = patch_settings(*store_, patch_of(R"({"use_gpu":false})"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().variant, EngineError::InvalidConfig);
  EXPECT_EQ(row(), before);
  // Loading answers the record exactly as stored.
  EXPECT_EQ(loaded(), broken);
}

TEST_F(SettingsStoreTest, AStoredRowThatDoesNotReadFailsTheLoad) {
  put_row(R"({"use_gpu":null})");
  auto unreadable = store::load_settings(*store_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(error_code(unreadable.error()), "invalid_request");
  // The patch would replace the very member that is wrong, but patching loads the stored record
  // first and fails there.
  EXPECT_FALSE(patch_settings(*store_, patch_of(R"({"use_gpu":false})")));

  // A command may use this spelling; a stored text may not.
  put_row(R"({"notes_model":{"qwen":{}}})");
  EXPECT_FALSE(store::load_settings(*store_));

  put_row("{}", "config");  // sealed for another row
  auto foreign = store::load_settings(*store_);
  ASSERT_FALSE(foreign);
  // The vault refuses the payload before its text is read, so the error is its own and not the
  // reader's "invalid_request".
  EXPECT_EQ(foreign.error().variant, EngineError::AuthenticationFailed);
}

TEST(ValidateModel, AnswersByKindAndDigestForm) {
  const std::string pinned(qwen_model_sha256());
  std::string pinned_upper = pinned;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : pinned_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string upper_hex(64, 'A');
  struct Case {
    NotesModel kind;
    std::string sha256;
    bool valid;
  };
  // Covers one digit too few, one too many, a letter just past 'f', and the empty text. The
  // pinned_upper case needs a pinned digest with at least one lowercase letter, or both spellings
  // would be equal.
  const Case cases[] = {
      {NotesModel::Gemma, upper_hex, true},
      {NotesModel::Gguf, kDigest, true},
      {NotesModel::Gemma, std::string(63, 'a'), false},
      {NotesModel::Gguf, std::string(65, 'a'), false},
      {NotesModel::Qwen, std::string(63, 'a'), false},
      {NotesModel::Gemma, "g" + std::string(63, 'a'), false},
      {NotesModel::Qwen, "", false},
      {NotesModel::Qwen, pinned, true},
      {NotesModel::Qwen, pinned_upper, false},
      {NotesModel::Qwen, kDigest, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::json::write(validate_model(c.kind, c.sha256)), c.valid ? R"({"valid":true})" : R"({"valid":false})")
        << notes_model_name(c.kind) << " " << c.sha256;
  }
}

}  // namespace
}  // namespace zelvan::settings
