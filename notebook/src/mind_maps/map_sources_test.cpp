/*
 * Builds a recording with a two-passage transcript and notes that cite it, then checks which
 * source items and which status the topics made from those notes get. The base fixture leaves the
 * recording id and its document id for the tests, some of which go through JSON commands while
 * others call the resolvers directly with topics, outputs and references made in memory. Results
 * are mostly compared as written JSON text, so member order counts as well as content. A derived
 * fixture adds an output and its plan chunks, where a topic names the chunks that fed it by
 * digest. Set-up must finish before any topic is looked up, because topics are found through the
 * document that filing creates.
 */
#include "mind_maps/map_sources.h"

#include <gtest/gtest.h>

#include <string>

#include "audio_tracks/testing/recording_fixture.h"
#include "documents/documents.h"
#include "generation/note_content.h"
#include "json/parse.h"
#include "json/write.h"
#include "mind_maps/map_actions.h"
#include "mind_maps/map_store.h"
#include "note_record/note_record.h"
#include "recordings/notes.h"
#include "sql/run.h"

namespace zelvan::mindmap {
namespace {

using core::domain::format_uuid;
using core::domain::parse_uuid;
using core::json::Value;

// These ids also serve in other roles. The generation id stands in for a segment, revision,
// recording or block that does not exist, so a lookup with it must miss even though it is a
// well-formed UUID.
constexpr std::string_view kRevision = "6a1f2b3c-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr std::string_view kHeard = "6a1f2b3c-4d5e-4f60-8a7b-000000000001";
constexpr std::string_view kSecondPassage = "6a1f2b3c-4d5e-4f60-8a7b-000000000002";
constexpr std::string_view kGeneration = "6a1f2b3c-4d5e-4f60-8a7b-0000000000ff";

// Tests share no topics: each one that needs imported topics runs the import itself after the
// set-up.
class MapSources : public test_support::RecordingFixture {
 protected:
  // A recording of one stored second with a transcript of two passages and
  // generated notes citing them; filed in its own document.
  void SetUp() override {
    // The base set-up comes first because the steps after it already use the store.
    RecordingFixture::SetUp();
    // The passages added below end at 400 ms and 900 ms, so the one stored second covers both and
    // they can be played until the audio rows are deleted.
    recording_ = add_recording({{0, test_support::pcm_pattern(32000, 1)}});
    auto note = recordings::load_note(*store_, recording_).value();
    note_record::TranscriptBundle bundle;
    bundle.revision.id = *parse_uuid(kRevision);
    // The revision takes the recording id from the loaded note, and the segments and the
    // generation take the revision id in turn, so the whole chain from note item to passage
    // agrees.
    bundle.revision.recording_id = note.capture.recording_id;
    for (const auto& [id, start, end, text] :
         {std::tuple{kHeard, 0, 400, "The budget is approved."}, std::tuple{kSecondPassage, 400, 900, "Ana sends it."}}) {
      note_record::TranscriptSegment segment;
      segment.id = *parse_uuid(id);
      segment.transcript_revision_id = bundle.revision.id;
      segment.start_ms = static_cast<std::uint64_t>(start);
      segment.end_ms = static_cast<std::uint64_t>(end);
      segment.text = text;
      bundle.segments.push_back(segment);
    }
    note.transcripts.push_back(bundle);
    note_record::Generation generation;
    generation.id = *parse_uuid(kGeneration);
    generation.transcript_revision_id = bundle.revision.id;
    generation.draft.title = "Sync";
    // Each generated item cites passages by segment id text: the summary item cites the first
    // passage and the action the second, so a topic that answers with the wrong passage is
    // noticed.
    generation.draft.summary = {{"Budget approved", {std::string(kHeard)}, {}}};
    generation.draft.actions = {{"Send the budget", std::string("Ana"), std::nullopt, {std::string(kSecondPassage)}, {}}};
    note.generations.push_back(generation);
    // The extended note is encoded and sealed under "note:" plus the recording id, then written
    // straight into its existing row, so the transcript and notes are there when the store is
    // reopened.
    auto sealed = vault::seal_payload(*store_->vault, "note:" + recording_,
                                      test_support::bytes_view(*note_record::encode_note(note)));
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE notes SET payload=?2 WHERE id=?1"), {recording_, *sealed}));
    reopen();  // files the recording in a document of its own
    // Runs after the reopening, since that is what files the recording in a document; the id is
    // read back because the tests do not choose it.
    auto row = sql::query_row<std::string>(
        store_->db, sql::Sql("SELECT document_id FROM document_recordings WHERE recording_id=?1"), {recording_});
    ASSERT_TRUE(row);
    document_ = std::get<0>(*row);
  }

  // Sends JSON text through command reading and then execution, so a test covers both steps. A
  // command that fails is recorded with its text and error variant, and a default Value is
  // returned.
  Value run(const std::string& command) {
    auto typed = read_map_command(core::json::parse(command).value());
    EXPECT_TRUE(typed) << command;
    auto answer = run_command(*store_, *typed);
    EXPECT_TRUE(answer) << command << " " << (answer ? "" : std::to_string(answer.error().variant));
    return answer ? *answer : Value();
  }
  // Lists the document's topics afresh and returns the first whose text matches exactly. After an
  // edit the topic must therefore be asked for by its new text, and the copy returned holds the
  // state saved at that moment.
  MapNode topic(std::string_view text) {
    const auto listed = list_nodes(*store_, *parse_uuid(document_));
    EXPECT_TRUE(listed);
    for (const MapNode& node : listed->records) {
      if (node.text == text) return node;
    }
    ADD_FAILURE() << "no topic " << text;
    return {};
  }
  Value sources(const MapNode& node) {
    return run(R"({"action":"sources","id":")" + format_uuid(node.id) + R"("})");
  }
  // Turns a value into JSON text for comparison; a JSON string keeps its quotes, which is why
  // expected strings are written with them.
  static std::string text_of(const Value& value) { return core::json::write(value).value(); }

  std::string recording_;
  std::string document_;
};

TEST_F(MapSources, ImportedTopicsAnswerTheirPlayablePassages) {
  const std::string import = R"({"action":"import_summary","document_id":")" + document_ + R"(","recording_id":")" +
                             recording_ + R"(","now_ms":5})";
  EXPECT_EQ(text_of(run(import)), R"({"added":5})");  // root, two sections, two items
  // Importing the same notes again adds nothing, so the import recognises topics it has already
  // made.
  EXPECT_EQ(text_of(run(import)), R"({"added":0})");

  const Value item_sources = sources(topic("Budget approved"));
  // The text is unchanged since the import, so the saved reference answers directly with status
  // "explicit". The item carries the passage's own range, 0 to 400 ms, and its transcript text.
  EXPECT_EQ(text_of(item_sources),
            R"({"attribution":{"method":"saved_reference","status":"explicit"},"items":[{"attribution":"explicit",)"
            R"("available":true,"playable":true,"reason":null,"recording_title":"recording","source":{"kind":"audio",)"
            R"("recording_id":")" + recording_ + R"(","transcript_revision_id":")" + std::string(kRevision) +
                R"(","segment_id":")" + std::string(kHeard) + R"(","start_ms":0,"end_ms":400},)"
                R"("text":"The budget is approved."}],"node_id":")" + format_uuid(topic("Budget approved").id) +
                R"(","scope":"topic"})");

  // A section topic cites nothing itself: its subtopics' passages answer.
  const Value section = sources(topic("Actions"));
  EXPECT_EQ(text_of(*section.find("scope")), R"("subtopics")");
  ASSERT_EQ(section.find("items")->as_array().size(), 1u);
  const Value& action_item = section.find("items")->as_array()[0];
  // An item found through a subtopic also names that subtopic. The imported action text is the
  // action followed by its owner, "Ana".
  EXPECT_EQ(text_of(*action_item.find("topic_text")), R"("Send the budget — Ana")");
  EXPECT_EQ(text_of(*action_item.find("text")), R"("Ana sends it.")");

  // Audio that is no longer stored: still available, not playable.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM audio WHERE note_id=?1"), {recording_}));
  // The item is copied out, not held by reference, because the answer it sits in is a temporary
  // destroyed at the end of this statement.
  const Value gone = sources(topic("Budget approved")).find("items")->as_array()[0];
  EXPECT_EQ(text_of(*gone.find("playable")), "false");
  EXPECT_EQ(text_of(*gone.find("reason")), R"("audio_unavailable")");
}

// Calls the resolver directly with one cache for all cases. The first four name the same document
// and recording, so they share a cache key, while the fifth names another recording and has to
// miss.
TEST_F(MapSources, ReferencesThatNoLongerResolveSayWhy) {
  const Uuid document = *parse_uuid(document_);
  RecordingCache cache;
  const CaptureGate gate = *CaptureGate::begin(false);
  const auto resolve = [&](const std::string& reference) {
    // A reference that cannot be resolved is still a successful result: the call must succeed and
    // the explanation is in "reason", which is null when nothing is wrong.
    auto item = resolve_source(*store_, document, core::json::parse(reference).value(), gate, cache);
    EXPECT_TRUE(item);
    return item ? text_of(*item->find("reason")) : "";
  };
  // Stops inside the open revision id string, so each case below supplies the id and the closing
  // quote.
  const std::string audio = R"({"recording_id":")" + recording_ + R"(","transcript_revision_id":")";
  struct Case {
    std::string reference;
    std::string_view reason;
  };
  for (const Case& c : {
           // The first case is the intact reference, and the next ones change one part each. An
           // end of 401 against the stored 400 is a range mismatch, so a given time must agree
           // exactly. With an unknown revision the revision is reported, although the segment id
           // exists elsewhere. The last case already carries a reason, which comes back unchanged.
           Case{audio + std::string(kRevision) + R"(","segment_id":")" + std::string(kHeard) + R"("})", "null"},
           Case{audio + std::string(kRevision) + R"(","segment_id":")" + std::string(kHeard) + R"(","end_ms":401})",
                R"("source_range_mismatch")"},
           Case{audio + std::string(kRevision) + R"(","segment_id":")" + std::string(kGeneration) + R"("})",
                R"("transcript_segment_unavailable")"},
           Case{audio + std::string(kGeneration) + R"(","segment_id":")" + std::string(kHeard) + R"("})",
                R"("transcript_revision_unavailable")"},
           Case{R"({"recording_id":")" + std::string(kGeneration) + R"("})", R"("recording_unavailable")"},
           Case{R"({"block_id":")" + std::string(kGeneration) + R"(","block_version":1})", R"("source_unavailable")"},
           Case{R"({"input_id":"x","unavailable_reason":"saved_generation_source_unavailable"})",
                R"("saved_generation_source_unavailable")"},
       }) {
    EXPECT_EQ(resolve(c.reference), c.reason) << c.reference;
  }
}

TEST_F(MapSources, EditedTopicKeepsOnlyThePassageThatSupportsIt) {
  run(R"({"action":"import_summary","document_id":")" + document_ + R"(","recording_id":")" + recording_ +
      R"(","now_ms":5})");
  std::string before = "Budget approved";
  // The edits are chained, each starting from the text the previous one left. Support depends on
  // more than shared words: "was" for "is" still matches, but "rejected", an added "not" or a
  // changed word order does not.
  const struct {
    std::string_view text, status, items;
  } cases[] = {
      {"Budget rejected", "unmatched", "[]"},
      {"The budget was approved", "matched", R"(["The budget is approved."])"},
      {"Budget not approved", "unmatched", "[]"},
      {"Approved, the budget", "unmatched", "[]"},  // the words in another order
  };
  for (const auto& c : cases) {
    run(R"({"action":"edit_node","id":")" + format_uuid(topic(before).id) + R"(","before_text":")" + before +
        R"(","text":")" + std::string(c.text) + R"(","now_ms":6})");
    // The next edit must send the current text as its "before_text", and the topic lookup needs it
    // too, so this moves on only after the edit has been sent.
    before = c.text;
    const Value answer = sources(topic(c.text));
    // Once a topic has been edited the method is "related_text_v1" even when nothing matches; the
    // saved reference no longer answers by itself.
    EXPECT_EQ(text_of(*answer.find("attribution")),
              R"({"method":"related_text_v1","status":")" + std::string(c.status) + R"("})")
        << c.text;
    core::json::Array texts;
    for (const Value& item : answer.find("items")->as_array()) {
      // Each returned item repeats the status of the whole answer; for "unmatched" there are no
      // items, so only the list comparison below has something to check.
      EXPECT_EQ(text_of(*item.find("attribution")), "\"" + std::string(c.status) + "\"");
      texts.push_back(*item.find("text"));
    }
    EXPECT_EQ(text_of(Value(std::move(texts))), c.items) << c.text;
  }

  // Two cited passages that both support the text: it cannot tell which.
  MapNode twice = topic(before);
  // Only this copy of the topic is changed, nothing is saved. The stored text at this point is the
  // last one from the table above.
  twice.text = "The budget was approved";
  // Naming the same segment twice counts as two supporting passages, so repeated ids are not
  // merged.
  twice.source->segment_ids = {std::string(kHeard), std::string(kHeard)};
  RecordingCache cache;
  const auto found = resolve_node_sources(*store_, twice, *CaptureGate::begin(false), nullptr, cache);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, "ambiguous");
  // An ambiguous topic answers with no items at all, not with every candidate.
  EXPECT_TRUE(found->items.empty());
}

// The output exists only in memory and is passed in directly. Its two summary items cite "in-1"
// and "in-2", but only "in-1" is given a reference.
TEST_F(MapSources, OutputSourcesListEachItemsAvailableSources) {
  document_generation::DocumentGeneration output;
  output.id = *parse_uuid(kGeneration);
  output.document_id = *parse_uuid(document_);
  output.job_id = *parse_uuid(kRevision);  // no such job: no plan
  output.draft.title = "Doc";
  output.draft.summary = {{"One", {"in-1"}, {}}, {"Two", {"in-2"}, {}}};
  core::json::Object inputs;
  inputs.push_back({"in-1", core::json::parse(R"({"recording_id":")" + recording_ + R"(","transcript_revision_id":")" +
                                              std::string(kRevision) + R"(","segment_id":")" + std::string(kHeard) +
                                              R"("})")
                                .value()});
  output.sources = Value(std::move(inputs));
  // The "in-2" item must still produce an empty list, so that positions keep matching the items.
  // The reference given for "in-1" has no times; the returned source gains 0 and 400 from the
  // transcript.
  const auto answer = resolve_output_sources(*store_, output);
  ASSERT_TRUE(answer);
  // The first item's recording passage is available; the second cites an
  // input the output does not know.
  EXPECT_EQ(text_of(*answer),
            R"({"actions":[],"decisions":[],"questions":[],"summary":[[{"recording_id":")" + recording_ +
                R"(","transcript_revision_id":")" + std::string(kRevision) + R"(","segment_id":")" +
                std::string(kHeard) + R"(","start_ms":0,"end_ms":400}],[]]})");
}

// Topics imported from a document output whose plan chunks are known: the
// chunk digests a topic carries say which chunks fed it, and a picture sent
// in a chunk of its own answers as that picture.
class PlanSources : public MapSources {
 protected:
  // The base set-up has to run first, as it provides the document id that the output is tied to.
  void SetUp() override {
    MapSources::SetUp();
    document_id_ = *parse_uuid(document_);
    output_.id = *parse_uuid("6a1f2b3c-4d5e-4f60-8a7b-0000000000ee");
    output_.document_id = document_id_;
  }
  // A block of the document; with an asset id it stands for a picture.
  Value block(std::string text, const std::optional<std::string>& asset = std::nullopt) {
    auto made = documents::add_text_block(*store_, document_id_, std::move(text), 5);
    EXPECT_TRUE(made);
    if (asset) {
      // The asset id is put into the block's payload and the row is rewritten without touching its
      // version, so the version named in the reference below is still the one the block was added
      // with.
      made->data.set("asset_id", Value(*asset));
      auto sealed = documents::seal_note_block(*store_, *made);
      EXPECT_TRUE(sealed);
      EXPECT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE note_blocks SET payload=?2 WHERE id=?1"),
                               {format_uuid(made->id), *sealed}));
    }
    Value reference(core::json::Object{{"block_id", Value(format_uuid(made->id))}, {"block_version", Value(made->version)}});
    if (asset) reference.set("asset_id", Value(*asset));
    return reference;
  }
  static Value chunk(std::string_view json_text) { return core::json::parse(json_text).value(); }
  // A topic names a chunk by the digest of its content, so tests hash the very value they pass in
  // the plan; any difference in content would name no chunk.
  static std::string digest(const Value& value) { return notes::json_sha256_hex(value).value(); }
  // A topic citing `inputs` of the output, carrying those chunk digests.
  MapNode cited(std::string text, std::vector<std::string> inputs, const std::vector<std::string>& hashes) {
    MapNode node;
    node.id = *parse_uuid("6a1f2b3c-4d5e-4f60-8a7b-0000000000dd");
    node.document_id = document_id_;
    node.text = text;
    core::mindmap::MapOutputSource source;
    source.generation_id = output_.id;
    source.input_ids = std::move(inputs);
    source.import_key = "summary:" + text;
    core::json::Array listed;
    for (const std::string& hash : hashes) listed.push_back(Value(hash));
    source.extra["source_chunk_hashes"] = Value(std::move(listed));
    // The imported text equals the topic text, which marks the topic as unedited. A test that
    // changes the topic text afterwards leaves this behind and so gets an edited topic.
    source.extra["imported_text"] = Value(text);
    node.document_source = std::move(source);
    return node;
  }
  // Each call has its own context and an empty cache, so no result depends on an earlier one.
  // Failure is recorded with its detail and gives an empty result.
  NodeSources resolve(const MapNode& node, core::json::Array chunks) {
    const SourceContext context{output_, Value(std::move(chunks))};
    RecordingCache cache;
    auto found = resolve_node_sources(*store_, node, CaptureGate::begin(true).value(), &context, cache);
    EXPECT_TRUE(found) << (found ? "" : found.error().detail);
    return found ? *found : NodeSources{};
  }

  Uuid document_id_{};
  document_generation::DocumentGeneration output_;
};

TEST_F(PlanSources, OnlyTheChunksATopicNamesSupplyItsPassages) {
  // The block texts say nothing of an approval, so a match can come only from the text of a chunk
  // segment.
  output_.sources = Value(core::json::Object{{"in-1", block("Budget notes")}, {"in-2", block("Action notes")}});
  const Value fed = chunk(R"({"segments":[{"id":"in-1","text":"The budget is approved."},
                                          {"id":"in-2","text":"Ana sends the figures."}]})");
  const Value other = chunk(R"({"segments":[{"id":"in-2","text":"The budget is approved by all."}]})");

  // Both cited inputs make up the named chunk: its texts are the passages,
  // and the other chunk, which would also support the topic, is not read.
  const NodeSources matched = resolve(cited("Budget approved", {"in-1", "in-2"}, {digest(fed)}), {fed, other});
  EXPECT_EQ(matched.status, "matched");
  ASSERT_EQ(matched.items.size(), 1u);
  // The passage text comes from the chunk, but the source is the output's own reference for
  // "in-1", found through the segment id.
  EXPECT_EQ(text_of(*matched.items[0].find("source")), text_of(*output_.sources.find("in-1")));
  EXPECT_EQ(matched.items[0].find("text")->as_string(), "The budget is approved.");

  // Naming both chunks makes two passages support it.
  EXPECT_EQ(resolve(cited("Budget approved", {"in-1", "in-2"}, {digest(fed), digest(other)}), {fed, other}).status,
            "ambiguous");
  // A digest that names no chunk leaves no passage to answer with.
  const NodeSources none = resolve(cited("Budget approved", {"in-1", "in-2"}, {std::string(64, '0')}), {fed, other});
  // Other chunks are not tried instead, although both hold text that would support the topic.
  EXPECT_EQ(none.status, "unmatched");
  EXPECT_TRUE(none.items.empty());
}

TEST_F(PlanSources, APictureSentAloneAnswersAsThatPicture) {
  const std::string asset = "6a1f2b3c-4d5e-4f60-8a7b-0000000000a1";
  output_.sources = Value(core::json::Object{{"img-1", block("Whiteboard photo", asset)}});
  // An empty segment list with one image is what makes the picture count as sent alone; the second
  // chunk adds a text segment under the same id.
  const Value alone = chunk(R"({"segments":[],"images":[{"source_id":"img-1"}]})");
  const Value with_text = chunk(R"({"segments":[{"id":"img-1","text":"x"}],"images":[{"source_id":"img-1"}]})");

  // Both chunks list the picture, so only the digest decides which one is used: naming the
  // text-free chunk gives the picture, naming the other does not.
  const NodeSources picture = resolve(cited("Roadmap sketch", {"img-1"}, {digest(alone)}), {with_text, alone});
  EXPECT_EQ(picture.status, "input_image");
  ASSERT_EQ(picture.items.size(), 1u);
  EXPECT_EQ(picture.items[0].find("attribution")->as_string(), "input_image");
  EXPECT_EQ(picture.items[0].find("source")->find("asset_id")->as_string(), asset);

  // Not when the topic came from a chunk that also holds text (that text is
  // then its passage, and "x" does not support it), or when the user has
  // reworded the topic.
  EXPECT_EQ(resolve(cited("Roadmap sketch", {"img-1"}, {digest(with_text)}), {with_text, alone}).status, "unmatched");
  MapNode reworded = cited("Roadmap sketch", {"img-1"}, {digest(alone)});
  reworded.text = "Roadmap for the launch";
  EXPECT_NE(resolve(reworded, {alone}).status, "input_image");
  // A block without a picture is no picture.
  output_.sources = Value(core::json::Object{{"img-1", block("Plain text")}});
  // The chunk and the topic are as in the picture case, but the block has no asset id, so the
  // unedited topic falls back to its single saved reference and is "explicit".
  EXPECT_EQ(resolve(cited("Roadmap sketch", {"img-1"}, {digest(alone)}), {alone}).status, "explicit");
}

}  // namespace
}  // namespace zelvan::mindmap
