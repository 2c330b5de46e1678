// The library over the real speech engine and its tiny test models: the
// answer of a loud second, with and without voice activity, aborts between
// pieces, refused requests, and the piece and segment rules.
#include "stt_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "asr/model/testing/tiny_ctc_model.h"
#include "asr/recognizer.h"
#include "json/parse.h"
#include "json/write.h"
#include "testing/gguf_writer.h"
#include "tiny_speech_models.h"

namespace zelvan::stt {
namespace {

using core::json::Value;
using ggml_runtime::testing::GgufWriter;
using ggml_runtime::testing::TempDir;

// The lowest `bytes` bytes of the value, least significant first: le(16000, 2) gives 80 3E.
std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// The sizes and the byte rate are worked out for one channel whatever `channels` says. A
// two-channel header thus still agrees with its file's length, and readWav refuses it for the
// channel count alone.
std::string wavHeader(std::uint32_t samples, std::uint16_t channels = 1, std::uint32_t rate = 16000) {
  return "RIFF" + le(samples * 2 + 36, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(channels, 2) + le(rate, 4) +
         le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(samples * 2, 4);
}

std::string pcm(const std::vector<float>& samples) {
  std::string out;
  // The cast through int16_t keeps the sign as two's complement before the bytes are split; 0.5
  // becomes 16383.
  for (float s : samples) out += le(static_cast<std::uint16_t>(static_cast<std::int16_t>(s * 32767.0f)), 2);
  return out;
}

// Silence with a loud tone over [from, to) seconds.
std::vector<float> loudBetween(double seconds, double from, double to) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000), 0.0f);
  for (std::size_t i = static_cast<std::size_t>(from * 16000); i < static_cast<std::size_t>(to * 16000); ++i) {
    samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  }
  return samples;
}

// Writes the models once for the whole suite and sends requests through the C functions. The
// library keeps its model and observer between tests, so each test starts with whatever model the
// previous one left, which must not change its result.
class SttBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    GgufWriter model;
    vocet_speech::asr::testing::TinyCtcModel::hears_loudness().add_to(model);
    model.write(*dir_ / "loudness.gguf");
    // The same on positions enough for a 10 s piece.
    zelvan::testing::writeLoudnessRecogniser((*dir_ / "long.gguf").string());
    zelvan::testing::writeEverywhereVad((*dir_ / "vad.gguf").string());
  }
  static void TearDownTestSuite() {
    // The library lets go of its model before the directory with the model files is deleted.
    zelvan_stt_release();
    delete dir_;
  }
  // Observers capture a test's locals by reference, so none may stay behind after the test ends.
  void TearDown() override { setPieceObserver({}); }

  static std::string path(const char* name) { return (*dir_ / name).string(); }
  static std::string writeWav(const char* name, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is used.
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  // A complete request that should succeed on a good file; tests change single members with set to
  // reach one rule at a time.
  static Value request(const std::string& audio, const char* vadMode = "disabled", const std::string& vadPath = "") {
    Value r = Value::object();
    r.append("@type", "getTextFromWavFile");
    r.append("audio", audio);
    r.append("model", path("loudness.gguf"));
    r.append("is_translate", false);
    r.append("threads", 1);
    r.append("language", "auto");
    r.append("is_no_timestamps", false);
    r.append("diarize", false);
    r.append("vad_mode", vadMode);
    r.append("vad_model_path", vadPath);
    return r;
  }
  static Value answer(const Value& r) {
    // The written JSON is a temporary that lives until the call returns, so its pointer is valid
    // throughout the request.
    char* text = zelvan_stt_request(core::json::write(r)->c_str());
    // EXPECT with an early return, since ASSERT cannot be used in a function that returns a value.
    EXPECT_NE(text, nullptr);
    if (text == nullptr) return Value();
    Value parsed = *core::json::parse(text);
    zelvan_stt_free(text);
    return parsed;
  }

  static TempDir* dir_;
};

TempDir* SttBridgeTest::dir_ = nullptr;

TEST_F(SttBridgeTest, TheLoudSecondIsHeardAsTheModelsWord) {
  const std::string wav = writeWav("loud.wav", wavHeader(32000) + pcm(loudBetween(2.0, 0.5, 1.5)));
  struct Case {
    const char* mode;
    std::string vad;
  };
  // The second case changes the voice-activity path and so forces a reload; the third names the
  // same files as the second and runs on the kept model.
  for (const Case& c : {Case{"disabled", ""}, Case{"enabled", path("vad.gguf")}, Case{"auto", path("vad.gguf")}}) {
    const Value a = answer(request(wav, c.mode, c.vad));
    ASSERT_TRUE(a.is_object()) << c.mode;
    ASSERT_EQ(a.find("@type")->as_string(), "text") << c.mode << " " << *core::json::write(a);
    EXPECT_EQ(a.find("text")->as_string(), "a") << c.mode;
    EXPECT_TRUE(a.find("language")->is_null()) << c.mode;
    const auto& segments = a.find("segments")->as_array();
    ASSERT_EQ(segments.size(), 1u) << c.mode;
    const std::int64_t from = *segments[0].find("from_ts")->to_i64();
    const std::int64_t to = *segments[0].find("to_ts")->to_i64();
    // The tone covers 0.5 to 1.5 s, which is 50 to 150 in the answer's 10 ms units, and the file
    // ends at 200. The word must start within the tone but may end after it.
    EXPECT_GE(from, 50) << c.mode;
    EXPECT_LT(from, 150) << c.mode;
    EXPECT_GT(to, from) << c.mode;
    EXPECT_LE(to, 200) << c.mode;
    EXPECT_EQ(segments[0].find("text")->as_string(), "a") << c.mode;
  }
}

TEST_F(SttBridgeTest, NoTimestampsLeavesTheSegmentsOut) {
  const std::string wav = writeWav("loud.wav", wavHeader(32000) + pcm(loudBetween(2.0, 0.5, 1.5)));
  Value r = request(wav);
  r.set("is_no_timestamps", true);
  const Value a = answer(r);
  EXPECT_EQ(a.find("text")->as_string(), "a");
  EXPECT_EQ(a.find("segments"), nullptr);
  // Silence with timestamps on gives an empty list, which a caller can tell from the missing
  // member above.
  const Value silent = answer(request(writeWav("silent.wav", wavHeader(16000) + pcm(std::vector<float>(16000)))));
  ASSERT_NE(silent.find("segments"), nullptr);
  EXPECT_TRUE(silent.find("segments")->as_array().empty());
}

TEST_F(SttBridgeTest, AnAbortStopsBeforeTheNextPiece) {
  const std::string wav = writeWav("long.wav", wavHeader(60 * 16000) + pcm(loudBetween(60.0, 0.5, 1.5)));
  std::vector<std::size_t> pieces;
  // Runs inside the request, on the same thread and with the library's mutex held. The abort works
  // from here because it takes no lock.
  setPieceObserver([&](std::size_t index) {
    pieces.push_back(index);
    zelvan_stt_abort();
  });
  Value r = request(wav);
  r.set("model", path("long.gguf"));
  const Value a = answer(r);
  EXPECT_EQ(*core::json::write(a), R"({"@type":"error","message":"aborted"})");
  // Only piece 0 was recognised: the flag was seen before piece 1 began.
  EXPECT_EQ(pieces, std::vector<std::size_t>{0});
  // The next request runs whole: an abort ends only the request it reached.
  setPieceObserver([&](std::size_t index) { pieces.push_back(index); });
  pieces.clear();
  // The cuts fall every 144800 samples, so six pieces take 868800 of the 960000 samples and the
  // seventh gets the last 91200, or 5.7 s.
  const Value whole = answer(r);
  EXPECT_EQ(whole.find("@type")->as_string(), "text") << *core::json::write(whole);
  // Silence cuts each piece 50 ms into its last second: six of 9.05 s and the rest.
  EXPECT_EQ(pieces.size(), 7u);
}

TEST_F(SttBridgeTest, RefusedRequestsAnswerAnErrorWithoutText) {
  const std::string good = writeWav("good.wav", wavHeader(16000) + pcm(std::vector<float>(16000)));
  const std::string stereo = writeWav("stereo.wav", wavHeader(8000, 2) + pcm(std::vector<float>(8000)));
  const std::string rate = writeWav("rate.wav", wavHeader(16000, 1, 8000) + pcm(std::vector<float>(16000)));
  // The header declares 32000 data bytes, but the file has 32045 bytes in all instead of 32044.
  const std::string extra = writeWav("extra.wav", wavHeader(16000) + pcm(std::vector<float>(16000)) + "x");
  // Cut to 40 bytes, so the data size field at offset 40 is missing.
  const std::string shortHeader = writeWav("short.wav", wavHeader(0).substr(0, 40));
  struct Case {
    const char* name;
    Value request;
  };
  std::vector<Case> cases = {
      {"two channels", request(stereo)},
      {"8 kHz", request(rate)},
      {"one byte past the data", request(extra)},
      {"short header", request(shortHeader)},
      {"missing file", request(path("none.wav"))},
      {"vad enabled without model", request(good, "enabled", "")},
      {"unknown vad mode", request(good, "sometimes", "")},
  };
  Value translate = request(good);
  translate.set("is_translate", true);
  cases.push_back({"translation", translate});
  Value diarize = request(good);
  diarize.set("diarize", true);
  cases.push_back({"diarization", diarize});
  Value kind = request(good);
  kind.set("@type", "getTextFromMicrophone");
  cases.push_back({"other kind", kind});
  // The audio is good here, so the refusal comes from loading the model, after any kept model has
  // been destroyed.
  Value model = request(good);
  model.set("model", path("none.gguf"));
  cases.push_back({"missing model", model});
  Value threads = request(good);
  threads.set("threads", -1);
  cases.push_back({"negative threads", threads});
  for (const Case& c : cases) {
    const Value a = answer(c.request);
    ASSERT_TRUE(a.is_object()) << c.name;
    EXPECT_EQ(a.find("@type")->as_string(), "error") << c.name;
    EXPECT_TRUE(a.find("message")->is_string()) << c.name;
    EXPECT_EQ(a.find("text"), nullptr) << c.name;
  }
  // Sent directly, as answer() can only send well-formed JSON.
  char* notJson = zelvan_stt_request("{");
  ASSERT_NE(notJson, nullptr);
  EXPECT_EQ(core::json::parse(notJson)->find("@type")->as_string(), "error");
  zelvan_stt_free(notJson);
  // The model still answers after the refusals and after a release.
  zelvan_stt_release();
  // Shows that the model is loaded afresh when none is kept.
  EXPECT_EQ(answer(request(good)).find("@type")->as_string(), "text");
}

TEST(SttPieces, PiecesEndAtTheQuietestTenthOfTheirLastSecond) {
  struct Case {
    const char* name;
    std::int64_t total;
    std::int64_t start;
    std::int64_t quietAt;  // a silent 100 ms block, -1 none
    std::int64_t want;
  };
  // A piece from 0 is searched from 144000 to 160000, and the cut lies 800 samples into the chosen
  // block: a quiet block at 150400 gives 151200. The first two cases leave exactly 160000 samples,
  // the longest rest that is not cut. In the last case the search starts at 295200, and the quiet
  // block at 303200 gives 304000.
  const Case cases[] = {
      {"the rest fits", 160000, 0, -1, 160000},
      {"the rest fits from a start", 200000, 40000, -1, 200000},
      {"equal energy: the first block", 400000, 0, -1, 144800},
      {"a quiet block", 400000, 0, 150400, 151200},
      {"the last block", 400000, 0, 158400, 159200},
      {"quiet before the last second is ignored", 400000, 0, 100000, 144800},
      {"from a later start", 400000, 151200, 151200 + 152000, 151200 + 152800},
  };
  for (const Case& c : cases) {
    std::vector<float> samples(static_cast<std::size_t>(c.total));
    // Each sample's square is 0.0625, which a double holds exactly, so the blocks' energies are
    // truly equal and the tie rule decides.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 == 0 ? 0.25f : -0.25f;
    // The quiet blocks inside the searched second start on its 1600-sample grid, so one whole
    // block has zero energy.
    if (c.quietAt >= 0) std::fill_n(samples.begin() + c.quietAt, kQuietBlock, 0.0f);
    EXPECT_EQ(pieceEnd(samples, c.start), c.want) << c.name;
  }
}

TEST(SttSegments, SegmentsEndAtSentencesAndPauses) {
  struct Case {
    const char* name;
    std::vector<TimedWord> words;
    std::int64_t audio;
    std::string want;
  };
  // The inputs sit on the rounding and pause limits: a start of 15 ms becomes 1, a gap of 500 ms
  // splits while one of 499 does not, and an end of 1999 ms would round up to 200 but is held to
  // the audio's 150.
  const Case cases[] = {
      {"none", {}, 100, "[]"},
      {"one run", {{"so", 15, 101}, {"far", 120, 300}}, 1000, R"([{"from_ts":1,"to_ts":30,"text":"so far"}])"},
      {"a full stop ends one",
       {{"yes.", 0, 200}, {"then", 210, 400}},
       1000,
       R"([{"from_ts":0,"to_ts":20,"text":"yes."},{"from_ts":21,"to_ts":40,"text":"then"}])"},
      {"a question and a cry", {{"why?", 0, 100}, {"no!", 100, 200}}, 1000,
       R"([{"from_ts":0,"to_ts":10,"text":"why?"},{"from_ts":10,"to_ts":20,"text":"no!"}])"},
      {"a pause of 500 ms ends one",
       {{"one", 0, 100}, {"two", 600, 700}, {"three", 1199, 1300}},
       2000,
       R"([{"from_ts":0,"to_ts":10,"text":"one"},{"from_ts":60,"to_ts":130,"text":"two three"}])"},
      {"the end stays within the audio", {{"late", 1000, 1999}}, 150, R"([{"from_ts":100,"to_ts":150,"text":"late"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*core::json::write(transcriptSegments(c.words, c.audio)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zelvan::stt
