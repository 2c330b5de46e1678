/*
 * Tests how model settings are read from JSON, written back as stored text and checked against the
 * rules for a storable record. The small builders at the top make one valid sample of each nested
 * record, and full_settings joins them into a record that passes the check. The reading tables
 * send JSON text through read with one or more sources, while the writing tests compare exact
 * bytes and then read those bytes back. The checking table makes a fresh full record for each
 * case, applies one change and expects the check to pass or fail. Reading and checking are
 * separate stages, so a record may read well and still be refused by the check.
 */
#include "settings/model_settings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "json/parse.h"
#include "json/write.h"
#include "settings/model_constants.h"

namespace zelvan::settings {
namespace {

using core::json::Value;

// The exact bytes of a default record, with no blanks between tokens. The key order matters twice:
// the writer must produce it, and the array form of a record is read by the same positions, with
// desktop_ai_root at 0, search_match_meaning at 16, use_vad at 22 and direct at 33. A new key
// therefore changes this text and also the array lengths used in the reading tests.
constexpr std::string_view kDefaultText =
    R"({"desktop_ai_root":null,"desktop_model":null,"desktop_models":{},"custom_desktop_models":{},)"
    R"("separation_path":null,"separation_sha256":null,"rudozazirer_path":null,"rudozazirer_sha256":null,)"
    R"("segmentation_path":null,"segmentation_sha256":null,"speaker_embedding_path":null,)"
    R"("speaker_embedding_sha256":null,"search_embedding_path":null,"search_embedding_sha256":null,)"
    R"("search_tokenizer_path":null,"search_tokenizer_sha256":null,"search_match_meaning":true,)"
    R"("whisper_path":null,"whisper_sha256":null,"whisper_model":null,"vad_path":null,"vad_sha256":null,)"
    R"("use_vad":true,"gemma_path":null,"gemma_sha256":null,"qwen_path":null,"qwen_sha256":null,)"
    R"("notes_model":"gemma","notes_processing":"local","provider":null,"language":null,"use_gpu":true,)"
    R"("lan":null,"direct":null})";

// Has the 64 hex digits of a SHA-256 digest. It is made of a letter rather than a digit so that
// upper(kDigest) differs from it, which the upper-case digest cases need.
const std::string kDigest(64, 'a');
// Forty hex digits, the exact length the check accepts. It contains letters, so its upper-case
// form is a different string.
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";

// Text that isn't JSON records a test failure here. Without that, a typing slip in a refusal table
// would be refused too, and the case would seem to pass.
Value parse(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

// Parses first and decodes second, so a refusal from this helper is about the shape of the
// settings, not about JSON syntax. The tests of raw stored text call read_settings_text instead.
core::json::Decoded<ModelSettings> read(std::string_view text, SettingsSource source) {
  return read_settings_value(parse(text), source);
}

// The address is built from the owner's repository and revision, so both must be set before this
// is called. The name is copied rather than moved because it is used twice.
CustomDesktopModelFile custom_file(std::string role, std::string name, const CustomDesktopModel& owner) {
  return {std::move(role), name, 1000, kDigest, download_address(owner.repository, owner.revision, name)};
}

CustomDesktopModel custom_model() {
  CustomDesktopModel model;
  // The two escaped bytes are the UTF-8 form of a middle dot, which puts text outside ASCII
  // through the round trip.
  model.label = "Qwen3 8B \xC2\xB7 Q4_K_M";
  model.repository = "Qwen/Qwen3-8B-GGUF";
  model.revision = kRevision;
  model.quantization = "Q4_K_M";
  // Must follow the repository and revision lines, because custom_file reads both from this same
  // object. With them still empty, the address would not match the one the check expects.
  model.files = {custom_file("model", "Qwen3-8B-Q4_K_M.gguf", model)};
  // Larger than 2^32 (4,294,967,296), so a size cut to 32 bits would show up in the round trip.
  model.estimated_bytes = 7'000'000'000;
  return model;
}

// A file set without a projector: its path and digest stay absent and its size keeps the default
// 0. The check wants those three given together or not at all, so cases that add a projector have
// to fill in all three to pass.
DesktopModelFiles desktop_files() {
  DesktopModelFiles files;
  files.path = "/models/qwen.gguf";
  files.sha256 = kDigest;
  files.bytes = 1000;
  files.label = "Qwen 3.5 4B";
  return files;
}

ProviderSettings provider() {
  ProviderSettings p;
  p.base_url = "https://api.example.test/v1/chat/completions";
  p.model = "gpt";
  p.context_tokens = 8192;
  p.token_parameter = "max_tokens";
  p.authentication = "bearer";
  p.stream = true;
  p.options = {{"temperature", Value::float64(0.2)}};
  // Holds provider members that have no field of their own. They are written beside the known
  // keys, after options, and not under a key of their own.
  p.additional = {{"output_tokens", Value(4096)}};
  return p;
}

// A record with every key holding something, that passes the check.
ModelSettings full_settings() {
  // Switches and choices are mostly set away from their defaults below, since a key that got lost
  // in writing or reading would otherwise come back as its default and go unnoticed.
  ModelSettings s;
  s.desktop_ai_root = "/opt/ai";
  // The chosen model must be a built-in id or a key of custom_desktop_models, so this id has to
  // match the entry added on the next line. kCustomId below repeats it.
  s.desktop_model = "hf-qwen-qwen3-8b-gguf-qwen3-8b-q4-k-m";
  s.custom_desktop_models["hf-qwen-qwen3-8b-gguf-qwen3-8b-q4-k-m"] = custom_model();
  s.desktop_models["qwen3.5-4b"] = desktop_files();
  // An install under a custom id is accepted only while the catalogue entry with the same id
  // exists. Cases that remove or rename one must deal with the other.
  s.desktop_models["hf-qwen-qwen3-8b-gguf-qwen3-8b-q4-k-m"] = desktop_files();
  // Walks over pointers to the members, so a single assignment fills ten separate optional fields.
  for (auto* text : {&s.separation_path, &s.rudozazirer_path, &s.segmentation_path, &s.speaker_embedding_path,
                     &s.search_embedding_path, &s.search_tokenizer_path, &s.whisper_path, &s.vad_path,
                     &s.gemma_path, &s.qwen_path}) {
    *text = "/models/file.bin";
  }
  // Lists nine digests and leaves out the one for qwen, which has a stricter rule.
  for (auto* digest : {&s.separation_sha256, &s.rudozazirer_sha256, &s.segmentation_sha256,
                       &s.speaker_embedding_sha256, &s.search_embedding_sha256, &s.search_tokenizer_sha256,
                       &s.whisper_sha256, &s.vad_sha256, &s.gemma_sha256}) {
    *digest = kDigest;
  }
  // The check accepts just the pinned digest here, compared exactly. kDigest has a valid form but
  // would be refused.
  s.qwen_sha256 = std::string(qwen_model_sha256());
  s.search_match_meaning = false;
  s.whisper_model = "largeV3Turbo";
  s.use_vad = false;
  s.notes_model = NotesModel::Gguf;
  s.notes_processing = NotesProcessing::Provider;
  s.provider = provider();
  // An empty language is a value of its own, distinct from an absent one, and the round trip must
  // keep the two apart.
  s.language = "";
  s.use_gpu = false;
  s.lan = parse(R"({"certificate_pem":"x","url":"https://old.example.test"})");
  // The members already stand in sorted order, the order in which direct is written, so reading
  // the text back gives the same order.
  s.direct = parse(R"({"keep_on_device":false,"sync_enabled":true})");
  return s;
}

// ------------------------------------------------------------- reading

TEST(SettingsWriting, DefaultsAreWrittenInDeclaredOrderAndReadBackByteExactly) {
  // Compares bytes, not meaning: a changed key order, an added blank or a null key left out would
  // fail.
  EXPECT_EQ(write_settings_text(default_model_settings()), kDefaultText);
  auto back = read_settings_text(kDefaultText);
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(*back, default_model_settings());
  EXPECT_EQ(write_settings_text(*back), kDefaultText);
  // An empty object and an empty array both mean that nothing was given, so every setting takes
  // its default. Blanks, tabs and line ends around the single value are allowed.
  for (std::string_view empty : {"{}", "[]", " \t\r\n{} \n"}) {
    auto read_empty = read_settings_text(empty);
    ASSERT_TRUE(read_empty) << empty;
    EXPECT_EQ(*read_empty, default_model_settings()) << empty;
  }
}

TEST(SettingsWriting, AFullRecordRoundTripsThroughTheStoredText) {
  const ModelSettings full = full_settings();
  const std::string text = write_settings_text(full);
  auto back = read_settings_text(text);
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(*back, full);
  // Writing the record that was read must give the same bytes again, so loading and saving without
  // a change leaves the stored text as it was.
  EXPECT_EQ(write_settings_text(*back), text);
  // The checking table starts from this record. If it failed by itself, the refusals there would
  // prove nothing about the change each case makes.
  EXPECT_TRUE(check_settings(full)) << "the fixture itself must be storable";
}

// Looks at single members of the written text. The record is never passed to check_settings, so it
// may hold values chosen only for their written form.
TEST(SettingsWriting, NestedRecordsUseTheirOwnWrittenForms) {
  ModelSettings s;
  s.desktop_models["qwen3.5-4b"] = desktop_files();
  s.custom_desktop_models["hf-b"] = custom_model();
  // Reading lets quantization and the estimate be left out, but writing must still show them, as
  // an empty string and as 0. These two values test that the writer doesn't skip them.
  s.custom_desktop_models["hf-b"].quantization = "";
  s.custom_desktop_models["hf-b"].estimated_bytes = 0;
  s.provider = provider();
  // Keys are out of order at three depths: z before a, y before b, and d before c inside an array.
  // The expected text sorts each object by key.
  s.direct = parse(R"({"z":1,"a":{"y":[{"d":1,"c":2}],"b":"x"}})");
  s.lan = parse("[3,\"s\",1.5]");
  // Parsing the output again lets each member be compared alone. Members keep the order they were
  // written in, which is what makes the exact comparisons below meaningful.
  const Value written = parse(write_settings_text(s));

  // An absent projector path and digest are left out altogether, while projector_bytes is written
  // as 0.
  EXPECT_EQ(core::json::write(*written.find("desktop_models")),
            R"({"qwen3.5-4b":{"path":"/models/qwen.gguf","sha256":")" + kDigest +
                R"(","bytes":1000,"projector_bytes":0,"label":"Qwen 3.5 4B"}})");
  const Value& custom = *written.find("custom_desktop_models")->find("hf-b");
  EXPECT_EQ(core::json::write(*custom.find("quantization")), R"("")");
  EXPECT_EQ(core::json::write(*custom.find("estimated_bytes")), "0");
  // The provider's keys follow a fixed order rather than the alphabet. Vision was never set by the
  // builder and is still written as false, and output_tokens, taken from additional, comes last at
  // the same level as the other keys.
  EXPECT_EQ(core::json::write(*written.find("provider")),
            R"({"base_url":"https://api.example.test/v1/chat/completions","model":"gpt","context_tokens":8192,)"
            R"("token_parameter":"max_tokens","authentication":"bearer","stream":true,"vision":false,)"
            R"("options":{"temperature":0.2},"output_tokens":4096})");
  EXPECT_EQ(core::json::write(*written.find("direct")), R"({"a":{"b":"x","y":[{"c":2,"d":1}]},"z":1})");
  // Array elements keep their order; sorting applies to the keys of objects.
  EXPECT_EQ(core::json::write(*written.find("lan")), R"([3,"s",1.5])");
  // Responses list a custom file's keys by name.
  EXPECT_EQ(core::json::write(*custom.find("files"), core::json::MemberOrder::Sorted),
            R"([{"bytes":1000,"file":"Qwen3-8B-Q4_K_M.gguf","role":"model","sha256":")" + kDigest +
                R"(","url":"https://huggingface.co/Qwen/Qwen3-8B-GGUF/resolve/)" + kRevision +
                R"(/Qwen3-8B-Q4_K_M.gguf"}])");
}

struct AcceptedCase {
  std::string name;
  std::string text;
  // Called on the decoded record once for each source, so it must hold for all three alike.
  std::function<void(const ModelSettings&)> expect;
};

TEST(SettingsReading, AcceptsEveryAllowedForm) {
  // Sixteen elements fill positions 0 to 15 and stop just before search_match_meaning, the first
  // switch. Positions that are missing at the end take their defaults, which makes this equal to a
  // default record.
  std::string nulls16 = "[null,null,{},{},null,null,null,null,null,null,null,null,null,null,null,null]";
  std::string nulls34 = "[null,null,{},{}";
  // Fills positions 4 to 26. Positions 16 and 22 are switches, which refuse null, so they get true
  // and the rest get null.
  for (int i = 4; i < 27; ++i) nulls34 += i == 16 || i == 22 ? ",true" : ",null";
  // Adds the last seven positions, 27 to 33: notes_model, notes_processing, provider, language,
  // use_gpu, lan and direct. Together with the 4 and the 23 before them, that makes the full 34.
  nulls34 += R"(,"qwen","provider",null,"de",false,null,7])";
  // Only the four required members; quantization and estimated_bytes are the two that may be
  // missing.
  const std::string model_object = R"({"label":"l","repository":"r","revision":"v","files":[]})";
  const AcceptedCase cases[] = {
      {"array of 16 keeps later defaults", nulls16,
       [](const ModelSettings& s) { EXPECT_EQ(s, default_model_settings()); }},
      {"array of 34", nulls34,
       [](const ModelSettings& s) {
         EXPECT_EQ(s.notes_model, NotesModel::Qwen);
         EXPECT_EQ(s.notes_processing, NotesProcessing::Provider);
         // The notes are set to use a provider while the provider itself is null. Reading does not
         // compare settings with each other, so this is accepted.
         EXPECT_EQ(s.language, "de");
         EXPECT_FALSE(s.use_gpu);
         EXPECT_EQ(s.direct, Value(7));
       }},
      {"null provider, lan and direct", R"({"provider":null,"lan":null,"direct":null})",
       [](const ModelSettings& s) { EXPECT_EQ(s, default_model_settings()); }},
      {"empty language kept", R"({"language":""})",
       [](const ModelSettings& s) { EXPECT_EQ(s.language, std::optional<std::string>("")); }},
      {"choices by name", R"({"notes_model":"gguf","notes_processing":"provider"})",
       [](const ModelSettings& s) {
         EXPECT_EQ(s.notes_model, NotesModel::Gguf);
         EXPECT_EQ(s.notes_processing, NotesProcessing::Provider);
       }},
      {"choices as objects holding null", R"({"notes_model":{"gguf":null},"notes_processing":{"provider":null}})",
       [](const ModelSettings& s) {
         EXPECT_EQ(s.notes_model, NotesModel::Gguf);
         EXPECT_EQ(s.notes_processing, NotesProcessing::Provider);
       }},
      {"repeated id keeps the later entry",
       R"({"desktop_models":{"x":["p1","s",1,null,null,0,"first"],"x":{"path":"p2","sha256":"s","bytes":2,"label":"second"}}})",
       [](const ModelSettings& s) {
         // A repeated id in a map is not an error: the later entry replaces the earlier one as a
         // whole. The first entry is an array of seven and the second an object, so the two forms
         // may also be mixed in one map.
         ASSERT_EQ(s.desktop_models.size(), 1u);
         EXPECT_EQ(s.desktop_models.at("x").label, "second");
       }},
      {"file set without projector keys",
       R"({"desktop_models":{"x":{"path":"p","sha256":"s","bytes":18446744073709551615,"label":"l","projector_path":null}}})",
       [](const ModelSettings& s) {
         // The size in this case is 2^64 - 1, which a double can't hold exactly, so the equality
         // fails if the number passes through floating point. The projector path is null and its
         // digest is missing, and both must read as absent.
         const auto& f = s.desktop_models.at("x");
         EXPECT_FALSE(f.projector_path);
         EXPECT_FALSE(f.projector_sha256);
         EXPECT_EQ(f.projector_bytes, 0u);
         EXPECT_EQ(f.bytes, UINT64_MAX);
       }},
      {"custom model as an array of five with a file array",
       R"({"custom_desktop_models":{"hf-x":["l","r","v","",[["model","a.gguf",1,"s","u"]]]}})",
       [](const ModelSettings& s) {
         // The five positions are label, repository, revision, quantization and files. The
         // estimate would be the sixth, and leaving it out gives 0.
         const auto& m = s.custom_desktop_models.at("hf-x");
         EXPECT_EQ(m.estimated_bytes, 0u);
         ASSERT_EQ(m.files.size(), 1u);
         EXPECT_EQ(m.files[0].url, "u");
       }},
      {"custom model object without quantization and estimate",
       R"({"custom_desktop_models":{"hf-x":)" + model_object + "}}",
       [](const ModelSettings& s) {
         EXPECT_EQ(s.custom_desktop_models.at("hf-x").quantization, "");
         EXPECT_EQ(s.custom_desktop_models.at("hf-x").estimated_bytes, 0u);
       }},
      {"custom file keys in any order",
       R"({"custom_desktop_models":{"hf-x":{"files":[{"url":"u","sha256":"s","bytes":3,"file":"f","role":"model"}],)"
       R"("label":"l","repository":"r","revision":"v","estimated_bytes":18446744073709551615}}})",
       [](const ModelSettings& s) {
         // Objects are read by key, so neither the file's members nor the model's need to come in
         // the written order.
         EXPECT_EQ(s.custom_desktop_models.at("hf-x").files[0].bytes, 3u);
         EXPECT_EQ(s.custom_desktop_models.at("hf-x").estimated_bytes, UINT64_MAX);
       }},
      {"provider keeps unknown members and defaults vision",
       R"({"provider":{"options":{"b":1,"a":{"d":1,"c":2},"b":2},"stream":false,"authentication":"",)"
       R"("token_parameter":"x","context_tokens":4294967295,"model":"","base_url":"",)"
       R"("output_tokens":null,"Model":"kept","z":[1]}})",
       [](const ModelSettings& s) {
         // Stops the test before the provider is dereferenced if it is absent.
         ASSERT_TRUE(s.provider);
         EXPECT_FALSE(s.provider->vision);
         // 2^32 - 1, the largest value the field takes. The refusal table holds the next number
         // up.
         EXPECT_EQ(s.provider->context_tokens, 4294967295u);
         // The key b appears twice in options, and the later value wins, as with repeated ids in a
         // map.
         EXPECT_EQ(s.provider->options.at("b"), Value(2));
         EXPECT_EQ(core::json::write(s.provider->options.at("a")), R"({"c":2,"d":1})");
         // The three extras are output_tokens, Model and z. Keys are matched by exact case, so
         // Model is an unknown member and leaves the real model as an empty string.
         EXPECT_EQ(s.provider->additional.size(), 3u);
         EXPECT_EQ(s.provider->additional.at("Model"), Value("kept"));
         // An unknown member that holds null is kept as null rather than treated as absent.
         EXPECT_TRUE(s.provider->additional.at("output_tokens").is_null());
       }},
      {"free values of any kind", R"({"direct":"text","lan":12})",
       [](const ModelSettings& s) {
         EXPECT_EQ(s.direct, Value("text"));
         EXPECT_EQ(s.lan, Value(12));
       }},
  };
  for (const auto& c : cases) {
    for (auto source : {SettingsSource::Command, SettingsSource::Stored, SettingsSource::Patched}) {
      SCOPED_TRACE(c.name + " / source " + std::to_string(static_cast<int>(source)));
      auto settings = read(c.text, source);
      // Must be fatal, because the next line dereferences the result. The trace above names the
      // case and source in the failure message.
      ASSERT_TRUE(settings) << settings.error().detail;
      c.expect(*settings);
    }
  }
}

// A choice may be written as an object with one member named after it. Null inside that member is
// accepted from all sources, but an empty object only from a command, so the source passed to the
// reader changes the result.
TEST(SettingsReading, AnEmptyObjectChoiceIsACommandSpellingOnly) {
  for (std::string_view text : {R"({"notes_model":{"qwen":{}}})", R"({"notes_processing":{"provider":{}}})"}) {
    EXPECT_TRUE(read(text, SettingsSource::Command)) << text;
    EXPECT_FALSE(read(text, SettingsSource::Stored)) << text;
    EXPECT_FALSE(read(text, SettingsSource::Patched)) << text;
  }
  auto command = read(R"({"notes_model":{"qwen":{}}})", SettingsSource::Command);
  ASSERT_TRUE(command);
  // The object spelling is not preserved: once read, the choice is written as a plain string,
  // which the stored form accepts.
  EXPECT_NE(write_settings_text(*command).find(R"("notes_model":"qwen")"), std::string::npos);
}

TEST(SettingsReading, RefusesEveryOtherForm) {
  // One element more than the sixteen accepted above. The extra null lands on
  // search_match_meaning, and a switch takes true or false but not null.
  std::string nulls17 = "[null,null,{},{},null,null,null,null,null,null,null,null,null,null,null,null,null]";
  std::string array35 = "[";
  for (int i = 0; i < 35; ++i) array35 += i == 0 ? "null" : ",null";
  array35 += "]";
  // These helpers put a fragment in an otherwise valid record, so a case shows only the part under
  // test. The id is fixed, because reading does not look at which ids exist.
  const auto in_files = [](std::string file) {
    return R"({"desktop_models":{"x":)" + file + "}}";
  };
  const auto in_models = [](std::string model) {
    return R"({"custom_desktop_models":{"hf-x":)" + model + "}}";
  };
  const auto in_model_files = [&](std::string file) {
    return in_models(R"({"label":"l","repository":"r","revision":"v","files":[)" + file + "]}");
  };
  // Leaves out context_tokens and options so that each case can supply, spoil or omit them. The
  // text passed in must begin with a comma, as it follows the last member directly.
  const auto in_provider = [](std::string members) {
    return R"({"provider":{"base_url":"b","model":"m","token_parameter":"t","authentication":"a","stream":true)" +
           members + "}}";
  };
  // Repeated keys are refused in records with fixed keys, even when both values are equal, whereas
  // repeated map ids are accepted. Unknown keys are refused too, except in the provider, which
  // keeps them. Whole numbers must be written as such: 1.0, 1e3 and 8192.0 are refused although
  // their values are whole.
  const std::pair<std::string, std::string> cases[] = {
      {"null record", "null"},
      {"string record", R"("x")"},
      {"number record", "1"},
      {"boolean record", "true"},
      {"null use_gpu", R"({"use_gpu":null})"},
      {"null search_match_meaning", R"({"search_match_meaning":null})"},
      {"null use_vad", R"({"use_vad":null})"},
      {"17th element null", nulls17},
      {"35 elements", array35},
      {"key in another case", R"({"Use_gpu":true})"},
      {"member of direct at the top", R"({"keep_on_device":true})"},
      {"repeated key with equal values", R"({"language":"a","language":"a"})"},
      {"text key given a number", R"({"language":1})"},
      {"boolean given as text", R"({"use_gpu":"true"})"},
      {"null collection", R"({"desktop_models":null})"},
      {"array collection", R"({"desktop_models":[]})"},
      {"null custom collection", R"({"custom_desktop_models":null})"},
      {"notes_model capitalised", R"({"notes_model":"Gemma"})"},
      {"notes_model upper case", R"({"notes_model":"GGUF"})"},
      {"notes_model with a blank", R"({"notes_model":" gemma"})"},
      {"notes_model null", R"({"notes_model":null})"},
      {"notes_model number", R"({"notes_model":0})"},
      {"notes_model boolean", R"({"notes_model":true})"},
      {"notes_model array", R"({"notes_model":[]})"},
      {"notes_model empty object", R"({"notes_model":{}})"},
      {"notes_processing two members", R"({"notes_processing":{"local":null,"provider":null}})"},
      {"notes_processing member holds 0", R"({"notes_processing":{"local":0}})"},
      {"notes_processing number", R"({"notes_processing":1})"},
      {"notes_processing unknown", R"({"notes_processing":"cloud"})"},
      {"provider as array", R"({"provider":["b","m",1,"t","a",true,false,{}]})"},
      {"provider as text", R"({"provider":"x"})"},
      {"provider without options", in_provider(R"(,"context_tokens":1)")},
      {"provider options null", in_provider(R"(,"context_tokens":1,"options":null)")},
      {"provider options array", in_provider(R"(,"context_tokens":1,"options":[])")},
      {"context_tokens 2^32", in_provider(R"(,"context_tokens":4294967296,"options":{})")},
      {"context_tokens -1", in_provider(R"(,"context_tokens":-1,"options":{})")},
      {"context_tokens 8192.0", in_provider(R"(,"context_tokens":8192.0,"options":{})")},
      {"context_tokens text", in_provider(R"(,"context_tokens":"8192","options":{})")},
      {"context_tokens null", in_provider(R"(,"context_tokens":null,"options":{})")},
      {"provider model twice", in_provider(R"(,"context_tokens":1,"options":{},"model":"m")")},
      {"provider vision null", in_provider(R"(,"context_tokens":1,"options":{},"vision":null)")},
      {"provider key only in another case",
       R"({"provider":{"base_url":"b","Model":"m","context_tokens":1,"token_parameter":"t","authentication":"a","stream":true,"options":{}}})"},
      {"file set with url", in_files(R"({"path":"p","sha256":"s","bytes":1,"label":"l","url":"u"})")},
      {"file set bytes 1.0", in_files(R"({"path":"p","sha256":"s","bytes":1.0,"label":"l"})")},
      {"file set bytes 1e3", in_files(R"({"path":"p","sha256":"s","bytes":1e3,"label":"l"})")},
      {"file set bytes -1", in_files(R"({"path":"p","sha256":"s","bytes":-1,"label":"l"})")},
      {"file set bytes text", in_files(R"({"path":"p","sha256":"s","bytes":"1","label":"l"})")},
      {"file set bytes null", in_files(R"({"path":"p","sha256":"s","bytes":null,"label":"l"})")},
      {"file set projector_bytes null",
       in_files(R"({"path":"p","sha256":"s","bytes":1,"label":"l","projector_bytes":null})")},
      {"file set without label", in_files(R"({"path":"p","sha256":"s","bytes":1})")},
      {"file set path twice", in_files(R"({"path":"p","path":"p","sha256":"s","bytes":1,"label":"l"})")},
      {"file set of six elements", in_files(R"(["p","s",1,null,null,0])")},
      {"file set of eight elements", in_files(R"(["p","s",1,null,null,0,"l",null])")},
      {"custom model seventh member", in_models(R"({"label":"l","repository":"r","revision":"v","files":[],"x":1})")},
      {"custom model label twice", in_models(R"({"label":"l","label":"l","repository":"r","revision":"v","files":[]})")},
      {"custom model without files", in_models(R"({"label":"l","repository":"r","revision":"v"})")},
      {"custom model quantization null",
       in_models(R"({"label":"l","repository":"r","revision":"v","quantization":null,"files":[]})")},
      {"custom model estimate -1",
       in_models(R"({"label":"l","repository":"r","revision":"v","files":[],"estimated_bytes":-1})")},
      {"custom model estimate 1.0",
       in_models(R"({"label":"l","repository":"r","revision":"v","files":[],"estimated_bytes":1.0})")},
      {"custom model estimate null",
       in_models(R"({"label":"l","repository":"r","revision":"v","files":[],"estimated_bytes":null})")},
      {"custom model of four elements", in_models(R"(["l","r","v",""])")},
      {"custom model of seven elements", in_models(R"(["l","r","v","",[],0,0])")},
      {"custom model files not an array", in_models(R"({"label":"l","repository":"r","revision":"v","files":{}})")},
      {"custom file sixth key", in_model_files(R"({"role":"model","file":"f","bytes":1,"sha256":"s","url":"u","x":1})")},
      {"custom file role twice",
       in_model_files(R"({"role":"model","role":"model","file":"f","bytes":1,"sha256":"s","url":"u"})")},
      {"custom file url null", in_model_files(R"({"role":"model","file":"f","bytes":1,"sha256":"s","url":null})")},
      {"custom file without bytes", in_model_files(R"({"role":"model","file":"f","sha256":"s","url":"u"})")},
      {"custom file bytes text", in_model_files(R"({"role":"model","file":"f","bytes":"1","sha256":"s","url":"u"})")},
      {"custom file bytes boolean", in_model_files(R"({"role":"model","file":"f","bytes":true,"sha256":"s","url":"u"})")},
      {"custom file of four elements", in_model_files(R"(["model","f",1,"s"])")},
      {"custom file of six elements", in_model_files(R"(["model","f",1,"s","u","x"])")},
  };
  // The containers themselves read, so each case fails for its own member.
  for (const std::string& base :
       {in_files(R"({"path":"p","sha256":"s","bytes":1,"label":"l"})"),
        in_models(R"({"label":"l","repository":"r","revision":"v","files":[]})"),
        in_model_files(R"({"role":"model","file":"f","bytes":1,"sha256":"s","url":"u"})"),
        in_provider(R"(,"context_tokens":1,"options":{})")}) {
    EXPECT_TRUE(read(base, SettingsSource::Stored)) << base;
  }
  for (const auto& [name, text] : cases) {
    for (auto source : {SettingsSource::Command, SettingsSource::Stored}) {
      EXPECT_FALSE(read(text, source)) << name << " / source " << static_cast<int>(source);
    }
  }
}

TEST(SettingsReading, TheStoredTextMustBeOneValueWithinTheDepthLimit) {
  EXPECT_FALSE(read_settings_text(""));
  EXPECT_FALSE(read_settings_text("{} {}"));
  EXPECT_FALSE(read_settings_text("{}x"));
  // The record counts as level 1: a free value may nest to level 127, not 128.
  const auto nested = [](int levels) {
    // The record is level 1 and each bracket adds one, so levels - 1 brackets reach the wanted
    // depth. For 127 that is 126 opening brackets inside the object; for 128 it is 127, one too
    // deep.
    return R"({"direct":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(read_settings_text(nested(127)));
  EXPECT_FALSE(read_settings_text(nested(128)));
}

// ------------------------------------------------------------- checking

struct CheckCase {
  std::string name;
  // Edits a full record in place. A case should break one rule at most, or its refusal says
  // nothing about the rule it is named after.
  std::function<void(ModelSettings&)> change;
  bool passes;
};

// Must equal the key used in full_settings, since the helpers below look it up with at(), which
// throws if the key is missing.
constexpr const char* kCustomId = "hf-qwen-qwen3-8b-gguf-qwen3-8b-q4-k-m";

CustomDesktopModel& only_custom(ModelSettings& s) { return s.custom_desktop_models.at(kCustomId); }
// The first file is the weights file as long as the case has not put a projector in front of it.
CustomDesktopModelFile& weights(ModelSettings& s) { return only_custom(s).files.at(0); }

// Re-pins every file's address after a change to the model's repository or revision.
void repin(CustomDesktopModel& model) {
  // The check compares each address with the one built from the model's own fields. Without this
  // step, a case that changes the repository or revision would be refused for its stale address,
  // whatever the new value was.
  for (auto& file : model.files) file.url = download_address(model.repository, model.revision, file.file);
}

void rename_weights(ModelSettings& s, std::string name) {
  // Must come before repin, which reads the file's name to build the address.
  weights(s).file = std::move(name);
  repin(only_custom(s));
}

void rekey_custom(ModelSettings& s, std::string id) {
  // Takes a copy, not a reference, because the next line destroys the original.
  auto model = s.custom_desktop_models.at(kCustomId);
  s.custom_desktop_models.clear();
  // The install and the chosen model both name the old id. Left in place, they would refer to an
  // unknown model and the record would be refused even when the new id is valid.
  s.desktop_models.erase(kCustomId);
  s.desktop_model.reset();
  s.custom_desktop_models[std::move(id)] = std::move(model);
}

std::string upper(std::string text) {
  // The cast matters because std::toupper has undefined behaviour for negative values, which a
  // plain char may hold. Digits pass through unchanged, so the result differs only if the text has
  // a lower-case letter.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(SettingsCheck, EveryRuleHasItsBoundary) {
  const std::string pinned(qwen_model_sha256());
  // If the pinned digest were all digits, its upper-case form would be identical and accepted, and
  // the case that expects a refusal would fail for no fault of the check.
  ASSERT_NE(upper(pinned), pinned) << "the pinned digest should hold a letter for the case test";
  // Limits come in pairs, the last accepted value and the first refused one. An id may have 83
  // bytes, the three of hf- plus 80 more, and a file name 255, which is 250 letters plus the five
  // of .gguf. Changes to a repository, revision or file name also rebuild the address, except
  // where the address itself is under test.
  const CheckCase cases[] = {
      {"the fixture", [](ModelSettings&) {}, true},
      {"id hf- alone", [](ModelSettings& s) { rekey_custom(s, "hf-"); }, false},
      {"id with one letter", [](ModelSettings& s) { rekey_custom(s, "hf-a"); }, true},
      {"id ending in -", [](ModelSettings& s) { rekey_custom(s, "hf-a-"); }, false},
      {"id upper case", [](ModelSettings& s) { rekey_custom(s, "hf-Ab"); }, false},
      {"id with _", [](ModelSettings& s) { rekey_custom(s, "hf-a_b"); }, false},
      {"id without hf-", [](ModelSettings& s) { rekey_custom(s, "xf-ab"); }, false},
      {"id of 83 bytes", [](ModelSettings& s) { rekey_custom(s, "hf-" + std::string(80, 'a')); }, true},
      {"id of 84 bytes", [](ModelSettings& s) { rekey_custom(s, "hf-" + std::string(81, 'a')); }, false},
      {"label empty", [](ModelSettings& s) { only_custom(s).label = ""; }, false},
      {"label 128", [](ModelSettings& s) { only_custom(s).label = std::string(128, 'l'); }, true},
      {"label 129", [](ModelSettings& s) { only_custom(s).label = std::string(129, 'l'); }, false},
      {"repository empty", [](ModelSettings& s) { only_custom(s).repository = ""; repin(only_custom(s)); }, false},
      {"repository 200", [](ModelSettings& s) { only_custom(s).repository = std::string(200, 'r'); repin(only_custom(s)); }, true},
      {"repository 201", [](ModelSettings& s) { only_custom(s).repository = std::string(201, 'r'); repin(only_custom(s)); }, false},
      {"revision upper case", [](ModelSettings& s) { only_custom(s).revision = upper(kRevision); repin(only_custom(s)); }, true},
      {"revision 39", [](ModelSettings& s) { only_custom(s).revision = kRevision.substr(1); repin(only_custom(s)); }, false},
      {"revision 41", [](ModelSettings& s) { only_custom(s).revision = kRevision + "0"; repin(only_custom(s)); }, false},
      {"revision with g", [](ModelSettings& s) { only_custom(s).revision = "g" + kRevision.substr(1); repin(only_custom(s)); }, false},
      {"quantization empty", [](ModelSettings& s) { only_custom(s).quantization = ""; }, true},
      {"quantization 33", [](ModelSettings& s) { only_custom(s).quantization = std::string(33, 'Q'); }, false},
      {"no files", [](ModelSettings& s) { only_custom(s).files.clear(); }, false},
      {"projector before model",
       [](ModelSettings& s) {
         // Files are recognised by role, not by position, so a projector may come first. A model
         // needs exactly one file with the model role and may have one projector.
         auto& m = only_custom(s);
         m.files.insert(m.files.begin(), custom_file("projector", "mmproj.gguf", m));
       },
       true},
      {"projector alone", [](ModelSettings& s) { weights(s).role = "projector"; }, false},
      {"two model files",
       [](ModelSettings& s) { only_custom(s).files.push_back(custom_file("model", "b.gguf", only_custom(s))); }, false},
      {"model and two projectors",
       [](ModelSettings& s) {
         auto& m = only_custom(s);
         m.files.push_back(custom_file("projector", "p1.gguf", m));
         m.files.push_back(custom_file("projector", "p2.gguf", m));
       },
       false},
      {"role in another case", [](ModelSettings& s) { weights(s).role = "Model"; }, false},
      {"file only the suffix", [](ModelSettings& s) { rename_weights(s, ".gguf"); }, false},
      {"file a.gguf", [](ModelSettings& s) { rename_weights(s, "a.gguf"); }, true},
      {"file A.GGUF", [](ModelSettings& s) { rename_weights(s, "A.GGUF"); }, false},
      {"file with a slash", [](ModelSettings& s) { rename_weights(s, "a/b.gguf"); }, false},
      {"file with a space", [](ModelSettings& s) { rename_weights(s, "a b.gguf"); }, false},
      {"file starting with a dot", [](ModelSettings& s) { rename_weights(s, ".a.gguf"); }, false},
      {"file without the suffix", [](ModelSettings& s) { rename_weights(s, "model.bin"); }, false},
      {"file of 255 bytes", [](ModelSettings& s) { rename_weights(s, std::string(250, 'f') + ".gguf"); }, true},
      {"file of 256 bytes", [](ModelSettings& s) { rename_weights(s, std::string(251, 'f') + ".gguf"); }, false},
      {"file bytes 0", [](ModelSettings& s) { weights(s).bytes = 0; }, false},
      {"file bytes 2^36", [](ModelSettings& s) { weights(s).bytes = kMaxModelBytes; }, true},
      {"file bytes 2^36+1", [](ModelSettings& s) { weights(s).bytes = kMaxModelBytes + 1; }, false},
      {"file digest upper case", [](ModelSettings& s) { weights(s).sha256 = upper(kDigest); }, false},
      {"file digest 63", [](ModelSettings& s) { weights(s).sha256 = kDigest.substr(1); }, false},
      {"url of another host",
       [](ModelSettings& s) { weights(s).url.replace(0, 22, "https://example.test/"); }, false},
      {"url over http", [](ModelSettings& s) { weights(s).url.replace(0, 5, "http"); }, false},
      {"url with a trailing slash", [](ModelSettings& s) { weights(s).url += "/"; }, false},
      {"url with another last segment",
       [](ModelSettings& s) {
         // A well-formed address on the right host and revision is still refused when it ends in a
         // name other than this file's own.
         auto& f = weights(s);
         f.url = download_address(only_custom(s).repository, only_custom(s).revision, "other.gguf");
       },
       false},
      {"url with the revision in another case",
       [](ModelSettings& s) {
         // The revision itself may be in upper case, as an earlier case shows, but the address
         // must repeat it byte for byte. Here only the address changes case, so the two no longer
         // agree.
         auto& m = only_custom(s);
         m.files[0].url = download_address(m.repository, upper(m.revision), m.files[0].file);
       },
       false},
      {"desktop_model in another case", [](ModelSettings& s) { s.desktop_model = "Qwen3.5-4b"; }, false},
      {"desktop_model empty", [](ModelSettings& s) { s.desktop_model = ""; }, false},
      {"desktop_model unknown custom id", [](ModelSettings& s) { s.desktop_model = "hf-unknown"; }, false},
      {"desktop_model built in without an entry", [](ModelSettings& s) { s.desktop_model = "qwen3.5-9b"; }, true},
      {"desktop_ai_root 4096", [](ModelSettings& s) { s.desktop_ai_root = std::string(4096, 'r'); }, true},
      {"desktop_ai_root 4097", [](ModelSettings& s) { s.desktop_ai_root = std::string(4097, 'r'); }, false},
      {"desktop_ai_root empty", [](ModelSettings& s) { s.desktop_ai_root = ""; }, false},
      {"desktop_ai_root with a zero byte", [](ModelSettings& s) { s.desktop_ai_root = std::string("a\0b", 3); }, false},
      {"four installs with one custom model",
       [](ModelSettings& s) {
         // The full record already has two installs, so these two bring it to four: three built-in
         // ids and one custom.
         s.desktop_models["qwen3.5-9b"] = desktop_files();
         s.desktop_models["gemma4-12b"] = desktop_files();
       },
       true},
      {"three installs without custom models",
       [](ModelSettings& s) {
         s.custom_desktop_models.clear();
         s.desktop_model.reset();
         s.desktop_models.clear();
         // The loop covers the built-in ids, and none of them needs a catalogue entry to be
         // installed.
         for (auto id : kBuiltInDesktopModels) s.desktop_models[std::string(id)] = desktop_files();
       },
       true},
      {"four installs without custom models",
       [](ModelSettings& s) {
         s.custom_desktop_models.clear();
         s.desktop_model.reset();
         s.desktop_models.erase(kCustomId);
         for (auto id : kBuiltInDesktopModels) s.desktop_models[std::string(id)] = desktop_files();
         s.desktop_models["hf-other"] = desktop_files();
       },
       false},
      {"install under an unknown id", [](ModelSettings& s) { s.desktop_models["hf-unknown"] = desktop_files(); }, false},
      {"install removed with its custom model only from the catalogue",
       [](ModelSettings& s) {
         // The chosen model moves to a built-in id, so the install left under the custom id is the
         // only thing that can cause the refusal. The next case removes that as well and passes.
         s.custom_desktop_models.clear();
         s.desktop_model = "qwen3.5-4b";
       },
       false},
      {"custom model removed everywhere",
       [](ModelSettings& s) {
         s.custom_desktop_models.clear();
         s.desktop_models.erase(kCustomId);
         s.desktop_model = "qwen3.5-4b";
       },
       true},
      {"install digest upper case", [](ModelSettings& s) { s.desktop_models["qwen3.5-4b"].sha256 = upper(kDigest); }, false},
      {"install path empty", [](ModelSettings& s) { s.desktop_models["qwen3.5-4b"].path = ""; }, false},
      {"install path 4097", [](ModelSettings& s) { s.desktop_models["qwen3.5-4b"].path = std::string(4097, 'p'); }, false},
      {"install bytes 0", [](ModelSettings& s) { s.desktop_models["qwen3.5-4b"].bytes = 0; }, false},
      {"install bytes 2^36", [](ModelSettings& s) { s.desktop_models["qwen3.5-4b"].bytes = kMaxModelBytes; }, true},
      {"install bytes 2^36+1", [](ModelSettings& s) { s.desktop_models["qwen3.5-4b"].bytes = kMaxModelBytes + 1; }, false},
      {"install label empty", [](ModelSettings& s) { s.desktop_models["qwen3.5-4b"].label = ""; }, false},
      {"install label 128", [](ModelSettings& s) { s.desktop_models["qwen3.5-4b"].label = std::string(128, 'l'); }, true},
      {"install label 129", [](ModelSettings& s) { s.desktop_models["qwen3.5-4b"].label = std::string(129, 'l'); }, false},
      {"whole projector",
       [](ModelSettings& s) {
         auto& f = s.desktop_models["qwen3.5-4b"];
         f.projector_path = "/models/mmproj.gguf";
         f.projector_sha256 = kDigest;
         // The size completes the set. Path, digest and size must all be present, and the cases
         // after this one each leave out or spoil a part of it.
         f.projector_bytes = 10;
       },
       true},
      {"projector bytes alone", [](ModelSettings& s) { s.desktop_models["qwen3.5-4b"].projector_bytes = 5; }, false},
      {"projector path alone", [](ModelSettings& s) { s.desktop_models["qwen3.5-4b"].projector_path = "/p"; }, false},
      {"projector without bytes",
       [](ModelSettings& s) {
         auto& f = s.desktop_models["qwen3.5-4b"];
         f.projector_path = "/p";
         // The size stays at 0, which does not count as given.
         f.projector_sha256 = kDigest;
       },
       false},
      {"projector digest upper case",
       [](ModelSettings& s) {
         auto& f = s.desktop_models["qwen3.5-4b"];
         f.projector_path = "/p";
         f.projector_sha256 = upper(kDigest);
         f.projector_bytes = 1;
       },
       false},
      {"model and projector over 2^36",
       [](ModelSettings& s) {
         auto& f = s.desktop_models["qwen3.5-4b"];
         f.projector_path = "/p";
         f.projector_sha256 = kDigest;
         // Each size is within the limit by itself, but 1000 + 2^36 is 1000 over it, so the limit
         // applies to the sum.
         f.projector_bytes = kMaxModelBytes;
       },
       false},
      {"sizes overflowing 64 bits",
       [](ModelSettings& s) {
         auto& f = s.desktop_models["qwen3.5-4b"];
         f.bytes = UINT64_MAX;
         f.projector_path = "/p";
         f.projector_sha256 = kDigest;
         // In 64 bits, 2^64 - 1 plus 2 wraps round to 1, which would look like a tiny install. The
         // sizes must be refused without relying on a sum that can wrap.
         f.projector_bytes = 2;
       },
       false},
      {"whisper digest upper case", [](ModelSettings& s) { s.whisper_sha256 = upper(kDigest); }, true},
      {"whisper digest 63", [](ModelSettings& s) { s.whisper_sha256 = kDigest.substr(1); }, false},
      {"vad digest with g", [](ModelSettings& s) { s.vad_sha256 = "g" + kDigest.substr(1); }, false},
      {"segmentation digest empty", [](ModelSettings& s) { s.segmentation_sha256 = ""; }, false},
      {"speaker embedding digest 65", [](ModelSettings& s) { s.speaker_embedding_sha256 = kDigest + "a"; }, false},
      {"separation digest 63", [](ModelSettings& s) { s.separation_sha256 = kDigest.substr(1); }, false},
      {"gemma digest 63", [](ModelSettings& s) { s.gemma_sha256 = kDigest.substr(1); }, false},
      {"untested digests hold any text",
       [](ModelSettings& s) {
         // These three digests are stored without a look at their form, unlike the whisper, vad,
         // segmentation, speaker embedding, separation and gemma ones, which need 64 hex digits in
         // either case.
         s.rudozazirer_sha256 = "not a digest";
         s.search_embedding_sha256 = "";
         s.search_tokenizer_sha256 = "x";
       },
       true},
      {"qwen digest absent", [](ModelSettings& s) { s.qwen_sha256.reset(); }, true},
      {"qwen digest another one", [](ModelSettings& s) { s.qwen_sha256 = kDigest; }, false},
      {"qwen digest upper case", [&](ModelSettings& s) { s.qwen_sha256 = upper(pinned); }, false},
      {"whisper_model Base", [](ModelSettings& s) { s.whisper_model = "Base"; }, false},
      {"whisper_model large", [](ModelSettings& s) { s.whisper_model = "large"; }, false},
      {"whisper_model empty", [](ModelSettings& s) { s.whisper_model = ""; }, false},
      {"whisper_model tiny", [](ModelSettings& s) { s.whisper_model = "tiny"; }, true},
      {"untested keys",
       [](ModelSettings& s) {
         s.language = "any text";
         // The arrow relies on the provider set by the full record. An empty base address is no
         // obstacle to storing the settings.
         s.provider->base_url = "";
         s.direct = Value("x");
       },
       true},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no change carries over into the next one.
    ModelSettings s = full_settings();
    c.change(s);
    auto checked = check_settings(s);
    EXPECT_EQ(static_cast<bool>(checked), c.passes) << c.name;
    if (!checked) {
      // Whichever rule is broken, the error has the same variant, so callers can't tell the rules
      // apart by it.
      EXPECT_EQ(checked.error().variant, EngineError::InvalidConfig) << c.name;
    }
  }
}

TEST(SettingsCheck, RetiredIdsAreDroppedBeforeTheRules) {
  ModelSettings s = full_settings();
  DesktopModelFiles broken;  // breaks every file-set rule
  s.desktop_models["gemma4-e2b"] = broken;
  s.desktop_models["gemma4-e4b"] = broken;
  // Adds the two built-in ids that are not there yet, for six entries in all. Dropping the two
  // retired ones leaves four, the number that one custom model allows.
  for (auto id : kBuiltInDesktopModels) s.desktop_models[std::string(id)] = desktop_files();
  s.desktop_model = "gemma4-e4b";
  auto checked = check_settings(s);
  ASSERT_TRUE(checked) << checked.error().detail;
  // The chosen model named a retired id, so it is cleared instead of being refused as unknown. The
  // record is accepted and simply has no model chosen.
  EXPECT_FALSE(checked->desktop_model);
  EXPECT_EQ(checked->desktop_models.count("gemma4-e2b"), 0u);
  // The cleaned record is the one returned by the check. The argument keeps its retired entries,
  // so a caller has to go on with the result.
  EXPECT_EQ(checked->desktop_models.count("gemma4-e4b"), 0u);
  EXPECT_EQ(checked->desktop_models.size(), 4u);

  // The trailing blank makes this an ordinary unknown id, which is refused and not dropped.
  s.desktop_model = "gemma4-e2b ";  // only the exact id is retired
  EXPECT_FALSE(check_settings(s));
}

TEST(SettingsCheck, HoldsAtMostThirtyTwoCustomModels) {
  ModelSettings s;
  const CustomDesktopModel model = custom_model();
  // The ids run from hf-m0 to hf-m31. All of them hold the same model, which is accepted, so two
  // ids may share one repository and file.
  for (int i = 0; i < 32; ++i) s.custom_desktop_models["hf-m" + std::to_string(i)] = model;
  EXPECT_TRUE(check_settings(s));
  // The thirty-third entry is valid by itself, so the count is what causes the refusal.
  s.custom_desktop_models["hf-m32"] = model;
  auto checked = check_settings(s);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().variant, EngineError::InvalidConfig);
}

TEST(SettingsCheck, TheDownloadAddressIsBuiltFromTheOneBase) {
  EXPECT_EQ(download_address("Qwen/Qwen3-8B-GGUF", "abc", "Qwen3-8B-Q4_K_M.gguf"),
            std::string(kModelRepositoryBase) + "Qwen/Qwen3-8B-GGUF/resolve/abc/Qwen3-8B-Q4_K_M.gguf");
  EXPECT_TRUE(kModelRepositoryBase.starts_with("https://"));
  // The repository is appended directly to the base with no separator added, so the base has to
  // bring its own slash.
  EXPECT_TRUE(kModelRepositoryBase.ends_with("/"));
}

}  // namespace
}  // namespace zelvan::settings
