/*
 * Sends overview commands as JSON text to a store set up by the base fixture, then checks the
 * answer, the error variant or the stored rows. The helpers of the fixture class build the command
 * text, while notebook, document, generation and version put the needed data in place first.
 * Several tests keep rows() from before a refused command and compare it afterwards, which shows
 * that the refusal wrote nothing. One test turns capture priority on by hand and has to turn it
 * off again before its later edits can commit.
 */
#include <gtest/gtest.h>

#include "capture_gate/capture_gate.h"
#include "notebook_overview/testing/overview_fixture.h"

namespace zelvan::notebook_overview {
namespace {

using core::json::Array;
using core::json::Value;

class OverviewCommands : public test_support::OverviewTest {
 protected:
  // Text only, so a test can send it through overview and look at the error; get below goes
  // through ok and suits commands that should succeed.
  std::string get_command(const Uuid& id) { return R"({"action":"get","notebook_id":")" + id_text(id) + R"("})"; }
  Value get(const Uuid& id) { return ok(overview(get_command(id))); }
  // patch is spliced in as raw JSON, so a test can send an array or another wrong shape. The fixed
  // now_ms of 5000 is what created_at_unix_ms shows on a version stored by an edit.
  JsonResult edit(const Uuid& id, const Uuid& revision, const std::string& patch) {
    return overview(R"({"action":"edit","notebook_id":")" + id_text(id) + R"(","revision_id":")" +
                    id_text(revision) + R"(","patch":)" + patch + R"(,"now_ms":5000})");
  }
  // revision is raw JSON as well: a caller passes null, or an id with its own quotes around it.
  JsonResult select(const Uuid& id, const std::string& revision) {
    return overview(R"({"action":"select","notebook_id":")" + id_text(id) + R"(","revision_id":)" + revision + "}");
  }
  JsonResult auto_update(const Uuid& id, bool enabled) {
    return overview(R"({"action":"auto_update","notebook_id":")" + id_text(id) + R"(","enabled":)" +
                    (enabled ? "true" : "false") + "}");
  }
  // The notebook's entries as a version made now would hold them.
  Array entries(const Uuid& id) {
    // EXPECT_TRUE records a failure but does not leave the function, so the return below must not
    // read made when it holds no value.
    auto made = current_note_entries(*store_, id);
    EXPECT_TRUE(made);
    return made ? *made : Array{};
  }
};

TEST_F(OverviewCommands, ANotebookWithoutVersionsListsItsNotesAndHasNothingInForce) {
  const Uuid book = notebook("Book");
  const auto plain = document("Plain", book, 20);
  const auto noted = document("Noted", book, 30);
  const auto notes = generation(noted, 1, R"({"title":"N","summary":[{"text":"s","evidence":[]}]})");
  // Filed in no notebook, so it must not appear among the two notes expected below.
  document("Elsewhere", std::nullopt);

  const Value state = get(book);
  // The exact number of members is pinned, so one added to the state has to be accounted for here.
  EXPECT_EQ(state.as_object().size(), 9u) << text_of(state);
  EXPECT_TRUE(state.find("output")->is_null());
  EXPECT_TRUE(state.find("selected_revision_id")->is_null());
  EXPECT_EQ(*state.find("automatic"), Value(true));
  EXPECT_EQ(*state.find("auto_update"), Value(false));
  EXPECT_EQ(*state.find("stale"), Value(false));
  EXPECT_EQ(*state.find("new_notes"), Value(0));
  EXPECT_EQ(*state.find("notebook")->find("name"), Value("Book"));
  const Value plain_entry = json(R"({"created_at_unix_ms":20,"document_id":")" + id_text(plain.id) +
                                 R"(","output_revision_id":null,"title":"Plain"})");
  const Value noted_entry = json(R"({"created_at_unix_ms":30,"document_id":")" + id_text(noted.id) +
                                 R"(","output_revision_id":")" + id_text(notes.id) + R"(","title":"Noted"})");
  const Array& listed = state.find("notes")->as_array();
  ASSERT_EQ(listed.size(), 2u);
  // Searched for and not indexed, so the test does not depend on the order in which the notes are
  // listed.
  EXPECT_TRUE(std::find(listed.begin(), listed.end(), plain_entry) != listed.end()) << text_of(state);
  EXPECT_TRUE(std::find(listed.begin(), listed.end(), noted_entry) != listed.end()) << text_of(state);
  // The document without an output is the one omission, and its entry there equals the one in
  // notes, with a null output_revision_id.
  EXPECT_EQ(*state.find("omissions"), Value(Array{plain_entry}));

  EXPECT_EQ(ok(overview(R"({"action":"versions","notebook_id":")" + id_text(book) + R"("})")),
            json(R"({"outputs":[],"next":null})"));
  EXPECT_EQ(error_of(overview(R"({"action":"map","notebook_id":")" + id_text(book) + R"(","command":{}})")),
            EngineError::NotFound);
  // A document's id is passed as the revision id; as no version has it, edit and select both
  // answer NotFound.
  EXPECT_EQ(error_of(edit(book, plain.id, "{}")), EngineError::NotFound);
  EXPECT_EQ(error_of(select(book, '"' + id_text(plain.id) + '"')), EngineError::NotFound);
  Uuid unknown = book;
  // Flipping one bit of the last byte gives a well-formed id that differs from that of the only
  // notebook here.
  unknown[15] ^= 1;
  EXPECT_EQ(error_of(overview(get_command(unknown))), EngineError::NotFound);
}

// Each read answers the outputs as they are stored by then: an output
// written between two reads is in force at the second, a newer one after it.
TEST_F(OverviewCommands, NoteEntriesFollowOutputsWrittenBetweenReads) {
  const Uuid book = notebook("Book");
  const auto plain = document("Plain", book, 20);
  const auto noted = document("Noted", book, 30);
  // Reads the state afresh on each call, so the answer reflects the outputs written up to that
  // moment.
  const auto revision_of = [&](const documents::Document& owner) {
    const Value state = get(book);
    for (const Value& entry : state.find("notes")->as_array()) {
      if (entry.find("document_id")->as_string() == id_text(owner.id)) return *entry.find("output_revision_id");
    }
    // Reached only if the document is not listed at all. Without the recorded failure, the null
    // returned next would look like a listed document that has no output.
    ADD_FAILURE() << "no entry";
    return Value();
  };
  EXPECT_TRUE(revision_of(noted).is_null());
  // Both documents lack an output here; the count falls to 1 after the first output of noted and
  // to 0 after that of plain.
  EXPECT_EQ(get(book).find("omissions")->as_array().size(), 2u);
  const auto first = generation(noted, 1, R"({"title":"N","summary":[{"text":"s","evidence":[]}]})");
  EXPECT_EQ(revision_of(noted), Value(id_text(first.id)));
  EXPECT_EQ(get(book).find("omissions")->as_array().size(), 1u);
  const auto second = generation(noted, 2, R"({"title":"N","summary":[{"text":"t","evidence":[]}]})");
  EXPECT_EQ(revision_of(noted), Value(id_text(second.id)));
  EXPECT_TRUE(revision_of(plain).is_null());
  generation(plain, 3, R"({"title":"P","summary":[{"text":"u","evidence":[]}]})");
  EXPECT_TRUE(get(book).find("omissions")->as_array().empty());
}

// A read of the overview runs statements whose number does not grow with
// the filed documents that have no outputs.
TEST_F(OverviewCommands, GetStatementsDoNotGrowWithDocumentsWithoutOutputs) {
  const Uuid book = notebook("Book");
  // Counts the statements that a single get runs on the store's database, by keeping the counter
  // alive around that one call.
  const auto statements = [&]() {
    test_support::StatementCount count(store_->db);
    get(book);
    return count.runs();
  };
  for (int i = 0; i < 3; ++i) document("Note " + std::to_string(i), book);
  statements();  // what a first read sets up
  const std::uint64_t few = statements();
  for (int i = 3; i < 30; ++i) document("Note " + std::to_string(i), book);
  // Has to be the very same number for 30 documents as for 3: one statement for each document
  // would add 27.
  EXPECT_EQ(statements(), few);
  // Shows that the added documents really are read, so the equal count does not come from listing
  // fewer of them.
  EXPECT_EQ(get(book).find("notes")->as_array().size(), 30u);
}

TEST_F(OverviewCommands, AutomaticForDocumentFollowsTheNotebooksSetting) {
  const Uuid book = notebook("Book");
  const auto filed = document("Filed", book);
  const auto loose = document("Loose", std::nullopt);
  const auto ask = [&](const documents::Document& d) {
    return ok(overview(R"({"action":"automatic_for_document","document_id":")" + id_text(d.id) + R"("})"));
  };
  // The setting is off until it is turned on, so even a filed document has no notebook to refresh.
  EXPECT_EQ(ask(filed), json(R"({"notebook_id":null})"));
  EXPECT_EQ(*ok(auto_update(book, true)).find("auto_update"), Value(true));
  EXPECT_EQ(ask(filed), Value(core::json::Object{{"notebook_id", id_text(book)}}));
  EXPECT_EQ(ask(loose), json(R"({"notebook_id":null})"));
  EXPECT_EQ(*ok(auto_update(book, false)).find("auto_update"), Value(false));
  EXPECT_EQ(ask(filed), json(R"({"notebook_id":null})"));

  // Turned on again first, so that the null after the deletion comes from the deletion and not
  // from the setting.
  ok(auto_update(book, true));
  // Expected to pass with version 1 even after three changes of the setting: auto_update leaves
  // the notebook's version alone.
  ok(run(R"({"op":"notebooks","command":{"action":"delete","id":")" + id_text(book) +
         R"(","expected_version":1,"now_ms":9}})"));
  EXPECT_EQ(ask(filed), json(R"({"notebook_id":null})"));
}

TEST_F(OverviewCommands, ADeletedNotebookAnswersConflictAndKeepsItsRows) {
  const Uuid book = notebook("Book");
  ok(run(R"({"op":"notebooks","command":{"action":"delete","id":")" + id_text(book) +
         R"(","expected_version":1,"now_ms":9}})"));
  // Taken after the deletion, so the comparison at the end covers the four refused commands and
  // nothing else.
  const std::string before = rows();
  EXPECT_EQ(error_of(overview(get_command(book))), EngineError::Conflict);
  EXPECT_EQ(error_of(auto_update(book, true)), EngineError::Conflict);
  EXPECT_EQ(error_of(select(book, "null")), EngineError::Conflict);
  EXPECT_EQ(error_of(overview(R"({"action":"versions","notebook_id":")" + id_text(book) + R"("})")),
            EngineError::Conflict);
  EXPECT_EQ(rows(), before);
}

TEST_F(OverviewCommands, MalformedCommandsAreRefusedBeforeAnyWork) {
  // A well-formed id that no notebook has. A command that decodes gets as far as the lookup and
  // answers NotFound, which tells it apart from the Json error of the malformed ones.
  const std::string id = "5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7c";
  // The entries cover missing, unknown and repeated keys, values of the wrong kind, unknown
  // actions and a command that is an array. 9223372036854775808 is one above the largest signed
  // 64-bit integer, and position 8 is one past the last of the eight actions.
  const std::vector<std::string> malformed = {
           R"({"action":"get"})",
           R"({"action":"get","notebook_id":")" + id + R"(","document_id":")" + id + R"("})",
           R"({"action":"get","notebook_id":")" + id + R"(","notebook_id":")" + id + R"("})",
           R"({"action":"get","notebook_id":"not-a-uuid"})",
           R"({"action":"get","notebook_id":7})",
           R"({"action":"automatic_for_document","notebook_id":")" + id + R"("})",
           R"({"action":"automatic_for_document","document_id":")" + id + R"(","x":1})",
           R"({"action":"versions","notebook_id":")" + id + R"(","before":9223372036854775808})",
           R"({"action":"versions","notebook_id":")" + id + R"(","before":"1"})",
           R"({"action":"select","notebook_id":")" + id + R"(","revision_id":1})",
           R"({"action":"edit","notebook_id":")" + id + R"(","revision_id":")" + id + R"(","now_ms":1})",
           R"({"action":"edit","notebook_id":")" + id + R"(","revision_id":")" + id + R"(","patch":{},"now_ms":1.5})",
           R"({"action":"auto_update","notebook_id":")" + id + R"(","enabled":1})",
           R"({"action":"map","notebook_id":")" + id + R"("})",
           R"({"action":"shared_map","notebook_id":")" + id + R"(","command":{}})",
           R"({"action":"forget","notebook_id":")" + id + R"("})",
           R"({"action":8,"notebook_id":")" + id + R"("})",
           R"(["get",")" + id + R"("])",
  };
  for (const std::string& command : malformed) {
    EXPECT_EQ(error_of(overview(command)), EngineError::Json) << command;
  }
  // Beside "op" and "command" the request holds nothing else.
  EXPECT_EQ(error_of(run(R"({"op":"notebook_overview","command":{"action":"get","notebook_id":")" + id +
                         R"("},"expected_version":1})")),
            EngineError::Json);
  // The action may be named by its position.
  EXPECT_EQ(error_of(overview(R"({"action":0,"notebook_id":")" + id + R"("})")), EngineError::NotFound);
}

TEST_F(OverviewCommands, TheVersionInForceIsTheChosenOneElseTheNewestModelVersion) {
  const Uuid book = notebook("Book");
  const Uuid other = notebook("Other");
  const auto first = version(book, 1, 1, "model", R"({"title":"Book"})", {}, 1000);
  // Newest by time but not by version number: 3000 against 2000 for the model version stored next,
  // and version 2 against 3.
  const auto edited = version(book, 2, 2, "user", R"({"title":"Book"})", {}, 3000);
  const auto second = version(book, 3, 3, "model", R"({"title":"Book"})", {}, 2000);
  const auto foreign = version(other, 4, 1, "model", R"({"title":"Other"})");
  const auto in_force = [&]() { return get(book).find("output")->find("id")->as_string(); };

  EXPECT_EQ(in_force(), id_text(second.id));  // the user's newer version is not in force unchosen
  Value chosen = ok(select(book, '"' + id_text(edited.id) + '"'));
  EXPECT_EQ(*chosen.find("selected_revision_id"), Value(id_text(edited.id)));
  EXPECT_EQ(*chosen.find("automatic"), Value(false));
  EXPECT_EQ(in_force(), id_text(edited.id));
  // A later model version does not displace a chosen one.
  version(book, 5, 4, "model", R"({"title":"Book"})", {}, 4000);
  EXPECT_EQ(in_force(), id_text(edited.id));

  const std::string before = rows();
  // A version of another notebook is refused with AuthenticationFailed, unlike an id that no
  // version has, which answers NotFound. The choice made earlier stays in place.
  EXPECT_EQ(error_of(select(book, '"' + id_text(foreign.id) + '"')), EngineError::AuthenticationFailed);
  EXPECT_EQ(rows(), before);

  // Version 4 arrived while the user's version was chosen; with the choice taken back it comes
  // into force.
  Value automatic = ok(select(book, "null"));
  EXPECT_EQ(*automatic.find("automatic"), Value(true));
  EXPECT_EQ(*automatic.find("output")->find("version"), Value(4));
  (void)first;
}

TEST_F(OverviewCommands, StaleAndNewNotesJudgeTheVersionAgainstTheNotebookNow) {
  const Uuid book = notebook("Book");
  const auto a = document("A", book);
  generation(a, 1, R"({"title":"A"})");
  // Holds A with its first output, as the version stored next records it. The later checks measure
  // the notebook against this snapshot.
  const Array made_from = entries(book);
  version(book, 1, 1, "model", R"({"title":"Book"})", made_from);
  Value state = get(book);
  EXPECT_EQ(*state.find("stale"), Value(false)) << text_of(state);
  EXPECT_EQ(*state.find("new_notes"), Value(0));

  // A regenerated output of a covered document: stale, but nothing new.
  generation(a, 2, R"({"title":"A2"})");
  state = get(book);
  EXPECT_EQ(*state.find("stale"), Value(true));
  EXPECT_EQ(*state.find("new_notes"), Value(0));

  // B is not among the entries the version was made from, so it counts as new even without an
  // output.
  document("B", book);
  EXPECT_EQ(*get(book).find("new_notes"), Value(1));

  // Renaming the notebook alone makes a matching version stale.
  const Uuid renamed = notebook("Renamed");
  // The title equals the notebook's name and neither side has entries, so nothing differs until
  // the rename.
  version(renamed, 2, 1, "model", R"({"title":"Renamed"})", {});
  EXPECT_EQ(*get(renamed).find("stale"), Value(false));
  ok(run(R"({"op":"notebooks","command":{"action":"rename","id":")" + id_text(renamed) +
         R"(","expected_version":1,"name":"Other name","now_ms":9}})"));
  EXPECT_EQ(*get(renamed).find("stale"), Value(true));
}

TEST_F(OverviewCommands, VersionsArePagedTwentyAtATimeNewestFirst) {
  const Uuid book = notebook("Book");
  // Time and version number rise together, so the first page runs from version 21 down to 2 and
  // leaves only version 1.
  for (std::uint8_t i = 1; i <= 21; ++i) version(book, i, i, "model", R"({"title":"Book"})", {}, i);
  const std::string first_page = R"({"action":"versions","notebook_id":")" + id_text(book) + R"("})";
  const Value page = ok(overview(first_page));
  const Array& outputs = page.find("outputs")->as_array();
  ASSERT_EQ(outputs.size(), 20u);
  EXPECT_EQ(*outputs.front().find("version"), Value(21));
  EXPECT_EQ(*outputs.back().find("version"), Value(2));
  // next is handed back unchanged as before in the following request.
  ASSERT_TRUE(page.find("next")->is_integer());
  const Value rest = ok(overview(R"({"action":"versions","notebook_id":")" + id_text(book) + R"(","before":)" +
                                 text_of(*page.find("next")) + "}"));
  ASSERT_EQ(rest.find("outputs")->as_array().size(), 1u);
  EXPECT_EQ(*rest.find("outputs")->as_array()[0].find("version"), Value(1));
  EXPECT_TRUE(rest.find("next")->is_null());

  // A page that is exactly full must not promise another one: with 20 versions next is null at
  // once.
  const Uuid twenty = notebook("Twenty");
  for (std::uint8_t i = 1; i <= 20; ++i) version(twenty, i, i, "model", R"({"title":"Twenty"})");
  EXPECT_TRUE(ok(overview(R"({"action":"versions","notebook_id":")" + id_text(twenty) + R"("})")).find("next")->is_null());
}

TEST_F(OverviewCommands, EditStoresAChosenUserVersionFromTheVersionInForce) {
  const Uuid book = notebook("Book");
  const auto model = version(book, 1, 1, "model",
                             R"({"title":"Book","summary":[{"text":"Kept","evidence":["s1"],"source_scope":"notebook_inputs"}],
                                 "decisions":[{"text":"Go","evidence":["s2"]}]})");
  // A before has to equal the section as the version in force holds it. Here its members stand in
  // another order, with text last, and it still matches. The outline, which the version lacks, is
  // given without a before.
  const std::string patch = R"({"summary":{"before":[{"evidence":["s1"],"source_scope":"notebook_inputs","text":"Kept"}],
                                           "value":["  Kept ","","New point"]},
                                "outline":{"value":["Theme"]}})";
  const Value state = ok(edit(book, model.id, patch));
  const Value& output = *state.find("output");
  EXPECT_EQ(*output.find("origin"), Value("user"));
  EXPECT_EQ(*output.find("version"), Value(2));
  EXPECT_EQ(*output.find("created_at_unix_ms"), Value(5000));
  // The edit names the version it started from as its parent and carries over that version's job
  // id.
  EXPECT_EQ(*output.find("parent_revision_id"), Value(id_text(model.id)));
  EXPECT_EQ(*output.find("job_id"), Value(id_text(model.job_id)));
  // Storing an edit also chooses it, which is why a user version is in force here without a
  // select.
  EXPECT_EQ(*state.find("selected_revision_id"), *output.find("id"));
  // "  Kept " is trimmed and matches the old entry, which keeps its evidence and scope. The empty
  // string is dropped, and "New point" matches nothing, so it starts with empty evidence and
  // children.
  EXPECT_EQ(*output.find("draft")->find("summary"),
            json(R"([{"text":"Kept","evidence":["s1"],"source_scope":"notebook_inputs"},
                     {"text":"New point","evidence":[],"children":[]}])"));
  EXPECT_EQ(*output.find("draft")->find("outline"), json(R"([{"text":"Theme","children":[],"evidence":[]}])"));
  // A section that the patch does not name is carried over unchanged.
  EXPECT_EQ(*output.find("draft")->find("decisions"), json(R"([{"text":"Go","evidence":["s2"]}])"));

  // The model version is no longer in force: editing it is stale.
  const std::string before = rows();
  // The patch is empty and cannot clash with any section, so the Conflict comes from the revision
  // id alone.
  EXPECT_EQ(error_of(edit(book, model.id, "{}")), EngineError::Conflict);
  EXPECT_EQ(rows(), before);

  // Back to the automatic choice: the model version again, the edit kept.
  Value automatic = ok(select(book, "null"));
  EXPECT_EQ(*automatic.find("output")->find("id"), Value(id_text(model.id)));
  EXPECT_EQ(ok(overview(R"({"action":"versions","notebook_id":")" + id_text(book) + R"("})"))
                .find("outputs")->as_array().size(),
            2u);

  // After reopening, the automatic choice has to come from what was stored and not from memory.
  reopen();
  EXPECT_EQ(*get(book).find("output")->find("id"), Value(id_text(model.id)));
}

TEST_F(OverviewCommands, ABadPatchStoresNothing) {
  const Uuid book = notebook("Book");
  const auto model = version(book, 1, 1, "model", R"({"title":"Book","summary":[{"text":"S","evidence":[]}]})");
  const std::string before = rows();
  // The first four patches have a wrong form: no object, a section that edits do not take, a value
  // that is no array, an item that is no text. The next two are well formed, but their before
  // differs from the version: its summary is not empty, and its absent outline is not the same as
  // [].
  const struct {
    const char* patch;
    EngineError::Variant error;
  } cases[] = {
      {R"([])", EngineError::InvalidConfig},
      {R"({"actions":{"value":[]}})", EngineError::InvalidConfig},
      {R"({"summary":{"before":[{"text":"S","evidence":[]}],"value":"S"}})", EngineError::InvalidConfig},
      {R"({"summary":{"before":[{"text":"S","evidence":[]}],"value":["S",1]}})", EngineError::InvalidConfig},
      {R"({"summary":{"before":[],"value":["S"]}})", EngineError::Conflict},
      {R"({"outline":{"before":[],"value":["T"]}})", EngineError::Conflict},
      // Sections are taken in byte order: the decisions fault is the one reported.
      {R"({"summary":{"before":null,"value":[]},"decisions":{"before":[],"value":7}})", EngineError::InvalidConfig},
      {R"({"summary":{"before":null,"value":[]},"decisions":{"before":[1],"value":[]}})", EngineError::Conflict},
  };
  for (const auto& c : cases) {
    // In the second to last case the version has no decisions, so before [] would be a Conflict by
    // itself. The answer is InvalidConfig because a section's value is checked ahead of its
    // before.
    EXPECT_EQ(error_of(edit(book, model.id, c.patch)), c.error) << c.patch;
  }
  EXPECT_EQ(rows(), before);
}

TEST_F(OverviewCommands, EditOfADeletedNotebookStoresTheVersionThenAnswersConflict) {
  const Uuid book = notebook("Book");
  const auto model = version(book, 1, 1, "model", R"({"title":"Book"})");
  ok(run(R"({"op":"notebooks","command":{"action":"delete","id":")" + id_text(book) +
         R"(","expected_version":1,"now_ms":9}})"));
  // The error comes although the version has been stored, so a caller cannot take a Conflict from
  // edit to mean that nothing changed.
  EXPECT_EQ(error_of(edit(book, model.id, "{}")), EngineError::Conflict);
  auto versions = list_outputs(*store_, book);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 2u);
  auto chosen = load_output_choice(*store_, book);
  ASSERT_TRUE(chosen);
  // The choice points at the last listed version, the edit, so both the version and its selection
  // were kept.
  EXPECT_EQ(*chosen, versions->back().id);
}

TEST_F(OverviewCommands, MapShowsTheVersionInForce) {
  const Uuid book = notebook("Book");
  const auto model = version(book, 1, 1, "model",
                             R"({"title":"Book","outline":[{"text":"Theme","evidence":[],"children":[]}]})");
  const auto map = [&](const std::string& command) {
    return overview(R"({"action":"map","notebook_id":")" + id_text(book) + R"(","command":)" + command + "}");
  };
  const Value got = ok(map(R"({"action":"get","layout_mode":"legacy"})"));
  // One node for the title, which comes first, and one for the single theme of the outline.
  ASSERT_EQ(got.find("nodes")->as_array().size(), 2u);
  EXPECT_EQ(*got.find("nodes")->as_array()[0].find("text"), Value("Book"));
  EXPECT_EQ(*got.find("layout")->find("mode"), Value("horizontal_scroll"));
  // The outer decoder accepts any value as command, so these two errors come from the map's own
  // reading of it; hence InvalidConfig and not Json.
  EXPECT_EQ(error_of(map(R"({"action":"draw"})")), EngineError::InvalidConfig);
  EXPECT_EQ(error_of(map(R"({"action":"get","viewport_width":119})")), EngineError::InvalidConfig);
  reopen();
  EXPECT_EQ(ok(map(R"({"action":"get"})")).find("nodes")->as_array()[0], got.find("nodes")->as_array()[0]);
  (void)model;
}

TEST_F(OverviewCommands, EveryActionYieldsToARecordingWithCapturePriority) {
  const Uuid book = notebook("Book");
  const auto model = version(book, 1, 1, "model", R"({"title":"Book"})");
  const auto filed = document("Filed", book);
  const std::string before = rows();
  // Stays on until it is set back below. While it is on, plain reads such as get and versions are
  // refused just like the writes.
  capture_priority::set(true);
  const std::vector<std::string> commands = {
           get_command(book),
           R"({"action":"versions","notebook_id":")" + id_text(book) + R"("})",
           R"({"action":"select","notebook_id":")" + id_text(book) + R"(","revision_id":null})",
           R"({"action":"edit","notebook_id":")" + id_text(book) + R"(","revision_id":")" + id_text(model.id) +
               R"(","patch":{},"now_ms":1})",
           R"({"action":"auto_update","notebook_id":")" + id_text(book) + R"(","enabled":true})",
           R"({"action":"automatic_for_document","document_id":")" + id_text(filed.id) + R"("})",
           R"({"action":"map","notebook_id":")" + id_text(book) + R"(","command":{"action":"get"}})",
  };
  for (const std::string& command : commands) {
    EXPECT_EQ(error_of(overview(command)), EngineError::CapturePriority) << command;
  }
  capture_priority::set(false);
  EXPECT_EQ(rows(), before);

  // A priority reserved at any point of an edit before its commit leaves
  // no version behind; once committed, the version stays.
  for (std::uint64_t check = 1;; ++check) {
    ASSERT_LT(check, 100u);
    capture_priority::testing::flip_at_check(check, true);
    const JsonResult edited = edit(book, model.id, "{}");
    // Both resets come before the rows are compared, since a flip not yet reached or a flag still
    // on would carry over into the next round.
    capture_priority::testing::clear();
    capture_priority::set(false);
    // Leaves without looking at edited: once the rows have changed, they alone decide, whatever
    // the call answered.
    if (rows() != before) break;
    EXPECT_EQ(error_of(edited), EngineError::CapturePriority) << check;
  }
  // The model version and one edit: the refused rounds added none.
  EXPECT_EQ(list_outputs(*store_, book)->size(), 2u);
}

TEST_F(OverviewCommands, ADamagedVersionIsLeftOutOfItsPage) {
  const Uuid book = notebook("Book");
  std::vector<Uuid> ids;
  // ids[i - 1] belongs to version i, so ids[16] is version 17. Counting down 21, 20, 19, 18, 17
  // makes it the 5th newest.
  for (std::uint8_t i = 1; i <= 21; ++i) ids.push_back(version(book, i, i, "model", R"({"title":"Book"})", {}, i).id);
  // The 5th newest no longer opens.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE notebook_outputs SET payload=x'00' WHERE id=?1"),
                           {core::domain::format_uuid(ids[16])}));
  const Value page = ok(overview(R"({"action":"versions","notebook_id":")" + id_text(book) + R"("})"));
  const Array& outputs = page.find("outputs")->as_array();
  // The damaged version still takes up one of the 20 places of its page, so 19 come back and only
  // version 1 is left for the next page.
  ASSERT_EQ(outputs.size(), 19u);
  EXPECT_EQ(*outputs[3].find("version"), Value(18));
  EXPECT_EQ(*outputs[4].find("version"), Value(16));
  const Value rest = ok(overview(R"({"action":"versions","notebook_id":")" + id_text(book) + R"(","before":)" +
                                 text_of(*page.find("next")) + "}"));
  ASSERT_EQ(rest.find("outputs")->as_array().size(), 1u);
  // Loaded by itself the version fails with an error other than NotFound, so damage is not
  // mistaken for absence.
  EXPECT_NE(load_output(*store_, ids[16]).error().variant, EngineError::NotFound);
}

}  // namespace
}  // namespace zelvan::notebook_overview
