// The "extraction" family through the engine's C interface: what it can do,
// the states of an attachment's text, pages imported in order and checked
// against the attachment, its limits, and what yields to recording.
#include "attachments/extraction.h"

#include <gtest/gtest.h>

#include <string>

#include "documents/documents.h"
#include "documents/testing/engine_calls.h"
#include "text/digest.h"

namespace zelvan::attachment_extraction {
namespace {

using core::json::Value;
using test_support::text_of;

// Drives the extraction commands as JSON through the engine calls of its base class. import builds
// an attachment in a new document, page_command writes an import whose defaults fit kBytes, and
// cache_rows captures the sealed table so that a test can show a refused command left it
// untouched. Tests usually change one argument of a valid command at a time, so the expected code
// points to one rule.
class ExtractionTest : public test_support::EngineCallsTest {
 protected:
  // A finished attachment holding `bytes` in chunks of 5 bytes.
  std::string import(const std::string& bytes, const std::string& file_name = "notes.pdf",
                     const std::string& media_type = "application/pdf", const std::string& kind = "file",
                     bool finish = true) {
    document_ = new_document();
    const std::string asset = docs(R"({"op":"begin_attachment","id":")" + document_ + R"(","file_name":")" +
                                   file_name + R"(","media_type":")" + media_type + R"(","kind":")" + kind +
                                   R"(","byte_length":)" + std::to_string(bytes.size()) + "}")
                                  .find("id")
                                  ->as_string();
    // The 31 bytes of kBytes become seven chunks, numbered 0 to 6, the last holding one byte.
    // Hashing therefore has to join several chunks, and the gate is asked between them.
    for (std::size_t at = 0, sequence = 0; at < bytes.size(); at += 5, ++sequence) {
      const std::string part = bytes.substr(at, 5);
      docs(R"({"op":"append_attachment","asset_id":")" + asset + R"(","sequence":)" + std::to_string(sequence) +
           R"(,"data":")" +
           core::text::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size())) +
           R"("})");
    }
    // Leaving this call out gives the unfinished attachment that one test needs.
    if (finish) docs(R"({"op":"finish_attachment","asset_id":")" + asset + R"(","now_ms":300})");
    return asset;
  }
  Value extraction(const std::string& inner) { return ok(R"({"op":"extraction","command":)" + inner + "}"); }
  std::string extraction_code(const std::string& inner) {
    return code(R"({"op":"extraction","command":)" + inner + "}");
  }
  std::string page_command(const std::string& asset, std::uint32_t page, const std::string& text,
                           std::uint32_t total = 3, const std::string& sha = kDigest,
                           const std::string& language = "eng", const std::string& method = "tesseract") {
    return R"({"action":"import_page","asset_id":")" + asset + R"(","sha256":")" + sha + R"(","language":")" +
           language + R"(","total_pages":)" + std::to_string(total) + R"(,"page":)" + std::to_string(page) +
           R"(,"text":")" + text + R"(","method":")" + method + R"("})";
  }
  std::string state_after(const std::string& inner) {
    const Value answer = extraction(inner);
    // An answer without a state is returned whole as text, so a failed comparison shows what came
    // back.
    return answer.find("state") != nullptr ? answer.find("state")->as_string() : text_of(answer);
  }
  std::string cache_rows() {
    // The sealed bytes are compared as hexadecimal, so a change inside a payload shows as well as
    // a missing or added row.
    return dump({sql::Sql("SELECT asset_id||'|'||hex(payload) FROM attachment_text_cache ORDER BY asset_id")});
  }

  static inline const std::string kBytes = "%PDF-1.7 three pages of minutes";
  // Must stay below kBytes: both are initialized at run time in the order of their definitions,
  // and the digest reads the bytes.
  static inline const std::string kDigest = core::text::sha256_hex(std::string_view(kBytes));
  std::string document_;
};

TEST_F(ExtractionTest, CapabilitiesAndTheCaptureGate) {
  // 33554432 is 32 << 20 and 1048576 is 1 << 20, written out so that a changed constant fails the
  // test.
  const Value expected = test_support::parse(
      R"({"available":false,"engine_id":"poppler_tesseract_v1","max_input_bytes":33554432,"max_pages":200,)"
      R"("max_text_bytes":1048576,"media_types":["application/pdf","image/png","image/jpeg","image/tiff","image/webp"]})");
  EXPECT_EQ(extraction(R"({"action":"capabilities"})"), expected);
  // Index 0 names the same action, and the extra member is passed over, which the other actions
  // would refuse.
  EXPECT_EQ(extraction(R"({"action":0,"extra":1})"), expected);
  EXPECT_EQ(extraction(R"(["capabilities"])"), expected);

  // A recording being captured keeps its journal: every action waits.
  const std::string recording =
      ok(R"({"op":"create","title":"Live","now_ms":50})").find("capture")->find("recording_id")->as_string();
  // The priority flag has not been set at this point; the recording's open journal alone causes
  // the refusal, and finishing the recording lifts it.
  EXPECT_EQ(extraction_code(R"({"action":"capabilities"})"), "capture_priority");
  ok(R"({"op":"finish","id":")" + recording + R"("})");
  EXPECT_EQ(extraction(R"({"action":"capabilities"})"), expected);
  // The opposite case: no journal is open and the flag alone refuses.
  capture_priority::set(true);
  EXPECT_EQ(extraction_code(R"({"action":"capabilities"})"), "capture_priority");
  // The flag is set outside any store, so it has to be put back or later tests would be refused
  // too.
  capture_priority::set(false);
}

TEST_F(ExtractionTest, StepsReportWhatThisPlatformCannotDo) {
  const std::string pdf = import(kBytes);
  // No row exists yet, so the state is "pending" with both cache and reason null.
  EXPECT_EQ(extraction(R"({"action":"status","asset_id":")" + pdf + R"("})"),
            test_support::parse(R"({"asset_id":")" + pdf + R"(","cache":null,"reason":null,"state":"pending"})"));
  const Value unavailable = extraction(R"({"action":"step","asset_id":")" + pdf + R"("})");
  EXPECT_EQ(*unavailable.find("state"), Value("unavailable"));
  EXPECT_EQ(*unavailable.find("reason"), Value("platform_unavailable"));
  for (const char* language : {"eng", "chi_sim+eng", "x"}) {
    EXPECT_EQ(state_after(R"({"action":"step","asset_id":")" + pdf + R"(","language":")" + language + R"("})"),
              "unavailable")
        << language;
  }
  // One case per rule: empty, a hyphen, a space, and 65 characters where 64 is the longest
  // allowed.
  for (const std::string& language : std::vector<std::string>{"", "en-US", "en US", std::string(65, 'a')}) {
    EXPECT_EQ(extraction_code(R"({"action":"step","asset_id":")" + pdf + R"(","language":")" + language + R"("})"),
              "invalid_config")
        << language;
  }
  // Neither the media type, the file name nor the kind marks this file as extractable. It is still
  // an answer with a reason, not an error.
  const std::string other = import(kBytes, "notes.txt", "text/plain");
  const Value refused = extraction(R"({"action":"step","asset_id":")" + other + R"("})");
  EXPECT_EQ(*refused.find("state"), Value("failed"));
  EXPECT_EQ(*refused.find("reason"), Value("unsupported_media"));
  // The extension is compared in lower case, so the name alone makes this "text/plain" file
  // extractable.
  EXPECT_EQ(state_after(R"({"action":"step","asset_id":")" + import(kBytes, "SCAN.PDF", "text/plain") + R"("})"),
            "unavailable");
  // Here the block kind "image" alone decides; the name and media type say nothing.
  EXPECT_EQ(state_after(R"({"action":"step","asset_id":")" + import(kBytes, "p", "x/y", "image") + R"("})"),
            "unavailable");
  const std::string unfinished = import(kBytes, "notes.pdf", "application/pdf", "file", false);
  // Both commands fail while loading the attachment or its block: had the import reached its own
  // completeness check, the code would be invalid_evidence.
  EXPECT_EQ(extraction_code(R"({"action":"step","asset_id":")" + unfinished + R"("})"), "not_found");
  EXPECT_EQ(extraction_code(page_command(unfinished, 1, "a")), "not_found");
  EXPECT_EQ(extraction_code(R"({"action":"status","asset_id":"5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7c"})"),
            "not_found");
}

TEST_F(ExtractionTest, PagesArriveInOrderUntilComplete) {
  const std::string asset = import(kBytes);
  const Value first = extraction(page_command(asset, 1, "one"));
  EXPECT_EQ(*first.find("state"), Value("partial"));
  // A reference into first, which stays alive to the end of the test; the page id is compared
  // again after the reset.
  const Value& page = first.find("cache")->find("pages")->as_array().at(0);
  EXPECT_EQ(page.find("id")->as_string(), core::domain::format_uuid(page_id(*core::domain::parse_uuid(asset), 1)));
  // The block is queued for the search index.
  const std::string block = first.find("cache")->find("block_id")->as_string();
  EXPECT_EQ(count(sql::Sql("SELECT COUNT(*) FROM search_dirty WHERE kind='note_blocks' AND id=?1"), {block}), 1);

  const std::string stored = cache_rows();
  // The same page sent again gives an equal answer, so a sender that lost the reply can simply
  // retry.
  EXPECT_EQ(extraction(page_command(asset, 1, "one")), first);
  // Each refusal changes one thing: the text, the method, a skipped page, the page count, then the
  // language. All of them must agree with what page 1 fixed.
  EXPECT_EQ(extraction_code(page_command(asset, 1, "uno")), "conflict");
  EXPECT_EQ(extraction_code(page_command(asset, 1, "one", 3, kDigest, "eng", "mlkit")), "conflict");
  EXPECT_EQ(extraction_code(page_command(asset, 3, "three")), "conflict");
  EXPECT_EQ(extraction_code(page_command(asset, 2, "two", 4)), "conflict");
  EXPECT_EQ(extraction_code(page_command(asset, 2, "two", 3, kDigest, "deu")), "conflict");
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same digest in upper case is refused, because it is compared as text with the lowercase
  // one computed from the chunks.
  EXPECT_EQ(extraction_code(page_command(asset, 2, "two", 3, upper)), "authentication_failed");
  EXPECT_EQ(extraction_code(page_command(asset, 2, "two", 3, std::string(64, '0'))), "authentication_failed");
  // None of the refusals, nor the accepted repeat, rewrote the row.
  EXPECT_EQ(cache_rows(), stored);

  EXPECT_EQ(state_after(page_command(asset, 2, "two")), "partial");
  EXPECT_EQ(state_after(page_command(asset, 3, "three")), "complete");
  // The last page can be repeated even though the text is complete, because the stored page is
  // compared before the finished flags are looked at.
  EXPECT_EQ(state_after(page_command(asset, 3, "three")), "complete");
  // Page 4 of 4 is valid by itself; it conflicts because the cache was started with three pages.
  EXPECT_EQ(extraction_code(page_command(asset, 4, "four", 4)), "conflict");
  // A finished cache in the asked language is the step's answer.
  const Value stepped = extraction(R"({"action":"step","asset_id":")" + asset + R"(","language":"eng"})");
  EXPECT_EQ(*stepped.find("state"), Value("complete"));
  EXPECT_EQ(*stepped.find("reason"), Value());
  // A complete "eng" text does not answer a step that asks for "deu".
  EXPECT_EQ(state_after(R"({"action":"step","asset_id":")" + asset + R"(","language":"deu"})"), "unavailable");

  EXPECT_EQ(state_after(R"({"action":"reset","asset_id":")" + asset + R"("})"), "pending");
  // After the reset another language and page count are accepted, yet page 1 keeps its id, since
  // only the attachment and page number enter it.
  const Value again = extraction(page_command(asset, 1, "one", 2, kDigest, "deu"));
  EXPECT_EQ(again.find("cache")->find("pages")->as_array().at(0).find("id")->as_string(),
            page.find("id")->as_string());
}

TEST_F(ExtractionTest, LimitsStopTheText) {
  const std::string asset = import(kBytes);
  // Stores pages 1 to 199, so the next one allowed is page 200, the highest number accepted.
  for (std::uint32_t p = 1; p < 200; ++p) extraction(page_command(asset, p, "p", 250));
  // Refused by the argument check before the order is looked at; otherwise the skipped page 200
  // would make this a conflict.
  EXPECT_EQ(extraction_code(page_command(asset, 201, "p", 250)), "invalid_config");
  // Page 200 is stored, but 50 of the 250 pages remain, so the text is limited and not complete.
  EXPECT_EQ(state_after(page_command(asset, 200, "p", 250)), "limited");

  const std::string exact = import(kBytes);
  for (std::uint32_t p = 1; p < 200; ++p) extraction(page_command(exact, p, "p", 200));
  // The same page number with a total of 200 ends the text, so complete wins over limited.
  EXPECT_EQ(state_after(page_command(exact, 200, "p", 200)), "complete");

  // Eight full pages make exactly 1 MiB; the ninth is not added.
  const std::string budget = import(kBytes);
  const std::string full(131072, 'w');
  // 8 times 131072 is 1048576, the limit itself, which is still allowed; of 20 pages, eight leave
  // the text partial.
  for (std::uint32_t p = 1; p <= 8; ++p) EXPECT_EQ(state_after(page_command(budget, p, full, 20)), "partial");
  const Value limited = extraction(page_command(budget, 9, "w", 20));
  EXPECT_EQ(*limited.find("state"), Value("limited"));
  EXPECT_EQ(limited.find("cache")->find("pages")->as_array().size(), 8u);
  // Page 9 is still the next place, but a limited text takes no more pages, not even the one that
  // closed it.
  EXPECT_EQ(extraction_code(page_command(budget, 9, "w", 20)), "conflict");
}

TEST_F(ExtractionTest, RefusedImportsChangeNothing) {
  const std::string asset = import(kBytes);
  // One page is cached first, so that the comparison of rows after each refusal has something to
  // protect.
  extraction(page_command(asset, 1, "one"));
  const std::string stored = cache_rows();
  struct Case {
    std::string command;
    const char* code;
  };
  // The first eight cases decode and then fail the argument check as invalid_config. The other
  // eight fail in the decoder as invalid_request: an undeclared or missing member, a page of
  // 4294967296 that is one past 32 bits, a fraction, an array with one element too many, and an
  // unknown action.
  const Case cases[] = {
      {page_command(asset, 0, "x"), "invalid_config"},
      {page_command(asset, 4, "x"), "invalid_config"},
      {page_command(asset, 1, "x", 0), "invalid_config"},
      {page_command(asset, 2, "a\\u0000b"), "invalid_config"},
      {page_command(asset, 2, std::string(131073, 'x')), "invalid_config"},
      {page_command(asset, 2, "x", 3, kDigest, "eng", "ocr"), "invalid_config"},
      {page_command(asset, 2, "x", 3, kDigest, ""), "invalid_config"},
      {page_command(asset, 2, "x", 3, kDigest, std::string(65, 'e')), "invalid_config"},
      {R"({"action":"status","asset_id":")" + asset + R"(","language":"eng"})", "invalid_request"},
      {R"({"action":"import_page","asset_id":")" + asset + R"(","sha256":"","language":"eng","total_pages":1,)"
       R"("page":1,"text":""})",
       "invalid_request"},
      {R"({"action":"import_page","asset_id":")" + asset + R"(","sha256":"","language":"eng","total_pages":1,)"
       R"("page":1,"text":"","method":"mlkit","x":1})",
       "invalid_request"},
      {R"({"action":"import_page","asset_id":")" + asset + R"(","sha256":"","language":"eng","total_pages":1,)"
       R"("page":4294967296,"text":"","method":"mlkit"})",
       "invalid_request"},
      {R"({"action":"import_page","asset_id":")" + asset + R"(","sha256":"","language":"eng","total_pages":1,)"
       R"("page":2.5,"text":"","method":"mlkit"})",
       "invalid_request"},
      {R"(["reset",")" + asset + R"(",1])", "invalid_request"},
      {R"({"action":"reset"})", "invalid_request"},
      {R"({"action":"forget","asset_id":")" + asset + R"("})", "invalid_request"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extraction_code(c.command), c.code) << c.command.substr(0, 200);
    EXPECT_EQ(cache_rows(), stored);
  }
  // Once its block is removed the attachment is not shown: no evidence.
  const std::string block = extraction(R"({"action":"status","asset_id":")" + asset + R"("})")
                                .find("cache")
                                ->find("block_id")
                                ->as_string();
  // Removing the block leaves the attachment and its cached text in place; only the link that
  // shows it is gone. Import and step report this with different codes.
  docs(R"({"op":"remove_block","block_id":")" + block + R"(","expected_version":1,"removed":true,"now_ms":9})");
  EXPECT_EQ(extraction_code(page_command(asset, 2, "two")), "invalid_evidence");
  EXPECT_EQ(extraction_code(R"({"action":"step","asset_id":")" + asset + R"("})"), "not_found");
  EXPECT_EQ(cache_rows(), stored);
  // Restoring names version 2, since the removal raised the block's version from 1. The status and
  // import calls below then work on a shown attachment again.
  docs(R"({"op":"remove_block","block_id":")" + block + R"(","expected_version":2,"removed":false,"now_ms":9})");

  // Upper-case ids and the array form decode.
  std::string upper_id = asset;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(state_after(R"({"action":"status","asset_id":")" + upper_id + R"("})"), "partial");
  // Index 4 is "import_page", followed by its seven values in declared order: id, digest,
  // language, total 3, page 2, text and method.
  EXPECT_EQ(state_after(R"([4,")" + asset + R"(",")" + kDigest + R"(","eng",3,2,"two","poppler_text"])"), "partial");
}

TEST_F(ExtractionTest, RecordingStopsAnImportBeforeItIsStored) {
  const std::string asset = import(kBytes);
  const std::string before = cache_rows();
  // Raises the capture flag at a later check on each round. Hashing asks the gate seven times and
  // storing asks it twice more, so the higher rounds interrupt an import that has already done
  // much of its work.
  for (int check = 1; check <= 9; ++check) {
    SCOPED_TRACE(check);
    capture_priority::testing::flip_at_check(static_cast<std::uint64_t>(check), true);
    EXPECT_EQ(extraction_code(page_command(asset, 1, "one")), "capture_priority");
    // The flip leaves the flag on, so both the planned flip and the flag are cleared before the
    // rows are read and the next round starts.
    capture_priority::testing::clear();
    capture_priority::set(false);
    EXPECT_EQ(cache_rows(), before);
  }
  // The same command now succeeds as a first page, which shows that the stopped rounds left
  // nothing behind to conflict with.
  EXPECT_EQ(state_after(page_command(asset, 1, "one")), "partial");
}

// An attachment whose chunks add up to more than the input limit, though its
// record claims the limit exactly: a store damaged or written by a faulty
// build. The digest stops at the limit and nothing is cached.
TEST(ImportPageHashing, ChunksBeyondTheInputLimitAreTooLarge) {
  test_support::TempFolder folder{"extraction-limit"};
  auto store = test_support::open_notebook(folder.path());
  const auto document = documents::create_document(*store, "Scan", 1, std::nullopt);
  ASSERT_TRUE(document);
  auto attachment = documents::begin_attachment(*store, document->id, "scan.pdf", "application/pdf",
                                                documents::AttachmentKind::File, kMaxInputBytes);
  ASSERT_TRUE(attachment);
  // Chunks of 1 MiB fill the 32 MiB limit exactly with sequences 0 to 31, so the attachment
  // finishes normally.
  const std::vector<std::uint8_t> chunk(1 << 20, 0x25);
  for (std::uint64_t sequence = 0; sequence < kMaxInputBytes / chunk.size(); ++sequence) {
    ASSERT_TRUE(documents::append_attachment_chunk(*store, attachment->id, sequence, chunk));
  }
  ASSERT_TRUE(documents::finish_attachment(*store, attachment->id, 2));

  // One more byte in a further chunk, and a record that counts it.
  auto record = documents::load_attachment(*store, attachment->id);
  ASSERT_TRUE(record);
  const std::vector<std::uint8_t> extra{0x25};
  auto sealed_chunk = documents::seal_attachment_chunk(*store, record->id, record->chunks, extra);
  ASSERT_TRUE(sealed_chunk);
  ASSERT_TRUE(documents::insert_attachment_chunk_row(store->db, record->id, record->chunks, *sealed_chunk));
  // Only the chunk count grows, from 32 to 33, while byte_length stays at the limit. The import's
  // own length check therefore passes, and the excess comes to light only while the chunks are
  // read.
  record->chunks += 1;
  auto sealed_record = documents::seal_attachment(*store, *record);
  ASSERT_TRUE(sealed_record);
  // Written straight to the table, since the calls that append and finish would not produce such a
  // record.
  ASSERT_TRUE(sql::execute(store->db, sql::Sql("UPDATE attachments SET payload=?1 WHERE id=?2"),
                           {*sealed_record, core::domain::format_uuid(record->id)}));

  extraction_action::ImportPage page;
  page.asset_id = record->id;
  // Any digest will do: hashing stops before there is a result to compare.
  page.sha256 = std::string(64, 'a');
  page.language = "eng";
  page.total_pages = 1;
  page.page = 1;
  page.text = "one";
  page.method = "tesseract";
  auto answer = run_command(*store, ExtractionCommand{page});
  ASSERT_FALSE(answer);
  // The limit is tested inside the loop, so this code comes before the length comparison, which
  // would give authentication_failed.
  EXPECT_EQ(answer.error().variant, EngineError::ObjectTooLarge);
  auto cached = sql::query_row<std::int64_t>(store->db, sql::Sql("SELECT COUNT(*) FROM attachment_text_cache"), {});
  ASSERT_TRUE(cached);
  EXPECT_EQ(std::get<0>(*cached), 0);
}

// Needs no store: page 200 is the last one accepted, 0 and 201 fall just outside, and the hyphen
// spoils the language.
TEST(LocalPageStep, RefusesOutOfRangeAndAnswersUnavailable) {
  EXPECT_EQ(local_page_step("eng", 0).error().variant, EngineError::InvalidConfig);
  EXPECT_EQ(local_page_step("eng", 201).error().variant, EngineError::InvalidConfig);
  EXPECT_EQ(local_page_step("en-GB", 1).error().variant, EngineError::InvalidConfig);
  EXPECT_EQ(*local_page_step("eng", 200),
            test_support::parse(R"({"reason":"platform_unavailable","state":"unavailable"})"));
}

// 0 and 6 are the first and last of the seven fields. "action" is the tag and not a field, and
// "Page" differs from "page" in case.
TEST(ImportPageKeys, PositionsOfTheDeclaredKeys) {
  EXPECT_EQ(read_import_page_key("asset_id"), 0u);
  EXPECT_EQ(read_import_page_key("method"), 6u);
  EXPECT_EQ(read_import_page_key("action"), std::nullopt);
  EXPECT_EQ(read_import_page_key("Page"), std::nullopt);
}

}  // namespace
}  // namespace zelvan::attachment_extraction
