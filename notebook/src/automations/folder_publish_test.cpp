/*
 * Drives publish_folder against a real directory and checks both its answer and what is left on
 * disk. The fixture queues one Markdown delivery and takes an attempt for it at time 1000; the
 * tests then publish that attempt under varied times, attempt ids, directories and settings.
 * Destination problems come back as ordinary "failed" answers, read through publish, while refused
 * attempts and local faults come back as engine error codes, read through publish_code. A replaced
 * monotonic clock lets the lease run out in the middle of a call.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "automations/delivery_actions.h"
#include "automations/testing/automation_fixture.h"
#include "platform/clock.h"
#include "platform/safe_folder.h"

namespace zelvan::automations {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using test_support::text_of;

class FolderPublish : public test_support::AutomationTest {
 protected:
  // The order matters: the rule for "transcript_ready" is saved before the transcript is set, then
  // "step" and "next" run at 1000 to hand out the attempt that the helpers publish.
  void SetUp() override {
    AutomationTest::SetUp();
    fs::create_directories(target_);
    record();
    save(config("transcript_ready", R"("destination_kind":"folder","format":"markdown")"));
    set_transcript("Folder text");
    automation(R"({"action":"step","now_ms":1000})");
    view_ = automation(R"({"action":"next","now_ms":1000})");
    // The helpers dereference the view's "id" and "attempt_id" unchecked, so setup has to stop
    // here when no delivery was handed out.
    ASSERT_TRUE(view_.is_object());
  }
  // An empty attempt stands for the one in view_. The directory goes through Value so that it is
  // quoted and escaped as JSON, while the ids are spliced in as they are.
  std::string publish(const std::string& directory, std::int64_t now = 1000, std::string attempt = "") {
    if (attempt.empty()) attempt = view_.find("attempt_id")->as_string();
    return text_of(automation(R"({"action":"publish_folder","id":")" + view_.find("id")->as_string() +
                              R"(","attempt_id":")" + attempt + R"(","directory":)" + text_of(Value(directory)) +
                              R"(,"now_ms":)" + std::to_string(now) + "}"));
  }
  // For calls that end in an engine error instead of an answer. The attempt is always explicit
  // here, so a test can pass a foreign one.
  std::string publish_code(const std::string& directory, std::int64_t now, const std::string& attempt) {
    return automation_code(R"({"action":"publish_folder","id":")" + view_.find("id")->as_string() +
                           R"(","attempt_id":")" + attempt + R"(","directory":)" + text_of(Value(directory)) +
                           R"(,"now_ms":)" + std::to_string(now) + "}");
  }
  // Lists dot files too, so a leftover ".partial" file would show up in comparisons. Sorted
  // because directory iteration has no fixed order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(target_)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string final_name() { return "quadrel-transcript_ready-" + view_.find("id")->as_string() + ".md"; }

  // Initialised after the base class, so folder_ already exists; the directory itself is only
  // created in SetUp.
  fs::path target_ = folder_.path() / "out";
  Value view_;
};

// Answers are compared as whole JSON text, so key order and spacing count.
constexpr std::string_view kSaved = R"({"kind":"saved"})";
constexpr std::string_view kUnavailable = R"({"code":"destination_unavailable","kind":"failed"})";
constexpr std::string_view kChanged = R"({"code":"destination_changed","kind":"failed"})";

TEST_F(FolderPublish, WritesExactlyOneFileOnceAndNeverReplacesAnother) {
  EXPECT_EQ(publish(target_.string()), kSaved);
  EXPECT_EQ(names(), std::vector<std::string>{final_name()});
  const std::string written = test_support::read_file(target_ / final_name());
  EXPECT_NE(written.find("Folder text"), std::string::npos);
  EXPECT_EQ(written.size(), *view_.find("bytes")->to_u64());

  const auto stamp = fs::last_write_time(target_ / final_name());
  // The final name now exists, so this call takes the comparison path and creates no partial file;
  // the unchanged write time below confirms that.
  EXPECT_EQ(publish(target_.string(), 1001), kSaved) << "a repeat finds its own file";
  EXPECT_EQ(fs::last_write_time(target_ / final_name()), stamp);

  // One extra byte makes the size differ from the delivery's, which settles the answer before any
  // part is read.
  std::ofstream(target_ / final_name(), std::ios::app) << "x";
  EXPECT_EQ(publish(target_.string(), 1002), kChanged);
  fs::remove(target_ / final_name());
  std::ofstream(folder_.path() / "elsewhere.md") << written;
  // The link leads to a copy with exactly the right bytes, so matching content alone must not
  // count as published. The link also has to stay in place.
  fs::create_symlink(folder_.path() / "elsewhere.md", target_ / final_name());
  EXPECT_EQ(publish(target_.string(), 1003), kChanged);
  EXPECT_TRUE(fs::is_symlink(target_ / final_name()));
  EXPECT_EQ(names(), std::vector<std::string>{final_name()});
}

// A file at the target name whose facts cannot be read once it is opened is
// a local failure, never taken for another program's file.
TEST_F(FolderPublish, AnExistingFileWhoseFactsCannotBeReadFailsTheCall) {
  EXPECT_EQ(publish(target_.string()), kSaved);
  const std::string written = test_support::read_file(target_ / final_name());
  {
    // Limited to this block, so that the last publish in the test can read the facts again and
    // succeed with the same attempt.
    const core::platform::testing::ScopedUnreadableOpenedFacts unreadable;
    EXPECT_EQ(publish_code(target_.string(), 1001, view_.find("attempt_id")->as_string()), "storage_failure");
  }
  EXPECT_EQ(names(), std::vector<std::string>{final_name()});
  EXPECT_EQ(test_support::read_file(target_ / final_name()), written);
  EXPECT_EQ(publish(target_.string(), 1002), kSaved) << "the same attempt publishes once the facts read again";
}

// The dotted path and the link both lead to the existing target_, so they are refused for their
// form and not because nothing is there. The other cases are a relative path, an overlong one and
// a missing directory.
TEST_F(FolderPublish, RefusesFoldersThatAreNotPlainAndWritesNothing) {
  fs::create_directory_symlink(target_, folder_.path() / "link");
  const std::string refused[] = {
      "out",
      (target_ / ".." / "out").string(),
      "/" + std::string(4096, 'a'),
      (folder_.path() / "link").string(),
      (target_ / "missing").string(),
  };
  for (const std::string& directory : refused) EXPECT_EQ(publish(directory), kUnavailable) << directory;
  EXPECT_TRUE(names().empty());
}

TEST_F(FolderPublish, AnAttemptThatIsNoLongerValidWritesNothing) {
  // The attempt was handed out at 1000, and by 61000 its lease is over. The next call goes back to
  // 1000, so only the foreign attempt id can cause its conflict.
  EXPECT_EQ(publish_code(target_.string(), 61000, view_.find("attempt_id")->as_string()), "conflict");
  EXPECT_EQ(publish_code(target_.string(), 1000, "0f8fad5b-d9cb-469f-a165-70867728950e"), "conflict");
  // The export setting is checked before the delivery is loaded, so an otherwise valid attempt
  // reports "local_only" and not "conflict".
  ok(R"({"op":"patch_settings","patch":{"direct":{"keep_on_device":true}}})");
  EXPECT_EQ(publish_code(target_.string(), 1000, view_.find("attempt_id")->as_string()), "local_only");
  ok(R"({"op":"patch_settings","patch":{"direct":{"keep_on_device":false}}})");
  capture_priority::set(true);
  EXPECT_EQ(publish_code(target_.string(), 1000, view_.find("attempt_id")->as_string()), "capture_priority");
  capture_priority::set(false);
  EXPECT_TRUE(names().empty());
  // The web-hook result does not fit a folder delivery.
  EXPECT_EQ(automation_code(R"({"action":"complete","id":")" + view_.find("id")->as_string() +
                            R"(","attempt_id":")" + view_.find("attempt_id")->as_string() +
                            R"(","result":{"kind":"http","status":200},"now_ms":1})"),
            "invalid_config");
}

TEST_F(FolderPublish, ALeaseThatEndsWhileWritingLeavesNoFile) {
  // The call's clock jumps past the lease once the partial file exists.
  const core::platform::testing::ScopedMonotonicClock clock([&]() -> std::int64_t {
    // CallClock starts at 0 because no partial file exists yet. Once one does, 60000 ms count as
    // elapsed and the call's time becomes 1000 + 60000 = 61000, which is past the lease, so the
    // check before the first part fails.
    for (const auto& entry : fs::directory_iterator(target_)) {
      if (entry.path().extension() == ".partial") return 60000;
    }
    return 0;
  });
  EXPECT_EQ(publish_code(target_.string(), 1000, view_.find("attempt_id")->as_string()), "conflict");
  EXPECT_TRUE(names().empty());
}

TEST_F(FolderPublish, APublishStoppedWhileReadingThePartsLeavesLaterWritesDurable) {
  // The parts are read inside a transaction of their own: a publish that
  // stops there (the lease ends, capture takes priority) must end it, or
  // the next change would never reach the notebook.
  {
    const core::platform::testing::ScopedMonotonicClock clock([&]() -> std::int64_t {
      for (const auto& entry : fs::directory_iterator(target_)) {
        if (entry.path().extension() == ".partial") return 60000;
      }
      return 0;
    });
    EXPECT_EQ(publish_code(target_.string(), 1000, view_.find("attempt_id")->as_string()), "conflict");
  }
  // The first write after the stopped publish: if that transaction were still open, this change
  // would end up inside it and be lost on reopening.
  EXPECT_EQ(text_of(automation(R"({"action":"cancel","id":")" + view_.find("id")->as_string() + R"("})")),
            R"({"cancelled":true})");
  reopen();
  // Time 1000 and the attempt id are the ones that were valid before, so the conflict shows that
  // the cancel was still stored after reopening.
  EXPECT_EQ(publish_code(target_.string(), 1000, view_.find("attempt_id")->as_string()), "conflict");
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace zelvan::automations
