/*
 * Checks the JSON forms that tasks, their sources and board locations accept and produce, then the
 * size limits and the arithmetic of board positions. Most record tests start from a valid text and
 * change one thing in it, so a failure points at one rule. Written output is compared as whole
 * strings where member order matters. The position cases sit mostly on either side of a boundary.
 */
#include "tasks/task_record.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/parse.h"
#include "json/write.h"

namespace core::tasks {
namespace {

constexpr std::string_view kId = "11111111-2222-3333-4444-555555555555";
// Has letters where kId has only digits, so a test can pass it in upper case without hyphens and
// see it come back in this form.
constexpr std::string_view kOther = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// Holds exactly the required members. The argument goes in before the closing brace, so it must be
// empty or start with a comma.
std::string task_text(std::string_view members) {
  return std::string(R"({"id":")") + std::string(kId) +
         R"(","title":"Call","status":"todo","position":7,"archived":false,)"
         R"("created_at_unix_ms":1,"updated_at_unix_ms":2)" + std::string(members) + "}";
}

std::string written(const Value& value) { return json::write(value).value(); }
Value json_of(std::string_view text) { return json::parse(text).value(); }

TEST(TaskRecord, WritesNamedMembersInOrderThenExtraByName) {
  // The extra members come in as zz, x, b and are expected as b, x, zz. An unnamed null is kept as
  // a member, while the empty document_source does not appear at all.
  auto task = read_task_text(task_text(R"(,"zz":[1],"x":{"k":null},"b":null)"));
  ASSERT_TRUE(task);
  EXPECT_EQ(task_to_text(*task),
            std::string(R"({"id":")") + std::string(kId) +
                R"(","document_id":null,"title":"Call","owner":null,"due_date":null,"status":"todo",)"
                R"("column_id":null,"position":7,"archived":false,"source":null,"created_at_unix_ms":1,)"
                R"("updated_at_unix_ms":2,"b":null,"x":{"k":null},"zz":[1]})");
  // Read back, it is the same record.
  EXPECT_EQ(read_task_text(task_to_text(*task)).value(), *task);
}

TEST(TaskRecord, NullAndAbsentOptionalMembersReadAlike) {
  const auto absent = read_task_text(task_text(""));
  // Names all six optional members, each as null.
  const auto null = read_task_text(task_text(R"(,"owner":null,"document_id":null,"source":null,)"
                                             R"("document_source":null,"column_id":null,"due_date":null)"));
  ASSERT_TRUE(absent && null);
  EXPECT_EQ(*absent, *null);
  EXPECT_FALSE(absent->document_source);
  // The other optional members are written as null when empty; this one is omitted.
  EXPECT_EQ(task_to_text(*absent).find("document_source"), std::string::npos);
}

TEST(TaskRecord, ReadsAcceptedForms) {
  std::string text = task_text(R"(,"column_id":"AAAAAAAABBBBCCCCDDDDEEEEEEEEEEEE")");
  text.replace(text.find(R"("position":7)"), 12, R"("position":-5)");
  text.replace(text.find(R"("status":"todo")"), 15, R"("status":"in_progress")");
  auto task = read_task_text(text);
  ASSERT_TRUE(task) << task.error().detail;
  EXPECT_EQ(task->position, -5);
  EXPECT_EQ(task->status, TaskStatus::InProgress);
  EXPECT_EQ(domain::format_uuid(*task->column_id), kOther);
}

TEST(TaskRecord, RefusesMalformedRecords) {
  const std::string base = task_text("");
  // Replaces the first occurrence of from, which must be in base: otherwise find gives npos and
  // replace throws std::out_of_range.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each text breaks one rule. 1e3 fails although it equals 1000, and 9223372036854775808 is one
  // above the signed 64-bit maximum. Status words match exactly, so neither "Done" nor
  // "in-progress" will do. "x" given twice fails even though the record does not name it, and the
  // document_source case lacks input_ids.
  const std::string cases[] = {
      with(R"("position":7)", R"("position":1.5)"),
      with(R"("position":7)", R"("position":1e3)"),
      with(R"("position":7)", R"("position":9223372036854775808)"),
      with(R"("status":"todo")", R"("status":"Done")"),
      with(R"("status":"todo")", R"("status":"in-progress")"),
      with(R"("status":"todo")", R"("status":{"todo":null})"),
      with(R"("archived":false)", R"("archived":0)"),
      with(R"("title":"Call",)", ""),
      with(R"("title":"Call")", R"("title":null)"),
      with(R"("id":")", R"("id":"x)"),
      task_text(R"(,"title":"again")"),
      task_text(R"(,"x":1,"x":2)"),
      task_text(R"(,"source":[])"),
      task_text(R"(,"document_source":{"generation_id":")" + std::string(kId) + R"(","original_title":"t"})"),
      base + "x",
      "[" + base + "]",
  };
  for (const std::string& text : cases) EXPECT_FALSE(read_task_text(text)) << text;
  // Trailing white space is fine.
  EXPECT_TRUE(read_task_text(base + " \n"));
}

TEST(TaskRecord, LimitsCountBytesAndRefuseBlankTitles) {
  TaskRecord task;
  // Starts from a fresh task on each call, so nothing set earlier can decide the answer. The outer
  // task keeps the last one built, and the owner and due date checks below go on with it.
  const auto with_title = [&](std::string title) {
    task = TaskRecord{};
    task.title = std::move(title);
    return check_limits(task);
  };
  // U+3000 is the ideographic space, so trimming ASCII white space alone would leave this title
  // non-blank.
  EXPECT_EQ(with_title(" \t\u3000"), LimitFailure::BlankTitle);
  EXPECT_EQ(with_title(std::string(kMaxTitleBytes, 'a')), LimitFailure::None);
  EXPECT_EQ(with_title(std::string(kMaxTitleBytes + 1, 'a')), LimitFailure::LongTitle);
  // The length is taken before trimming: 16385 bytes fail although the trimmed title would be
  // exactly 16384.
  EXPECT_EQ(with_title(" " + std::string(kMaxTitleBytes, 'a')), LimitFailure::LongTitle);
  task.title = "t";
  task.owner = std::string(kMaxOwnerBytes, 'o');
  EXPECT_EQ(check_limits(task), LimitFailure::None);
  task.owner->push_back('o');
  EXPECT_EQ(check_limits(task), LimitFailure::LongOwner);
  // The owner is checked before the due date, so the long one has to go or it would hide the
  // result wanted here.
  task.owner.reset();
  task.due_date = std::string(kMaxDueDateBytes, 'd');
  EXPECT_EQ(check_limits(task), LimitFailure::None);
  task.due_date->push_back('d');
  EXPECT_EQ(check_limits(task), LimitFailure::LongDueDate);
}

TEST(TaskLocation, RefusesOtherMembersAndWritesColumnAsNull) {
  // The members are out of order and column_id is missing; writing restores the order and puts
  // null for the column.
  auto location = read_location(json_of(R"({"position":3,"status":"done"})"));
  ASSERT_TRUE(location);
  EXPECT_EQ(written(location_to_value(*location)), R"({"status":"done","column_id":null,"position":3})");
  EXPECT_FALSE(read_location(json_of(R"({"position":3,"status":"done","archived":false})")));
  EXPECT_FALSE(read_location(json_of(R"({"status":"done"})")));
  // In the array form null holds the place of a missing column, and the length must be exactly
  // three: the four and two elements below both fail.
  EXPECT_EQ(read_location(json_of(R"(["done",null,3])")).value(), *location);
  EXPECT_FALSE(read_location(json_of(R"(["done",null,3,4])")));
  EXPECT_FALSE(read_location(json_of(R"(["done",null])")));
}

// Has no closing brace, so that tests can append members before adding it. The recording id is
// kOther in upper case without hyphens.
const std::string kSource = std::string(R"({"recording_id":"AAAAAAAABBBBCCCCDDDDEEEEEEEEEEEE","generation_id":")") +
                            std::string(kId) + R"(","transcript_revision_id":")" + std::string(kId) +
                            R"(","segment_ids":["s1","s2"],"original_title":"t")";

TEST(TaskSource, KeepsUnnamedMembersLastValueInByteOrder) {
  // "z" comes twice and the later 3 wins. A source read by itself allows this, unlike a task,
  // whose own members are checked for repeats first.
  auto source = read_task_source(json_of(kSource + R"(,"z":1,"b":2,"z":3})"));
  ASSERT_TRUE(source) << source.error().detail;
  EXPECT_EQ(written(task_source_to_value(*source)),
            std::string(R"({"recording_id":")") + std::string(kOther) + R"(","generation_id":")" +
                std::string(kId) + R"(","transcript_revision_id":")" + std::string(kId) +
                R"(","segment_ids":["s1","s2"],"original_title":"t","original_owner":null,"b":2,"z":3})");
  EXPECT_EQ(read_task_source(json_of(kSource + R"(,"original_owner":null})")).value(),
            read_task_source(json_of(kSource + "}")).value());
}

TEST(TaskSource, RefusesMalformedRecords) {
  // The member passed in must include its trailing comma, so that what remains is still
  // well-formed JSON and the reader, not the parser, does the refusing.
  const auto without = [](std::string_view member) {
    std::string text = kSource + "}";
    text.replace(text.find(member), member.size(), "");
    return text;
  };
  // In order: a missing list, null for a list, a named member given twice, a null id, a number
  // among the segment ids, the array form and a bare string. The null id case keeps kSource from
  // its first comma on, which drops the original recording_id.
  const std::string cases[] = {
      without(R"("segment_ids":["s1","s2"],)"),
      kSource + R"(,"segment_ids":null})",
      kSource + R"(,"generation_id":")" + std::string(kId) + R"("})",
      std::string(R"({"recording_id":null)") + kSource.substr(kSource.find(',')) + "}",
      [] {
        std::string text = kSource + "}";
        text.replace(text.find(R"(["s1","s2"])"), 11, R"(["s1",2])");
        return text;
      }(),
      R"(["aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","11111111-2222-3333-4444-555555555555",)"
      R"("11111111-2222-3333-4444-555555555555",[],"t",null])",
      R"("text")",
  };
  for (const std::string& text : cases) EXPECT_FALSE(read_task_source(json_of(text))) << text;
  // An empty segment list is accepted, and so is a new member order: the list is cut out and put
  // first. substr(1) drops the opening brace that the new prefix already brings.
  EXPECT_TRUE(read_task_source(json_of(std::string(R"({"segment_ids":[],)") +
                                       without(R"("segment_ids":["s1","s2"],)").substr(1))));
}

TEST(TaskOutputSource, RequiresItsIdsAndTitle) {
  // Written in the record's own order with the owner set, so reading and writing it back must give
  // the identical text.
  const std::string full = std::string(R"({"generation_id":")") + std::string(kId) +
                           R"(","input_ids":[],"original_title":"t","original_owner":"o"})";
  auto source = read_task_output_source(json_of(full));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->original_owner, "o");
  EXPECT_EQ(written(task_output_source_to_value(*source)), full);
  // Lacks input_ids; the next one lacks original_title.
  EXPECT_FALSE(read_task_output_source(json_of(R"({"generation_id":")" + std::string(kId) +
                                               R"(","original_title":"t"})")));
  EXPECT_FALSE(read_task_output_source(json_of(R"({"generation_id":")" + std::string(kId) +
                                               R"(","input_ids":[]})")));
  // Inside a task, it is written after "source".
  auto task = read_task_text(task_text(",\"document_source\":" + full));
  ASSERT_TRUE(task);
  const std::string text = task_to_text(*task);
  EXPECT_LT(text.find("\"source\":null"), text.find("\"document_source\""));
  EXPECT_LT(text.find("\"document_source\""), text.find("\"created_at_unix_ms\""));
}

}  // namespace
}  // namespace core::tasks

namespace core::tasks {
namespace {

TEST(BoardPosition, PlacesBetweenNeighboursOrAsksForRenumbering) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  using P = std::optional<std::int64_t>;
  // The limits come in pairs one apart: kMax - 1023 has no room for a step of 1024, while kMax -
  // 1024 ends exactly on kMax, and likewise at kMin. From kMin to kMax the gap alone exceeds 64
  // bits, yet the sum is -1 and its half rounds to 0. Positions may be zero or negative, as the
  // slots before 1024 and -5 show.
  const struct {
    P previous, next, expected;
  } cases[] = {
      {{}, {}, 1024},
      {5000, {}, 6024},
      {{}, 1024, 0},
      {{}, -5, -1029},
      {1024, 2048, 1536},
      {-3, 0, -1},  // the mean rounds toward zero, not down
      {-4, 1, -1},
      {1024, 1026, 1025},
      {1024, 1025, {}},
      {7, 7, {}},
      {kMax - 1023, {}, {}},
      {kMax - 1024, {}, kMax},
      {{}, kMin + 1023, {}},
      {{}, kMin + 1024, kMin},
      {kMin, kMax, 0},
      {kMax - 2, kMax, kMax - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(position_between(c.previous, c.next), c.expected)
        << c.previous.value_or(-1) << " " << c.next.value_or(-1);
  }
  EXPECT_EQ(renumbered_position(0), 1024);
  EXPECT_EQ(renumbered_position(2), 3072);
  // kMax is 2^63 - 1, so kMax / 1024 is 2^53 - 1. The index one below that gives 2^63 - 1024, the
  // last multiple that fits; the next index would give 2^63, one above kMax.
  EXPECT_EQ(renumbered_position(static_cast<std::size_t>(kMax / 1024) - 1), kMax / 1024 * 1024);
  EXPECT_EQ(renumbered_position(static_cast<std::size_t>(kMax / 1024)), std::nullopt);
}

}  // namespace
}  // namespace core::tasks
