// ENEX files rendered through the export command: the exact document, the
// double escaping of the body, attachments and recording audio as digested
// base64 resources, and the selections the resources refuse.
#include "exports/enex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "documents/testing/engine_calls.h"
#include "domain/ids.h"
#include "text/base64.h"
#include "text/digest.h"
#include "vault/vault.h"

namespace zelvan::enex {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using test_support::read_file;

// The cast views the string's characters as bytes in place, so zero bytes and values above 127
// reach the encoder as they are; "hello" gives "aGVsbG8=".
std::string b64(const std::string& bytes) {
  return core::text::encode_base64(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Answers the first stretch after `open`, searching from `from`, up to the next `close`. Without
// `open` the answer is empty; without `close` the count passed to substr is larger than what
// remains, so the answer runs to the end of the text.
std::string between(const std::string& text, const std::string& open, const std::string& close, std::size_t from = 0) {
  const std::size_t start = text.find(open, from);
  if (start == std::string::npos) return {};
  const std::size_t end = text.find(close, start + open.size());
  return text.substr(start + open.size(), end - start - open.size());
}

// The ENML of single blocks, as the body writes them before they are
// escaped into "content": the heading per section, the task checkbox and
// marks, the time and speakers prefix, line breaks and the source line.
TEST(EnexBody, EachBlockBecomesItsElements) {
  using core::tasks::TaskStatus;
  using exports::ExportBlock;
  // Each row is one body's whole output, so its first heading is expected again in every row. A
  // heading comes once per run of a section: the second task gets none, and map_node and map_edge
  // share "Mind map". The kind "other" has no heading at all. 62003 ms is 1 minute, 2 seconds and
  // 3 ms, hence [00:01:02.003]. An empty speakers list adds no prefix, and a status shows as the
  // checkbox alone when Done but as an extra "(in progress)" when InProgress.
  const struct {
    std::vector<ExportBlock> blocks;
    std::string enml;
  } cases[] = {
      {{ExportBlock{.kind = "task", .text = "Ship the release", .owner = "Dana", .due_date = "2025-03-01",
                    .status = TaskStatus::Done}},
       "<h2>Tasks</h2><div><en-todo checked=\"true\"></en-todo> Ship the release \u2014 Dana \u2014 2025-03-01</div>"},
      {{ExportBlock{.kind = "task", .text = "Draft", .status = TaskStatus::InProgress},
        ExportBlock{.kind = "task", .text = ""}},
       "<h2>Tasks</h2><div><en-todo checked=\"false\"></en-todo> Draft (in progress)</div>"
       "<div><en-todo checked=\"false\"></en-todo> </div>"},
      {{ExportBlock{.kind = "action", .text = "Call", .due_date = "Friday"}},
       "<h2>Generated actions</h2><div>Call \u2014 Friday</div>"},
      {{ExportBlock{.kind = "transcript", .text = "Hello", .start_ms = 62003, .speakers = std::vector<std::string>{"Ana", "Ben"}},
        ExportBlock{.kind = "transcript", .text = "Hi", .speakers = std::vector<std::string>{}}},
       "<h2>Transcript</h2><div>[00:01:02.003] Ana, Ben: Hello</div><div>Hi</div>"},
      {{ExportBlock{.kind = "text", .text = "a\nb"}, ExportBlock{.kind = "text", .text = "a\n", .source_id = "s"}},
       "<h2>Text</h2><div>a<br></br>b</div><div>a<br></br></div><div>Source: s</div>"},
      {{ExportBlock{.kind = "map_node", .text = "A"}, ExportBlock{.kind = "map_edge", .text = "A \u2192 B"},
        ExportBlock{.kind = "recording", .text = "R"}, ExportBlock{.kind = "other", .text = "x"}},
       "<h2>Mind map</h2><div>A</div><div>A \u2192 B</div><h2>Recording</h2><div>R</div><div>x</div>"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The writer's output holds `out` by reference and the body holds the writer by reference, so
    // the three must be declared in this order and live equally long.
    XmlWriter writer([&](std::string_view bytes) -> EngineResult<void> {
      out.append(bytes);
      return {};
    });
    // A new body per row, because it carries the last kind and the block count from one
    // write_block to the next.
    EnexBody body(writer);
    for (const ExportBlock& block : c.blocks) ASSERT_TRUE(body.write_block(block)) << c.enml;
    EXPECT_EQ(out, c.enml);
    // Blocks are counted, not elements: the "text" row writes three divs, one of them the source
    // line, for two blocks.
    EXPECT_EQ(body.blocks_written(), c.blocks.size());
  }
}

class EnexTest : public test_support::EngineCallsTest {
 protected:
  // Takes an attachment through begin, append and finish and answers its asset id. The arguments
  // are pasted into JSON unescaped, so they must not hold quotes or backslashes; the bytes may, as
  // they go in base64. With `finish` false the attachment stays open, which the selection test
  // uses as one still arriving.
  std::string attach(const std::string& document, const std::string& name, const std::string& type,
                     const std::string& bytes, bool finish = true) {
    const std::string asset = docs(R"({"op":"begin_attachment","id":")" + document + R"(","file_name":")" + name +
                                   R"(","media_type":")" + type + R"(","kind":"file","byte_length":)" +
                                   std::to_string(bytes.size()) + "}")
                                  .find("id")
                                  ->as_string();
    // An empty attachment gets no chunk; otherwise all bytes go in as the single chunk 0, matching
    // the declared byte_length.
    if (!bytes.empty()) {
      docs(R"({"op":"append_attachment","asset_id":")" + asset + R"(","sequence":0,"data":")" + b64(bytes) + R"("})");
    }
    if (finish) docs(R"({"op":"finish_attachment","asset_id":")" + asset + R"(","now_ms":500})");
    return asset;
  }
  // A finished recording of `pcm` (five seconds of silence unless given);
  // answers its document.
  std::string recording(const std::vector<std::uint8_t>& pcm = std::vector<std::uint8_t>(160000, 0)) {
    // Each call overwrites recording_id_, so a test that makes two recordings must copy the first
    // id before the second call.
    recording_id_ = ok(R"({"op":"create","title":"Weekly sync","now_ms":1000})").find("capture")->find("recording_id")->as_string();
    const std::string samples = core::text::encode_base64(pcm);
    ok(R"({"op":"append","id":")" + recording_id_ + R"(","sequence":0,"start_ns":0,"pcm_base64":")" + samples + R"("})");
    ok(R"({"op":"finish","id":")" + recording_id_ + R"("})");
    // An export selection names the document, while its audio_resources name the recording; the
    // caller gets the first from here and the second from recording_id_.
    return docs(R"({"op":"for_recording","recording_id":")" + recording_id_ + R"("})").find("document")->find("id")->as_string();
  }
  // `selection` is a complete JSON object, inserted without quotes; the two closing braces end the
  // command and the request.
  static std::string render(const std::string& selection) {
    return R"({"op":"export","command":{"action":"render","now_ms":100,"selection":)" + selection + "}}";
  }
  // The command answers with the path of the file it wrote, and the test compares what is on disk.
  std::string rendered(const std::string& selection) { return read_file(ok(render(selection)).find("path")->as_string()); }
  std::string recording_id_;
};

// Follows single characters through both escapes. The text's & is &amp; in the ENML and &amp;amp;
// in the file, while the body's own <div> is escaped once, to &lt;div&gt;. The title is plain text
// of the outer document, so it is escaped once too.
TEST_F(EnexTest, TheFileIsExactAndTheBodyIsEscapedTwice) {
  const std::string document = new_document("R&D <Q1>");
  // The backslashes are for JSON: \\n arrives as a line break, which becomes the br element, and
  // \\\" as a double quote.
  add_text(document, "a\\nb & ]]> 'q' \\\"x\\\"");
  const std::string asset = attach(document, "n.txt", "text/plain", "hello");
  const std::string enex =
      rendered(R"({"document_id":")" + document + R"(","format":"enex","sections":["text"],"attachment_ids":[")" +
               asset + R"("]})");
  // The start of both DOCTYPE identifiers, including the opening quote; each use below adds its
  // file name and the closing quote.
  const std::string dtd = "\"http://xml.quadrel.invalid/pub/";
  // The second escape changes only &, < and >: the quotes around the ENML's attributes stay plain
  // inside "content", whereas the quotes typed in the note were already &quot; and so show as
  // &amp;quot;. The "]]>" in the note ends as "]]&amp;gt;", so that sequence does not occur raw.
  // The hash and the base64 data both stand for the same five bytes, "hello".
  EXPECT_EQ(enex,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE en-export SYSTEM " + dtd +
                "evernote-export3.dtd\"><en-export application=\"quadrel\" version=\"1.0\"><note>"
                "<title>R&amp;D &lt;Q1&gt;</title><content>"
                "&lt;?xml version=\"1.0\" encoding=\"UTF-8\"?&gt;&lt;!DOCTYPE en-note SYSTEM " + dtd +
                "enml2.dtd\"&gt;&lt;en-note&gt;&lt;h2&gt;Text&lt;/h2&gt;&lt;div&gt;a&lt;br&gt;&lt;/br&gt;"
                "b &amp;amp; ]]&amp;gt; &amp;apos;q&amp;apos; &amp;quot;x&amp;quot;&lt;/div&gt;"
                "&lt;div&gt;n.txt&lt;/div&gt;&lt;en-media type=\"text/plain\" hash=\"5d41402abc4b2a76b9719d911017c592\"/&gt;"
                "&lt;/en-note&gt;</content><resource><data encoding=\"base64\">aGVsbG8=</data><mime>text/plain</mime>"
                "<resource-attributes><file-name>n.txt</file-name></resource-attributes></resource></note></en-export>");
}

TEST_F(EnexTest, RecordingAudioIsAWavOfExactlyItsPcm) {
  const std::string document = recording();
  const std::string enex = rendered(R"({"document_id":")" + document +
                                    R"(","format":"enex","sections":[],"audio_resources":[{"recording_id":")" +
                                    recording_id_ + R"("}]})");
  // The name is built from the recording's title, "Weekly sync", and the same name must appear as
  // the visible line before the en-media element.
  EXPECT_EQ(between(enex, "<file-name>", "</file-name>"), "quadrel-Weekly sync-original.wav");
  EXPECT_EQ(between(enex, "<mime>", "</mime>"), "audio/wav");
  const auto wav = core::text::decode_base64(between(enex, "<data encoding=\"base64\">", "</data>"));
  ASSERT_TRUE(wav);
  // 44 bytes of header and 160,000 of samples. This must be an ASSERT, because the checks below
  // step to fixed offsets that a shorter result would not have.
  ASSERT_EQ(wav->size(), 160044u);
  EXPECT_EQ(std::string(wav->begin(), wav->begin() + 4), "RIFF");
  // In this header the "data" tag is at bytes 36 to 39 and its four-byte length at 40 to 43, so
  // the samples start at 44.
  EXPECT_EQ(std::string(wav->begin() + 36, wav->begin() + 40), "data");
  EXPECT_TRUE(std::all_of(wav->begin() + 44, wav->end(), [](std::uint8_t b) { return b == 0; }));
  // The en-media digest is the MD5 of those bytes.
  const std::string hash = between(enex, "hash=\"", "\"");
  EXPECT_EQ(hash.size(), 32u);
  EXPECT_NE(enex.find("&lt;div&gt;quadrel-Weekly sync-original.wav&lt;/div&gt;&lt;en-media type=\"audio/wav\""),
            std::string::npos);
}

// The stream hands the encoder pieces whose lengths are no multiple of
// three (the 44-byte header, half-second windows): every byte must still
// land in its place of one unbroken run.
TEST_F(EnexTest, AudioOfEveryByteValueIsEncodedAsOneRunOfItsExactWav) {
  // At 32,000 bytes a second a half-second window is 16,000 bytes, so this length makes six full
  // windows and a rest of 2 bytes. With the header the file has 96,046 bytes, one more than a
  // multiple of three, so the encoding must also end in padding.
  std::vector<std::uint8_t> pcm(96002);
  // Multiplying by 7 steps through the byte values, and i / 251 shifts the pattern so that it does
  // not repeat every 256 bytes: i = 251 gives 1757 + 1, which is 222 as a byte. Bytes 16,000 apart
  // differ by 191 or 192, so a window repeated or swapped with its neighbour shows up.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const std::string document = recording(pcm);
  const std::string enex = rendered(R"({"document_id":")" + document +
                                    R"(","format":"enex","sections":[],"audio_resources":[{"recording_id":")" +
                                    recording_id_ + R"("}]})");
  const std::string data = between(enex, "<data encoding=\"base64\">", "</data>");
  const auto wav = core::text::decode_base64(data);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), 44 + pcm.size());
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), wav->begin() + 44));
  // Comparing the text itself, not only the decoded bytes, requires the pieces to be joined
  // exactly as one call would encode them, with padding at the very end alone.
  EXPECT_EQ(data, core::text::encode_base64(*wav));
}

// Each refusal is provoked by one selection against the same stored data, so everything is set up
// first: an attachment of another document, one not finished, a media type with a parameter and
// one without a slash.
TEST_F(EnexTest, ResourceSelectionsAreCheckedBeforeAnythingIsWritten) {
  const std::string document = recording();
  const std::string other = new_document("Other");
  const std::string mine = attach(document, "a.png", "image/png", "png");
  const std::string foreign = attach(other, "b.png", "image/png", "png");
  const std::string arriving = attach(document, "c.png", "image/png", "png", false);
  const std::string parameter = attach(document, "d.png", "image/png; q=1", "png");
  const std::string slashless = attach(document, "e", "png", "png");
  const std::string bad_text = new_document("Bell");
  // JSON turns the escape into the character U+0007, which XML 1.0 forbids. Its selection has no
  // resources, so the refusal comes from the text.
  add_text(bad_text, "ring \\u0007");
  const std::string audio = R"({"recording_id":")" + recording_id_ + R"("})";
  // `members` must start with its own comma, since it is added after "sections".
  const auto with = [&](const std::string& members) {
    return R"({"document_id":")" + document + R"(","format":"enex","sections":["text"])" + members + "}";
  };
  // One more than kMaxAudioResources, and below one more than kMaxAttachments. Both lists repeat a
  // single id, yet object_too_large is expected and not the invalid_config of a duplicate, so the
  // count has to be checked before duplicates.
  std::string many_audio;
  for (int i = 0; i < 33; ++i) many_audio += (i > 0 ? "," : "") + audio;
  std::string many_ids;
  for (int i = 0; i < 513; ++i) many_ids += std::string(i > 0 ? "," : "") + "\"" + mine + "\"";
  const struct {
    std::string selection;
    const char* code;
  } cases[] = {
      {with(R"(,"attachment_ids":[")" + mine + R"(",")" + mine + R"("])"), "invalid_config"},
      {with(R"(,"attachment_ids":[")" + foreign + R"("])"), "not_found"},
      {with(R"(,"attachment_ids":[")" + arriving + R"("])"), "not_found"},
      {with(R"(,"attachment_ids":[")" + parameter + R"("])"), "invalid_config"},
      {with(R"(,"attachment_ids":[")" + slashless + R"("])"), "invalid_config"},
      {with(R"(,"audio_resources":[)" + audio + "," + audio + "]"), "invalid_config"},
      {with(R"(,"audio_resources":[)" + many_audio + "]"), "object_too_large"},
      {with(R"(,"attachment_ids":[)" + many_ids + "]"), "object_too_large"},
      {R"({"document_id":")" + other + R"(","format":"enex","sections":[],"audio_resources":[)" + audio + "]}",
       "not_found"},
      {R"({"document_id":")" + bad_text + R"(","format":"enex","sections":["text"]})", "invalid_config"},
  };
  // The selection is cut to 200 characters in the failure message because the one with 513 ids is
  // very long.
  for (const auto& c : cases) EXPECT_EQ(code(render(c.selection)), c.code) << c.selection.substr(0, 200);
  // Counted after all ten refusals and before the render that succeeds, so the table must still be
  // empty.
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM export_events")), 0);
  // The one attachment of the document that is fine goes through.
  EXPECT_NE(rendered(with(R"(,"attachment_ids":[")" + mine + R"("])")).find("<file-name>a.png</file-name>"),
            std::string::npos);
}

TEST_F(EnexTest, ACaptureBetweenResourcesStopsTheExport) {
  const std::string document = new_document("Two");
  const std::string first = attach(document, "1.txt", "text/plain", "one");
  const std::string second = attach(document, "2.txt", "text/plain", "two");
  // Armed before the render so that capture starts while the export is running. The number counts
  // gate checks from here, so adding or removing a check in the export moves the moment of the
  // flip.
  capture_priority::testing::flip_at_check(12, true);
  const std::string answer = code(render(R"({"document_id":")" + document +
                                         R"(","format":"enex","sections":[],"attachment_ids":[")" + first + R"(",")" +
                                         second + R"("]})"));
  // The gate's state outlives the test, so it is reset before the answer is judged: clear() drops
  // the planned flip and set(false) lowers the flag that the flip raised.
  capture_priority::testing::clear();
  capture_priority::set(false);
  EXPECT_EQ(answer, "capture_priority");
}

// What another writer changes in the stored rows, before or while the
// resources stream: keep on device turned on, an attachment's stored bytes
// replaced between the digest pass and the writing pass, chunks that no
// longer add up to the attachment's length. Each stops the export with
// nothing left.
class EnexChangedMidRead : public EnexTest {
 protected:
  // Runs after a failed ASSERT too, so a planned action, which refers to local variables of a test
  // that has ended, cannot fire in a later one.
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
    EnexTest::TearDown();
  }
  // Reads the first column of the query's first row over a connection of its own to the notebook's
  // file. A failed read marks the test as failed and answers empty bytes.
  sql::Bytes stored(sql::Sql query, sql::Params params = {}) {
    auto db = sql::open_connection((folder_.path() / "notebook.sqlite3").string());
    EXPECT_TRUE(db);
    auto row = sql::query_row<sql::Bytes>(*db, query, params);
    EXPECT_TRUE(row);
    return row ? std::get<0>(*row) : sql::Bytes{};
  }
  // Chunk `sequence` of the attachment, sealed as the notebook seals it.
  sql::Bytes sealed_chunk(const std::string& asset, std::uint64_t sequence, const std::string& bytes) {
    // The key must be the one the notebook was opened with, and the associated data must name the
    // same asset and sequence as the row to be replaced. Otherwise the chunk would not open at
    // all, and a test would see a refusal without reaching the digest or length check it is about.
    const vault::Vault vault(test_support::key_of(kKeyFill), 16777216, 3);
    const auto sealed = vault::seal_payload(
        vault, documents::attachment_chunk_associated_data(*core::domain::parse_uuid(asset), sequence),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(sealed);
    return sealed ? sql::Bytes(*sealed) : sql::Bytes{};
  }
  std::size_t files_in_area() const {
    const fs::path area = folder_.path() / "scratch" / "exports";
    // The directory may not exist before the first export, and directory_iterator throws on a
    // missing path.
    if (!fs::exists(area)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(area), fs::directory_iterator()));
  }
  // Renders once with `action` run at gate check 1, once at check 2, ...
  // until a render ends before the action's check; answers each render's
  // code ("ok" for a success) and checks that a failure left no file and no
  // event.
  std::vector<std::string> answers(const std::string& selection, const std::function<void()>& action,
                                   const std::function<void()>& undo) {
    std::vector<std::string> codes;
    // Moves the action one gate check later each round, so every point at which the export
    // consults the gate is tried. The bound of 199 renders keeps a failing test from looping
    // without end.
    for (std::uint64_t check = 1; check < 200; ++check) {
      bool ran = false;
      // The hook refers to `ran` and `action`, so it has to be cleared within this round.
      capture_priority::testing::run_at_check(check, [&] {
        ran = true;
        action();
      });
      // Taken anew each round, since successful rounds leave their event and file behind; a
      // failure must add nothing to what was there.
      const std::int64_t events = count(sql::Sql("SELECT count(*) FROM export_events"));
      const std::size_t files = files_in_area();
      const std::string answer = code(render(selection));
      // The hook is dropped before the undo, so an action that did not get its turn cannot change
      // the rows after they are restored. The undo runs in either case.
      capture_priority::testing::clear();
      undo();
      // The render made fewer than `check` checks, so no later round could reach the action. This
      // render's own answer is not recorded.
      if (!ran) return codes;
      codes.push_back(answer.starts_with("ok") ? "ok" : answer);
      if (answer.starts_with("ok")) continue;
      EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM export_events")), events) << check;
      EXPECT_EQ(files_in_area(), files) << check;
    }
    ADD_FAILURE() << "the render never ended before the action";
    return codes;
  }
};

TEST_F(EnexChangedMidRead, KeepOnDeviceTurnedOnStopsTheExportAtTheNextPiece) {
  const std::string document = new_document("Two");
  const std::string first = attach(document, "1.txt", "text/plain", "one");
  const std::string second = attach(document, "2.txt", "text/plain", "two");
  // Switching the setting on and then off yields both stored payloads, which the hook can then
  // write straight into the row without an engine call inside a running render. Off must come
  // last, so that the renders start out permitted.
  ok(R"({"op":"patch_settings","patch":{"direct":{"keep_on_device":true}}})");
  const sql::Bytes kept = stored(sql::Sql("SELECT payload FROM meta WHERE name='settings'"));
  const sql::Bytes shared = [&] {
    ok(R"({"op":"patch_settings","patch":{"direct":{"keep_on_device":false}}})");
    return stored(sql::Sql("SELECT payload FROM meta WHERE name='settings'"));
  }();
  const std::vector<std::string> codes = answers(
      R"({"document_id":")" + document + R"(","format":"enex","sections":[],"attachment_ids":[")" + first +
          R"(",")" + second + R"("]})",
      [&] { alter(sql::Sql("UPDATE meta SET payload=?1 WHERE name='settings'"), {kept}); },
      [&] { alter(sql::Sql("UPDATE meta SET payload=?1 WHERE name='settings'"), {shared}); });
  // Checked before the render and before every piece of both passes; only
  // a change after the last piece lets the file through.
  EXPECT_GE(std::count(codes.begin(), codes.end(), "local_only"), 5);
  for (const std::string& c : codes) EXPECT_TRUE(c == "local_only" || c == "ok") << c;
  EXPECT_EQ(codes.back(), "ok");
}

TEST_F(EnexChangedMidRead, BytesReplacedBetweenThePassesAreRefused) {
  const std::string document = new_document("One");
  const std::string asset = attach(document, "n.txt", "text/plain", "hello");
  // No WHERE is needed here or in the updates, because the test stores one attachment with a
  // single chunk.
  const sql::Bytes original = stored(sql::Sql("SELECT payload FROM attachment_chunks"));
  // The same length under the same associated data: only the digest can tell.
  const sql::Bytes replaced = sealed_chunk(asset, 0, "jello");
  const std::vector<std::string> codes = answers(
      R"({"document_id":")" + document + R"(","format":"enex","sections":[],"attachment_ids":[")" + asset + R"("]})",
      [&] { alter(sql::Sql("UPDATE attachment_chunks SET payload=?1"), {replaced}); },
      [&] { alter(sql::Sql("UPDATE attachment_chunks SET payload=?1"), {original}); });
  // Replaced before the first pass reads them, the file simply holds the new
  // bytes; replaced between the passes, the second digest differs.
  EXPECT_EQ(codes.front(), "ok");
  // Asks for at least one refusal, not a number of them, as several gate checks may fall on either
  // side of the gap between the passes.
  EXPECT_NE(std::find(codes.begin(), codes.end(), "authentication_failed"), codes.end());
  for (const std::string& c : codes) EXPECT_TRUE(c == "authentication_failed" || c == "ok") << c;
}

TEST_F(EnexChangedMidRead, ChunksThatDoNotAddUpToTheLengthAreRefused) {
  const std::string document = new_document("Two chunks");
  const std::string asset = docs(R"({"op":"begin_attachment","id":")" + document +
                                 R"(","file_name":"n.txt","media_type":"text/plain","kind":"file","byte_length":11})")
                                .find("id")
                                ->as_string();
  docs(R"({"op":"append_attachment","asset_id":")" + asset + R"(","sequence":0,"data":")" + b64("hello") + R"("})");
  docs(R"({"op":"append_attachment","asset_id":")" + asset + R"(","sequence":1,"data":")" + b64(" world") + R"("})");
  docs(R"({"op":"finish_attachment","asset_id":")" + asset + R"(","now_ms":500})");
  const std::string selection =
      R"({"document_id":")" + document + R"(","format":"enex","sections":[],"attachment_ids":[")" + asset + R"("]})";
  // Shows that the untouched chunks of 5 and 6 bytes export as one base64 run of all 11, so the
  // refusals below come from the replaced chunk. It also leaves the one file counted later.
  ASSERT_NE(rendered(selection).find(b64("hello world")), std::string::npos);
  const sql::Sql replace("UPDATE attachment_chunks SET payload=?1 WHERE asset_id=?2 AND sequence=?3");
  // Against the declared 11 bytes the rows add up to 6 + 6 = 12, 5 + 7 = 12, 5 + 5 = 10 and 4 + 6
  // = 10.
  const struct {
    std::uint64_t sequence;
    std::string bytes;  // in place of the chunk's own
  } cases[] = {
      {0, "hello!"},  // past the length before the last chunk
      {1, " world!"},  // past the length at the last chunk
      {1, " worl"},  // short of the length
      {0, "hell"},  // short of it, the later chunk unchanged
  };
  for (const auto& c : cases) {
    const sql::Bytes original = stored(
        sql::Sql("SELECT payload FROM attachment_chunks WHERE sequence=?1"), {static_cast<std::int64_t>(c.sequence)});
    // Resealed under its own sequence, so the chunk opens normally and its length is all that is
    // wrong.
    alter(replace, {sealed_chunk(asset, c.sequence, c.bytes), asset, static_cast<std::int64_t>(c.sequence)});
    const std::int64_t events = count(sql::Sql("SELECT count(*) FROM export_events"));
    EXPECT_EQ(code(render(selection)), "authentication_failed") << c.bytes;
    EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM export_events")), events) << c.bytes;
    EXPECT_EQ(files_in_area(), 1u) << c.bytes;  // the first render's file only
    // Puts the chunk back, so that each row differs from the valid attachment in one chunk only.
    alter(replace, {original, asset, static_cast<std::int64_t>(c.sequence)});
  }
}

}  // namespace
}  // namespace zelvan::enex
