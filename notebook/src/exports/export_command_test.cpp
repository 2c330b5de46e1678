// The export family end to end through the engine's C interface: a
// recording's document rendered in each text format, the history and its
// states, the gates, and refusals that leave neither file nor event.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "documents/testing/engine_calls.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"
#include "domain/ids.h"

namespace zelvan::exports {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using test_support::read_file;

// Reads the magnitude alone, so the sign is lost; use it for counts and sizes. The key must be
// present, since the pointer is followed without a test.
std::uint64_t number(const Value* value) { return value->as_integer().magnitude; }

// Builds commands as JSON text and sends them through the engine calls of the base fixture, so
// each test sees what a caller of the engine would see. The helpers also look into the scratch
// folder directly, which lets a test compare the files on disk with the history.
class ExportCommandTest : public test_support::EngineCallsTest {
 protected:
  // Capture priority is set through free functions and not through the fixture, so it is reset
  // here; otherwise a test that stops halfway could leave it on for the next one. The planned flip
  // is cleared first, then the flag.
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
    EngineCallsTest::TearDown();
  }

  // The inner text must be a complete JSON object, as it is pasted in unchanged. This one answers
  // the result of a call that should succeed, the next one the error code of a call that should be
  // refused.
  Value exports(const std::string& inner) { return ok(R"({"op":"export","command":)" + inner + "}"); }
  std::string exports_code(const std::string& inner) { return code(R"({"op":"export","command":)" + inner + "}"); }

  // A finished recording with four segments (one of zero length, one blank)
  // and two named speakers; answers its document id.
  std::string recording(const std::string& title = "Weekly sync", const std::string& document = "") {
    // With a document id the recording is filed into that document; without one the field is left
    // out. The title is pasted in raw, so a caller must pass it already escaped for JSON.
    const std::string into = document.empty() ? "" : R"(,"document_id":")" + document + "\"";
    recording_id_ = ok(R"({"op":"create","title":")" + title + R"(","now_ms":1000)" + into + "}").find("capture")
                        ->find("recording_id")
                        ->as_string();
    // Five seconds of silence: the transcript must lie within the recording.
    const std::string silence = core::text::encode_base64(std::vector<std::uint8_t>(160000, 0));
    ok(R"({"op":"append","id":")" + recording_id_ + R"(","sequence":0,"start_ns":0,"pcm_base64":")" + silence +
       R"("})");
    ok(R"({"op":"finish","id":")" + recording_id_ + R"("})");
    // Each text tests something: the double space is kept by markdown and JSON but folded by
    // subtitles, "R&D <now>" needs escaping in VTT, and the zero-length and blank segments are the
    // two that subtitles skip.
    ok(R"({"op":"set_transcript","id":")" + recording_id_ +
       R"(","model_id":"asr","now_ms":5,"user_edit":false,"segments":[)"
       R"({"start_ms":0,"end_ms":1000,"text":"Hello  there."},)"
       R"({"start_ms":1000,"end_ms":1000,"text":"Zero"},)"
       R"({"start_ms":1200,"end_ms":2500,"text":"R&D <now>"},)"
       R"({"start_ms":3000,"end_ms":4000,"text":"  "}]})");
    // The turns are chosen so that the segments at 0 and 1000 fall to the first speaker and the
    // one at 1200 to the second. The last turn ends at 3000, exactly where the blank segment
    // starts, so that segment gets no speaker.
    ok(R"({"op":"speakers","command":{"action":"save","id":")" + recording_id_ +
       R"(","model_id":"diar","now_ms":6,"turns":[{"start_ms":0,"end_ms":1100,"speaker":0},)"
       R"({"start_ms":1100,"end_ms":3000,"speaker":1}]}})");
    // The document is looked up from the recording, which works both for a document made along
    // with it and for one that was passed in. The member recording_id_ holds the latest recording,
    // so a test needing an earlier id must copy it first.
    return docs(R"({"op":"for_recording","recording_id":")" + recording_id_ + R"("})")
        .find("document")
        ->find("id")
        ->as_string();
  }

  // Only builds the command text; the caller decides whether to expect success or a refusal. The
  // selection is pasted in as JSON, and the time becomes the event's creation time.
  static std::string render(const std::string& selection, std::int64_t now = 100) {
    return R"({"action":"render","now_ms":)" + std::to_string(now) + R"(,"selection":)" + selection + "}";
  }
  static std::string transcript_of(const std::string& document, const std::string& format) {
    return R"({"document_id":")" + document + R"(","format":")" + format +
           R"(","sections":["transcript"],"timestamps":true,"speakers":true})";
  }

  fs::path exports_area() const { return folder_.path() / "scratch" / "exports"; }
  // The iterator throws on a missing folder, so an area not yet created counts as empty.
  // Sub-folders are counted too, which the reopening test relies on.
  std::size_t files_in_area() const {
    if (!fs::exists(exports_area())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(exports_area()), fs::directory_iterator()));
  }
  // Counts the events of one history answer and does not follow "next". The call passes the
  // capture gate, so capture priority must be off.
  std::size_t history_size() { return exports(R"({"action":"history"})").find("events")->as_array().size(); }

  std::string recording_id_;
};

TEST_F(ExportCommandTest, RendersARecordingByteExactInEachTextFormat) {
  const std::string document = recording();
  struct Case {
    const char* format;
    const char* extension;
    const char* media_type;
    std::uint64_t skipped;
    std::string content;
  };
  // The order matters below: VTT is rendered last and is expected as the newest event. All four
  // renders carry the time 100, so the clock does not tell them apart.
  const Case cases[] = {
      {"markdown", "md", "text/markdown", 0,
       "# Weekly sync\n\n## Recording\n\nWeekly sync\n\n\n## Transcript\n\n"
       "[00:00:00.000] Speaker 1: Hello  there.\n\n"
       "[00:00:01.000] Speaker 1: Zero\n\n"
       "[00:00:01.200] Speaker 2: R&D <now>\n\n"
       "[00:00:03.000]   \n\n"},
      {"json", "json", "application/json", 0,
       "{\"title\":\"Weekly sync\",\"content\":[\n"
       "{\"kind\":\"recording\",\"text\":\"Weekly sync\"},\n"
       "{\"kind\":\"transcript\",\"text\":\"Hello  there.\",\"start_ms\":0,\"end_ms\":1000,\"speakers\":[\"Speaker 1\"]},\n"
       "{\"kind\":\"transcript\",\"text\":\"Zero\",\"start_ms\":1000,\"end_ms\":1000,\"speakers\":[\"Speaker 1\"]},\n"
       "{\"kind\":\"transcript\",\"text\":\"R&D <now>\",\"start_ms\":1200,\"end_ms\":2500,\"speakers\":[\"Speaker 2\"]},\n"
       "{\"kind\":\"transcript\",\"text\":\"  \",\"start_ms\":3000,\"end_ms\":4000,\"speakers\":[]}\n]}\n"},
      {"srt", "srt", "application/x-subrip", 2,
       "1\n00:00:00,000 --> 00:00:01,000\nSpeaker 1: Hello there.\n\n"
       "2\n00:00:01,200 --> 00:00:02,500\nSpeaker 2: R&D <now>\n\n"},
      {"vtt", "vtt", "text/vtt", 2,
       "WEBVTT\n\n1\n00:00:00.000 --> 00:00:01.000\nSpeaker 1: Hello there.\n\n"
       "2\n00:00:01.200 --> 00:00:02.500\nSpeaker 2: R&amp;D &lt;now&gt;\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const Value answer = exports(render(transcript_of(document, c.format)));
    ASSERT_TRUE(answer.is_object());
    // The exact count makes a field added to the answer fail here until this test knows of it.
    EXPECT_EQ(answer.as_object().size(), 6u);
    const fs::path path = answer.find("path")->as_string();
    EXPECT_EQ(read_file(path), c.content);
    EXPECT_EQ(path.parent_path(), exports_area());
    // The id in the answer must be the file's stem, since the event is saved under the id read
    // from the file name.
    EXPECT_EQ(path.stem().string(), answer.find("id")->as_string());
    EXPECT_EQ(path.extension().string(), std::string(".") + c.extension);
    EXPECT_EQ(answer.find("file_name")->as_string(), std::string("quadrel-Weekly sync.") + c.extension);
    EXPECT_EQ(answer.find("media_type")->as_string(), c.media_type);
    // The size is in bytes as measured on disk, so it must agree with the content compared above.
    EXPECT_EQ(number(answer.find("bytes")), c.content.size());
    EXPECT_EQ(number(answer.find("skipped_subtitle_segments")), c.skipped);
  }
  const Value history = exports(R"({"action":"history","document_id":")" + document + R"("})");
  ASSERT_EQ(history.find("events")->as_array().size(), 4u);
  const Value& newest = history.find("events")->as_array()[0];
  EXPECT_EQ(newest.find("state")->as_string(), "prepared");
  EXPECT_EQ(newest.find("title")->as_string(), "Weekly sync");
  // The two skipped segments are stored with the event as well as answered by the render; the null
  // destination shows that nobody has finished it.
  EXPECT_EQ(number(newest.find("skipped_subtitle_segments")), 2u);
  EXPECT_TRUE(newest.find("destination")->is_null());
  EXPECT_EQ(newest.find("selection")->find("format")->as_string(), "vtt");
  EXPECT_EQ(*history.find("unreadable"), Value(0));
  EXPECT_TRUE(history.find("next")->is_null());
}

TEST_F(ExportCommandTest, FinishReleaseAndReopenFollowTheStateTable) {
  const std::string document = recording();
  // The times 100 and 150 make the second export the newer one, which fixes the order in which the
  // history is read further down.
  const Value first = exports(render(transcript_of(document, "markdown"), 100));
  const std::string id = first.find("id")->as_string();
  const Value second = exports(render(transcript_of(document, "json"), 150));
  const std::string unfinished = second.find("id")->as_string();

  const std::string finish = R"({"action":"finish","id":")" + id + R"(","outcome":"saved","destination":"Chosen folder","now_ms":200})";
  const Value saved = exports(finish);
  EXPECT_EQ(saved.find("state")->as_string(), "saved");
  EXPECT_EQ(saved.find("destination")->as_string(), "Chosen folder");
  EXPECT_EQ(*saved.find("created_at_ms"), Value(100));
  EXPECT_EQ(*saved.find("updated_at_ms"), Value(200));
  // The same outcome again answers the event unchanged; another one conflicts.
  EXPECT_EQ(exports(R"({"action":"finish","id":")" + id +
                    R"(","outcome":"saved","destination":"elsewhere","now_ms":300})"),
            saved);
  EXPECT_EQ(exports_code(R"({"action":"finish","id":")" + id +
                         R"(","outcome":"shared","destination":"","now_ms":300})"),
            "conflict");
  // One byte over the limit of 512. The id belongs to no event, so getting invalid_config and not
  // not_found shows that the length is checked before the event is loaded; the next call uses the
  // same id with a short destination and gets not_found.
  const std::string long_destination(513, 'd');
  EXPECT_EQ(exports_code(R"({"action":"finish","id":"00000000-0000-4000-8000-000000000000","outcome":"saved",)"
                         R"("destination":")" + long_destination + R"(","now_ms":1})"),
            "invalid_config");
  EXPECT_EQ(exports_code(R"({"action":"finish","id":"00000000-0000-4000-8000-000000000000","outcome":"saved",)"
                         R"("destination":"","now_ms":1})"),
            "not_found");

  const fs::path file = first.find("path")->as_string();
  EXPECT_TRUE(fs::exists(file));
  // The second round finds the file already gone and must still answer the same, as a caller may
  // repeat a release.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(exports(R"({"action":"release","id":")" + id + R"("})"), test_support::parse(R"({"released":true})"));
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(exports_code(R"({"action":"release","id":"00000000-0000-4000-8000-000000000000"})"), "not_found");

  // Reopening empties the scratch area and interrupts the unfinished export.
  fs::create_directories(exports_area() / "kept");
  // The first file was released above, so the second export's file is what reopening has to
  // remove. The sub-folder made beforehand shows that directories are left in place.
  reopen();
  EXPECT_EQ(files_in_area(), 1u);  // the sub-folder alone
  // An interrupted event is neither prepared nor already "saved", so finishing it late is a
  // conflict.
  EXPECT_EQ(exports_code(R"({"action":"finish","id":")" + unfinished +
                         R"(","outcome":"saved","destination":"","now_ms":400})"),
            "conflict");
  const Value events = *exports(R"({"action":"history"})").find("events");
  EXPECT_EQ(events.as_array()[0].find("state")->as_string(), "interrupted");
  EXPECT_EQ(events.as_array()[1].find("state")->as_string(), "saved");

  // Cleanup removes finished events older than the mark whose file is gone.
  EXPECT_EQ(exports_code(R"({"action":"cleanup","before_ms":1000,"limit":0})"), "invalid_config");
  EXPECT_EQ(exports_code(R"({"action":"cleanup","before_ms":1000,"limit":101})"), "invalid_config");
  // The saved one was finished at 200: too recent; the interrupted one goes.
  const Value recent = exports(R"({"action":"cleanup","before_ms":200,"limit":100})");
  EXPECT_EQ(*recent.find("removed"), Value(1));
  // The mark is exclusive: the saved event was updated at 200, and 200 is not before 200.
  EXPECT_EQ(*recent.find("retained"), Value(1));
  EXPECT_TRUE(recent.find("next")->is_null());
  // One event is left and the limit is 1, so the page is full and names a place to go on from,
  // although nothing follows. The next call, given that place, removes nothing and ends the walk
  // with a null "next".
  const Value batch = exports(R"({"action":"cleanup","before_ms":1000,"limit":1})");
  EXPECT_EQ(*batch.find("removed"), Value(1));
  EXPECT_FALSE(batch.find("next")->is_null());
  const Value rest = exports(R"({"action":"cleanup","before_ms":1000,"after":)" +
                             test_support::text_of(*batch.find("next")) + "}");
  EXPECT_EQ(*rest.find("removed"), Value(0));
  EXPECT_TRUE(rest.find("next")->is_null());
  EXPECT_EQ(history_size(), 0u);
}

TEST_F(ExportCommandTest, GatesRefuseOnlyWhatLeavesTheDevice) {
  const std::string document = recording();
  // This export is made while the setting still allows it, so that the calls below have an event
  // to finish and release.
  const std::string id = exports(render(transcript_of(document, "srt"))).find("id")->as_string();
  ok(R"({"op":"patch_settings","patch":{"direct":{"keep_on_device":true}}})");
  EXPECT_EQ(exports_code(R"({"action":"authorize"})"), "local_only");
  EXPECT_EQ(exports_code(render(transcript_of(document, "srt"))), "local_only");
  // Finishing and releasing work on what already exists, so they must go through with the setting
  // on; otherwise a prepared export could not be closed.
  EXPECT_EQ(exports(R"({"action":"finish","id":")" + id + R"(","outcome":"failed","destination":"","now_ms":2})")
                .find("state")
                ->as_string(),
            "failed");
  // Still the one event from before the setting was changed: the refused render added none.
  EXPECT_EQ(history_size(), 1u);
  EXPECT_EQ(exports(R"({"action":"release","id":")" + id + R"("})").find("released")->as_bool(), true);
  // Listing what a document offers takes nothing off the device.
  EXPECT_EQ(exports(R"({"action":"options","document_id":")" + document + R"("})").find("items")->as_array().size(), 1u);

  // Under capture priority: authorize yields first, render checks the setting first.
  capture_priority::set(true);
  EXPECT_EQ(exports_code(R"({"action":"authorize"})"), "capture_priority");
  EXPECT_EQ(exports_code(render(transcript_of(document, "srt"))), "local_only");
  // With the setting off, the capture gate is the sole reason left to refuse, so the same render
  // now changes its code from local_only to capture_priority.
  ok(R"({"op":"patch_settings","patch":{"direct":{"keep_on_device":false}}})");
  EXPECT_EQ(exports_code(render(transcript_of(document, "srt"))), "capture_priority");
  EXPECT_EQ(exports_code(R"({"action":"history"})"), "capture_priority");
  capture_priority::set(false);
  EXPECT_EQ(exports(R"({"action":"authorize"})"), test_support::parse(R"({"allowed":true})"));
}

TEST_F(ExportCommandTest, ACaptureDuringTheRenderLeavesNoFileAndNoEvent) {
  const std::string document = recording();
  // The third check falls inside the walk of the transcript.
  capture_priority::testing::flip_at_check(3, true);
  // By then the scratch file has been created, so the empty area checked below proves that it was
  // removed again, not that it was never made.
  EXPECT_EQ(exports_code(render(transcript_of(document, "markdown"))), "capture_priority");
  // Capture priority must be off before the history is read, or that call would be refused as
  // well.
  capture_priority::set(false);
  EXPECT_EQ(files_in_area(), 0u);
  EXPECT_EQ(history_size(), 0u);
}

TEST_F(ExportCommandTest, RendersATranscriptPdfThatAnotherReaderAccepts) {
  // The raw string holds two backslashes, which JSON reads as one, so the title is Plan) C:\new.
  // Both the parenthesis and the backslash have a meaning inside a PDF string.
  const std::string document = recording(R"(Plan) C:\\new)");
  const Value answer = exports(render(transcript_of(document, "pdf")));
  EXPECT_EQ(answer.find("media_type")->as_string(), "application/pdf");
  const fs::path path = answer.find("path")->as_string();
  EXPECT_EQ(path.extension().string(), ".pdf");
  const std::string pdf = read_file(path);
  EXPECT_EQ(number(answer.find("bytes")), pdf.size());
  // Searching backwards from position 0 can match only at the very start, so this is a test of the
  // prefix.
  EXPECT_EQ(pdf.rfind("%PDF-1.7", 0), 0u);
  // In the file each special character has a backslash before it, giving Plan\) C:\\new; an
  // unescaped parenthesis would end the PDF string early.
  EXPECT_NE(pdf.find("/ActualText (Plan\\) C:\\\\new)"), std::string::npos);
  EXPECT_NE(pdf.find("/ActualText ([00:00:01.200] Speaker 2: R&D <now>)"), std::string::npos);
  // Needs the qpdf program on the search path. Its output is thrown away and the exit status alone
  // counts, so to see a complaint the command must be run by hand.
  const std::string check = "qpdf --check '" + path.string() + "' > /dev/null 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0);
  // Text no embedded font shows refuses the export and leaves nothing.
  const std::string ethiopic = new_document("\u1230\u120b\u121d");
  // The body is plain text that the fonts can show, so the title alone brings about the refusal.
  add_text(ethiopic, "x");
  EXPECT_EQ(exports_code(render(R"({"document_id":")" + ethiopic + R"(","format":"pdf","sections":["text"]})")),
            "export_unsupported_text");
  // The one file and the one event are those of the first PDF.
  EXPECT_EQ(files_in_area(), 1u);
  EXPECT_EQ(history_size(), 1u);
}

TEST_F(ExportCommandTest, RefusedRendersLeaveNoFileAndNoEvent) {
  const std::string document = recording();
  const std::string with_two = new_document("Two");
  recording("First", with_two);
  // Copied before the next call, which overwrites the member with the second recording's id.
  const std::string first = recording_id_;
  recording("Second", with_two);
  const std::string missing = "00000000-0000-4000-8000-000000000000";
  struct Case {
    std::string selection;
    const char* code;
  };
  // The first five contradict themselves in format, sections or options. The rest name something
  // absent or ambiguous. An unknown recording gives not_found in markdown but
  // export_empty_transcript in SRT, and SRT without a named recording is refused when the document
  // holds two.
  const Case cases[] = {
      {R"({"document_id":")" + document + R"(","format":"srt","sections":["transcript","summary"]})", "invalid_config"},
      {R"({"document_id":")" + document + R"(","format":"vtt","sections":[]})", "invalid_config"},
      {R"({"document_id":")" + document + R"(","format":"markdown","sections":[]})", "invalid_config"},
      {R"({"document_id":")" + document + R"(","format":"json","sections":["text"],"map_style":"diagram"})", "invalid_config"},
      {R"({"document_id":")" + document + R"(","format":"markdown","sections":["text"],"audio_resources":[{"recording_id":")" + missing + R"("}]})", "invalid_config"},
      {R"({"document_id":")" + missing + R"(","format":"markdown","sections":["text"]})", "not_found"},
      {R"({"document_id":")" + document + R"(","format":"markdown","sections":["text"],"recording_id":")" + missing + R"("})", "not_found"},
      {R"({"document_id":")" + document + R"(","format":"srt","sections":["transcript"],"recording_id":")" + missing + R"("})", "export_empty_transcript"},
      {R"({"document_id":")" + with_two + R"(","format":"srt","sections":["transcript"]})", "export_recording_required"},
  };
  // All cases run against the same store, so one count of files and events after the loop covers
  // every refusal.
  for (const Case& c : cases) EXPECT_EQ(exports_code(render(c.selection)), c.code) << c.selection;
  EXPECT_EQ(files_in_area(), 0u);
  EXPECT_EQ(history_size(), 0u);
  // Naming one of the two recordings makes the subtitles.
  const Value one = exports(render(R"({"document_id":")" + with_two +
                                   R"(","format":"srt","sections":["transcript"],"recording_id":")" +
                                   first + R"("})"));
  // Each recording has two segments that subtitles skip; 2 and not 4 shows that just the named one
  // was read.
  EXPECT_EQ(number(one.find("skipped_subtitle_segments")), 2u);
}

TEST_F(ExportCommandTest, WalksTextTasksAndTheWholeMindMapInOrder) {
  const std::string page = new_document("Plan");
  const std::string first = add_text(page, "First").find("id")->as_string();
  add_text(page, "Second");
  ok(R"({"op":"tasks","command":{"action":"create","title":"Call Ana","now_ms":5,"document_id":")" + page +
     R"(","owner":"Ana","due_date":"2024-03-10"}})");
  const auto map = [&](const std::string& body) {
    return ok(R"({"op":"mind_map","command":{)" + body + "}}").find("id")->as_string();
  };
  // The map helper answers the new node's id, which is needed to hang the child below the root and
  // to connect the two.
  const std::string root = map(R"("action":"add_node","document_id":")" + page + R"(","text":"Root","now_ms":7)");
  const std::string child = map(R"("action":"add_node","document_id":")" + page + R"(","parent_id":")" + root +
                                R"(","text":"Child","now_ms":7)");
  // Collapsing hides the child on the map, yet the export below must still contain it.
  ok(R"({"op":"mind_map","command":{"action":"collapse","id":")" + root + R"(","collapsed":true,"now_ms":8}})");
  map(R"("action":"connect","document_id":")" + page + R"(","from_id":")" + root + R"(","to_id":")" + child +
      R"(","label":"needs")");
  // The sections are asked for in reverse; the file must have text, tasks and mind map in its own
  // fixed order.
  const Value markdown = exports(render(R"({"document_id":")" + page +
                                        R"(","format":"markdown","sections":["mind_map","tasks","text"]})"));
  // The child is indented by two spaces for its depth. The connection follows the nodes under a
  // second heading, with its label behind a dash.
  EXPECT_EQ(read_file(markdown.find("path")->as_string()),
            "# Plan\n\n## Text\n\nFirst\n\nSecond\n\n"
            "\n## Tasks\n\n- [ ] Call Ana \u2014 Ana \u2014 2024-03-10\n\n"
            "\n## Mind map\n\nRoot\n\n  Child\n\n"
            "\n## Mind map\n\nRoot \u2192 Child \u2014 needs\n\n");
  // Source links add the document's id to the head and the block's id to each item; the recording
  // test above leaves them out and expects neither.
  const Value json = exports(render(R"({"document_id":")" + page +
                                    R"(","format":"json","sections":["text"],"source_links":true})"));
  const std::string text = read_file(json.find("path")->as_string());
  // Compares the first line alone, up to the line break, since the items start on the line after
  // it.
  EXPECT_EQ(text.substr(0, text.find('\n')),
            R"({"title":"Plan","document_id":")" + page + R"(","content":[)");
  EXPECT_NE(text.find(R"({"kind":"text","text":"First","source_id":")" + first + R"("})"), std::string::npos);
}

// A deleted recording leaves its voice block in the document; the document
// stays exportable without it.
TEST_F(ExportCommandTest, ADeletedRecordingLeavesItsDocumentExportable) {
  const std::string page = new_document("Page");
  add_text(page, "Kept text");
  recording("Gone", page);
  ok(R"({"op":"delete","id":")" + recording_id_ + R"("})");
  const Value answer = exports(render(R"({"document_id":")" + page +
                                      R"(","format":"markdown","sections":["text","transcript"]})"));
  // The deleted recording leaves no heading behind either: the transcript section was asked for,
  // and nothing of it appears.
  EXPECT_EQ(read_file(answer.find("path")->as_string()), "# Page\n\n## Text\n\nKept text\n\n");
  // With no transcript left, subtitles are refused as empty and not for want of a chosen
  // recording.
  EXPECT_EQ(exports_code(render(transcript_of(page, "srt"))), "export_empty_transcript");
}

TEST_F(ExportCommandTest, EachRecordingOfADocumentIsReadForItself) {
  // The title comes from the document's own recording; a second recording
  // filed beside it still exports its own title and transcript.
  const std::string document = recording("Weekly sync");
  // Filed into the first recording's document, so the document now has one recording of its own
  // and one guest.
  recording("Second", document);
  const std::string markdown = read_file(
      exports(render(R"({"document_id":")" + document + R"(","format":"markdown","sections":["transcript"]})"))
          .find("path")
          ->as_string());
  // The heading must keep the title of the document's own recording, although another was added
  // later.
  EXPECT_TRUE(markdown.starts_with("# Weekly sync\n")) << markdown;
  EXPECT_NE(markdown.find("\nWeekly sync\n"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("\nSecond\n"), std::string::npos) << markdown;
  std::size_t transcripts = 0;
  // Both transcripts hold the same text, so each should contribute one match. One match would mean
  // that a recording was left out, more than two that one was read twice. Searching on from at + 1
  // keeps the same match from being found again.
  for (std::size_t at = markdown.find("R&D <now>"); at != std::string::npos;
       at = markdown.find("R&D <now>", at + 1)) {
    ++transcripts;
  }
  EXPECT_EQ(transcripts, 2u) << markdown;
}

TEST_F(ExportCommandTest, MalformedCommandsChangeNothing) {
  const std::string document = recording();
  // One good render beforehand, so that the counts at the end would show an entry lost as well as
  // one added.
  exports(render(transcript_of(document, "json")));
  // In turn: a missing selection, an action in the wrong case, an unknown key beside the command,
  // a negative limit, and a string where a number belongs.
  const char* const refused[] = {
      R"({"op":"export","command":{"action":"render","now_ms":5}})",
      R"({"op":"export","command":{"action":"Render","now_ms":5,"selection":{"format":"json","sections":[]}}})",
      R"({"op":"export","command":{"action":"history"},"extra":1})",
      R"({"op":"export","command":{"action":"cleanup","before_ms":1,"limit":-1}})",
      R"({"op":"export","command":{"action":"history","before":"1"}})",
  };
  for (const char* command : refused) {
    // The raw answer keeps the whole error object, so the message is compared along with the code;
    // all five must answer alike.
    const Value answer = raw(command);
    EXPECT_EQ(test_support::text_of(*answer.find("error")), R"({"code":"invalid_request","message":"invalid JSON contract"})")
        << command;
  }
  EXPECT_EQ(files_in_area(), 1u);
  EXPECT_EQ(history_size(), 1u);
}

TEST_F(ExportCommandTest, OptionsListRecordingsAndAttachmentsWithTheirUnavailableForms) {
  // The extra text is pasted in before the closing brace, so it has to start with a comma.
  const auto options = [&](const std::string& document, const std::string& extra = "") {
    return exports(R"({"action":"options","document_id":")" + document + "\"" + extra + "}");
  };
  const std::string page = new_document("Plain");
  add_text(page, "only text");
  // Text blocks are not options, so a document of text alone gives an empty list, not an error.
  EXPECT_EQ(test_support::text_of(options(page)), R"({"items":[],"next":null,"unreadable":0})");

  const std::string document = recording();
  // Imports in three steps that must come in this order: begin declares the length, append sends
  // that many bytes as chunk 0, finish completes it. The asset id is answered for later use.
  const auto attach = [&](const std::string& name, const std::string& type, std::uint64_t length) {
    const std::string asset = docs(R"({"op":"begin_attachment","id":")" + document + R"(","file_name":")" + name +
                                   R"(","media_type":")" + type + R"(","kind":"file","byte_length":)" +
                                   std::to_string(length) + "}")
                                  .find("id")
                                  ->as_string();
    docs(R"({"op":"append_attachment","asset_id":")" + asset + R"(","sequence":0,"data":")" +
         core::text::encode_base64(std::vector<std::uint8_t>(length, 7)) + R"("})");
    docs(R"({"op":"finish_attachment","asset_id":")" + asset + R"(","now_ms":500})");
    return asset;
  };
  const std::string pdf = attach("a.pdf", "application/pdf", 3);
  attach("b.jpg", "image/jpeg", 3);
  const Value listed = options(document);
  EXPECT_EQ(*listed.find("unreadable"), Value(0));
  EXPECT_TRUE(listed.find("next")->is_null());
  const auto& items = listed.find("items")->as_array();
  ASSERT_EQ(items.size(), 3u);
  const Value& audio = items[0];
  EXPECT_EQ(audio.find("kind")->as_string(), "recording");
  EXPECT_EQ(audio.find("title")->as_string(), "Weekly sync");
  EXPECT_EQ(number(audio.find("duration_ms")), 5000u);
  EXPECT_EQ(number(audio.find("transcript_segments")), 4u);
  // Two of the four segments count as timed, the same two that the subtitle formats keep in the
  // first test.
  EXPECT_EQ(number(audio.find("timed_segments")), 2u);
  EXPECT_EQ(*audio.find("audio_available"), Value(true));
  EXPECT_EQ(audio.find("state")->as_string(), "ready");
  // The flag is about images: false for the PDF attachment, true for the JPEG.
  EXPECT_EQ(*items[1].find("pdf_image"), Value(false));
  EXPECT_EQ(items[1].find("state")->as_string(), "ready");
  EXPECT_EQ(*items[2].find("pdf_image"), Value(true));

  // A page of exactly "limit" rows names its last rowid; the next page goes on from it.
  const Value first = options(document, R"(,"limit":1)");
  ASSERT_TRUE(first.find("next")->is_number());
  const Value second = options(document, R"(,"limit":1,"after":)" + std::to_string(number(first.find("next"))));
  EXPECT_EQ(second.find("items")->as_array()[0].find("file_name")->as_string(), "a.pdf");

  // An attachment whose import was cancelled (as a peer's copy may be) keeps
  // its name, type and size but is not available.
  {
    // Opened with the fixture's own key, because the stored record is sealed and has to be read,
    // changed and sealed again.
    const vault::Vault vault(test_support::key_of(kKeyFill), 16777216, 3);
    // The associated data is derived from the attachment's id and must be the same for opening and
    // sealing; a record sealed under other data would not open again.
    const std::string associated = documents::attachment_associated_data(*core::domain::parse_uuid(pdf));
    auto db = sql::open_connection((folder_.path() / "notebook.sqlite3").string());
    ASSERT_TRUE(db);
    const auto row = sql::query_row<sql::Bytes>(*db, sql::Sql("SELECT payload FROM attachments WHERE id=?1"), {pdf});
    ASSERT_TRUE(row);
    auto record = vault::open_json(vault, associated, std::get<0>(*row));
    ASSERT_TRUE(record);
    record->set("import_cancelled", Value(true));
    const auto sealed = vault::seal_json(vault, associated, *record);
    ASSERT_TRUE(sealed);
    alter(sql::Sql("UPDATE attachments SET payload=?1 WHERE id=?2"), {sql::Bytes(*sealed), pdf});
  }
  // The place remembered from the first page is still good, since the update changed the row's
  // payload and not its position.
  const Value cancelled = options(document, R"(,"limit":1,"after":)" + std::to_string(number(first.find("next"))));
  const Value& item = cancelled.find("items")->as_array()[0];
  EXPECT_EQ(item.find("file_name")->as_string(), "a.pdf");
  EXPECT_EQ(item.find("media_type")->as_string(), "application/pdf");
  EXPECT_EQ(number(item.find("bytes")), 3u);
  EXPECT_EQ(*item.find("available"), Value(false));
  EXPECT_EQ(item.find("state")->as_string(), "unavailable");

  // A deleted note answers the unavailable recording, not an unreadable row.
  alter(sql::Sql("DELETE FROM notes WHERE id=?1"), {recording_id_});
  const Value after_delete = options(document, R"(,"limit":1)");
  EXPECT_EQ(after_delete.find("items")->as_array()[0].find("title")->as_string(), "Unavailable recording");
  // Here the limit is refused as above 100, and the next call, for an unknown document, is refused
  // as not_found; neither answers an empty list.
  EXPECT_EQ(exports_code(R"({"action":"options","document_id":")" + document + R"(","limit":101})"), "invalid_config");
  EXPECT_EQ(exports_code(R"({"action":"options","document_id":"00000000-0000-4000-8000-000000000000"})"), "not_found");
}

}  // namespace
}  // namespace zelvan::exports
