/*
 * Starts from one scope that passes validate_share_descriptor and applies a single change per
 * case, so a wrong answer points at one rule. The table pairs each change with the expected
 * verdict, and the loop at the end runs them all. Where a rule has a limit, cases sit on both
 * sides of it.
 */
#include "domain/share_descriptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace core::domain {
namespace {

using sharing::SharedScope;

// A scope that meets all the rules, including a non-ASCII lower-case letter in the address. It
// leaves resource_id at its default, which the check does not look at. If this scope stopped being
// valid, the refusing cases would pass for the wrong reason.
SharedScope valid_scope() {
  SharedScope scope;
  scope.include_media = true;
  scope.recipient_email = "ana.müller@example.test";
  scope.share_id = "1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d";
  scope.owner_account = "2a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d";
  scope.recipient_account = "3a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d";
  scope.resource_kind = "notebook";
  scope.generation = 1;
  scope.owner_device = "4a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d";
  // The two fill letters are both hexadecimal digits and differ, as the endpoints must.
  scope.owner_endpoint = std::string(64, 'a');
  scope.recipient_device = "5a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d";
  scope.recipient_endpoint = std::string(64, 'b');
  return scope;
}

TEST(ShareDescriptor, EachRuleRefusesOrAcceptsItsEdges) {
  using Change = std::function<void(SharedScope&)>;
  // 1ULL << 63 is one more than INT64_MAX, so it is refused while the value just below passes.
  // "@example.com" is 12 bytes, so 188 letters make an address of exactly 200 and 189 make 201.
  // The same-account and same-endpoint cases copy a well-formed value, so the difference rule
  // alone can refuse them.
  const struct {
    const char* name;
    Change change;
    bool valid;
  } cases[] = {
      {"as made", [](SharedScope&) {}, true},
      {"resource id and media flag unchecked",
       [](SharedScope& s) {
         s.resource_id = {};
         s.include_media = false;
       },
       true},
      {"generation 0", [](SharedScope& s) { s.generation = 0; }, false},
      {"generation past the signed range", [](SharedScope& s) { s.generation = 1ULL << 63; }, false},
      {"largest signed generation", [](SharedScope& s) { s.generation = (1ULL << 63) - 1; }, true},
      {"share id upper case",
       [](SharedScope& s) { s.share_id = "1A2B3C4D-5E6F-4A8B-9C0D-1E2F3A4B5C6D"; }, false},
      {"share id without hyphens",
       [](SharedScope& s) { s.share_id = "1a2b3c4d5e6f4a8b9c0d1e2f3a4b5c6d"; }, false},
      {"owner device in braces",
       [](SharedScope& s) { s.owner_device = "{" + s.owner_device + "}"; }, false},
      {"recipient device not a UUID", [](SharedScope& s) { s.recipient_device = "phone"; },
       false},
      {"email with upper-case letter",
       [](SharedScope& s) { s.recipient_email = "Ana@example.test"; }, false},
      {"email with upper-case non-ASCII letter",
       [](SharedScope& s) { s.recipient_email = "ana.MÜller@example.test"; }, false},
      {"email with trailing blank",
       [](SharedScope& s) { s.recipient_email = "ana@example.test "; }, false},
      {"email with leading ideographic space",
       [](SharedScope& s) { s.recipient_email = "\u3000ana@example.test"; }, false},
      {"email with trailing no-break space",
       [](SharedScope& s) { s.recipient_email = "ana@example.test\u00A0"; }, false},
      {"email with delete", [](SharedScope& s) { s.recipient_email = "ana\x7F@example.test"; }, false},
      {"email with a control past delete",
       [](SharedScope& s) { s.recipient_email = "ana\u009F@example.test"; }, false},
      {"email with the first letter past the controls",
       [](SharedScope& s) { s.recipient_email = "ana\u00E0@example.test"; }, true},
      {"email without at sign",
       [](SharedScope& s) { s.recipient_email = "ana.example.test"; }, false},
      {"email with control",
       [](SharedScope& s) { s.recipient_email = "ana\x01@example.test"; }, false},
      {"email of 200 bytes",
       [](SharedScope& s) { s.recipient_email = std::string(188, 'a') + "@example.com"; }, true},
      {"email of 201 bytes",
       [](SharedScope& s) { s.recipient_email = std::string(189, 'a') + "@example.com"; },
       false},
      {"email not UTF-8",
       [](SharedScope& s) { s.recipient_email = "ana\xFF@example.test"; }, false},
      {"same accounts", [](SharedScope& s) { s.recipient_account = s.owner_account; }, false},
      {"resource kind note", [](SharedScope& s) { s.resource_kind = "note"; }, true},
      {"resource kind Notebook", [](SharedScope& s) { s.resource_kind = "Notebook"; }, false},
      {"resource kind empty", [](SharedScope& s) { s.resource_kind.clear(); }, false},
      {"owner endpoint upper case",
       [](SharedScope& s) { s.owner_endpoint = std::string(64, 'A'); }, false},
      {"recipient endpoint of 63",
       [](SharedScope& s) { s.recipient_endpoint = std::string(63, 'b'); }, false},
      {"same endpoints", [](SharedScope& s) { s.recipient_endpoint = s.owner_endpoint; }, false},
  };
  for (const auto& c : cases) {
    // A fresh scope for each case keeps one change from carrying over into the next.
    SharedScope scope = valid_scope();
    c.change(scope);
    // The name is printed on failure, since the cases share this one line.
    EXPECT_EQ(validate_share_descriptor(scope), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace core::domain
