/*
 * Exercises the assistant op end to end: each test builds JSON commands, runs them against a real
 * store and compares the answers, error codes and stored rows. A test usually makes notes directly
 * in the store, obtains a token through a grant and then acts as that client. Tests of refused or
 * interrupted writes take a text dump of the rows before and after, so a partial write would show
 * as a difference. The capture priority switch is shared state outside the store and is cleared
 * after each test.
 */
#include "assistant/assistant_handler.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "json/parse.h"
#include "sql/run.h"
#include "text/base64.h"
#include "tasks/testing/board_fixture.h"

namespace zelvan::test_support {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// What a grant answers: the id for the management actions and the token for the client's own
// calls.
struct Client {
  std::string id;
  std::string token;
};

// All five are set together because a grant refuses some permissions without others, for example
// transcript without read.
constexpr const char* kAllPermissions =
    R"({"read":true,"transcript":true,"personal":true,"write":true,"create_notes":true})";
constexpr const char* kAllNotes = R"({"kind":"all_notes"})";

class AssistantTest : public BoardTest {
 protected:
  // A flip armed for a later gate check would otherwise carry over into the next test.
  void TearDown() override { capture_priority::testing::clear(); }

  // The command is pasted in as raw JSON, so callers pass a complete object.
  JsonResult assistant(const std::string& command) {
    return run(R"({"op":"assistant","command":)" + command + "}");
  }
  // The name is a JSON literal with its own quotes, which lets a test send blanks or unusual
  // characters exactly as written.
  JsonResult grant(const std::string& name, const std::string& scope, const std::string& permissions,
                   bool enabled = true) {
    return assistant(R"({"action":"grant","name":)" + name + R"(,"scope":)" + scope + R"(,"permissions":)" +
                     permissions + R"(,"enabled":)" + (enabled ? "true" : "false") + "}");
  }
  // Makes an enabled grant, by default with full rights on all notes. If the grant fails, both
  // fields stay empty, so later calls fail with an error instead of reading through a null
  // pointer.
  Client client(const std::string& scope = kAllNotes, const std::string& permissions = kAllPermissions) {
    const Value made = ok(grant(R"("Desk")", scope, permissions));
    if (!made.is_object()) return {};
    return {made.find("grant")->find("id")->as_string(), made.find("token")->as_string()};
  }
  JsonResult tools(const std::string& token) { return assistant(R"({"action":"tools","token":")" + token + "\"}"); }
  JsonResult authorize(const Client& c, const std::string& tool, const std::string& arguments) {
    return assistant(R"({"action":"authorize","token":")" + c.token + R"(","tool":")" + tool +
                     R"(","arguments":)" + arguments + "}");
  }
  // The time is passed as text so that tests can send numbers no signed 64-bit integer holds, and
  // negative ones.
  JsonResult call(const Client& c, const std::string& request_id, const std::string& tool,
                  const std::string& arguments, const std::string& now_ms = "1700000000000") {
    return assistant(R"({"action":"call","token":")" + c.token + R"(","request_id":")" + request_id +
                     R"(","tool":")" + tool + R"(","arguments":)" + arguments + R"(,"now_ms":)" + now_ms + "}");
  }
  // Writes to the store directly, not through the assistant, so the new note does not join a
  // limited grant's scope. It has one text block; a failure answers an empty id.
  std::string document(const std::string& title = "Plan", const std::string& text = "Body") {
    auto made = documents::create_document(*store_, title, 10, std::nullopt);
    EXPECT_TRUE(made);
    if (!made) return "";
    EXPECT_TRUE(documents::add_text_block(*store_, made->id, text, 11));
    return format_uuid(made->id);
  }
  void organize(const std::string& id, const std::string& flag) {
    ok(run(R"({"op":"documents","command":{"op":"organize","id":")" + id + R"(","patch":{")" + flag +
           R"(":[false,true]},"now_ms":90}})"));
  }
  // A failed query gives -1, which no expected count can equal.
  std::int64_t count(sql::Sql query) {
    auto row = sql::query_row<std::int64_t>(store_->db, query, {});
    EXPECT_TRUE(row);
    return row ? std::get<0>(*row) : -1;
  }
  // Documents are dumped with their sealed payload, so changed content shows as well as added
  // rows; receipts are dumped by key only. Clients are not included, and a test that cares about
  // them adds their payloads itself.
  std::string stored_rows() {
    return rows() + dump_rows(store_->db, {sql::Sql("SELECT id||'|'||hex(payload) FROM documents ORDER BY id"),
                                           sql::Sql("SELECT client_id||request_id FROM assistant_receipts")});
  }
  // A well-formed UUID for a number: 24 fixed characters and 12 digits make 36, plus the closing
  // null. request(7) ends in 000000000007. It also serves as an id that names nothing in the
  // store.
  static std::string request(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "7d444840-9dc0-41d1-b245-%012d", n);
    return text;
  }
};

// ---- Grants and tokens --------------------------------------------------------

TEST_F(AssistantTest, GrantHandsOutItsTokenOnceAndStartsDisabled) {
  const Value made = ok(grant(R"("  Desk  ")", kAllNotes, R"({"read":true})", false));
  ASSERT_TRUE(made.is_object());
  const std::string token = made.find("token")->as_string();
  // 43 characters of 6 bits, the last carrying only 4, hold 256 bits without padding.
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  const Value& g = *made.find("grant");
  // The name comes back with its blanks: they are ignored only when deciding whether a name is
  // empty.
  EXPECT_EQ(g.find("name")->as_string(), "  Desk  ");
  EXPECT_FALSE(g.find("enabled")->as_bool());
  // A disabled grant answers the same error as an unknown token.
  EXPECT_EQ(error_of(tools(token)), EngineError::AuthenticationFailed);

  // The store keeps only the digest; enabling later keeps the token working.
  const std::string id = g.find("id")->as_string();
  EXPECT_EQ(count(sql::Sql("SELECT COUNT(*) FROM assistant_clients WHERE length(token_hash)=64")), 1);
  // Left open at the end so that the same scope and permissions can be sent with either value of
  // enabled.
  const std::string update = R"({"action":"update","id":")" + id +
                             R"(","scope":{"kind":"all_notes"},"permissions":{"read":true},"enabled":)";
  ok(assistant(update + "true}"));
  // The token from the first answer works after the update, which shows that enabling does not
  // issue another.
  EXPECT_EQ(text_of(*ok(tools(token)).find("tools")->as_array().at(0).find("name")), R"("search_notes")");
  ok(assistant(update + "false}"));
  EXPECT_EQ(error_of(tools(token)), EngineError::AuthenticationFailed);
  // An update of an unknown id is refused like a wrong token, not reported as missing.
  EXPECT_EQ(error_of(assistant(R"({"action":"update","id":")" + request(1) +
                               R"(","scope":{"kind":"all_notes"},"permissions":{},"enabled":true})")),
            EngineError::AuthenticationFailed);
}

TEST_F(AssistantTest, GrantRefusesSettingsOutsideItsRules) {
  std::string ids;
  // Builds 1001 quoted ids; cutting at the last comma below leaves exactly 1000, the largest list
  // a grant accepts.
  for (int i = 0; i < 1001; ++i) ids += (i ? ",\"" : "\"") + request(i) + "\"";
  const std::string thousand = ids.substr(0, ids.rfind(','));
  // One blank, 254 letters and one blank make 256 characters; the outer quotes belong to the JSON.
  // The name passes at the limit with its blanks counted.
  const std::string name256 = "\" " + std::string(254, 'n') + " \"";
  const struct {
    std::string name, scope, permissions;
    bool accepted;
  } cases[] = {
      {R"("   ")", kAllNotes, "{}", false},
      {"\"\u3000\u00a0\"", kAllNotes, "{}", false},
      {"\"" + std::string(257, 'n') + "\"", kAllNotes, "{}", false},
      {name256, kAllNotes, "{}", true},
      {R"("n")", kAllNotes, R"({"transcript":true})", false},
      {R"("n")", kAllNotes, R"({"personal":true,"write":true})", false},
      {R"("n")", kAllNotes, R"({"create_notes":true,"read":true})", false},
      {R"("n")", R"({"kind":"documents","ids":[)" + ids + "]}", "{}", false},
      {R"("n")", R"({"kind":"documents","ids":[)" + thousand + "]}", "{}", true},
      {R"("n")", R"({"kind":"documents","ids":[]})", "{}", true},
  };
  for (const auto& c : cases) {
    const JsonResult answer = grant(c.name, c.scope, c.permissions);
    EXPECT_EQ(error_of(answer), c.accepted ? std::nullopt : std::optional(EngineError::InvalidConfig))
        << c.name.substr(0, 20) << " " << c.permissions;
  }
  const Value listed = ok(assistant(R"({"action":"list"})"));
  // Three cases are accepted: the 256-character name, the 1000 ids and the empty list. The refused
  // ones leave no row behind.
  EXPECT_EQ(listed.find("grants")->as_array().size(), 3u);
  EXPECT_EQ(listed.find("grants")->as_array().at(0).find("name")->as_string().size(), 256u);
}

TEST_F(AssistantTest, OnlyTheCanonicalTokenOpensTheGrant) {
  const Client c = client();
  ok(tools(c.token));
  // Still well formed, but with another letter of the alphabet in one place, so it belongs to no
  // grant.
  std::string changed = c.token;
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  // The plus sign belongs to standard base64, not to the URL form these tokens use.
  std::string plus = c.token;
  plus[5] = '+';
  // The last character carries 4 bits and 2 unused ones, which must be zero.
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // A valid last character has an index divisible by 4, so setting the lowest bit touches only
  // unused bits: A, index 0, becomes B, index 1. A lenient decoder would read the same bytes from
  // both, so this shows that the spelling itself is checked.
  std::string stray = c.token;
  stray.back() = kAlphabet[kAlphabet.find(stray.back()) | 1];
  // The rest covers padding, a token one character short, one a character too long and an empty
  // one.
  for (const std::string& token : {changed, c.token + "=", c.token.substr(0, 42), plus, stray, c.token + "A",
                                   std::string()}) {
    EXPECT_EQ(error_of(tools(token)), EngineError::AuthenticationFailed) << token;
  }
}

TEST_F(AssistantTest, KeepOnDeviceStopsClientsButNotTheUser) {
  const Client c = client();
  ok(run(R"({"op":"patch_settings","patch":{"direct":{"keep_on_device":true}}})"));
  // The token is valid and enabled, so the setting alone stops it, and it does so for each of the
  // three client actions.
  EXPECT_EQ(error_of(tools(c.token)), EngineError::LocalOnly);
  EXPECT_EQ(error_of(authorize(c, "list_tasks", "{}")), EngineError::LocalOnly);
  EXPECT_EQ(error_of(call(c, request(1), "list_tasks", "{}")), EngineError::LocalOnly);
  // Management still works: the new grant is stored and listed next to the first.
  ok(grant(R"("Other")", kAllNotes, "{}"));
  EXPECT_EQ(ok(assistant(R"({"action":"list"})")).find("grants")->as_array().size(), 2u);
}

TEST_F(AssistantTest, RevokeEndsTheTokenAndItsReceipts) {
  const Client c = client();
  const std::string doc = document();
  ok(call(c, request(1), "create_task", R"({"document_id":")" + doc + R"(","title":"Call Ana"})"));
  EXPECT_EQ(count(sql::Sql("SELECT COUNT(*) FROM assistant_receipts")), 1);
  EXPECT_EQ(text_of(ok(assistant(R"({"action":"revoke","id":")" + c.id + "\"}"))), R"({"revoked":true})");
  // The receipts go with the client, so no stored answers remain for a token that can no longer
  // ask for them.
  EXPECT_EQ(count(sql::Sql("SELECT COUNT(*) FROM assistant_receipts")), 0);
  EXPECT_EQ(error_of(tools(c.token)), EngineError::AuthenticationFailed);
  // Revoking an id that is already gone gives the same answer, so the action can be repeated.
  EXPECT_EQ(text_of(ok(assistant(R"({"action":"revoke","id":")" + c.id + "\"}"))), R"({"revoked":true})");
}

TEST_F(AssistantTest, ListCountsRowsThatDoNotOpen) {
  const Client first = client();
  const Client second = client();
  // Overwrites one sealed payload with bytes that do not open.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE assistant_clients SET payload=x'00112233' WHERE id=?1"),
                           {first.id}));
  const Value listed = ok(assistant(R"({"action":"list"})"));
  ASSERT_EQ(listed.find("grants")->as_array().size(), 1u);
  EXPECT_EQ(listed.find("grants")->as_array().at(0).find("id")->as_string(), second.id);
  // The damaged row is counted while the other is still listed; one bad row does not fail the
  // whole list.
  EXPECT_EQ(listed.find("unreadable")->as_integer().magnitude, 1u);
  // A payload moved to another row does not open there.
  ASSERT_TRUE(sql::execute(store_->db,
                           sql::Sql("UPDATE assistant_clients SET payload=(SELECT payload FROM assistant_clients "
                                    "WHERE id=?2) WHERE id=?1"),
                           {first.id, second.id}));
  // The copied payload opens in the second row but not in the first, so the count stays at one.
  EXPECT_EQ(ok(assistant(R"({"action":"list"})")).find("unreadable")->as_integer().magnitude, 1u);
}

// ---- The tool check -----------------------------------------------------------

TEST_F(AssistantTest, ArgumentsAreCheckedAfterTheTokenAndPermissionsAfterThem) {
  const std::string doc = document();
  const Client reader = client(kAllNotes, R"({"read":true})");
  // May read and write, but its list of notes is empty.
  const Client narrow = client(R"({"kind":"documents","ids":[]})", R"({"read":true,"write":true})");
  // Both the token and the tool are wrong, and the token's error is the one reported.
  EXPECT_EQ(error_of(assistant(R"({"action":"authorize","token":"x","tool":"nope","arguments":{}})")),
            EngineError::AuthenticationFailed);
  // With a valid token, an unknown tool and a missing document_id are both argument errors.
  EXPECT_EQ(error_of(authorize(reader, "nope", "{}")), EngineError::Json);
  EXPECT_EQ(error_of(authorize(reader, "read_note", "{}")), EngineError::Json);
  EXPECT_EQ(text_of(ok(authorize(reader, "read_note", R"({"document_id":")" + doc + "\"}"))),
            R"({"allowed":true})");
  // The arguments are well formed here, so the refusal comes from the permission the reader lacks.
  EXPECT_EQ(error_of(authorize(reader, "read_transcript", R"({"document_id":")" + doc + "\"}")),
            EngineError::AuthenticationFailed);
  EXPECT_EQ(error_of(authorize(reader, "create_task", R"({"document_id":")" + doc + R"(","title":"t"})")),
            EngineError::AuthenticationFailed);
  // A search without a document is allowed on an empty scope, since it can only find nothing;
  // naming a note outside the scope is refused.
  ok(authorize(narrow, "search_notes", R"({"query":"plan"})"));
  EXPECT_EQ(error_of(authorize(narrow, "search_notes", R"({"query":"plan","document_id":")" + doc + "\"}")),
            EngineError::AuthenticationFailed);
  // The write permission does not include creating notes.
  EXPECT_EQ(error_of(authorize(narrow, "create_note", R"({"title":"t","text":""})")),
            EngineError::AuthenticationFailed);
  // An id that names no note gets the same error as a note out of reach, so the answer does not
  // tell which it was.
  EXPECT_EQ(error_of(call(reader, request(1), "read_note", R"({"document_id":")" + request(9) + "\"}")),
            EngineError::AuthenticationFailed);
  // The same grant could read this note a moment ago; trashing it is enough to close it.
  organize(doc, "trashed");
  EXPECT_EQ(error_of(authorize(reader, "read_note", R"({"document_id":")" + doc + "\"}")),
            EngineError::AuthenticationFailed);
}

// ---- Reading tools ------------------------------------------------------------

TEST_F(AssistantTest, ReadNotePagesTheDocumentWithinItsBounds) {
  // 40000 bytes split into three pieces starting at 0, 16384 and 32768, the last with 7232 bytes.
  // Limit 2 therefore leaves one piece for the second page.
  const std::string doc = document("Plan", std::string(40000, 'a'));
  const Client c = client(kAllNotes, R"({"read":true})");
  const Value page = ok(call(c, request(1), "read_note", R"({"document_id":")" + doc + R"(","limit":2})"));
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page.find("title")->as_string(), "Plan");
  EXPECT_EQ(page.find("document_id")->as_string(), doc);
  const auto& content = page.find("content")->as_array();
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[1].find("text_offset")->as_integer().magnitude, 16384u);
  // Every piece names the block it came from.
  const auto block = sql::query_row<std::string>(store_->db, sql::Sql("SELECT id FROM note_blocks WHERE document_id=?1"),
                                                 {doc});
  ASSERT_TRUE(block);
  for (const Value& piece : content) {
    const Value* source = piece.find("source_id");
    ASSERT_NE(source, nullptr) << text_of(piece);
    EXPECT_EQ(source->as_string(), std::get<0>(*block));
  }
  // Counts pieces, not bytes: offset 0 plus the two pieces given.
  EXPECT_EQ(page.find("next_offset")->as_integer().magnitude, 2u);
  // Only the third piece is left. It does not fill the default limit, so next_offset is null.
  const Value rest = ok(call(c, request(1), "read_note", R"({"document_id":")" + doc + R"(","offset":2})"));
  ASSERT_EQ(rest.find("content")->as_array().size(), 1u);
  EXPECT_TRUE(rest.find("content")->as_array()[0].find("text_complete")->as_bool());
  EXPECT_TRUE(rest.find("next_offset")->is_null());

  // Each value lies one step outside its range: limits run from 1 to 50 and offsets up to 1000000.
  for (const char* bounds : {R"("limit":0)", R"("limit":51)", R"("offset":1000001)"}) {
    EXPECT_EQ(error_of(call(c, request(1), "read_note", R"({"document_id":")" + doc + "\"," + bounds + "}")),
              EngineError::InvalidConfig)
        << bounds;
  }
  // Both values are the largest accepted; an offset past the end gives an empty page, not an
  // error.
  const Value far = ok(call(c, request(1), "read_note", R"({"document_id":")" + doc + R"(","offset":1000000,"limit":50})"));
  EXPECT_TRUE(far.find("content")->as_array().empty());
  // A recording that is not one of the note's.
  const Client transcripts = client(kAllNotes, R"({"read":true,"transcript":true})");
  // The note is within reach, so the refusal concerns only the recording.
  EXPECT_EQ(error_of(call(transcripts, request(1), "read_transcript",
                          R"({"document_id":")" + doc + R"(","recording_id":")" + request(7) + "\"}")),
            EngineError::NotFound);
  // Archiving closes a note to clients just as trashing does, even for an all-notes grant.
  organize(doc, "archived");
  EXPECT_EQ(error_of(call(c, request(1), "read_note", R"({"document_id":")" + doc + "\"}")),
            EngineError::AuthenticationFailed);
}

// A recorded note: its transcript is read only with that permission, the
// user's own note only with "personal", and read_transcript answers the
// recording's own segments.
TEST_F(AssistantTest, TranscriptAndPersonalPiecesFollowTheirPermissions) {
  // The recorded note is built in order: the capture is created, filled and finished, then gets
  // its transcript, and only then is its document looked up and its body edited.
  const std::string recording = ok(run(R"({"op":"create","title":"Sync","now_ms":1000})"))
                                    .find("capture")->find("recording_id")->as_string();
  const std::string silence = core::text::encode_base64(std::vector<std::uint8_t>(160000, 0));
  ok(run(R"({"op":"append","id":")" + recording + R"(","sequence":0,"start_ns":0,"pcm_base64":")" + silence +
         R"("})"));
  ok(run(R"({"op":"finish","id":")" + recording + R"("})"));
  ok(run(R"({"op":"set_transcript","id":")" + recording +
         R"(","model_id":"asr","now_ms":5,"user_edit":false,"segments":[)"
         R"({"start_ms":0,"end_ms":1000,"text":"We ship on Friday."},)"
         R"({"start_ms":1200,"end_ms":2500,"text":"Ana sends the numbers."}]})"));
  const std::string doc = ok(run(R"({"op":"documents","command":{"op":"for_recording","recording_id":")" +
                                 recording + R"("}})"))
                              .find("document")->find("id")->as_string();
  // The edit must name the version it is based on, so the current one is read first.
  const Value note = ok(run(R"({"op":"get","id":")" + recording + R"("})"));
  ASSERT_TRUE(note.find("version"));
  ok(run(R"({"op":"edit","id":")" + recording + R"(","expected_version":)" + text_of(*note.find("version")) +
         R"(,"title":"Sync","body":"Remind me to call the bank.","now_ms":6})"));
  // Joins the text of the pieces with a bar between them, so that a phrase cannot be matched
  // across two pieces. Pieces without text are passed over.
  const auto texts = [](const Value& page) {
    std::string out;
    for (const Value& piece : page.find("content")->as_array()) {
      const Value* text = piece.find("text");
      if (text != nullptr && text->is_string()) out += text->as_string() + "|";
    }
    return out;
  };
  // Also sent to read_transcript below, where the recording id is optional.
  const std::string read_note = R"({"document_id":")" + doc + R"("})";

  const Client reader = client(kAllNotes, R"({"read":true})");
  // Without the permissions, the transcript and the user's own text are left out of the page, and
  // the call itself still succeeds.
  const std::string without = texts(ok(call(reader, request(1), "read_note", read_note)));
  EXPECT_EQ(without.find("We ship on Friday."), std::string::npos) << without;
  EXPECT_EQ(without.find("call the bank"), std::string::npos) << without;
  // Asking for the transcript by its own tool is refused outright, not answered with an empty
  // page.
  EXPECT_EQ(error_of(call(reader, request(2), "read_transcript", read_note)), EngineError::AuthenticationFailed);

  // The two permissions are independent: this client sees the user's own text but no transcript,
  // and the next one the reverse.
  const Client confidant = client(kAllNotes, R"({"read":true,"personal":true})");
  const std::string personal = texts(ok(call(confidant, request(5), "read_note", read_note)));
  EXPECT_NE(personal.find("Remind me to call the bank."), std::string::npos) << personal;
  EXPECT_EQ(personal.find("We ship on Friday."), std::string::npos) << personal;

  const Client listener = client(kAllNotes, R"({"read":true,"transcript":true})");
  const std::string with = texts(ok(call(listener, request(3), "read_note", read_note)));
  EXPECT_NE(with.find("We ship on Friday."), std::string::npos) << with;
  EXPECT_EQ(with.find("call the bank"), std::string::npos) << with;
  // Naming the note's own recording answers both of its segments.
  const std::string transcript = texts(ok(call(listener, request(4), "read_transcript",
                                               R"({"document_id":")" + doc + R"(","recording_id":")" + recording +
                                                   R"("})")));
  EXPECT_NE(transcript.find("We ship on Friday."), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("Ana sends the numbers."), std::string::npos) << transcript;
}

TEST_F(AssistantTest, ListTasksWalksLiveTasksOfReachableNotes) {
  const std::string open = document("Open");
  const std::string hidden = document("Hidden");
  const std::string archived = document("Archived");
  // Rows 1, 3 and 5 belong to the open note, row 2 to the hidden one and row 4 to the archived
  // one. Row 6, added next, has no document.
  for (const std::string& doc : {open, hidden, open, archived, open}) {
    ok(tasks(R"({"action":"create","document_id":")" + doc + R"(","title":"T","now_ms":1})"));
  }
  ok(tasks(R"({"action":"create","title":"No document","now_ms":1})"));
  organize(archived, "archived");
  // The archived note is listed in the scope, so leaving out its task depends on the check of its
  // state; the hidden note is simply not listed.
  const Client c = client(R"({"kind":"documents","ids":[")" + open + "\",\"" + archived + "\"]}", R"({"read":true})");

  std::vector<std::string> seen;
  std::string after = "null";
  // With limit 1 the calls answer rows 1, 3 and 5, each giving its rowid as the next cursor. The
  // third call passes over row 4 on its way, and the fourth finds nothing and answers null. Five
  // rounds are a bound in case the cursor never ends.
  for (int page = 0; page < 5; ++page) {
    const Value listed = ok(call(c, request(1), "list_tasks", R"({"limit":1,"after":)" + after + "}"));
    for (const Value& task : listed.find("tasks")->as_array()) {
      seen.push_back(task.find("document_id")->as_string());
      EXPECT_TRUE(task.find("owner")->is_null());
      EXPECT_EQ(task.find("status")->as_string(), "todo");
    }
    if (listed.find("next")->is_null()) break;
    after = std::to_string(*listed.find("next")->to_i64());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{open, open, open}));
  EXPECT_EQ(error_of(call(c, request(1), "list_tasks", R"({"limit":51})")), EngineError::InvalidConfig);
  // Naming a note outside the scope is an error, whereas a plain listing just leaves its tasks
  // out.
  EXPECT_EQ(error_of(call(c, request(1), "list_tasks", R"({"document_id":")" + hidden + "\"}")),
            EngineError::AuthenticationFailed);
}

TEST_F(AssistantTest, SearchFindsOnlyWhatTheGrantReaches) {
  const std::string inside = document("Budget", "budget review with finance");
  const std::string outside = document("Other", "budget numbers elsewhere");
  const std::string archived = document("Old", "budget from last year");
  organize(archived, "archived");
  bool building = true;
  // The index is built in steps, so the test runs them until none is left; the bound of 200 turns
  // an endless build into a failed assertion.
  for (int steps = 0; building && steps < 200; ++steps) {
    building = ok(run(R"({"op":"search","command":{"action":"step"}})")).find("building")->as_bool();
  }
  ASSERT_FALSE(building);
  // Collected in a set, because one note can give several hits.
  const auto documents_of = [&](const Client& c) {
    const Value found = ok(call(c, request(1), "search_notes", R"({"query":"budget"})"));
    EXPECT_FALSE(found.find("index_building")->as_bool());
    std::set<std::string> out;
    for (const Value& hit : found.find("hits")->as_array()) out.insert(hit.find("document_id")->as_string());
    return out;
  };
  // The archived note stays out although the scope lists it.
  EXPECT_EQ(documents_of(client(R"({"kind":"documents","ids":[")" + inside + "\",\"" + archived + "\"]}",
                                R"({"read":true})")),
            std::set<std::string>{inside});
  EXPECT_EQ(documents_of(client(kAllNotes, R"({"read":true})")), (std::set<std::string>{inside, outside}));
  // An empty list of notes must find nothing; it must not be taken for a missing filter.
  EXPECT_TRUE(documents_of(client(R"({"kind":"documents","ids":[]})", R"({"read":true})")).empty());
}

// ---- Writing tools and receipts -------------------------------------------------

TEST_F(AssistantTest, RepeatedCreateTaskAnswersTheFirstResultAndWritesOnce) {
  const std::string doc = document();
  const Client c = client();
  const Value first = ok(call(c, request(1), "create_task", R"({"document_id":")" + doc + R"(","title":"Call Ana"})"));
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.find("document_id")->as_string(), doc);
  EXPECT_TRUE(first.find("created")->as_bool());
  // UUIDs are read without regard to letter case, so this names the same note.
  std::string upper = doc;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The same call in two other forms: keys in another order with an explicit null owner, and the
  // arguments as a plain list. Both reduce to the same canonical text, so the digest matches and
  // the first answer comes back.
  for (const std::string& repeat : {R"({"title":"Call Ana","owner":null,"document_id":")" + upper + "\"}",
                                    R"([")" + doc + R"(","Call Ana",null,null])"}) {
    EXPECT_EQ(text_of(ok(call(c, request(1), "create_task", repeat))), text_of(first)) << repeat;
  }
  EXPECT_EQ(count(sql::Sql("SELECT COUNT(*) FROM tasks")), 1);

  const std::string before = stored_rows();
  // The same request id with another title has a different digest; it is neither run nor answered
  // with the old result.
  EXPECT_EQ(error_of(call(c, request(1), "create_task", R"({"document_id":")" + doc + R"(","title":"Call Bo"})")),
            EngineError::Conflict);
  EXPECT_EQ(stored_rows(), before);
  // Reading tools keep no receipt: any request id goes.
  ok(call(c, request(1), "list_tasks", "{}"));

  // Receipts are per client; a new request id writes again.
  const Client other = client();
  // The answer holds the id of a newly made task, so it must differ from the first client's.
  EXPECT_NE(text_of(ok(call(other, request(1), "create_task", R"({"document_id":")" + doc + R"(","title":"Call Ana"})"))),
            text_of(first));
  ok(call(c, request(2), "create_task", R"({"document_id":")" + doc + R"(","title":"Call Ana"})"));
  // One task from the first call, one from the other client and one from the second request id;
  // the replays added none.
  EXPECT_EQ(count(sql::Sql("SELECT COUNT(*) FROM tasks")), 3);

  // The stored answer is only given while its note stays within reach.
  organize(doc, "trashed");
  EXPECT_EQ(error_of(call(c, request(1), "create_task", R"({"document_id":")" + doc + R"(","title":"Call Ana"})")),
            EngineError::AuthenticationFailed);
}

TEST_F(AssistantTest, FailedWritesLeaveNoReceipt) {
  const Client c = client(R"({"kind":"documents","ids":[]})", kAllPermissions);
  const std::string before = stored_rows();
  // The title is only blanks, and the escaped tab counts as one.
  EXPECT_EQ(error_of(call(c, request(1), "create_note", R"({"title":" \t ","text":"x"})")), EngineError::InvalidConfig);
  EXPECT_EQ(stored_rows(), before);
  // The request id of the refused call is used again and succeeds, which it could not do with
  // these other arguments if the failure had left a receipt.
  const Value made = ok(call(c, request(1), "create_note", R"({"title":"Ideas","text":""})"));
  const std::string doc = made.find("document_id")->as_string();
  // The new note joins the grant's documents.
  const Value listed = ok(assistant(R"({"action":"list"})"));
  EXPECT_EQ(text_of(*listed.find("grants")->as_array().at(0).find("scope")),
            R"({"kind":"documents","ids":[")" + doc + R"("]})");
  // The grant began with no notes, so this read works only because the new note was added to its
  // scope.
  const Value page = ok(call(c, request(2), "read_note", R"({"document_id":")" + doc + "\"}"));
  EXPECT_EQ(page.find("title")->as_string(), "Ideas");
  // An empty text still makes a block, and it comes back as one empty piece.
  ASSERT_EQ(page.find("content")->as_array().size(), 1u);
  EXPECT_EQ(page.find("content")->as_array()[0].find("text")->as_string(), "");
}

// The caller's clock is unsigned; the note keeps the latest time it can
// hold for one past it.
TEST_F(AssistantTest, ANoteIsDatedByTheCallersUnsignedClock) {
  const Client c = client(kAllNotes, kAllPermissions);
  // Each round needs a new request id, since a repeated one with another title would be a
  // conflict.
  int call_number = 10;
  // The second value is the largest signed 64-bit number. One more and the largest unsigned one
  // both stay at it instead of turning negative.
  for (const auto& [now_ms, dated] : {std::pair<std::string, std::int64_t>{"0", 0},
                                      {"9223372036854775807", INT64_MAX},
                                      {"9223372036854775808", INT64_MAX},
                                      {"18446744073709551615", INT64_MAX}}) {
    const Value made = ok(call(c, request(++call_number), "create_note",
                               R"({"title":"At )" + now_ms + R"(","text":""})", now_ms));
    const Value* id = made.is_object() ? made.find("document_id") : nullptr;
    ASSERT_NE(id, nullptr) << now_ms;
    auto document = documents::load_document(*store_, *core::domain::parse_uuid(id->as_string()));
    ASSERT_TRUE(document) << now_ms;
    EXPECT_EQ(document->created_at_unix_ms, dated) << now_ms;
  }
  // A negative time is refused while the command is read, not raised to 0.
  EXPECT_EQ(error_of(call(c, request(40), "create_note", R"({"title":"Before","text":""})", "-1")),
            EngineError::Json);
}

TEST_F(AssistantTest, CreateNoteOnAFullSelectionKeepsNothing) {
  std::string ids;
  // 1000 ids is the most a grant can list, so there is no room for the note about to be made.
  for (int i = 0; i < 1000; ++i) ids += (i ? ",\"" : "\"") + request(i) + "\"";
  const Client c = client(R"({"kind":"documents","ids":[)" + ids + "]}", kAllPermissions);
  // The client payloads are added to the dump because joining the note would rewrite them. The
  // document and its text are written before the full list is noticed, so equal dumps show that
  // the savepoint undid them.
  const std::string before = stored_rows() + dump_rows(store_->db, {sql::Sql("SELECT hex(payload) FROM assistant_clients")});
  EXPECT_EQ(error_of(call(c, request(1), "create_note", R"({"title":"One more","text":"x"})")),
            EngineError::ObjectTooLarge);
  EXPECT_EQ(stored_rows() + dump_rows(store_->db, {sql::Sql("SELECT hex(payload) FROM assistant_clients")}), before);
}

TEST_F(AssistantTest, CallTextIsBoundedAt128KiB) {
  const Client c = client();
  // The canonical text of the call with an empty text is 58 bytes long, which leaves 131014 for
  // the text itself. The letter x needs no escaping, so each adds exactly one byte: the first call
  // is 131072 bytes and passes, the second is 131073 and fails.
  const std::string frame = R"({"tool":"create_note","arguments":{"title":"T","text":""}})";
  const std::string fits(131072 - frame.size(), 'x');
  ok(call(c, request(1), "create_note", R"({"title":"T","text":")" + fits + "\"}"));
  const std::string before = stored_rows();
  EXPECT_EQ(error_of(call(c, request(2), "create_note", R"({"title":"T","text":")" + fits + "x\"}")),
            EngineError::ObjectTooLarge);
  EXPECT_EQ(stored_rows(), before);
}

TEST_F(AssistantTest, UpdateTaskNamesTheTasksDocument) {
  const std::string doc = document();
  const Client c = client();
  const Value made = ok(call(c, request(1), "create_task", R"({"document_id":")" + doc + R"(","title":"Call Ana"})"));
  const std::string task = made.find("id")->as_string();
  // The patch names the value it expects to replace; null fits a task that has no owner yet.
  const Value updated = ok(call(c, request(2), "update_task",
                                R"({"id":")" + task + R"(","patch":{"owner":{"before":null,"value":"Ana"}}})"));
  EXPECT_EQ(text_of(updated), R"({"document_id":")" + doc + R"(","id":")" + task + R"(","updated":true})");
  // The owner is Ana by now, so the expected Bo no longer matches and the change is refused.
  EXPECT_EQ(error_of(call(c, request(3), "update_task",
                          R"({"id":")" + task + R"(","patch":{"owner":{"before":"Bo","value":"Cy"}}})")),
            EngineError::Conflict);
  const Client reader = client(kAllNotes, R"({"read":true})");
  // Even an empty patch needs the write permission.
  EXPECT_EQ(error_of(call(reader, request(4), "update_task", R"({"id":")" + task + R"(","patch":{}})")),
            EngineError::AuthenticationFailed);
}

TEST_F(AssistantTest, CapturePriorityLeavesNothingStored) {
  const std::string doc = document();
  const Client c = client();
  const std::string before = stored_rows();
  // With the priority set before the call starts, nothing is written at all, and even listing the
  // tools is refused.
  capture_priority::set(true);
  EXPECT_EQ(error_of(call(c, request(1), "create_task", R"({"document_id":")" + doc + R"(","title":"T"})")),
            EngineError::CapturePriority);
  EXPECT_EQ(error_of(tools(c.token)), EngineError::CapturePriority);
  capture_priority::set(false);
  EXPECT_EQ(stored_rows(), before);

  // A recording that starts during the write undoes the task and the receipt.
  for (std::uint64_t check = 1; check <= 60; ++check) {
    capture_priority::testing::flip_at_check(check, true);
    // The same request id serves each attempt, because an undone write leaves no receipt to
    // replay.
    const JsonResult answer = call(c, request(1), "create_task", R"({"document_id":")" + doc + R"(","title":"T"})");
    // Both the armed flip and the priority itself are reset before the rows are compared and the
    // next attempt begins.
    capture_priority::testing::clear();
    capture_priority::set(false);
    if (answer) break;
    EXPECT_EQ(error_of(answer), EngineError::CapturePriority) << check;
    EXPECT_EQ(stored_rows(), before) << check;
  }
  // Exactly one receipt shows that an attempt did succeed and that the loop did not merely run out
  // of its 60 rounds.
  EXPECT_EQ(count(sql::Sql("SELECT COUNT(*) FROM assistant_receipts")), 1);
}

}  // namespace
}  // namespace zelvan::test_support
