// The "documents" family through the engine's C interface: every answer as
// a caller sees it, refused commands that leave the notebook untouched, and
// what survives a close and a reopen.
#include "document_edits/document_actions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "documents/capture_sources.h"
#include "documents/testing/engine_calls.h"

namespace zelvan::documents {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

using test_support::parse;
using test_support::take;
using test_support::text_of;

// The helpers paste ids and titles straight into JSON text, so an argument must need no escaping:
// a quote in a title would break the command.
class DocumentActionsTest : public test_support::EngineCallsTest {
 protected:
  // A recording left capturing.
  std::string new_recording(const std::string& title) {
    // The recording is created at 50 ms and never finished here, so a test that needs a closed
    // recording sends "finish" itself. The returned id also names the recording's document and its
    // audio block, which the tests use interchangeably.
    return ok(R"({"op":"create","title":")" + title + R"(","now_ms":50})").find("capture")->find("recording_id")
        ->as_string();
  }
  // Goes through "get" and expects success; a test that expects a refusal uses docs_code instead.
  Value view(const std::string& id) { return docs(R"({"op":"get","id":")" + id + R"("})"); }
  // Dereferences each lookup unchecked, so the document must exist and be readable.
  std::uint64_t version_of(const std::string& id) {
    return *view(id).find("document")->find("version")->to_u64();
  }

  // Serves as a snapshot for equality checks. The payloads are included as hex, so even a write
  // that leaves id and version alone shows up as a difference, and the fixed ORDER BY keeps two
  // dumps of the same rows identical.
  std::string stored_rows() {
    return dump({sql::Sql("SELECT id||'|'||version||'|'||hex(payload) FROM documents ORDER BY id"),
              sql::Sql("SELECT id||'|'||document_id||'|'||position||'|'||version||'|'||hex(payload) "
                       "FROM note_blocks ORDER BY id"),
              sql::Sql("SELECT recording_id||'|'||document_id FROM document_recordings ORDER BY recording_id"),
              sql::Sql("SELECT id||'|'||version||'|'||hex(payload) FROM notes ORDER BY id")});
  }
  // Links and blocks go before the documents they refer to, so no row points at a deleted document
  // in between. The notes stay, which leaves recordings that have no document.
  void forget_documents() {
    alter(sql::Sql("DELETE FROM document_recordings"));
    alter(sql::Sql("DELETE FROM note_blocks"));
    alter(sql::Sql("DELETE FROM documents"));
  }
};

// Keeps the order of the list, so comparing its result checks the sequence as well as the
// membership.
std::vector<std::string> ids_of(const Value& list) {
  std::vector<std::string> out;
  for (const Value& item : list.as_array()) out.push_back(item.find("id")->as_string());
  return out;
}

TEST_F(DocumentActionsTest, ARecordingShowsItsOwnDocument) {
  const std::string id = new_recording("Standup");
  // Both commands must lead to the same document, because a recording's document carries the
  // recording's own id.
  for (const std::string& command : {R"({"op":"get","id":")" + id + R"("})",
                                     R"({"op":"for_recording","recording_id":")" + id + R"("})"}) {
    const Value shown = docs(command);
    EXPECT_EQ(shown.find("document")->find("id")->as_string(), id);
    EXPECT_EQ(shown.find("document")->find("title")->as_string(), "Standup");
    ASSERT_EQ(shown.find("blocks")->as_array().size(), 1u);
    EXPECT_EQ(shown.find("blocks")->as_array()[0].find("kind")->as_string(), "audio");
    EXPECT_EQ(shown.find("recording")->find("title")->as_string(), "Standup");
    EXPECT_NE(shown.find("recordings")->find(id), nullptr);
  }
  // The shown title follows the recording until the user sets one.
  EXPECT_EQ(docs_code(R"({"op":"rename","id":")" + id + R"(","expected_title":"Other","title":"X","now_ms":60})"),
            "conflict");
  // The expected title is compared with the title as shown, here the one taken from the recording.
  // Success trims the new title, marks it as overridden and raises the version from 1 to 2.
  const Value renamed =
      docs(R"({"op":"rename","id":")" + id + R"(","expected_title":"Standup","title":"  Weekly  ","now_ms":60})");
  EXPECT_EQ(renamed.find("title")->as_string(), "Weekly");
  EXPECT_EQ(*renamed.find("title_overridden"), Value(true));
  EXPECT_EQ(*renamed.find("version"), Value(2));
  // The expected title is right this time, so the refusal comes from the blank new title alone.
  EXPECT_EQ(docs_code(R"({"op":"rename","id":")" + id + R"(","expected_title":"Weekly","title":"  ","now_ms":60})"),
            "invalid_config");
}

TEST_F(DocumentActionsTest, TextBlocksAreVersionedAndComparedBeforeTheyChange) {
  const std::string document = new_document("Page", 100);
  // The value is copied out because find points into the answer, and that answer is a temporary
  // that ends with the statement.
  const Value created = view(document).find("document") ? *view(document).find("document") : Value();
  EXPECT_EQ(*created.find("version"), Value(1));
  EXPECT_EQ(created.find("source_endpoint_id")->as_string().size(), 64u);

  const Value first = add_text(document, "one", 300);
  EXPECT_EQ(*first.find("position"), Value(0));
  const std::string block = first.find("id")->as_string();
  // The second block lands one step of 1024 after the first, which stands at 0. Its time of 250 is
  // earlier than the 300 of the first add, which sets up the timestamp check below.
  EXPECT_EQ(*add_text(document, "two", 250).find("position"), Value(1024));
  // Creation gives version 1 and each added block raises it by one: 1 + 2 = 3.
  EXPECT_EQ(version_of(document), 3u);
  // Time never moves back.
  EXPECT_EQ(*view(document).find("document")->find("updated_at_unix_ms"), Value(300));

  const std::string edit =
      R"({"op":"edit_text","block_id":")" + block + R"(","before":"one","value":"uno","now_ms":400})";
  // Replacing "one" with "uno" takes the block from version 1 to 2 and the document from 3 to 4.
  // The second call finds the new value in place and answers the same block, so the document stays
  // at 4.
  EXPECT_EQ(*docs(edit).find("version"), Value(2));
  EXPECT_EQ(*docs(edit).find("version"), Value(2));  // repeated: nothing written
  EXPECT_EQ(version_of(document), 4u);
  // The block holds "uno", which is neither the stated old text "x" nor the wanted "y", so the
  // edit is refused.
  EXPECT_EQ(docs_code(R"({"op":"edit_text","block_id":")" + block + R"(","before":"x","value":"y","now_ms":1})"),
            "conflict");
  // This command compares versions instead of text: the caller names 1 while the block is at 2.
  EXPECT_EQ(docs_code(R"({"op":"update_text","block_id":")" + block +
                      R"(","expected_version":1,"text":"z","now_ms":1})"),
            "conflict");
  const Value updated = docs(R"({"op":"update_text","block_id":")" + block +
                             R"(","expected_version":2,"text":"dos","now_ms":500})");
  EXPECT_EQ(text_of(*updated.find("data")), R"({"text":"dos"})");

  reopen();
  const Value shown = view(document);
  ASSERT_EQ(shown.find("blocks")->as_array().size(), 2u);
  // Comparing the full text of the block with the answer given before the close shows that the
  // reopened notebook returns exactly what was acknowledged.
  EXPECT_EQ(text_of(shown.find("blocks")->as_array()[0]), text_of(updated));
  // One for the creation, two for the adds, one for the edit and one for the update make 5; the
  // repeated edit and the refused ones add nothing.
  EXPECT_EQ(*shown.find("document")->find("version"), Value(5));
}

TEST_F(DocumentActionsTest, MovesAndRemovalsKeepOrderAndVersions) {
  const std::string document = new_document();
  std::vector<std::string> blocks;
  for (const char* text : {"a", "b", "c"}) blocks.push_back(add_text(document, text).find("id")->as_string());
  // An empty before argument becomes JSON null, which asks for the end of the document.
  const auto move = [&](const std::string& block, const std::string& before) {
    return R"({"op":"move_block","block_id":")" + block + R"(","before_id":)" +
           (before.empty() ? std::string("null") : "\"" + before + "\"") + R"(,"now_ms":700})";
  };
  // Last before first: -1024, and only that row changes.
  const std::string before = stored_rows();
  const Value moved = docs(move(blocks[2], blocks[0]));
  EXPECT_EQ(*moved.find("position"), Value(-1024));
  // A move changes the position but not the block's version, so a caller holding version 1 can
  // still edit or remove the block afterwards.
  EXPECT_EQ(*moved.find("version"), Value(1));
  const std::string after = stored_rows();
  // Cuts the line of each unmoved block out of the first dump, from its id to the line end, and
  // looks for the same text in the second. A rewritten payload would make the search fail.
  for (const std::string& untouched : {blocks[0], blocks[1]}) {
    const auto line = before.substr(before.find(untouched + "|"));
    EXPECT_NE(after.find(line.substr(0, line.find('\n'))), std::string::npos);
  }
  // A midpoint, rounded toward zero: between -1024 and 0.
  EXPECT_EQ(*docs(move(blocks[1], blocks[0])).find("position"), Value(-512));
  // Before itself, and to where it already stands, change nothing.
  const std::string settled = stored_rows();
  // The first move names the block as its own target and the second sends the last block to the
  // end. Both return before any write, so the document's version stays as well.
  docs(move(blocks[0], blocks[0]));
  docs(move(blocks[0], ""));
  EXPECT_EQ(stored_rows(), settled);

  // Removal is versioned; a repeat answers the block unchanged.
  const std::string remove = R"({"op":"remove_block","block_id":")" + blocks[1] +
                             R"(","expected_version":1,"removed":true,"now_ms":800})";
  EXPECT_EQ(*docs(remove).find("version"), Value(2));
  // The expected version 1 is stale by now, yet the call succeeds because the wanted state is
  // compared before the version.
  EXPECT_EQ(*docs(remove).find("version"), Value(2));
  // A removed block can neither be the target of a move nor be moved itself.
  EXPECT_EQ(docs_code(move(blocks[0], blocks[1])), "conflict");
  EXPECT_EQ(docs_code(move(blocks[1], "")), "conflict");
  EXPECT_EQ(ids_of(docs(R"({"op":"removed_blocks","id":")" + document + R"("})")), (std::vector{blocks[1]}));
  EXPECT_EQ(ids_of(*view(document).find("blocks")), (std::vector{blocks[2], blocks[0]}));
  // Restoring is a real change here, so the stale version 1 is refused; the next command names 2
  // and gets 3.
  EXPECT_EQ(docs_code(R"({"op":"remove_block","block_id":")" + blocks[1] +
                      R"(","expected_version":1,"removed":false,"now_ms":800})"),
            "conflict");
  EXPECT_EQ(*docs(R"({"op":"remove_block","block_id":")" + blocks[1] +
                  R"(","expected_version":2,"removed":false,"now_ms":800})")
                 .find("version"),
            Value(3));
  // The restored block comes back between the other two because removal left its position of -512
  // in place.
  EXPECT_EQ(ids_of(*view(document).find("blocks")), (std::vector{blocks[2], blocks[1], blocks[0]}));
  EXPECT_EQ(docs_code(R"({"op":"removed_blocks","id":"00000000-0000-4000-8000-000000000000"})"), "not_found");
}

TEST_F(DocumentActionsTest, ARecordingBeingCapturedCannotLeaveItsDocument) {
  const std::string id = new_recording("Live");
  // The block is addressed by the recording's id, which the recording's audio block shares.
  const std::string remove = R"({"op":"remove_block","block_id":")" + id +
                             R"(","expected_version":1,"removed":true,"now_ms":90})";
  // The patch gives the flag as an object with before and value; the archive command further down
  // writes the same pair as an array.
  const std::string trash = R"({"op":"organize","id":")" + id +
                            R"(","patch":{"trashed":{"before":false,"value":true}},"now_ms":90})";
  const std::string before = stored_rows();
  EXPECT_EQ(docs_code(remove), "conflict");
  EXPECT_EQ(docs_code(trash), "conflict");
  // Equal dumps show that the refusals came before any row was written.
  EXPECT_EQ(stored_rows(), before);
  // Archiving is no obstacle.
  docs(R"({"op":"organize","id":")" + id + R"(","patch":{"archived":[false,true]},"now_ms":90})");

  ok(R"({"op":"finish","id":")" + id + R"("})");
  // The strings refused above are sent again unchanged once the recording is finished. The block
  // is still at version 1, since organizing raises only the document's version.
  EXPECT_EQ(*docs(trash).find("organization")->find("trashed"), Value(true));
  EXPECT_EQ(*docs(remove).find("removed"), Value(true));
}

TEST_F(DocumentActionsTest, RefusedCommandsRunNothing) {
  const std::string document = new_document();
  const std::string block = add_text(document, "a").find("id")->as_string();
  const std::string before = stored_rows();
  // Each entry breaks the contract in its own way, among them a missing id, a repeated key, an op
  // in the wrong case, an op number out of range, a malformed id, a number where a boolean belongs
  // and a null filter.
  const std::string refused[] = {
      R"({"op":"get"})",
      R"({"op":"get","id":")" + document + R"(","id":")" + document + R"("})",
      R"({"op":"Get","id":")" + document + R"("})",
      R"({"op":19,"id":")" + document + R"("})",
      R"({"op":"get","id":"nope"})",
      R"(["move_block",")" + block + R"(",5])",
      R"({"op":"remove_block","block_id":")" + block + R"(","expected_version":1,"removed":1,"now_ms":1})",
      R"({"op":"begin_attachment","id":")" + document + R"(","file_name":"f","media_type":"m","kind":"File"})",
      R"({"op":"list","filter":null})",
  };
  for (const std::string& command : refused) {
    // The whole answer is compared, so code and message must be the same for every kind of
    // malformed command.
    EXPECT_EQ(raw(R"({"op":"documents","command":)" + command + "}"),
              parse(R"({"error":{"code":"invalid_request","message":"invalid JSON contract"},"ok":false})"))
        << command;
  }
  // Index tags, "op" last and array forms decode alike.
  const Value shown = view(document);
  // The number 1 selects "get" just as the name does, in the array form and in the object form,
  // and the unknown key "x" is ignored.
  EXPECT_EQ(docs(R"([1,")" + document + R"("])"), shown);
  EXPECT_EQ(docs(R"({"id":")" + document + R"(","x":[1],"op":1})"), shown);
  EXPECT_EQ(stored_rows(), before);
}

TEST_F(DocumentActionsTest, AlteredRowsFailAuthentication) {
  // on_block tells whether the statement's ?1 is bound to the block's id or to the document's.
  struct Case {
    const char* name;
    sql::Sql statement;
    bool on_block;
  };
  const Case cases[] = {
      {"document version", sql::Sql("UPDATE documents SET version=version+1 WHERE id=?1"), false},
      {"block position", sql::Sql("UPDATE note_blocks SET position=position+1 WHERE id=?1"), true},
      {"block version", sql::Sql("UPDATE note_blocks SET version=version+1 WHERE id=?1"), true},
      {"block payload", sql::Sql("UPDATE note_blocks SET payload=(SELECT payload FROM note_blocks b "
                                 "WHERE b.id<>note_blocks.id LIMIT 1) WHERE id=?1"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string document = new_document();
    const std::string block = add_text(document, "a").find("id")->as_string();
    // The second block guarantees that the payload case has another row to take from.
    add_text(document, "b");
    alter(c.statement, {c.on_block ? block : document});
    // Taken after the alteration, so the final comparison shows that neither the failed reads nor
    // the listing repaired or rewrote a row.
    const std::string rows = stored_rows();
    EXPECT_EQ(docs_code(R"({"op":"get","id":")" + document + R"("})"), "authentication_failed");
    // The library still lists: a document that cannot be read is left out.
    const std::vector<std::string> listed = ids_of(docs(R"({"op":"list"})"));
    // A plain listing reads no blocks, so a document with an altered block still appears once,
    // while an altered document row is left out.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), document), c.on_block ? 1 : 0);
    if (c.on_block) {
      // The answer is the failed read and not a conflict, because the block is loaded before its
      // version is compared.
      EXPECT_EQ(docs_code(R"({"op":"update_text","block_id":")" + block +
                          R"(","expected_version":1,"text":"x","now_ms":1})"),
                "authentication_failed");
    }
    EXPECT_EQ(stored_rows(), rows);
  }
}

TEST_F(DocumentActionsTest, TheLibraryListsFiltersAndOrders) {
  // The four documents are set up so that "budget" occurs in a's tag, b's title, c's text and d's
  // removed block, each reached by a different path of the search.
  const std::string a = new_document("Alpha", 10);
  const std::string b = new_document("beta budget", 20);
  const std::string c = new_document("Gamma", 30);
  const std::string d = new_document("Delta", 40);
  add_text(c, "the BUDGET for May", 35);
  const std::string removed = add_text(d, "budget", 45).find("id")->as_string();
  // The removal time of 41 is earlier than d's last change at 45, so d keeps 45 and still sorts
  // ahead of c at 35.
  docs(R"({"op":"remove_block","block_id":")" + removed + R"(","expected_version":1,"removed":true,"now_ms":41})");
  // Both spellings normalise and fold to the same tag, so a ends up with one.
  docs(R"({"op":"organize","id":")" + a + R"(","patch":{"pinned":{"before":false,"value":true},)"
       R"("add_tags":["  Team   Budget ","team budget"]},"now_ms":5})");

  const auto list = [&](const std::string& query, const std::string& filter) {
    return ids_of(docs(R"({"op":"list","query":")" + query + R"(","filter":)" + filter + "}"));
  };
  // Pinned first, then newest change first.
  EXPECT_EQ(ids_of(docs(R"({"op":"list"})")), (std::vector{a, d, c, b}));
  // The query is trimmed and matched without regard to case: a by its tag, c by its text, b by its
  // title. Text in d's removed block does not count.
  EXPECT_EQ(list(" Budget ", "{}"), (std::vector{a, c, b}));
  EXPECT_EQ(list("", R"({"tags":["TEAM  budget"]})"), (std::vector{a}));
  EXPECT_EQ(list("", R"({"kind":"text"})"), (std::vector{c}));  // d's only text block is removed
  EXPECT_EQ(list("budget", R"({"kind":"text"})"), (std::vector{c}));
  // The kind is compared exactly, unlike the query and the tags.
  EXPECT_EQ(list("", R"({"kind":"Text"})"), std::vector<std::string>{});
  // Titles are compared in lower case, so "beta budget" comes before "Delta"; the filter on pinned
  // drops a.
  EXPECT_EQ(list("", R"({"sort":"title","pinned":false})"), (std::vector{b, d, c}));
  // Both bounds are inclusive, so equal bounds still find the document created at exactly 20.
  EXPECT_EQ(list("", R"({"created_from_ms":20,"created_until_ms":20})"), (std::vector{b}));
  EXPECT_EQ(docs_code(R"({"op":"list","filter":{"created_from_ms":2,"created_until_ms":1}})"), "invalid_config");
  // The id only has to be well formed here: asking for unfiled documents and for a folder at once
  // is refused before any lookup.
  EXPECT_EQ(docs_code(R"({"op":"list","filter":{"unfiled":true,"notebook_id":")" + a + R"("}})"), "invalid_config");
  EXPECT_EQ(docs_code(R"({"op":"list","filter":{"tags":["  "]}})"), "invalid_config");

  docs(R"({"op":"organize","id":")" + b + R"(","patch":{"archived":[false,true]},"now_ms":50})");
  // With both flags set, c belongs to the trash and no longer to the archive.
  docs(R"({"op":"organize","id":")" + c + R"(","patch":{"archived":[false,true],"trashed":[false,true]},"now_ms":50})");
  EXPECT_EQ(list("", R"({"scope":"archived"})"), (std::vector{b}));
  EXPECT_EQ(list("", R"({"scope":"trash"})"), (std::vector{c}));
  EXPECT_EQ(list("", R"({"scope":{"all":null}})").size(), 4u);
}

TEST_F(DocumentActionsTest, OrganizeComparesFlagsAndKeepsTagsNormalised) {
  const std::string a = new_document();
  const auto organize = [&](const std::string& patch) {
    return R"({"op":"organize","id":")" + a + R"(","patch":)" + patch + R"(,"now_ms":900})";
  };
  EXPECT_EQ(*docs(organize(R"({"pinned":[false,true]})")).find("version"), Value(2));
  EXPECT_EQ(*docs(organize(R"({"pinned":[false,true]})")).find("version"), Value(2));  // already so
  EXPECT_EQ(*docs(organize(R"({"pinned":[true,false]})")).find("version"), Value(3));
  EXPECT_EQ(*docs(organize(R"({"pinned":[true,false]})")).find("version"), Value(3));  // already unpinned
  // The pin is off by now, which matches neither the stated old value nor the wanted one.
  EXPECT_EQ(docs_code(organize(R"({"pinned":[true,true]})")), "conflict");

  const Value tagged = docs(organize(R"({"add_tags":["Work","work"," x  y "]})"));
  // The first spelling of a tag wins, and runs of white space inside a tag shrink to one space.
  EXPECT_EQ(text_of(*tagged.find("organization")->find("tags")), R"(["Work","x y"])");
  // Removals run before additions, so the old "Work" goes and "work" is appended at the end with
  // its new spelling.
  const Value moved = docs(organize(R"({"remove_tags":["WORK"],"add_tags":["work"]})"));
  EXPECT_EQ(text_of(*moved.find("organization")->find("tags")), R"(["x y","work"])");
  const std::uint64_t version = *moved.find("version")->to_u64();
  EXPECT_EQ(*docs(organize(R"({"add_tags":["WORK"]})")).find("version"), Value(version));

  std::string many = "[";
  // Produces 65 entries but only two distinct tags, t0 and t1. The refusal shows that the limit of
  // 64 counts the entries as sent, before duplicates are dropped.
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "\"t" + std::to_string(i % 2) + "\"";
  many += "]";
  const std::string before = stored_rows();
  EXPECT_EQ(docs_code(organize(R"({"add_tags":)" + many + "}")), "object_too_large");
  std::string distinct = "[";
  // 63 new tags pass the limit on one patch, but with the two already present the document would
  // hold 65.
  for (int i = 0; i < 63; ++i) distinct += std::string(i ? "," : "") + "\"d" + std::to_string(i) + "\"";
  distinct += "]";
  EXPECT_EQ(docs_code(organize(R"({"add_tags":)" + distinct + "}")), "object_too_large");
  // One byte over the limit of 256 for a single tag.
  EXPECT_EQ(docs_code(organize(R"({"add_tags":[")" + std::string(257, 'x') + R"("]})")), "invalid_config");
  EXPECT_EQ(stored_rows(), before);
}

TEST_F(DocumentActionsTest, RecordingsWithoutADocumentAreGivenOneAgain) {
  const std::string id = new_recording("Solo");
  ok(R"({"op":"finish","id":")" + id + R"("})");
  const Value original = view(id);
  forget_documents();
  // Before every list.
  EXPECT_EQ(ids_of(docs(R"({"op":"list","filter":{"scope":"all"}})")), (std::vector{id}));
  const Value again = view(id);
  // The document made again from the recording carries no source endpoint and takes its title from
  // the recording.
  EXPECT_EQ(again.find("document")->find("source_endpoint_id"), nullptr);
  EXPECT_EQ(again.find("document")->find("title")->as_string(), "Solo");
  EXPECT_EQ(again.find("blocks")->as_array().size(), 1u);
  // And at the open.
  forget_documents();
  reopen();
  EXPECT_EQ(view(id).find("blocks")->as_array().size(), 1u);
  const std::string rows = stored_rows();
  // Looking up by recording answers the same value as "get", and the dumps on both sides show that
  // it writes nothing once the document exists.
  EXPECT_EQ(docs(R"({"op":"for_recording","recording_id":")" + id + R"("})"), view(id));
  EXPECT_EQ(stored_rows(), rows);
}

TEST_F(DocumentActionsTest, AnUnlinkedCaptureGroupRecordingIsLeftAlone) {
  // The engine is closed first because the test opens the same notebook directly below.
  take(zelvan_close());
  std::string grouped;
  {
    // The inner scope ends the direct use of the store before the engine opens the notebook again.
    auto store = test_support::open_notebook(folder_.path(), kKeyFill);
    ASSERT_NE(store, nullptr);
    // Two sources make this a capture group, the case that is not given a document again by
    // itself.
    const note_record::CaptureSource sources[] = {note_record::CaptureSource::Microphone,
                                                  note_record::CaptureSource::SystemAudio};
    auto made = capture_sources::create_recording(*store, "Call", 10, std::nullopt, sources,
                                                  core::domain::parse_uuid(*core::new_id()));
    ASSERT_TRUE(made);
    grouped = core::domain::format_uuid(made->notes[0].capture.recording_id);
    ASSERT_TRUE(sql::execute_batch(store->db, sql::Sql("DELETE FROM document_recordings; DELETE FROM note_blocks; "
                                                       "DELETE FROM documents;")));
  }
  open();
  // Neither the open nor the lookup by recording made a document, and the list with every scope
  // stays empty too.
  EXPECT_EQ(docs_code(R"({"op":"for_recording","recording_id":")" + grouped + R"("})"), "not_found");
  EXPECT_EQ(docs(R"({"op":"list","filter":{"scope":"all"}})").as_array().size(), 0u);
}

TEST_F(DocumentActionsTest, ADamagedRecordingStopsNeitherTheOpenNorTheList) {
  const std::string damaged = new_recording("Broken");
  ok(R"({"op":"finish","id":")" + damaged + R"("})");
  const std::string sound = new_recording("Sound");
  ok(R"({"op":"finish","id":")" + sound + R"("})");
  take(zelvan_close());
  {
    // Works on the database file directly while the engine is closed, so the next open meets the
    // changed rows.
    auto db = sql::open_connection((folder_.path() / "notebook.sqlite3").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(sql::execute_batch(*db, sql::Sql("DELETE FROM document_recordings; DELETE FROM note_blocks; "
                                                 "DELETE FROM documents;")));
    auto row = sql::query_row<sql::Bytes>(*db, sql::Sql("SELECT payload FROM notes WHERE id=?1"), {damaged});
    ASSERT_TRUE(row);
    sql::Bytes payload = std::get<0>(*row);
    // Flipping one bit in the middle keeps the payload's length but makes it fail authentication
    // when it is read.
    payload[payload.size() / 2] ^= 0x01;
    ASSERT_TRUE(sql::execute(*db, sql::Sql("UPDATE notes SET payload=?2 WHERE id=?1"), {damaged, payload}));
  }
  open();
  // The sound recording gets its document back although the damaged one cannot be read; asking for
  // the damaged one by id still reports the failure.
  EXPECT_EQ(ids_of(docs(R"({"op":"list"})")), (std::vector{sound}));
  EXPECT_EQ(docs_code(R"({"op":"for_recording","recording_id":")" + damaged + R"("})"), "authentication_failed");
}

}  // namespace
}  // namespace zelvan::documents
