/*
 * Checks new_scratch_path and cleanup_scratch against a real notebook opened in a temporary
 * folder. SetUp opens the store; the tests pass it or its root on and then look at the files on
 * disk. Two tests swap the random source, one to force a name clash and one to make naming fail.
 */
#include "store/scratch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "domain/ids.h"
#include "platform/random.h"
#include "store/notebook_store.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(base_ / "live");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use store_
    // without checking it.
    ASSERT_TRUE(store_);
  }

  fs::path scratch() const { return store_->root / "scratch"; }

  test_support::TempFolder base_{"scratch"};
  std::unique_ptr<NotebookStore> store_;  // closed before the folder goes
};

TEST_F(ScratchTest, ScratchFilesAreFreshAndLieInTheirArea) {
  for (const std::string_view area : {std::string_view(), std::string_view("exports")}) {
    SCOPED_TRACE(std::string(area));
    auto first = store::new_scratch_path(store_->root, area, "wav");
    auto second = store::new_scratch_path(store_->root, area, "wav");
    ASSERT_TRUE(first) << first.error().detail;
    ASSERT_TRUE(second) << second.error().detail;
    EXPECT_NE(first->path, second->path);
    // Appending an empty area would add a trailing separator, and the path would then differ from
    // the file's parent_path().
    const fs::path folder = area.empty() ? scratch() : scratch() / area;
    for (const store::ScratchFile* file : {&*first, &*second}) {
      EXPECT_EQ(file->path.parent_path(), folder);
      EXPECT_EQ(file->path.extension(), ".wav");
      EXPECT_TRUE(core::domain::parse_uuid(file->path.stem().string()));
      EXPECT_EQ(fs::file_size(file->path), 0u);
    }
    // The handle is open for writing.
    ASSERT_EQ(::write(first->handle.fd(), "RIFF", 4), 4);
    // Reading through the path shows that the handle and the path belong to the same file.
    EXPECT_EQ(read_file(first->path), "RIFF");
  }
}

TEST_F(ScratchTest, AScratchNameIsNeverReusedOverAnExistingFile) {
  core::platform::testing::ScopedRandomSource same_every_time([](std::span<std::uint8_t> out) {
    // Equal bytes on every draw bring both calls to the same name, so the second meets the first
    // one's file.
    std::fill(out.begin(), out.end(), std::uint8_t{0x5a});
    return true;
  });
  auto first = store::new_scratch_path(store_->root, "", "wav");
  ASSERT_TRUE(first);
  ASSERT_EQ(::write(first->handle.fd(), "data", 4), 4);
  auto clash = store::new_scratch_path(store_->root, "", "wav");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().variant, EngineError::Io);
  // The refused call must not have emptied or replaced the first file.
  EXPECT_EQ(read_file(first->path), "data");
}

TEST_F(ScratchTest, NoRandomNameIsAStorageFailure) {
  core::platform::testing::ScopedRandomSource none([](std::span<std::uint8_t>) { return false; });
  auto failed = store::new_scratch_path(store_->root, "", "wav");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant, EngineError::Io);
}

TEST_F(ScratchTest, CleanupRemovesOnlyPlainFilesDirectlyInScratch) {
  // Clean-up has to accept a missing folder; new_scratch_path below makes it again.
  fs::remove_all(scratch());
  EXPECT_TRUE(store::cleanup_scratch(*store_));  // no scratch folder: nothing to do

  auto wav = store::new_scratch_path(store_->root, "", "wav");
  auto exported = store::new_scratch_path(store_->root, "exports", "pdf");
  ASSERT_TRUE(wav && exported);
  const fs::path outside = base_ / "outside.txt";
  std::ofstream(outside) << "keep";
  // The target lies outside scratch, so a clean-up that followed links would show up in the last
  // check.
  fs::create_symlink(outside, scratch() / "link");

  ASSERT_TRUE(store::cleanup_scratch(*store_));
  EXPECT_FALSE(fs::exists(wav->path));
  EXPECT_TRUE(fs::exists(exported->path));  // the export module empties its own area
  EXPECT_TRUE(fs::is_symlink(scratch() / "link"));
  EXPECT_EQ(read_file(outside), "keep");
}

}  // namespace
}  // namespace zelvan
