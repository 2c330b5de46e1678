#include "text_tokenizer/text_tokenizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "json/parse.h"
#include "text/digest.h"
#include "text_tokenizer/testing/tiny_tokenizer.h"
#include "zelvan_notebook.h"

namespace zelvan::text_tokenizer {
namespace {

namespace fs = std::filesystem;
using testing::tiny_description;
using testing::tiny_id;

std::atomic<int> g_cancel_after{-1};  // polls answered "go on" before "stop"; -1 never stops
std::atomic<int> g_polls{0};

std::int32_t go_on(std::uint64_t) { return 0; }
std::int32_t counted(std::uint64_t job) {
  EXPECT_EQ(job, 77u);
  const int poll = g_polls.fetch_add(1);
  const int after = g_cancel_after.load();
  return after >= 0 && poll >= after ? 1 : 0;
}

class TextTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_tokenizer();
    dir_ = fs::temp_directory_path() / ("zelvan_tokenizer_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "tokenizer.json").string();
    install(tiny_description());
    g_cancel_after = -1;
    g_polls = 0;
  }
  void TearDown() override {
    clear_tokenizer();
    text_tokenizer::testing::reset_expected_file();
    text_tokenizer::testing::repair_cache_lock();
    capture_priority::testing::clear();
    capture_priority::set(false);
    fs::remove_all(dir_);
  }

  // Writes a tokenizer file and makes it the one expected.
  void install(const std::string& content) {
    write(path_, content);
    text_tokenizer::testing::set_expected_file({content.size(), core::text::sha256_hex(std::string_view(content))});
  }
  static void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  std::string run(const std::string& text, bool short_input = false, CancelQuery query = go_on,
                  const std::string* path = nullptr) {
    char* answer = zelvan_text_tokenize(77, (path ? *path : path_).c_str(),
                                        reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), short_input,
                                        query);
    EXPECT_NE(answer, nullptr);
    std::string copy = answer ? answer : "";
    zelvan_free(answer);
    return copy;
  }

  // The windows of a successful answer as (start, end, ids).
  static std::vector<TokenWindow> windows_of(const std::string& answer) {
    std::vector<TokenWindow> out;
    auto value = core::json::parse(answer);
    if (!value || !value->find("windows")) {
      ADD_FAILURE() << answer;
      return out;
    }
    for (const auto& w : value->find("windows")->as_array()) {
      TokenWindow window{*w.find("start_byte")->to_u64(), *w.find("end_byte")->to_u64(), {}};
      for (const auto& id : w.find("ids")->as_array()) window.ids.push_back(static_cast<std::uint32_t>(*id.to_u64()));
      out.push_back(std::move(window));
    }
    return out;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(TextTokenizerTest, OneWordGivesOneFramedWindowOverTheWholeText) {
  EXPECT_EQ(run("Hello"), R"({"bytes":5,"windows":[{"end_byte":5,"ids":[101,)" +
                              std::to_string(tiny_id("hello")) + R"(,102],"start_byte":0}]})");
  // Leading and trailing spaces produce no token but stay inside the window.
  const auto spaced = windows_of(run("  hello world  "));
  ASSERT_EQ(spaced.size(), 1u);
  EXPECT_EQ(spaced[0], (TokenWindow{0, 15, {101, tiny_id("hello"), tiny_id("world"), 102}}));
}

TEST_F(TextTokenizerTest, LongTextsAreCutIntoOverlappingWindows) {
  // 255 tokens: "a " repeated, the last without its space. Token i spans [2i, 2i+1).
  std::string text;
  for (int i = 0; i < 255; ++i) text += i + 1 < 255 ? "a " : "a";
  const auto windows = windows_of(run(text));
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].start_byte, 0u);
  EXPECT_EQ(windows[0].end_byte, 2u * 253 + 1);  // the end of token 253
  EXPECT_EQ(windows[0].ids.size(), 256u);
  EXPECT_EQ(windows[1].start_byte, 2u * 222);  // the start of token 222
  EXPECT_EQ(windows[1].end_byte, text.size());
  EXPECT_EQ(windows[1].ids.size(), 33u + 2);
  EXPECT_EQ(windows[1].ids.front(), 101u);
  EXPECT_EQ(windows[1].ids.back(), 102u);

  // Multi-byte words: every range lies on character boundaries.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "caf\xC3\xA9 ";
  for (const TokenWindow& window : windows_of(run(wide))) {
    for (const std::uint64_t offset : {window.start_byte, window.end_byte}) {
      ASSERT_TRUE(offset == wide.size() || (static_cast<unsigned char>(wide[offset]) & 0xC0) != 0x80) << offset;
    }
  }
}

TEST_F(TextTokenizerTest, RefusesBadCallsWithTheirCodes) {
  const std::string query_513(513, 'a');
  std::string words_65536;
  while (words_65536.size() < 65536) words_65536 += "a ";
  words_65536.resize(65536);

  struct Case {
    const char* name;
    std::string text;
    bool short_input;
    const char* code;  // nullptr: success
  };
  const std::vector<Case> cases = {
      {"white space alone", "   \t ", false, "text_invalid"},
      {"ill-formed UTF-8", "caf\xC3", false, "text_invalid"},
      {"a 513-byte query", query_513, true, "text_invalid"},
      {"the same as an entry text", query_513, false, nullptr},
      {"65536 bytes", words_65536, false, nullptr},
      {"65537 bytes", words_65536 + "a", false, "text_invalid"},
  };
  for (const Case& c : cases) {
    const std::string answer = run(c.text, c.short_input);
    if (c.code) {
      EXPECT_EQ(answer, std::string(R"({"error":")") + c.code + "\"}") << c.name;
    } else {
      EXPECT_EQ(answer.rfind(R"({"bytes":)", 0), 0u) << c.name;
    }
  }

  const auto call = [](const char* path, const char* text, std::uint64_t length, CancelQuery query) {
    char* answer = zelvan_text_tokenize(1, path, reinterpret_cast<const std::uint8_t*>(text), length, false, query);
    std::string copy = answer;
    zelvan_free(answer);
    return copy;
  };
  // A missing cancellation query wins over every other fault.
  EXPECT_EQ(call(nullptr, nullptr, 0, nullptr), R"({"error":"config_invalid"})");
  EXPECT_EQ(call(path_.c_str(), "a", 0, go_on), R"({"error":"text_invalid"})");
  EXPECT_EQ(call(nullptr, "a", 1, go_on), R"({"error":"text_invalid"})");
  EXPECT_EQ(call(path_.c_str(), nullptr, 1, go_on), R"({"error":"text_invalid"})");
  EXPECT_EQ(call("\xFF.json", "a", 1, go_on), R"({"error":"config_invalid"})");
}

TEST_F(TextTokenizerTest, TheFileMustBeTheExpectedOne) {
  const std::string good = tiny_description();
  std::string changed = good;
  changed[changed.size() / 2] ^= 1;
  struct Case {
    const char* name;
    std::string content;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"one byte longer", good + " ", "model_invalid"},
      {"one byte shorter", good.substr(0, good.size() - 1), "model_invalid"},
      {"one byte changed", changed, "model_invalid"},
  };
  for (const Case& c : cases) {
    write(path_, c.content);
    clear_tokenizer();
    EXPECT_EQ(run("hello"), std::string(R"({"error":")") + c.code + "\"}") << c.name;
  }

  const std::string missing = (dir_ / "missing.json").string();
  EXPECT_EQ(run("hello", false, go_on, &missing), R"({"error":"model_unavailable"})");
  // A link is refused even when it leads to the expected file; so is a folder.
  write(path_, good);
  const std::string link = (dir_ / "link.json").string();
  fs::create_symlink(path_, link);
  EXPECT_EQ(run("hello", false, go_on, &link), R"({"error":"model_invalid"})");
  const std::string folder = dir_.string();
  EXPECT_EQ(run("hello", false, go_on, &folder), R"({"error":"model_invalid"})");
  EXPECT_EQ(windows_of(run("hello")).size(), 1u);

  // The special tokens must sit at their ids.
  install(tiny_description(R"({"type":"BertNormalizer"})", "[CLASS]"));
  EXPECT_EQ(run("hello"), R"({"error":"model_invalid"})");
  // A description that asks for another pipeline.
  std::string other = good;
  other.replace(other.find("BertPreTokenizer"), 16, "Whitespace");
  install(other);
  EXPECT_EQ(run("hello"), R"({"error":"model_invalid"})");
}

TEST_F(TextTokenizerTest, TheCacheHoldsWhileTheFileIsUnchanged) {
  const std::uint64_t reads = text_tokenizer::testing::file_reads();
  EXPECT_EQ(windows_of(run("hello")).size(), 1u);
  EXPECT_EQ(windows_of(run("world")).size(), 1u);
  EXPECT_EQ(text_tokenizer::testing::file_reads(), reads + 1);

  // A new last-write time makes the next call read and check the file again.
  timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  EXPECT_EQ(windows_of(run("hello")).size(), 1u);
  EXPECT_EQ(text_tokenizer::testing::file_reads(), reads + 2);

  // After a clear the file is read again; clearing twice does nothing more.
  clear_tokenizer();
  zelvan_text_tokenizer_clear();
  EXPECT_EQ(windows_of(run("hello")).size(), 1u);
  EXPECT_EQ(text_tokenizer::testing::file_reads(), reads + 3);

  // A broken cache lock answers runtime_unavailable and clear leaves it be.
  text_tokenizer::testing::break_cache_lock();
  EXPECT_EQ(run("hello"), R"({"error":"runtime_unavailable"})");
  zelvan_text_tokenizer_clear();
  EXPECT_EQ(run("hello"), R"({"error":"runtime_unavailable"})");
}

TEST_F(TextTokenizerTest, CancellationAndCapturePriorityStopTheWork) {
  // Stopped at the first poll: the file is never read.
  const std::uint64_t reads = text_tokenizer::testing::file_reads();
  g_cancel_after = 0;
  EXPECT_EQ(run("hello", false, counted), R"({"error":"cancelled"})");
  EXPECT_EQ(g_polls.load(), 1);
  EXPECT_EQ(text_tokenizer::testing::file_reads(), reads);

  // Stopped once the file is hashed, and before the text is encoded.
  for (const int after : {3, 5}) {
    clear_tokenizer();
    g_polls = 0;
    g_cancel_after = after;
    EXPECT_EQ(run("hello", false, counted), R"({"error":"cancelled"})") << after;
  }

  // Capture priority held at the start, or taken while a long text is cut.
  g_cancel_after = -1;
  capture_priority::set(true);
  EXPECT_EQ(run("hello"), R"({"error":"cancelled"})");
  capture_priority::set(false);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "a ";
  EXPECT_EQ(windows_of(run(text)).size(), 9u);
  // Gate checks: the start, then each poll; the eighth is inside the window loop.
  capture_priority::testing::flip_at_check(8, true);
  EXPECT_EQ(run(text), R"({"error":"cancelled"})");
  capture_priority::set(false);
  EXPECT_EQ(windows_of(run(text)).size(), 9u);
}

}  // namespace
}  // namespace zelvan::text_tokenizer
