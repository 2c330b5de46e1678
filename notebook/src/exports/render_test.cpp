/*
 * Pins the exact bytes of the text writers, the rules of check_selection, and how buffering and
 * cancellation behave. The byte comparisons go through the fixture's rendered(), which feeds
 * blocks to a TextBody over a BufferedOutput and a CancellableWriter into a Collected destination;
 * tests of errors and write sizes build that chain, or its lower part, by hand. Tokens come from
 * CaptureGate::begin and depend on the shared capture_priority state, so the fixture resets it
 * after each of its tests. The BlockJson and SelectionRules tests need no token and stand outside
 * the fixture.
 */
#include "exports/render.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "json/write.h"
#include "text/unicode.h"

namespace zelvan::exports {
namespace {

using core::tasks::TaskStatus;

// Keeps what it is given and remembers the size of every write.
class Collected final : public ExportDestination {
 public:
  // Takes the whole span every time, so the recorded sizes show how the writer above split its
  // data, not a limit of this destination.
  EngineResult<std::size_t> write(std::span<const char> bytes) override {
    text.append(bytes.data(), bytes.size());
    writes.push_back(bytes.size());
    return bytes.size();
  }
  std::string text;
  std::vector<std::size_t> writes;
};

class TextWriterTest : public ::testing::Test {
 protected:
  // Some tests raise the priority flag, and a failed ASSERT leaves a test at once. TearDown still
  // runs then, so the flag does not leak into the next test.
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
  }
  // The bytes a text writer makes of `blocks`.
  std::string rendered(ExportFormat format, const std::vector<ExportBlock>& blocks) {
    Collected destination;
    const ExportCancel cancel = *CaptureGate::begin(true);
    {
      BufferedOutput output{CancellableWriter(cancel, destination)};
      TextBody body(output, format);
      // write_block takes its block by value, so this passes a copy and the caller can render the
      // same list again in another format.
      for (const ExportBlock& block : blocks) EXPECT_TRUE(body.write_block(block)) << block.kind;
      EXPECT_EQ(body.blocks_written(), blocks.size());
      // Small texts sit in the buffer until this call; without it the destination could still be
      // empty when its text is returned.
      EXPECT_TRUE(output.flush());
    }
    return destination.text;
  }
};

TEST_F(TextWriterTest, MarkdownOpensASectionAtEachChangeOfKind) {
  // The list covers a kind that comes back after another, an empty speakers list, which must print
  // no colon, a due date that is free text, and an unknown kind, which falls under Recording.
  const std::vector<ExportBlock> blocks = {
      {.kind = "summary", .text = "One *bold* #tag <b>"},
      {.kind = "summary", .text = "Two", .source_id = "abc"},
      {.kind = "decision", .text = "Ship"},
      {.kind = "summary", .text = "Three"},
      {.kind = "transcript", .text = "Hi", .start_ms = 65250, .speakers = std::vector<std::string>{"A", "B"}},
      {.kind = "transcript", .text = "Quiet", .speakers = std::vector<std::string>{}},
      {.kind = "task", .text = "Done one", .status = TaskStatus::Done},
      {.kind = "task", .text = "Busy", .owner = "Ana", .due_date = "2026-01-09", .status = TaskStatus::InProgress},
      {.kind = "action", .text = "Call", .due_date = "Friday"},
      {.kind = "map_node", .text = "Root"},
      {.kind = "map_edge", .text = "Root \u2192 Leaf"},
      {.kind = "something_new", .text = "?"},
  };
  // A block ends with a blank line and a heading starts with a newline of its own, so two blank
  // lines stand before a later heading. 65250 ms is 1 min 5 s 250 ms, printed as 00:01:05.250.
  EXPECT_EQ(rendered(ExportFormat::Markdown, blocks),
            "\n## Summary\n\n- One *bold* #tag <b>\n\n- Two\n\nSource: `abc`\n\n"
            "\n## Decisions\n\n- Ship\n\n"
            "\n## Summary\n\n- Three\n\n"
            "\n## Transcript\n\n[00:01:05.250] A, B: Hi\n\nQuiet\n\n"
            "\n## Tasks\n\n- [x] Done one\n\n- [ ] Busy (in progress) \u2014 Ana \u2014 2026-01-09\n\n"
            "\n## Generated actions\n\n- Call \u2014 Friday\n\n"
            "\n## Mind map\n\nRoot\n\n\n## Mind map\n\nRoot \u2192 Leaf\n\n"
            "\n## Recording\n\n?\n\n");
}

TEST_F(TextWriterTest, JsonBlocksKeepTheirKeyOrderAndEscapeOnlyWhatTheyMust) {
  // The quote, the tab and the control byte must be escaped. The slash and the characters of two,
  // three and four UTF-8 bytes must pass unchanged.
  const std::vector<ExportBlock> blocks = {
      {.kind = "transcript", .text = "q\"\t\x01/\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", .start_ms = 1, .end_ms = 2,
       .speakers = std::vector<std::string>{}, .source_id = "s"},
      {.kind = "task", .text = "T", .owner = "O", .due_date = "D", .status = TaskStatus::InProgress},
      {.kind = "attachment", .text = "a.png", .media_type = "image/png", .bytes = 12},
  };
  // No enclosing brackets are expected, because render_text_export writes those and TextBody only
  // the blocks and the separators between them. The empty speakers list still appears as an empty
  // array.
  EXPECT_EQ(rendered(ExportFormat::Json, blocks),
            "{\"kind\":\"transcript\",\"text\":\"q\\\"\\t\\u0001/\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\","
            "\"start_ms\":1,\"end_ms\":2,\"speakers\":[],\"source_id\":\"s\"},\n"
            "{\"kind\":\"task\",\"text\":\"T\",\"owner\":\"O\",\"due_date\":\"D\",\"status\":\"in_progress\"},\n"
            "{\"kind\":\"attachment\",\"text\":\"a.png\",\"media_type\":\"image/png\",\"bytes\":12}");
}

// The JSON writer writes a block member by member; it must give the text
// of the block's value (what chunked text and stored records use) for every
// member, alone and together.
TEST(BlockJson, IsTheTextOfTheBlocksValue) {
  // The special characters follow 70,000 plain bytes, so escaping is also tested far into a long
  // text. 0x1f is the last control code that JSON requires to be escaped; 0x7f lies outside that
  // range.
  const std::string long_text = std::string(70000, 'x') + "\"\\\n\x1f" + std::string(3, '\x7f');
  // Zero times, zero bytes, an empty owner and an empty name are present values and must be
  // written, which would fail if a writer tested the value instead of its presence. UINT64_MAX
  // gives the longest number, 20 digits. The last block sets every member at once, so it also
  // checks their order.
  const std::vector<ExportBlock> blocks = {
      {},
      {.kind = "text", .text = long_text},
      {.kind = "transcript", .text = "", .start_ms = 0, .end_ms = UINT64_MAX,
       .speakers = std::vector<std::string>{"Ana", "B\"en", ""}},
      {.kind = "task", .text = "T", .owner = "", .due_date = "2026-01-02", .status = TaskStatus::Done,
       .source_id = "\u00e9"},
      {.kind = "attachment", .text = "a", .media_type = "image/png", .bytes = 0},
      {.kind = "k", .text = "t", .start_ms = 5, .end_ms = 6, .speakers = std::vector<std::string>{}, .owner = "o",
       .due_date = "d", .status = TaskStatus::Todo, .media_type = "m", .bytes = 7, .source_id = "s"},
  };
  for (const ExportBlock& block : blocks) {
    // Comparing with the built value instead of a literal catches a member that was added to, or
    // moved in, only one of the two functions.
    EXPECT_EQ(block_json(block), *core::json::write(block_to_value(block))) << block.kind;
  }
}

TEST_F(TextWriterTest, CuesCollapseWhiteSpaceAndEscapeOnlyInWebVtt) {
  // 3723004 ms is 1 h 2 min 3 s 4 ms. 360000000 ms is exactly 100 h, so the hours must grow to
  // three digits rather than wrap or be cut.
  const std::vector<ExportBlock> blocks = {
      {.kind = "transcript", .text = "  a\n\tb  ", .start_ms = 3723004, .end_ms = 3724000,
       .speakers = std::vector<std::string>{"R&D", " ", "<x>"}},
      {.kind = "transcript", .text = "\u00a0", .start_ms = 360000000, .end_ms = 360000001},
  };
  // The name made of one blank leaves an empty place between two commas. The text holding only a
  // no-break space collapses to nothing, yet its cue keeps its number and times.
  EXPECT_EQ(rendered(ExportFormat::Srt, blocks),
            "1\n01:02:03,004 --> 01:02:04,000\nR&D, , <x>: a b\n\n2\n100:00:00,000 --> 100:00:00,001\n\n\n");
  // The same blocks differ only in the decimal mark and the escaping. No WEBVTT header is
  // expected, since it comes from render_text_export and not from TextBody.
  EXPECT_EQ(rendered(ExportFormat::Vtt, blocks),
            "1\n01:02:03.004 --> 01:02:04.000\nR&amp;D, , &lt;x&gt;: a b\n\n"
            "2\n100:00:00.000 --> 100:00:00.001\n\n\n");
}

// Cue text already in collapsed ASCII form is taken as it is, checked
// eight bytes at a time; every other text goes through collapse_spacing.
// Each white space byte (and a doubled blank, a non-ASCII byte) at every
// place of texts of 1 to 20 bytes, so that it falls on each byte of a word
// and across two words, must give collapse_spacing's text.
TEST_F(TextWriterTest, CueTextIsTheCollapsedTextWhereverTheWhiteSpaceFalls) {
  // 0x08 and 0x0e lie just outside the range from tab to carriage return, and 0x1f and the
  // exclamation mark on either side of the blank, so a range test that is off by one shows up.
  const std::string marks[] = {" ", "  ", "\t", "\n", "\v", "\f", "\r", "\x08", "\x0e", "\x1f", "!", "\xc2\xa0", "\xc3\xa9"};
  std::vector<std::string> texts;
  for (std::size_t length = 1; length <= 20; ++length) {
    // The blank is the 11th character, so a plain text of length 11 ends in a blank that must go,
    // and from 12 on it holds a single inner blank that must stay.
    const std::string plain = std::string("abcdefghij klmnopqrst").substr(0, length);
    texts.push_back(plain);
    for (const std::string& mark : marks) {
      // `at` runs up to and including `length`, which also puts the mark behind the last
      // character. With 13 marks this makes 3,010 texts in all.
      for (std::size_t at = 0; at <= length; ++at) texts.push_back(plain.substr(0, at) + mark + plain.substr(at));
    }
  }
  std::vector<ExportBlock> blocks;
  std::string expected;
  for (const std::string& text : texts) {
    // The same text serves as speaker name and as cue text, because write_cue collapses the two in
    // separate calls.
    blocks.push_back({.kind = "transcript", .text = text, .start_ms = 0, .end_ms = 1,
                      .speakers = std::vector<std::string>{text}});
    // The expected text always takes the full collapse, so the shortcut for already collapsed text
    // has to agree with it.
    const std::string collapsed = core::text::collapse_spacing(text);
    // The block was added just above, so the size is already its cue number, counted from 1.
    expected += std::to_string(blocks.size()) + "\n00:00:00,000 --> 00:00:00,001\n" + collapsed + ": " + collapsed +
                "\n\n";
  }
  EXPECT_EQ(rendered(ExportFormat::Srt, blocks), expected);
}

TEST_F(TextWriterTest, ACueNeedsATimedTranscriptSegment) {
  Collected destination;
  const ExportCancel cancel = *CaptureGate::begin(true);
  BufferedOutput output{CancellableWriter(cancel, destination)};
  TextBody body(output, ExportFormat::Srt);
  struct Case {
    ExportBlock block;
    EngineError::Variant error;
  };
  // The first case has valid times, so only its kind can be at fault. The others have the right
  // kind and fail on a span of zero length and on a missing end.
  const Case cases[] = {
      {{.kind = "summary", .text = "x", .start_ms = 0, .end_ms = 5}, EngineError::InvalidConfig},
      {{.kind = "transcript", .text = "x", .start_ms = 5000, .end_ms = 5000}, EngineError::InvalidEvidence},
      {{.kind = "transcript", .text = "x", .start_ms = 5}, EngineError::InvalidEvidence},
  };
  for (const Case& c : cases) {
    auto written = body.write_block(c.block);
    // An ASSERT, because the next line reads an error that exists only after a failure.
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().variant, c.error);
  }
  EXPECT_EQ(body.blocks_written(), 0u);
  // After three refusals the good block must be cue 1, and the output must hold nothing of the
  // refused ones.
  ASSERT_TRUE(body.write_block({.kind = "transcript", .text = "ok", .start_ms = 0, .end_ms = 1}));
  ASSERT_TRUE(output.flush());
  EXPECT_EQ(destination.text, "1\n00:00:00,000 --> 00:00:00,001\nok\n\n");
}

TEST_F(TextWriterTest, OutputBuffersSmallWritesAndStopsOnceTheTokenLapses) {
  Collected destination;
  const ExportCancel cancel = *CaptureGate::begin(true);
  BufferedOutput output{CancellableWriter(cancel, destination)};
  ASSERT_TRUE(output.write(std::string(100, 'a')));
  EXPECT_TRUE(destination.writes.empty());
  // A large write goes after the buffered bytes, at most 16,384 bytes a time.
  ASSERT_TRUE(output.write(std::string(40000, 'b')));
  // The 100 waiting bytes go first to keep the order, then 40,000 splits into 16,384 + 16,384 +
  // 7,232.
  EXPECT_EQ(destination.writes, (std::vector<std::size_t>{100, 16384, 16384, 7232}));
  ASSERT_TRUE(output.write("tail"));
  // The four bytes of "tail" are still in the buffer when the flag goes up, so the flush must fail
  // on the token and leave the destination at 100 + 40,000 bytes.
  capture_priority::set(true);
  auto flushed = output.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().variant, EngineError::Io);
  EXPECT_EQ(flushed.error().detail, "capture_priority");
  EXPECT_EQ(destination.text.size(), 40100u);
}

TEST(SelectionRules, EachFormatTakesWhatItCan) {
  // One id serves everywhere, since check_selection only asks whether ids are present and never
  // compares them.
  const Uuid some{1};
  const auto with = [](ExportFormat format, std::vector<ExportSection> sections) {
    ExportSelection selection;
    selection.format = format;
    selection.sections = std::move(sections);
    return selection;
  };
  using S = ExportSection;
  using F = ExportFormat;
  struct Case {
    const char* name;
    ExportSelection selection;
    bool accepted;
  };
  // The two cases without sections for Vtt and Json break different rules: Vtt fails as a subtitle
  // without its transcript, Json because nothing is selected.
  std::vector<Case> cases = {
      {"markdown text", with(F::Markdown, {S::Text}), true},
      {"srt transcript", with(F::Srt, {S::Transcript}), true},
      {"srt two sections", with(F::Srt, {S::Transcript, S::Summary}), false},
      {"vtt nothing", with(F::Vtt, {}), false},
      {"json nothing", with(F::Json, {}), false},
      {"pdf nothing", with(F::Pdf, {}), false},
      {"ten sections", with(F::Json, std::vector<S>(10, S::Text)), true},
      {"eleven sections", with(F::Json, std::vector<S>(11, S::Text)), false},
  };
  ExportSelection pdf_attachment = with(F::Pdf, {});
  pdf_attachment.attachment_ids = {some};
  cases.push_back({"pdf one attachment", pdf_attachment, true});
  ExportSelection md_attachment = with(F::Markdown, {S::Text});
  md_attachment.attachment_ids = {some};
  cases.push_back({"markdown attachment", md_attachment, false});
  ExportSelection enex_audio = with(F::Enex, {});
  enex_audio.audio_resources = {ExportAudioResource{some, std::nullopt}};
  cases.push_back({"enex audio only", enex_audio, true});
  ExportSelection md_audio = with(F::Markdown, {S::Text});
  md_audio.audio_resources = enex_audio.audio_resources;
  cases.push_back({"markdown audio", md_audio, false});
  // One section is valid for Json and Enex, so only the notebook rule can refuse them. Srt and Vtt
  // would also fail on the Summary section, but the notebook rule is tested first.
  for (const F format : {F::Markdown, F::Json, F::Srt, F::Vtt, F::Pdf, F::Enex}) {
    ExportSelection notebook = with(format, {S::Summary});
    notebook.notebook_id = some;
    cases.push_back({"notebook", notebook, format == F::Markdown || format == F::Pdf});
  }
  // The same selection without a notebook id is accepted just below, so the refusal here comes
  // from the notebook rule, which allows outlines only.
  ExportSelection notebook_diagram = with(F::Pdf, {S::MindMap});
  notebook_diagram.notebook_id = some;
  notebook_diagram.map_style = MapStyle::Diagram;
  cases.push_back({"notebook diagram", notebook_diagram, false});
  ExportSelection diagram = with(F::Pdf, {S::MindMap});
  diagram.map_style = MapStyle::Diagram;
  cases.push_back({"pdf diagram", diagram, true});
  // push_back stored a copy, so changing `diagram` for the next case leaves the earlier ones as
  // they were.
  diagram.sections = {S::Text};
  cases.push_back({"pdf diagram without map", diagram, false});
  diagram.format = F::Markdown;
  diagram.sections = {S::MindMap};
  cases.push_back({"markdown diagram", diagram, false});
  for (const Case& c : cases) {
    auto checked = check_selection(c.selection);
    EXPECT_EQ(static_cast<bool>(checked), c.accepted) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().variant, EngineError::InvalidConfig) << c.name;
    }
  }
}

TEST_F(TextWriterTest, AnUnarmedWriterStopsForGoodOnceTheGenerationMoves) {
  Collected destination;
  capture_priority::set(true);
  // The flag is already up when this token is taken, so the first write shows that a token from
  // begin(false) ignores the flag's state.
  const ExportCancel cancel = *CaptureGate::begin(false);
  CancellableWriter writer(cancel, destination);
  const std::string bytes(100000, 'x');
  auto taken = writer.write(bytes);  // the flag alone does not stop it
  // Lowering the flag is itself a change, and that is what ends the token: the next write fails
  // although the flag is now down.
  capture_priority::set(false);
  ASSERT_TRUE(taken);
  // One call takes at most kMaxWrite of the 100,000 bytes and reports how many, so a caller has to
  // loop over the rest.
  EXPECT_EQ(*taken, CancellableWriter::kMaxWrite);
  auto stopped = writer.write(bytes);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().detail, "capture_priority");
  // A further try fails as well, and the single recorded size shows that neither refused write
  // reached the destination.
  EXPECT_FALSE(writer.write(bytes));
  EXPECT_EQ(destination.writes, std::vector<std::size_t>{CancellableWriter::kMaxWrite});
}

}  // namespace
}  // namespace zelvan::exports
