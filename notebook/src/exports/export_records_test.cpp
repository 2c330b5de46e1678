/*
 * Feeds JSON texts to the readers of selections, commands and stored events and checks what they
 * accept, refuse and write back. Accepted texts are examined through the decoded value; selections
 * and events are also written out as text. The fully filled selection and the event then go
 * through the reader a second time and must compare equal to the first value, so reader and writer
 * have to change together. Refused texts sit in tables, one loop per table. The tests share no
 * state and can run in any order.
 */
#include "exports/export_records.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/testing/json_text.h"
#include "json/write.h"

namespace zelvan::exports {
namespace {

using core::json::testing::parsed;
using core::json::testing::written;

TEST(ExportSelection, DefaultsAreWrittenBackWithAllTwelveKeys) {
  // Only "format" and "sections" are given, the two keys a selection cannot do without. "other" is
  // unknown and must be skipped together with its nested value.
  const auto selection = read_selection(parsed(R"({"format":"pdf","sections":[],"other":[1,{"x":2}]})"));
  ASSERT_TRUE(selection);
  // Comparing the whole text pins the key order too. An absent document id comes back as the nil
  // UUID, while the absent optional ids come back as null.
  EXPECT_EQ(written(selection_to_value(*selection)),
            R"({"document_id":"00000000-0000-0000-0000-000000000000","notebook_id":null,"note_appendices":false,)"
            R"("format":"pdf","sections":[],"map_style":"outline","recording_id":null,"timestamps":false,)"
            R"("speakers":false,"source_links":false,"attachment_ids":[],"audio_resources":[]})");
}

TEST(ExportSelection, ReadsEveryFieldAndRoundTrips) {
  // The ids come in three spellings besides the plain one: braces with capitals, a urn:uuid:
  // prefix, and 32 bare digits.
  const auto selection = read_selection(parsed(
      R"({"document_id":"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}","notebook_id":null,"note_appendices":true,)"
      R"("format":"enex","sections":["transcript","transcript","mind_map"],"map_style":"diagram",)"
      R"("recording_id":"urn:uuid:11111111-2222-3333-4444-555555555555","timestamps":true,"speakers":true,)"
      R"("source_links":true,"attachment_ids":["00112233445566778899aabbccddeeff"],)"
      R"("audio_resources":[{"recording_id":"11111111-2222-3333-4444-555555555555"}]})"));
  ASSERT_TRUE(selection);
  // The repeated "transcript" is kept: a selection's sections are a list, not a set, so three
  // names give three entries.
  EXPECT_EQ(selection->sections.size(), 3u);
  EXPECT_EQ(selection->format, ExportFormat::Enex);
  ASSERT_EQ(selection->audio_resources.size(), 1u);
  EXPECT_FALSE(selection->audio_resources[0].track_id);
  const std::string text = written(selection_to_value(*selection));
  // Whatever spelling was read, an id is written in lower case with hyphens and no braces.
  EXPECT_NE(text.find(R"("document_id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee")"), std::string::npos);
  EXPECT_NE(text.find(R"("audio_resources":[{"recording_id":"11111111-2222-3333-4444-555555555555","track_id":null}])"),
            std::string::npos);
  // The written text holds explicit nulls for notebook_id and track_id, so this also shows that
  // the reader takes null for an optional id.
  const auto again = read_selection(parsed(text));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *selection);
}

TEST(ExportSelection, RefusesBadInput) {
  // Names match by exact case, so "Markdown" and "Summary" fail. Null is no substitute for leaving
  // a key out where the field is not optional: "timestamps" may be absent but not null. A key
  // repeated with the same value is refused as well.
  const char* const refused[] = {
      R"({})",
      R"({"format":"json"})",
      R"({"format":"md","sections":[]})",
      R"({"format":"Markdown","sections":[]})",
      R"({"format":"markdown","sections":["Summary"]})",
      R"({"format":"markdown","sections":null})",
      R"({"format":"markdown","format":"markdown","sections":[]})",
      R"({"format":"markdown","sections":[],"timestamps":null})",
      R"({"format":"markdown","sections":[],"map_style":null})",
      R"({"format":"markdown","sections":[],"attachment_ids":null})",
      R"({"format":"markdown","sections":[],"document_id":null})",
      R"({"format":"markdown","sections":[],"document_id":"not-a-uuid"})",
      R"({"format":"markdown","sections":[],"audio_resources":[{"track_id":null}]})",
      R"({"format":0,"sections":[]})",
      R"(["markdown",[]])",
  };
  for (const char* text : refused) EXPECT_FALSE(read_selection(parsed(text))) << text;
}

TEST(ExportCommand, DecodesEachActionWithItsDefaults) {
  // "action" comes second on purpose, since its place among the keys must not matter. "Limit" with
  // a capital is an unknown key, so its 7 is dropped and the limit stays at 50.
  const auto options = decode_export_command(
      parsed(R"({"document_id":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","action":"options","Limit":7})"));
  ASSERT_TRUE(options);
  // std::get throws when the variant holds another alternative, so this line also checks which
  // action was decoded.
  const auto& chosen = std::get<export_action::Options>(options->action);
  EXPECT_EQ(chosen.limit, 50u);
  EXPECT_FALSE(chosen.after);

  const auto history = decode_export_command(parsed(R"({"action":"history","before":null,"document_id":null})"));
  ASSERT_TRUE(history);
  EXPECT_FALSE(std::get<export_action::History>(history->action).before);

  // A time is a signed integer, and the decoder passes a negative one through.
  const auto render = decode_export_command(
      parsed(R"({"action":"render","now_ms":-5,"selection":{"format":"srt","sections":["transcript"]}})"));
  ASSERT_TRUE(render);
  EXPECT_EQ(std::get<export_action::Render>(render->action).now_ms, -5);

  // A limit of 0 is kept as given, neither refused nor replaced by the default of 50.
  const auto cleanup = decode_export_command(parsed(R"({"action":"cleanup","before_ms":9,"limit":0})"));
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(std::get<export_action::Cleanup>(cleanup->action).limit, 0u);

  EXPECT_TRUE(decode_export_command(parsed(R"({"action":"authorize","anything":[1,2]})")));
}

TEST(ExportCommand, RefusesMalformedRequests) {
  // Numbers must be written as integers: 5.0 and 1e3 fail although their values are whole. A
  // selection that is refused, here for want of "sections", takes the whole render command with
  // it.
  const char* const refused[] = {
      R"("authorize")",
      R"({})",
      R"({"action":"Render","now_ms":5,"selection":{"format":"json","sections":[]}})",
      R"({"action":"authorize","action":"authorize"})",
      R"({"action":"render","now_ms":5})",
      R"({"action":"render","now_ms":5.0,"selection":{"format":"json","sections":[]}})",
      R"({"action":"render","now_ms":"5","selection":{"format":"json","sections":[]}})",
      R"({"action":"render","now_ms":5,"selection":{"format":"json"}})",
      R"({"action":"finish","id":"00112233445566778899aabbccddeeff","outcome":"Saved","destination":"","now_ms":1})",
      (R"({"action":"finish","id":"00112233445566778899aabbccddeeff","id":"00112233445566778899aabbccddeeff",)"
       R"("outcome":"saved","destination":"","now_ms":1})"),
      R"({"action":"options","document_id":"00112233445566778899aabbccddeeff","limit":null})",
      R"({"action":"options","document_id":"00112233445566778899aabbccddeeff","limit":-1})",
      R"({"action":"cleanup","before_ms":1e3})",
      R"({"action":"release","id":true})",
      R"({"action":1})",
      R"(["history"])",
  };
  for (const char* text : refused) EXPECT_FALSE(decode_export_command(parsed(text))) << text;
}

TEST(ExportEvent, StoredTextKeepsTenKeysAndFillsDefaults) {
  // The text leaves out skipped_subtitle_segments and destination, which have defaults, and ends
  // in two spaces, which are allowed after the value.
  const auto event = read_event_text(
      R"({"id":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","selection":{"format":"json","sections":["text"]},)"
      R"("title":"T","file_name":"quadrel-T.json","bytes":12,"created_at_ms":100,"updated_at_ms":100,)"
      R"("state":"prepared","extra":1}  )");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->skipped_subtitle_segments, 0u);
  EXPECT_FALSE(event->destination);
  const std::string text = event_text(*event);
  // The 47 characters are 7 up to the opening quote of the id, 36 for the id, and 4 that reach the
  // first letter of "selection", the second key.
  EXPECT_EQ(text.substr(0, 47), R"({"id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","s)");
  // The closing brace in the searched text shows that "destination" is the last key.
  EXPECT_NE(text.find(R"("bytes":12,"skipped_subtitle_segments":0,"created_at_ms":100,"updated_at_ms":100,)"
                      R"("state":"prepared","destination":null})"),
            std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  const auto again = read_event_text(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *event);
}

TEST(ExportEvent, RefusesBadStoredTexts) {
  // The shared part has no braces and lacks "bytes" and "state", so that each entry below can add
  // its own.
  const std::string base =
      R"("id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","selection":{"format":"json","sections":[]},"title":"T",)"
      R"("file_name":"f","created_at_ms":1,"updated_at_ms":1)";
  const std::string refused[] = {
      "{" + base + R"(,"bytes":-1,"state":"saved"})",
      "{" + base + R"(,"bytes":1.5,"state":"saved"})",
      "{" + base + R"(,"bytes":1,"state":null})",
      "{" + base + R"(,"bytes":1})",
      "{" + base + R"(,"bytes":1,"state":"saved"} x)",
      "{" + base + R"(,"bytes":1,"state":"saved","state":"saved"})",
  };
  for (const std::string& text : refused) EXPECT_FALSE(read_event_text(text)) << text;
}

}  // namespace
}  // namespace zelvan::exports
