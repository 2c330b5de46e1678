// The SentencePiece model a model file carries as Base64 text: lenient
// decoding, loading, and the failures that only degrade word boosting.
#include "asr/model/embedded_tokenizer.h"

#include <gtest/gtest.h>
#include <sentencepiece_processor.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "asr/model/asr_model.h"
#include "asr/model/testing/tiny_ctc_model.h"
#include "asr/model/testing/tiny_tokenizer.h"
#include "runtime/ggml/logging.h"

namespace vocet_speech::asr {
namespace {

using testing::base64;
using testing::GgufWriter;

// Has the shape of ggml's log callback: user is the vector given to ggml_log_set, and push_back
// copies the text into a string of its own. Debug lines are left out.
void collect(ggml_log_level level, const char* text, void* user) {
  if (level != GGML_LOG_LEVEL_DEBUG) static_cast<std::vector<std::string>*>(user)->push_back(text);
}

// The text broken into lines of 76 characters, as mail encoders write it.
std::string in_lines(const std::string& text) {
  std::string out;
  // substr shortens the last piece by itself, so a remainder under 76 characters still gets its
  // line break.
  for (std::size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
  return out;
}

// Captures the log while a test runs. The members are constructed before SetUp, so the collector
// replaces the sink that came with the backends. TearDown restores that sink while lines still
// exists; otherwise ggml would keep a pointer to a destroyed vector.
class EmbeddedTokenizerTest : public testing::ModelFileTest {
 protected:
  void SetUp() override { ggml_log_set(collect, &lines); }
  void TearDown() override { ggml_log_set(ggml_runtime::log_sink, nullptr); }

  // A null pointer writes no tokenizer key, while a pointer to an empty string writes the key with
  // an empty value, so both forms of "no tokenizer" can be tested.
  ggml_runtime::GGUFLoader key_file(const std::string* value) {
    GgufWriter file;
    file.set_u32("asr.encoder.d_model", 8);
    if (value != nullptr) file.set_string("asr.tokenizer.spm_model", *value);
    return ggml_runtime::GGUFLoader(write(file).string());
  }
  // Searching one joined string makes the checks independent of how a message was split over
  // callback calls.
  std::string joined() const {
    std::string all;
    for (const auto& l : lines) all += l;
    return all;
  }

  // Before the collector: the first backend set installs the runtime's sink.
  ggml_runtime::BackendSet backends{ggml_runtime::BackendOptions{}};
  std::vector<std::string> lines;
};

TEST(LenientBase64, SkipsStrayCharactersAndStopsAtTheFirstPad) {
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"aGVsbG8=", "hello"},
      {"aGVs\nbG8", "hello"},
      {" a G V s b G 8 = = garbage", "hello"},
      {"aGVsbG8=aGVsbG8=", "hello"},
      {"aGVsbG8*!", "hello"},
      {"YQ", "a"},  // leftover bits are dropped
      {"", ""},
      {"=aGVsbG8", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lenient_base64(c.text), c.bytes) << c.text;
  }
}

// The expected ids come from a processor loaded straight from the raw bytes, so a difference
// points at the Base64 or file path and not at the tokenizer itself.
TEST_F(EmbeddedTokenizerTest, AModelInLinesWithTextAfterThePadLoadsAndTokenizes) {
  const std::string proto = testing::trained_tokenizer();
  sentencepiece::SentencePieceProcessor direct;
  ASSERT_TRUE(direct.LoadFromSerializedProto(proto).ok());
  std::vector<int> want;
  ASSERT_TRUE(direct.Encode("open the meeting notes", &want).ok());
  ASSERT_FALSE(want.empty());

  std::string text = in_lines(base64(proto));
  // Base64 has no pad when the byte count is a multiple of three. The added "=" makes sure
  // decoding ends there; without it the letters of the sentence below would decode into extra
  // bytes.
  if (text.find('=') == std::string::npos) text += "=";
  text += "this is not part of the model";
  const auto loader = key_file(&text);
  const auto tokenizer = load_embedded_tokenizer(loader);
  ASSERT_NE(tokenizer, nullptr);
  EXPECT_EQ(tokenize_phrase(tokenizer.get(), "open the meeting notes"), std::vector<int32_t>(want.begin(), want.end()));
  EXPECT_NE(joined().find("[asr_model] embedded SentencePiece tokenizer loaded (" +
                          std::to_string(direct.GetPieceSize()) + " pieces) for word boosting\n"),
            std::string::npos);
  EXPECT_TRUE(tokenize_phrase(nullptr, "open").empty());
}

TEST_F(EmbeddedTokenizerTest, AnAbsentKeyIsSilent) {
  const auto loader = key_file(nullptr);
  EXPECT_EQ(load_embedded_tokenizer(loader), nullptr);
  const std::string empty;
  const auto loader2 = key_file(&empty);
  EXPECT_EQ(load_embedded_tokenizer(loader2), nullptr);
  // Other log lines are allowed here; only a message that mentions the tokenizer would break the
  // silence.
  EXPECT_EQ(joined().find("SentencePiece"), std::string::npos);
}

TEST_F(EmbeddedTokenizerTest, AKeyThatIsNotAModelWarnsAndTheModelStillLoads) {
  testing::TinyCtcModel tiny;
  GgufWriter file;
  tiny.add_to(file);
  // The text is valid Base64, so decoding succeeds and it is the library that refuses the bytes.
  file.set_string("asr.tokenizer.spm_model", base64("not a sentencepiece model"));
  const auto model = AsrModel::load(&backends, write(file).string(), {});
  ASSERT_NE(model, nullptr);
  EXPECT_TRUE(model->tokenize("open the notebook").empty());
  const std::string log = joined();
  const std::string warning = "[asr_model] failed to load embedded SentencePiece tokenizer: ";
  const auto at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  // Starting one character past the prefix demands at least one character of status text between
  // the two parts of the warning.
  EXPECT_NE(log.find(" (word boosting degraded)\n", at + warning.size() + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace vocet_speech::asr
