/*
 * Checks the entries of a share against records saved in a notebook store: helpers write
 * documents, blocks, recordings and overviews, build_shared_documents runs over them, and the JSON
 * that comes out is compared. The tests go from the exact text of one note, through the choice of
 * transcript and notes, to notebooks, overviews, damaged records and the stop when a recording
 * takes priority. The small tags given to the helpers become the first byte of an id, so expected
 * ids can be read off them: tag 9 gives an id that starts with 09. Tests that expect a failure
 * call the build directly, since the shared helper reports a failed build as a test failure.
 */
#include "sharing/shared_documents.h"

#include <gtest/gtest.h>

#include "capture_gate/capture_gate.h"
#include "documents/capture_sources.h"
#include "documents/folders.h"
#include "notebook_overview/testing/overview_fixture.h"
#include "recordings/notes.h"
#include "translations/translation_store.h"

namespace zelvan::sharing {
namespace {

namespace nr = note_record;
using core::json::Value;

class SharedDocumentsTest : public test_support::OverviewTest {
 protected:
  // The share id is the same throughout, because the build reads only the kind, the resource id
  // and the media flag. Media is off unless a test asks for it.
  SharedScope scope_of(std::string kind, const Uuid& id, bool media = false) {
    SharedScope scope;
    scope.share_id = "3c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
    scope.resource_kind = std::move(kind);
    scope.resource_id = id;
    scope.include_media = media;
    return scope;
  }
  // After a failed build the test goes on with an empty list, so the error detail is printed here,
  // where it is still at hand.
  std::vector<Value> built(const SharedScope& scope) {
    auto entries = build_shared_documents(*store_, scope);
    EXPECT_TRUE(entries) << (entries ? "" : entries.error().detail);
    return entries ? *entries : std::vector<Value>();
  }
  // Keeps the order of the entries, so comparing the result checks the order of the share as well
  // as its content.
  std::vector<std::string> ids(const std::vector<Value>& entries) {
    std::vector<std::string> out;
    for (const Value& entry : entries) out.push_back(entry.find("id")->as_string());
    return out;
  }
  // A block of any kind and data, stored after the document's others.
  void block(const documents::Document& owner, std::string kind, std::string_view data, bool removed = false) {
    documents::NoteBlock made;
    made.id = documents::new_uuid().value();
    made.document_id = owner.id;
    // Asked for before the insert, so blocks take their places in the order of the calls.
    made.position = documents::next_block_position(*store_, owner.id).value();
    made.kind = std::move(kind);
    made.data = json(data);
    made.removed = removed;
    // Writes the block's row and leaves the document's row alone. A failed ASSERT in a helper
    // leaves only the helper, not the test that called it.
    ASSERT_TRUE(documents::insert_note_block_row(store_->db, made, documents::seal_note_block(*store_, made).value()));
  }
  // Works on its own copy, so the caller's document is out of date afterwards and good only for
  // what did not change, such as its id. The flags have to be set before the next version is made,
  // because that step yields the payload that is stored.
  void organize(documents::Document document, bool trashed, bool archived) {
    document.organization.trashed = trashed;
    document.organization.archived = archived;
    const auto sealed = documents::next_document_version(*store_, document, 50);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(documents::update_document_row(store_->db, document, *sealed));
  }
  // A recording of the document, changed by `fill` and saved.
  nr::NotebookNote recording(const documents::Document& owner, const std::function<void(nr::NotebookNote&)>& fill) {
    // The recording is created and finished first, and `fill` then changes the finished note
    // before it is saved. The transcripts, generations and edits a test adds are therefore stored
    // in the order it pushed them, which is the order the build searches.
    auto created = capture_sources::create_note(*store_, "Call", 20, owner.id);
    EXPECT_TRUE(created) << (created ? "" : created.error().detail);
    auto note = recordings::finish_recording(*store_, core::domain::format_uuid(created->capture.recording_id));
    EXPECT_TRUE(note) << (note ? "" : note.error().detail);
    fill(*note);
    EXPECT_TRUE(recordings::save_note(*store_, *note, false, false));
    return *note;
  }
  // The tag sets the revision's id, its time and its segment's text. Tag 9 gives revision
  // 09000000-..., segment id 09010000-... and the text "segment 9".
  static nr::TranscriptBundle transcript(const nr::NotebookNote& note, std::uint8_t tag, nr::RevisionSource source) {
    nr::TranscriptBundle bundle;
    bundle.revision.id = Uuid{tag};
    bundle.revision.recording_id = note.capture.recording_id;
    bundle.revision.created_at_unix_ms = tag;
    bundle.revision.source = source;
    nr::TranscriptSegment segment;
    segment.id = Uuid{tag, 1};
    segment.transcript_revision_id = bundle.revision.id;
    segment.end_ms = 900;
    segment.text = "segment " + std::to_string(tag);
    bundle.segments.push_back(segment);
    bundle.model_id = "model-a";
    return bundle;
  }
  // The link to a transcript is the id alone: transcript_tag 2 names the revision that
  // transcript() makes with tag 2. The second byte of the id, 2 here, 1 for segments and 3 for
  // edits, keeps ids with the same tag apart.
  static nr::Generation generation(std::uint8_t tag, std::uint8_t transcript_tag) {
    nr::Generation made;
    made.id = Uuid{tag, 2};
    made.transcript_revision_id = Uuid{transcript_tag};
    made.model_id = "model-a";
    // The title carries the tag, so a test can tell from it which generation was shared.
    made.draft = *nr::read_draft_notes(json(R"({"title":"Draft )" + std::to_string(tag) + R"(","summary":[],)" +
                                            R"("decisions":[],"actions":[],"questions":[]})"));
    return made;
  }
  static nr::UserNoteRevision edit(const nr::NotebookNote& note, std::uint8_t tag) {
    nr::UserNoteRevision made;
    made.id = Uuid{tag, 3};
    made.recording_id = note.capture.recording_id;
    // Each edit has the same time, so the one that is shared can only be picked by its place in
    // the list.
    made.created_at_unix_ms = 70;
    made.body_markdown = "mine " + std::to_string(tag);
    return made;
  }
};

TEST_F(SharedDocumentsTest, ANoteEntryHoldsItsTextBlocksAndRecordingInSortedForm) {
  const documents::Document note = document("Minutes", std::nullopt);
  // Six blocks go in and three come out: "Markdown" and "image" are not shared kinds, and the last
  // block is removed.
  block(note, "text", R"({"text":"typed"})");
  block(note, "heading", R"({"text":"Plan","level":2})");
  // The text is a number, so the block is kept with empty text and shows up below as "markdown:".
  block(note, "markdown", R"({"text":5})");
  block(note, "Markdown", R"({"text":"other case"})");
  block(note, "image", R"({"asset_id":"x"})");
  block(note, "text", R"({"text":"gone"})", true);
  recording(note, [](nr::NotebookNote& n) {
    n.transcripts.push_back(transcript(n, 9, nr::RevisionSource::Model));
    nr::Generation made = generation(4, 9);
    // Replaces the plain draft with one that has an unknown key, a null owner and a nested outline
    // topic. The expected text further down lacks "extra", keeps the null and has an empty
    // "unstructured" list.
    made.draft = *nr::read_draft_notes(json(
        R"({"title":"T","summary":[{"text":"s","evidence":["e"],"extra":1}],"decisions":[],"questions":[],)"
        R"("actions":[{"task":"do","owner":null,"due_date":"2026-01-02","evidence":[]}],)"
        R"("outline":[{"text":"o","evidence":[],"children":[{"text":"c","evidence":[]}]}]})"));
    n.generations.push_back(made);
  });
  // Saved translations travel when their source is text the entry holds.
  for (const auto& [tag, source] : {std::pair<std::uint8_t, const char*>{1, "typed"}, {2, "not shared"},
                                    {3, "segment 9"}}) {
    // The first source equals a block's text and the third a transcript segment's, while the
    // second is found nowhere in the entry, so two translations come back.
    ASSERT_TRUE(translations::save_translation(
        *store_, translations::TranslationScope::Document,
        translations::Translation{Uuid{tag, 9}, note.id, "de", source, "übersetzt", std::nullopt, false, "model-a", 5}));
  }
  const std::vector<Value> entries = built(scope_of("note", note.id));
  ASSERT_EQ(entries.size(), 1u);
  // A copy, because its lists are emptied below while the untouched entries are needed for the
  // comparisons after that. The recordings are copied out for the same reason, before the
  // clearing.
  Value entry = entries[0];
  const Value recordings = *entry.find("recordings");
  std::vector<std::string> translated;
  for (const Value& t : entry.find("translations")->as_array()) translated.push_back(t.find("source")->as_string());
  // Sorted here, so the test does not depend on the order in which translations are listed.
  std::sort(translated.begin(), translated.end());
  EXPECT_EQ(translated, (std::vector<std::string>{"segment 9", "typed"}));
  // With the three lists emptied the rest of the entry can be compared as one text. That text also
  // shows that no media_sources key is written without media.
  for (const char* key : {"blocks", "recordings", "translations"}) entry.find(key)->as_array().clear();
  EXPECT_EQ(text_of(entry), R"({"blocks":[],"id":")" + id_text(note.id) +
                                R"(","media_shared":false,"recordings":[],"title":"Minutes","translations":[],)"
                                R"("updated_at_unix_ms":20,"version":2})");
  std::vector<std::string> blocks;
  for (const Value& b : entries[0].find("blocks")->as_array()) {
    blocks.push_back(b.find("kind")->as_string() + ":" + b.find("text")->as_string());
    EXPECT_EQ(b.as_object().front().name, "id");
  }
  EXPECT_EQ(blocks, (std::vector<std::string>{"text:typed", "heading:Plan", "markdown:"}));
  ASSERT_EQ(recordings.as_array().size(), 1u);
  // No recording_id appears, as the scope is without media, and notes is null because the
  // recording has no edits.
  EXPECT_EQ(text_of(recordings.as_array()[0]),
            R"({"generated":{"draft":{"actions":[{"due_date":"2026-01-02","evidence":[],"owner":null,"task":"do"}],)"
            R"("decisions":[],"outline":[{"children":[{"evidence":[],"text":"c"}],"evidence":[],"text":"o"}],)"
            R"("questions":[],"summary":[{"evidence":["e"],"text":"s"}],"title":"T","unstructured":[]},)"
            R"("transcript_revision_id":"09000000-0000-0000-0000-000000000000"},"media_shared":false,"notes":null,)"
            R"("transcript":{"revision":{"created_at_unix_ms":9,"id":"09000000-0000-0000-0000-000000000000",)"
            R"("source":"model"},"segments":[{"end_ms":900,"id":"09010000-0000-0000-0000-000000000000",)"
            R"("provisional":false,"schema_version":1,"speaker_cluster_id":null,"start_ms":0,"text":"segment 9",)"
            R"("timing_confidence":null,"transcript_revision_id":"09000000-0000-0000-0000-000000000000"}]}})");
  // Nothing changed: equal entries.
  EXPECT_EQ(built(scope_of("note", note.id)), entries);
}

TEST_F(SharedDocumentsTest, TheChosenTranscriptDecidesNotesAndGeneratedNotes) {
  using S = nr::RevisionSource;
  const struct {
    const char* name;
    std::vector<S> sources;              // revisions tagged 1, 2, ... in order
    std::vector<std::uint8_t> made_from;  // generations tagged 1, 2, ... made from these revisions
    bool edited;
    Value transcript;  // the chosen revision's id, or null
    Value generated;   // the chosen generation's draft title, or null
    Value notes;       // the shared edit's body, or null
  } cases[] = {
      {"the user's edit wins", {S::Model, S::UserEdit, S::Model}, {3, 2}, false,
       Value("02000000-0000-0000-0000-000000000000"), Value("Draft 2"), Value()},
      {"else the last revision", {S::Model, S::Imported}, {}, false, Value("02000000-0000-0000-0000-000000000000"),
       Value(), Value()},
      {"an earlier generation of the chosen revision", {S::Model, S::Model}, {2, 2, 1}, false,
       Value("02000000-0000-0000-0000-000000000000"), Value("Draft 2"), Value()},
      {"no generation of the chosen revision", {S::Model, S::Model}, {1}, false,
       Value("02000000-0000-0000-0000-000000000000"), Value(), Value()},
      {"the user's notes hide generated ones", {S::Model}, {1}, true, Value("01000000-0000-0000-0000-000000000000"),
       Value(), Value("mine 2")},
      {"no transcript", {}, {}, false, Value(), Value(), Value()},
  };
  // In the first case revisions 1, 2 and 3 are Model, UserEdit and Model. Generation 1 was made
  // from revision 3 and generation 2 from revision 2. The edit, revision 2, is chosen, so "Draft
  // 2" is shared although a newer revision has a generation too.
  for (const auto& c : cases) {
    // A document for each case, so one case's recording cannot turn up in another's entry.
    const documents::Document owner = document(c.name, std::nullopt);
    recording(owner, [&](nr::NotebookNote& n) {
      for (std::size_t i = 0; i < c.sources.size(); ++i) {
        // Places count from 0 and tags from 1, so a 2 in made_from means the second of the
        // sources.
        n.transcripts.push_back(transcript(n, static_cast<std::uint8_t>(i + 1), c.sources[i]));
      }
      for (std::size_t i = 0; i < c.made_from.size(); ++i) {
        n.generations.push_back(generation(static_cast<std::uint8_t>(i + 1), c.made_from[i]));
      }
      if (c.edited) {
        // Two edits, so the test tells "the last" from "the first": "mine 2" has to come out.
        n.edits.push_back(edit(n, 1));
        n.edits.push_back(edit(n, 2));
      }
    });
    const std::vector<Value> entries = built(scope_of("note", owner.id));
    ASSERT_EQ(entries.size(), 1u) << c.name;
    const Value& shared = entries[0].find("recordings")->as_array().at(0);
    const Value* transcript = shared.find("transcript");
    // A null has no members to look into, so it is compared as null before the nested lookups.
    EXPECT_EQ(transcript->is_null() ? Value() : *transcript->find("revision")->find("id"), c.transcript) << c.name;
    const Value* generated = shared.find("generated");
    EXPECT_EQ(generated->is_null() ? Value() : *generated->find("draft")->find("title"), c.generated) << c.name;
    const Value* notes = shared.find("notes");
    EXPECT_EQ(notes->is_null() ? Value() : *notes->find("body_markdown"), c.notes) << c.name;
    if (!notes->is_null()) {
      // The saved edit does name its recording; that id must not slip out through the notes.
      EXPECT_EQ(text_of(*notes).find("recording_id"), std::string::npos);
    }
  }
}

TEST_F(SharedDocumentsTest, ANotebookSharesItsLiveDocumentsThenItsOverview) {
  const Uuid book = notebook("Team");
  const Uuid elsewhere = notebook("Other");
  const documents::Document first = document("First", book);
  const documents::Document archived = document("Archived", book);
  // Archived but not trashed, so this document is still expected in the share.
  organize(archived, false, true);
  const documents::Document trashed = document("Trashed", book);
  organize(trashed, true, false);
  document("Filed elsewhere", elsewhere);
  document("Not filed", std::nullopt);

  // The share goes by id text, not by creation, so the expected ids are sorted the same way.
  std::vector<std::string> expected{id_text(first.id), id_text(archived.id)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids(built(scope_of("notebook", book))), expected);
  // Another kind scans the notebook the same way, without its overview.
  version(book, 1, 1, "model", R"({"title":"Week","summary":[],"decisions":[],"actions":[],"questions":[]})");
  EXPECT_EQ(ids(built(scope_of("folder", book))), expected);

  const auto with_overview = ids(built(scope_of("notebook", book)));
  // Two documents and the overview, which stands last under the notebook's own id.
  ASSERT_EQ(with_overview.size(), 3u);
  EXPECT_EQ(with_overview.back(), id_text(book));

  // Gated by its inputs, and its passages emptied without media.
  const auto input = [](const documents::Document& d) {
    Value in = Value::object();
    in.set("document_id", core::domain::format_uuid(d.id));
    return in;
  };
  const struct {
    const char* name;
    core::json::Array inputs;
    bool travels;
  } overviews[] = {
      {"inputs all shared", {input(first), input(archived)}, true},
      {"an input from a trashed document", {input(first), input(trashed)}, false},
      {"an input without a document id", {json(R"({"note":1})")}, false},
  };
  // Starts at 2 because the overview saved above took version 1.
  std::uint8_t tag = 2;
  for (const auto& o : overviews) {
    // Each round saves a higher version with a later time, so the round's own overview is the one
    // selected. If the first round's were still selected in the second, it would travel, as its
    // inputs are all shared.
    notebook_overview::Overview made = version(book, tag, tag, "model",
                                               R"({"title":"Week )" + std::to_string(tag) +
                                                   R"(","summary":[],"decisions":[],"actions":[],"questions":[]})",
                                               o.inputs, 1000 + tag);
    ++tag;
    const std::vector<Value> entries = built(scope_of("notebook", book));
    // One input that is not shared holds back the whole overview, and the two documents go without
    // it.
    ASSERT_EQ(entries.size(), o.travels ? 3u : 2u) << o.name;
    if (!o.travels) continue;
    EXPECT_EQ(entries.back().find("version")->to_u64(), made.version);
    EXPECT_EQ(*entries.back().find("notebook_overview"),
              [&] {
                Value record = notebook_overview::overview_record_to_json(made);
                // The build sorts nested objects too, so the expected record is sorted before the
                // comparison.
                core::json::sort_members(record);
                return record;
              }())
        << o.name;
  }
}

TEST_F(SharedDocumentsTest, OverviewPassagesTravelOnlyWithMedia) {
  const Uuid book = notebook("Team");
  notebook_overview::Overview made;
  made.id = Uuid{0xa1};
  made.notebook_id = book;
  made.job_id = made.id;
  made.version = 1;
  made.created_at_unix_ms = 1000;
  made.origin = "model";
  made.model_id = "model-a";
  made.draft.title = "Week";
  // One source has a passage and the other has no such key, to cover both ways into the emptying
  // step.
  made.sources = json(R"({"s1":{"passages":[{"text":"heard"}],"kind":"note"},"s2":{"kind":"note"}})");
  made.changes = json(R"({"tasks_added":0,"tasks_done":0,"topics_added":0,"questions_answered":0})");
  ASSERT_TRUE(notebook_overview::save_output(*store_, made));
  const std::vector<Value> entries = built(scope_of("notebook", book));
  // The notebook holds no documents, so this single entry is the overview. It travels because it
  // has no inputs that could be missing from the share.
  ASSERT_EQ(entries.size(), 1u);
  // Both sources end with an empty list, and "kind" now comes first because keys are sorted at
  // this depth as well.
  EXPECT_EQ(text_of(*entries[0].find("notebook_overview")->find("sources")),
            R"({"s1":{"kind":"note","passages":[]},"s2":{"kind":"note","passages":[]}})");
  EXPECT_EQ(text_of(*entries[0].find("media_shared")), "false");
  EXPECT_EQ(*entries[0].find("updated_at_unix_ms"), Value(1000));
}

TEST_F(SharedDocumentsTest, MissingDeletedOrDamagedResources) {
  const Uuid book = notebook("Team");
  const documents::Document filed = document("Filed", book);
  const documents::Document trashed = document("Trashed", std::nullopt);
  organize(trashed, true, false);
  // A resource that is missing or trashed gives a successful, empty build, which is what `built`
  // checks before it returns.
  EXPECT_TRUE(built(scope_of("note", Uuid{0x42})).empty());
  EXPECT_TRUE(built(scope_of("note", trashed.id)).empty());
  EXPECT_TRUE(built(scope_of("notebook", Uuid{0x42})).empty());
  // Shows that the notebook does share its document before the folder is damaged, so the later
  // results come from the damage and the deletion.
  EXPECT_EQ(built(scope_of("notebook", book)).size(), 1u);

  // A folder that does not load fails instead of sharing an empty notebook.
  const auto payload = sql::query_row<sql::Bytes>(
      store_->db, sql::Sql("SELECT payload FROM notebook_folders WHERE id=?1"), {id_text(book)});
  ASSERT_TRUE(payload);
  // Damages a copy; the payload as it was read is kept to restore the row later.
  sql::Bytes damaged = std::get<0>(*payload);
  // Flips one bit of the sealed record, which is enough to make opening it fail.
  damaged.back() ^= 1;
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE notebook_folders SET payload=?1 WHERE id=?2"),
                           {damaged, id_text(book)}));
  auto failed = build_shared_documents(*store_, scope_of("notebook", book));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant, EngineError::AuthenticationFailed);
  // Puts the good record back, as the delete that follows needs a folder that opens.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE notebook_folders SET payload=?1 WHERE id=?2"),
                           {std::get<0>(*payload), id_text(book)}));

  // A deleted folder shares nothing, though documents still name it.
  ok(run(R"({"op":"notebooks","command":{"action":"delete","id":")" + id_text(book) + R"(","expected_version":1,"now_ms":9}})"));
  EXPECT_TRUE(built(scope_of("notebook", book)).empty());
  // The document itself still loads, so it is the folder's state that keeps it out of the share.
  ASSERT_TRUE(documents::load_document(*store_, filed.id));

  // A document row whose id is not an id fails the notebook scan.
  const Uuid other = notebook("Other");
  // The broken row belongs to a trashed document that was never filed in "Other". It fails that
  // notebook's share all the same, because the scan reads each row's id before it knows the
  // folder.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE documents SET id='not-an-id' WHERE id=?1"),
                           {id_text(trashed.id)}));
  failed = build_shared_documents(*store_, scope_of("notebook", other));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant, EngineError::AuthenticationFailed);
}

TEST_F(SharedDocumentsTest, RecordingPriorityStopsTheBuild) {
  const Uuid book = notebook("Team");
  document("First", book);
  document("Second", book);
  capture_priority::set(true);
  auto refused = build_shared_documents(*store_, scope_of("notebook", book));
  // The priority setting is not part of the fixture, so it is put back before the first ASSERT,
  // which could leave the test and let the setting reach others.
  capture_priority::set(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::CapturePriority);
  // Turns the priority on in the middle of the build. Two filed documents mean at least four
  // checks in the loops, two while scanning and two while making entries, so each of these numbers
  // is reached and the build has to stop there.
  for (std::uint64_t check : {1, 2, 3}) {
    capture_priority::testing::flip_at_check(check, true);
    auto stopped = build_shared_documents(*store_, scope_of("notebook", book));
    capture_priority::testing::clear();
    // The flip leaves the priority on, so both the planned flip and the setting are cleared for
    // the next round.
    capture_priority::set(false);
    ASSERT_FALSE(stopped) << check;
    EXPECT_EQ(stopped.error().variant, EngineError::CapturePriority) << check;
  }
}

}  // namespace
}  // namespace zelvan::sharing
