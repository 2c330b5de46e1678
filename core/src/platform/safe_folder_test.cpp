/*
 * Drives SafeFolder, PartialFile and ExistingFile against real files, links and folders in the
 * system's temp directory. The fixture builds a fresh tree with an "out" folder for the running
 * test and removes it afterwards. Tests change the tree with std::filesystem behind the back of
 * the open folder, then check both what the class answers and what really lies on disk.
 */
#include "platform/safe_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace core::platform {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A file that is missing or cannot be opened reads as an empty string, so comparing with "hello"
// also proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class SafeFolderTest : public ::testing::Test {
 protected:
  // The process id and test name keep test processes running side by side apart; the removal
  // clears a tree left behind under the same name.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("zelvan-safe-folder-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "out");
  }
  void TearDown() override { fs::remove_all(root_); }
  // Sorted because directory_iterator promises no order.
  std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root_;
};

TEST_F(SafeFolderTest, RefusesFoldersThatAreNotPlainAbsoluteDirectories) {
  fs::create_symlink(root_ / "out", root_ / "link");
  fs::create_directories(root_ / "real" / "inner");
  fs::create_directory_symlink(root_ / "real", root_ / "via");
  std::ofstream(root_ / "file") << "x";
  // The slash makes this 4097 bytes, one more than the limit.
  const std::string long_path = "/" + std::string(kLongestFolderPath, 'a');
  const std::string refused[] = {
      "",
      "relative/out",
      (root_ / "out" / ".." / "out").string(),
      (root_ / "." / "out").string(),
      (root_ / "link").string(),
      (root_ / "via" / "inner").string(),
      (root_ / "file").string(),
      (root_ / "missing").string(),
      long_path,
  };
  for (const std::string& path : refused) EXPECT_FALSE(SafeFolder::open(path)) << path;
  EXPECT_TRUE(SafeFolder::open((root_ / "out").string()));
  EXPECT_TRUE(SafeFolder::open((root_ / "out").string() + "/"));
  EXPECT_TRUE(SafeFolder::open((root_ / "real" / "inner").string()));
}

TEST_F(SafeFolderTest, PublishesOnceWithoutReplacingAndLeavesNoPartialFile) {
  auto folder = SafeFolder::open((root_ / "out").string());
  ASSERT_TRUE(folder);
  {
    // The inner blocks matter: each partial file is dropped at its closing brace, so its cleanup
    // has run before the folder is listed at the end.
    auto partial = folder->create_partial(".part-1");
    ASSERT_TRUE(partial);
    EXPECT_FALSE(folder->create_partial(".part-1")) << "the partial name is taken";
    ASSERT_TRUE(partial->write(bytes_of("hello")));
    ASSERT_TRUE(partial->sync_and_close());
    EXPECT_EQ(partial->move_to("final.md"), PartialFile::Move::Moved);
  }
  EXPECT_EQ(read_file(root_ / "out" / "final.md"), "hello");
  {
    auto partial = folder->create_partial(".part-2");
    ASSERT_TRUE(partial);
    ASSERT_TRUE(partial->write(bytes_of("other")));
    ASSERT_TRUE(partial->sync_and_close());
    // A refused move leaves the partial file in place, so a second move can be tried on it. That
    // one fails because its target name contains a slash.
    EXPECT_EQ(partial->move_to("final.md"), PartialFile::Move::TargetExists);
    EXPECT_EQ(partial->move_to("../escape.md"), PartialFile::Move::Failed);
  }
  EXPECT_EQ(read_file(root_ / "out" / "final.md"), "hello");
  {
    auto abandoned = folder->create_partial(".part-3");
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(abandoned->write(bytes_of("dropped")));
  }
  // Covers three ways out: .part-1 was renamed, .part-2 was unlinked after its refused moves, and
  // .part-3 was unlinked without ever being closed.
  EXPECT_EQ(names(root_ / "out"), std::vector<std::string>{"final.md"});
  EXPECT_FALSE(folder->create_partial("../outside"));
}

TEST_F(SafeFolderTest, ReadsExistingRegularFilesOnlyAndNeverThroughALink) {
  auto folder = SafeFolder::open((root_ / "out").string());
  ASSERT_TRUE(folder);
  std::ofstream(root_ / "out" / "a.md") << "abc";
  std::ofstream(root_ / "elsewhere.md") << "abc";
  fs::create_symlink(root_ / "elsewhere.md", root_ / "out" / "b.md");
  fs::create_directory(root_ / "out" / "c.md");

  EXPECT_FALSE(folder->entry("missing.md"));
  ASSERT_TRUE(folder->entry("a.md"));
  EXPECT_TRUE(folder->entry("a.md")->regular);
  EXPECT_EQ(folder->entry("a.md")->size, 3u);
  // The facts are those of the link itself, so the entry exists but is not regular, although the
  // link leads to a regular file.
  ASSERT_TRUE(folder->entry("b.md"));
  EXPECT_FALSE(folder->entry("b.md")->regular);
  EXPECT_FALSE(folder->open_existing("b.md"));
  EXPECT_FALSE(folder->open_existing("c.md"));

  auto file = folder->open_existing("a.md");
  ASSERT_TRUE(file);
  std::uint8_t two[2];
  ASSERT_TRUE(file->read_exact(two));
  // Asking at_end consumes a byte when there is one: after two of the three bytes, the first call
  // takes the "c" and answers false, and the second finds the end.
  EXPECT_FALSE(file->at_end());
  EXPECT_TRUE(file->at_end());
  std::uint8_t more[1];
  EXPECT_FALSE(file->read_exact(more));

  // Opened, but its facts unreadable: answered without them; a link is
  // still never opened.
  const testing::ScopedUnreadableOpenedFacts unreadable;
  // The facts stay unreadable until the end of the test, so the opens below run under the same
  // condition.
  auto blind = folder->open_existing("a.md");
  ASSERT_TRUE(blind);
  EXPECT_FALSE(blind->facts());
  EXPECT_FALSE(folder->open_existing("b.md"));
  EXPECT_FALSE(folder->open_existing("missing.md"));
}

TEST_F(SafeFolderTest, NoticesAFolderSwappedForAnotherOrALink) {
  const std::string path = (root_ / "out").string();
  auto folder = SafeFolder::open(path);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->still_at(path));
  // The open descriptor follows the renamed folder, so the new "out" is a different directory at
  // the same path.
  fs::rename(root_ / "out", root_ / "moved");
  fs::create_directory(root_ / "out");
  EXPECT_FALSE(folder->still_at(path));
  fs::remove(root_ / "out");
  // The link leads to the very folder held open, yet the path is refused because one of its
  // components is a link.
  fs::create_directory_symlink(root_ / "moved", root_ / "out");
  EXPECT_FALSE(folder->still_at(path));
}

}  // namespace
}  // namespace core::platform
