/*
 * Checks which profile texts and which kinds of file are accepted, and which error code each
 * refusal gives. The first test feeds parse_profile literal texts, so it needs no disk. The
 * fixture tests write real files into a scratch directory and go through read_profile, where size,
 * file kind and presence decide between invalid_profile and profile_unavailable.
 */
#include "profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quadrel {
namespace {

namespace fs = std::filesystem;

const std::string kToken(43, 't');

// An empty string stands for success, so one comparison covers both outcomes.
std::string error_of(const core::Expected<Profile, std::string>& r) { return r ? "" : r.error(); }

// The valid cases show that member order, trailing line breaks, the array form and URL spellings
// that normalise to the same address do not matter. The invalid ones mostly change one thing each,
// such as an extra member, a localhost host or a bare ? after the path. The last case is 41
// letters plus two escapes, which decode to 43 bytes and pass.
TEST(ProfileText, AcceptsOnlyTheTwoStringsWithAValidEndpoint) {
  const std::string token = "\"" + kToken + "\"";
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({"endpoint":"http://127.0.0.1:5000/assistant","token":)" + token + "}", true},
      {R"({"token":)" + token + R"(,"endpoint":"http://127.0.0.1:5000/assistant"})" + "\r\n\n", true},
      {R"(["http://127.0.0.1:5000/assistant",)" + token + "]", true},
      {R"({"endpoint":"HTTP://0x7f.1:5000/x/../assistant","token":)" + token + "}", true},
      {R"({"endpoint":"http://127.0.0.1:5000/./%2e/assistant","token":)" + token + "}", true},
      {R"({"endpoint":"http://127.0.0.1:5000/assistant","token":)" + token + ",\"x\":1}", false},
      {R"({"endpoint":"http://127.0.0.1:5000/assistant","token":)" + token + ",\"token\":" + token + "}", false},
      {R"({"endpoint":"http://127.0.0.1:5000/assistant","token":1})", false},
      {R"({"endpoint":"http://127.0.0.1:5000/assistant"})", false},
      {R"(["http://127.0.0.1:5000/assistant",)" + token + ",1]", false},
      {R"({"endpoint":"http://127.0.0.1:5000/assistant","token":)" + token + "} x", false},
      {R"({"endpoint":"https://127.0.0.1:5000/assistant","token":)" + token + "}", false},
      {R"({"endpoint":"http://localhost:5000/assistant","token":)" + token + "}", false},
      {R"({"endpoint":"http://127.0.0.1/assistant","token":)" + token + "}", false},
      {R"({"endpoint":"http://127.0.0.1:80/assistant","token":)" + token + "}", false},
      {R"({"endpoint":"http://127.0.0.1:5000/assistant/","token":)" + token + "}", false},
      {R"({"endpoint":"http://127.0.0.1:5000/assistant?","token":)" + token + "}", false},
      {R"({"endpoint":"http://127.0.0.1:5000/assistant#","token":)" + token + "}", false},
      {R"({"endpoint":"http://u@127.0.0.1:5000/assistant","token":)" + token + "}", false},
      {R"({"endpoint":"http://:p@127.0.0.1:5000/assistant","token":)" + token + "}", false},
      {R"({"endpoint":"http://127.0.0.1:5000/assistant","token":")" + std::string(42, 't') + "\"}", false},
      {R"({"endpoint":"http://127.0.0.1:5000/assistant","token":")" + std::string(44, 't') + "\"}", false},
      {R"({"endpoint":"http://127.0.0.1:5000/assistant","token":")" + std::string(41, 't') + "\\r\\n\"}", true},
  };
  for (const auto& c : cases) {
    const auto profile = parse_profile(c.text);
    EXPECT_EQ(profile.has_value(), c.valid) << c.text;
    if (profile) {
      EXPECT_EQ(profile->endpoint.port, 5000);
      EXPECT_EQ(profile->token.size(), 43u);
    } else {
      // Text that was already read can fail in one way only, so parse_profile never reports
      // profile_unavailable.
      EXPECT_EQ(profile.error(), "invalid_profile") << c.text;
    }
  }
}

class ProfileFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("profile_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // A valid profile padded with trailing spaces to exactly `size` bytes.
  static std::string profile_of_size(std::size_t size) {
    // This text is 100 bytes long, so a size below 100 would cut the JSON instead of padding it.
    std::string text = R"({"endpoint":"http://127.0.0.1:5000/assistant","token":")" + kToken + "\"}";
    text.resize(size, ' ');
    return text;
  }
  fs::path dir_;
};

TEST_F(ProfileFile, SizeKindAndPresenceDecideTheCode) {
  // Trailing spaces are valid JSON whitespace, so 4096 and 4097 differ only in crossing the limit.
  EXPECT_EQ(error_of(read_profile(write("exact.json", profile_of_size(4096)))), "");
  EXPECT_EQ(error_of(read_profile(write("over.json", profile_of_size(4097)))), "invalid_profile");
  EXPECT_EQ(error_of(read_profile((dir_ / "missing.json").string())), "profile_unavailable");
  EXPECT_EQ(error_of(read_profile("")), "profile_unavailable");
  EXPECT_EQ(error_of(read_profile(dir_.string())), "invalid_profile");

  // The target is a valid profile by itself, so the refusal below can only come from the link.
  const std::string target = write("target.json", profile_of_size(200));
  fs::create_symlink(target, dir_ / "link.json");
  EXPECT_EQ(error_of(read_profile((dir_ / "link.json").string())), "invalid_profile");

  // A pipe with no writer must be refused, not waited on.
  const std::string fifo = (dir_ / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of(read_profile(fifo)), "invalid_profile");

  const std::string unreadable = write("unreadable.json", profile_of_size(200));
  fs::permissions(unreadable, fs::perms::none);
  // Permission bits do not stop root, so the check runs only where the file really cannot be read.
  if (::access(unreadable.c_str(), R_OK) != 0) {  // root reads everything
    EXPECT_EQ(error_of(read_profile(unreadable)), "profile_unavailable");
  }
}

}  // namespace
}  // namespace quadrel
