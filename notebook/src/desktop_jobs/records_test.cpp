// The forms of desktop job commands, peer requests, inputs and stored
// records, and the input limits.
#include <gtest/gtest.h>

#include "desktop_jobs/desktop_job_command.h"
#include "desktop_jobs/desktop_jobs.h"
#include "desktop_jobs/inputs.h"
#include "desktop_jobs/job_request.h"
#include "desktop_jobs/job_store.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "json/write.h"
#include "text/digest.h"

namespace zelvan::desktop_jobs {
namespace {

using core::json::Value;

using core::json::testing::parsed;

// Lower case with hyphens is the form format_uuid writes, so the tests can compare against this
// text directly. The cases below also spell the same id in upper case, in braces, without hyphens
// and as a URN.
constexpr std::string_view kJob = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// Has the length and lower-case digits that the input limits ask of a SHA-256; tests spoil one
// character of it to get a refusal.
const std::string kSha(64, 'a');

// The extra text lands just before the closing brace, so it must begin with a comma. The members
// stand in the order input_to_value writes them, which StoredJobRecord relies on when it compares
// whole texts.
std::string audio_input(std::string_view extra = "") {
  return std::string(R"({"job_id":")") + std::string(kJob) +
         R"(","index":0,"model_id":"whisper","bytes":70000,"sha256":")" + kSha +
         R"(","language":"en","use_vad":true)" + std::string(extra) + "}";
}

// Each case gives a text, whether it reads and, if so, the index of the variant alternative it
// must give. An unknown member such as "peer":5 is passed over, but a repeated known one is
// refused. Numbers must be written as integers: action 8 reads while 8.0 does not, and a job index
// of 4294967295 reads while 4294967296 overflows 32 bits. The request nested in "incoming" keeps
// its own stricter rules, so a cancel with an extra offset fails the whole command.
TEST(DesktopJobCommandForm, ReadsOrRefusesWhole) {
  const std::string uuid(kJob);
  const struct {
    std::string text;
    bool read;
    std::size_t action = 0;
  } cases[] = {
      {R"({"action":"audio_end","attempt":")" + uuid + R"(","peer":5})", true, 4},
      {R"({"attempt":")" + uuid + R"(","action":8,"reason":""})", true, 8},
      {R"({"action":"checkpoint","attempt":")" + uuid + R"(","attempt":")" + uuid + R"(","raw":"","complete":true})",
       false},
      {R"({"action":"Pause","attempt":")" + uuid + R"(","reason":"x"})", false},
      {R"({"action":"resume","attempt":")" + uuid + R"("})", false},
      {R"({"action":9,"attempt":")" + uuid + R"("})", false},
      {R"({"action":8.0,"attempt":")" + uuid + R"(","reason":"x"})", false},
      {R"({"action":"pause","attempt":")" + uuid + R"("})", false},
      {R"({"action":"pause","attempt":")" + uuid + R"(","reason":null})", false},
      {R"({"action":"pause","action":"pause","attempt":")" + uuid + R"(","reason":"x"})", false},
      {R"({"attempt":")" + uuid + R"("})", false},
      {R"({"action":"checkpoint","attempt":")" + uuid + R"(","raw":"","complete":"true"})", false},
      {R"({"action":"checkpoint","attempt":")" + uuid + R"(","raw":"","complete":1})", false},
      {R"(["start",["a","d","e"],")" + uuid + R"(",4294967295])", true, 6},
      {R"(["start",["a","d","e"],")" + uuid + R"(",4294967296])", false},
      {R"(["start",["a","d","e"],")" + uuid + R"(",-1])", false},
      {R"(["start",["a","d","e"],")" + uuid + R"(",1.0])", false},
      {R"(["audio_step"])", false},
      {R"(["audio_step",")" + uuid + R"(",")" + uuid + R"("])", false},
      {R"([])", false},
      {R"({"action":"attachment_part","asset_id":")" + uuid + R"(","job_id":")" + uuid + R"(","offset":0})", true, 1},
      {R"({"action":"attachment_part","asset_id":")" + uuid + R"(","job_id":")" + uuid + R"(","offset":-1})", false},
      {R"({"action":"attachment_part","asset_id":")" + uuid + R"(","job_id":")" + uuid + R"(","offset":32768.0})",
       false},
      {R"({"action":"attachment_input","asset_id":"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}","language":""})", true, 0},
      {R"({"action":"audio_step","attempt":"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d"})", true, 3},
      {R"({"action":"audio_step","attempt":"urn:uuid:)" + uuid + R"("})", true, 3},
      {R"({"action":"audio_step","attempt":"0a1b2c3d4-e5f-4a6b-8c7d-9e0f1a2b3c4d"})", false},
      {R"({"action":"incoming","peer":{"account_id":"a","device_id":"d","endpoint_id":"e"},)"
       R"("command":{"action":"capabilities","job_id":5}})",
       true, 5},
      {R"({"action":"incoming","peer":{"account_id":"a","device_id":"d"},"command":{"action":"capabilities"}})",
       false},
      {R"({"action":"incoming","peer":["a","d","e"],"command":{"action":"cancel","job_id":")" + uuid +
           R"(","index":1,"offset":0}})",
       false},
      {R"("audio_end")", false},
  };
  for (const auto& c : cases) {
    auto read = read_desktop_job_command_value(parsed(c.text));
    EXPECT_EQ(read.has_value(), c.read) << c.text;
    // A refused text has no value to look into, and its action is just the default 0, so the index
    // is compared for cases that were read as expected.
    if (read && c.read) {
      EXPECT_EQ(read->index(), c.action) << c.text;
    }
  }
}

// The action comes third and the id is in upper case, which shows that member order does not
// matter and that the id is kept as a value, not as its spelling.
TEST(DesktopJobCommandForm, CarriesTheValuesItRead) {
  auto read = read_desktop_job_command_value(parsed(
      R"({"raw":"héllo","complete":false,"action":"checkpoint","attempt":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"})"));
  ASSERT_TRUE(read);
  // std::get throws if another alternative was read, which fails the test before any member is
  // compared.
  const auto& c = std::get<actions::Checkpoint>(*read);
  EXPECT_EQ(core::domain::format_uuid(c.attempt), kJob);
  EXPECT_EQ(c.raw, "héllo");
  EXPECT_FALSE(c.complete);
  auto any = read_desktop_job_command(parsed(R"(["audio_end",")" + std::string(kJob) + R"("])"));
  ASSERT_TRUE(any);
  // any_cast by value throws unless the any holds exactly a DesktopJobCommand; holding the bare
  // action type would fail here.
  EXPECT_NO_THROW((void)std::any_cast<DesktopJobCommand>(*any));
}

// Unlike the commands above, requests refuse members they do not name. The exception is
// capabilities as an object, which passes over even a repeated job_id; as an array it takes
// nothing after the name. In array form the trailing attempt of a read may be left out, but a
// release needs exactly its two values. The data "!!" is read as plain text, so base64 is not
// checked at this stage. An input must fit its action: submit refuses an audio input, and
// submit_audio refuses one with a pdf member.
TEST(JobRequestForm, ReadsOrRefusesWhole) {
  const std::string uuid(kJob);
  const struct {
    std::string text;
    bool read;
    std::size_t kind = 0;
  } cases[] = {
      {R"({"action":"capabilities","job_id":5,"job_id":6})", true, 0},
      {R"(["capabilities"])", true, 0},
      {R"(["capabilities",1])", false},
      {R"({"action":7,"job_id":")" + uuid + R"(","index":3})", true, 7},
      {R"({"action":9,"job_id":")" + uuid + R"(","index":3})", false},
      {R"({"action":"Cancel","job_id":")" + uuid + R"(","index":3})", false},
      {R"({"action":"cancel","job_id":")" + uuid + R"(","index":3,"offset":0})", false},
      {R"({"action":"release","action":"release","job_id":")" + uuid + R"(","index":3})", false},
      {R"({"action":"read","job_id":")" + uuid + R"(","index":3,"offset":0,"data_base64":""})", false},
      {R"({"action":"read","job_id":")" + uuid + R"(","index":3,"attempt":null})", false},
      {R"({"action":"read","job_id":")" + uuid + R"(","index":4294967296,"offset":0})", false},
      {R"({"action":"read","job_id":")" + uuid + R"(","index":3,"offset":1.5})", false},
      {R"({"action":"read","job_id":")" + uuid + R"(","index":3,"offset":"0"})", false},
      {R"({"action":"audio_part","job_id":")" + uuid + R"(","index":0,"offset":0,"data_base64":"!!"})", true, 5},
      {R"(["release",")" + uuid + R"(",3])", true, 8},
      {R"(["release",")" + uuid + R"("])", false},
      {R"(["release",")" + uuid + R"(",3,4])", false},
      {R"(["read",")" + uuid + R"(",0,10])", true, 6},
      {R"(["read",")" + uuid + R"(",0,10,null])", true, 6},
      {R"({"action":"submit_audio","input":)" + audio_input() + "}", true, 2},
      {R"({"action":"submit_audio","input":)" + audio_input(R"(,"pdf":true)") + "}", false},
      {R"({"action":"submit","input":)" + audio_input() + "}", false},
      {R"({"action":"submit_audio","input":[")" + uuid + R"(",0,"m",46,"x","en",false]})", true, 2},
      {R"({"action":"submit_audio","input":[")" + uuid + R"(",0,"m",46,"x","en"]})", false},
      {R"({"action":"submit_audio","input":[")" + uuid + R"(",0,"m",46,"x","en",false,1]})", false},
      {R"({"action":"submit_audio","input":)" + audio_input(R"(,"use_vad":true)") + "}", false},
      {R"({"action":"submit","input":{"job_id":")" + uuid +
           R"(","index":0,"model_id":"m","system_prompt":"","segments":["a",null],"context_tokens":1,)"
           R"("max_output_tokens":1}})",
       false},
      {R"({"action":"submit","input":{"job_id":")" + uuid +
           R"(","index":0,"model_id":"m","system_prompt":"","segments":[],"context_tokens":1,)"
           R"("max_output_tokens":1}})",
       true, 1},
      {R"({"action":"submit","input":{"job_id":")" + uuid +
           R"(","index":0,"model_id":"m","system_prompt":"","segments":[],"context_tokens":1}})",
       false},
      {R"({"job_id":")" + uuid + R"(","index":3})", false},
  };
  for (const auto& c : cases) {
    auto read = read_job_request(parsed(c.text));
    EXPECT_EQ(read.has_value(), c.read) << c.text;
    // The kind is compared after a successful read that was also expected; refused cases carry the
    // default 0, which would otherwise look like capabilities.
    if (read && c.read) {
      EXPECT_EQ(read->index(), c.kind) << c.text;
    }
  }
}

// The request is read without an attempt and in the braced upper-case id form, then written with
// an explicit null and the plain lower-case id. The comparison is on the whole text, so member
// order counts too.
TEST(JobRequestForm, WritesReadWithAnAttemptAlwaysPresent) {
  auto read = read_job_request(parsed(R"({"action":"read","job_id":"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}",)"
                                    R"("index":2,"offset":7})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(core::json::write(job_request_to_value(*read)),
            R"({"action":"read","job_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","index":2,"offset":7,"attempt":null})");
}

// A stored input carries no tag, so its members decide the kind: use_vad fits a transcription and
// pdf an extraction.
TEST(StoredInput, TakesTheOneKindThatReads) {
  auto audio = read_stored_input(parsed(audio_input()));
  ASSERT_TRUE(audio);
  EXPECT_EQ(kind_of(*audio), JobKind::Transcription);
  // The members are given in reverse order, which must not affect the kind found.
  auto attachment = read_stored_input(parsed(R"({"language":"eng","pdf":false,"sha256":"x","bytes":3,)"
                                           R"("model_id":"m","index":0,"job_id":")" +
                                           std::string(kJob) + R"("})"));
  ASSERT_TRUE(attachment);
  EXPECT_EQ(kind_of(*attachment), JobKind::Extraction);
  // Written back in declared order, read again as the same input.
  auto again = read_stored_input(input_to_value(*attachment));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *attachment);
  // With both use_vad and pdf the text fits neither kind. An unknown member is refused here as
  // well, although the job record around an input passes such members over.
  EXPECT_FALSE(read_stored_input(parsed(audio_input(R"(,"pdf":true)"))));
  EXPECT_FALSE(read_stored_input(parsed(audio_input(R"(,"source":"x")"))));
}

// The expected hash is taken from JSON typed out by hand, so a change in job_key's spacing, member
// names or order fails here. The three inequalities then change one part at a time: the endpoint
// by letter case alone, the device, and the index from 7 to 8.
TEST(JobKey, HashesPeerJobAndIndexInOneFixedText) {
  const peers::PeerScope peer{"acc", "dev", "end"};
  const Uuid id = *core::domain::parse_uuid(kJob);
  const std::string expected = core::text::sha256_hex(
      std::string(R"([{"account_id":"acc","device_id":"dev","endpoint_id":"end"},")") + std::string(kJob) +
      R"(",7])");
  EXPECT_EQ(job_key(peer, id, 7), expected);
  EXPECT_NE(job_key({"acc", "dev", "enD"}, id, 7), expected);
  EXPECT_NE(job_key({"acc", "dex", "end"}, id, 7), expected);
  EXPECT_NE(job_key(peer, id, 8), expected);
}

// The first record leaves out received, attempt and reason and adds an unknown "extra". It must
// read with the defaults, and writing it back must give all seven members without the extra one.
TEST(StoredJobRecord, DefaultsAndRefusals) {
  const std::string input = audio_input();
  auto job = read_stored_job(parsed(R"({"key":"k","peer":{"account_id":"a","device_id":"d","endpoint_id":"e"},)"
                                  R"("input":)" + input + R"(,"state":"queued","extra":[1]})"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->received, 0u);
  EXPECT_FALSE(job->attempt);
  EXPECT_FALSE(job->reason);
  EXPECT_EQ(core::json::write(stored_job_to_value(*job)),
            R"({"key":"k","peer":{"account_id":"a","device_id":"d","endpoint_id":"e"},"input":)" + input +
                R"(,"received":0,"state":"queued","attempt":null,"reason":null})");
  // A state must match its word exactly. A capital letter, an unknown word and a bare number are
  // each refused, so states have no form by position as actions do.
  for (const std::string bad : {R"("Queued")", R"("done")", R"(2)"}) {
    EXPECT_FALSE(read_stored_job(parsed(R"({"key":"k","peer":["a","d","e"],"input":)" + input + R"(,"state":)" +
                                      bad + "}")))
        << bad;
  }
  // Passing over unknown members does not extend to known ones that repeat: a second "key" is
  // refused even with the same value.
  EXPECT_FALSE(read_stored_job(parsed(R"({"key":"k","key":"k","peer":["a","d","e"],"input":)" + input +
                                    R"(,"state":"queued"})")));
}

// The starting values are all acceptable, so each refusal below comes from the one thing changed.
TEST(InputLimits, AudioInput) {
  auto make = [](std::uint64_t bytes, std::string language) {
    AudioInput input;
    input.model_id = "whisper";
    input.bytes = bytes;
    input.sha256 = kSha;
    input.language = std::move(language);
    return input;
  };
  EXPECT_TRUE(audio_input_acceptable(make(46, "pt-br")));
  EXPECT_TRUE(audio_input_acceptable(make(691200044, "en")));
  // The size must be even and within range: 44 is even but too small, 47 is large enough but odd,
  // and 691200046 is the next even number after the largest accepted one above.
  for (std::uint64_t bytes : {44ull, 45ull, 47ull, 691200046ull}) EXPECT_FALSE(audio_input_acceptable(make(bytes, "en")));
  // The same tag passes in lower case above, so the capital letters alone cause this refusal.
  EXPECT_FALSE(audio_input_acceptable(make(46, "pt-BR")));
  EXPECT_FALSE(audio_input_acceptable(make(46, "")));
  auto upper = make(46, "en");
  // One capital digit is enough to refuse a digest, even though it would stand for the same
  // hexadecimal value.
  upper.sha256[3] = 'A';
  EXPECT_FALSE(audio_input_acceptable(upper));
  auto far = make(46, "en");
  far.index = 100000;
  EXPECT_FALSE(audio_input_acceptable(far));
}

// The size sits exactly on the limit of 33554432 bytes, which is 32 MiB, so one byte more must be
// refused. The language shows that plus signs and underscores are allowed.
TEST(InputLimits, AttachmentInput) {
  AttachmentInput input;
  input.model_id = std::string(kExtractionModelId);
  input.bytes = 33554432;
  input.sha256 = kSha;
  input.language = "eng+deu_frak";
  EXPECT_TRUE(attachment_input_acceptable(input));
  // Copies the acceptable input, lets the caller change the copy and tests that, so no change
  // carries over into the next check.
  auto check = [&](auto change) {
    AttachmentInput changed = input;
    change(changed);
    return attachment_input_acceptable(changed);
  };
  // An attachment is a single piece of work, so index 1 is already out of range, while audio and
  // note inputs may number several.
  EXPECT_FALSE(check([](AttachmentInput& i) { i.index = 1; }));
  EXPECT_FALSE(check([](AttachmentInput& i) { i.bytes = 33554433; }));
  EXPECT_FALSE(check([](AttachmentInput& i) { i.bytes = 0; }));
  EXPECT_FALSE(check([](AttachmentInput& i) { i.model_id = "extraction/other"; }));
  EXPECT_FALSE(check([](AttachmentInput& i) { i.language = "en-US"; }));
  // The letters themselves are allowed, so 65 of them fail on length alone.
  EXPECT_FALSE(check([](AttachmentInput& i) { i.language = std::string(65, 'e'); }));
  // Swapping the first character keeps the length at 64, which leaves the capital letter as the
  // only fault.
  EXPECT_FALSE(check([](AttachmentInput& i) { i.sha256 = "A" + kSha.substr(1); }));
}

// The first segment is blank on purpose: blank segments are accepted as long as another one holds
// text.
TEST(InputLimits, NoteInput) {
  NoteInput input;
  input.model_id = "gemma";
  input.segments = {"  ", "text"};
  input.context_tokens = 4096;
  input.max_output_tokens = 1024;
  EXPECT_TRUE(note_input_acceptable(input));
  auto check = [&](auto change) {
    NoteInput changed = input;
    change(changed);
    return note_input_acceptable(changed);
  };
  // U+3000 is the ideographic space, so the blank test must know Unicode spaces and not just the
  // ASCII ones.
  EXPECT_FALSE(check([](NoteInput& i) { i.segments = {" ", "\u3000\n"}; })) << "all blank";
  EXPECT_FALSE(check([](NoteInput& i) { i.segments.clear(); }));
  // The segments come to just 129 bytes together, far below the text limit, so it is their number
  // that is refused.
  EXPECT_FALSE(check([](NoteInput& i) { i.segments.assign(129, "a"); }));
  EXPECT_FALSE(check([](NoteInput& i) { i.segments = {std::string(12001, 'a')}; }));
  // The text limit counts all segments together: 6000 and 6000 make 12000 and pass, while the
  // 12001 above do not.
  EXPECT_TRUE(check([](NoteInput& i) { i.segments = {std::string(6000, 'a'), std::string(6000, 'b')}; }));
  EXPECT_FALSE(check([](NoteInput& i) { i.system_prompt = std::string(4097, 'p'); }));
  EXPECT_FALSE(check([](NoteInput& i) { i.context_tokens = 1023; }));
  // This is 2 to the power of 31, one more than a signed 32-bit integer can hold.
  EXPECT_FALSE(check([](NoteInput& i) { i.context_tokens = 2147483648u; }));
  EXPECT_FALSE(check([](NoteInput& i) { i.max_output_tokens = 0; }));
  EXPECT_FALSE(check([](NoteInput& i) { i.max_output_tokens = 1025; }));
  // A model id under translate/ may ask for more output: 4096 tokens pass and 4097 do not, with
  // context_tokens still at 4096. For the plain model above, 1025 was already too many.
  EXPECT_TRUE(check([](NoteInput& i) {
    i.model_id = "translate/x";
    i.max_output_tokens = 4096;
  }));
  EXPECT_FALSE(check([](NoteInput& i) {
    i.model_id = "translate/x";
    i.max_output_tokens = 4097;
  }));
  // A gguf/ id takes one digest or two separated by a slash. Each must be 64 lower-case
  // hexadecimal digits, so 63 digits, a capital C or a slash with nothing after it are refused.
  const std::string digest(64, 'c');
  EXPECT_TRUE(check([&](NoteInput& i) { i.model_id = "gguf/" + digest; }));
  EXPECT_TRUE(check([&](NoteInput& i) { i.model_id = "gguf/" + digest + "/" + digest; }));
  EXPECT_FALSE(check([&](NoteInput& i) { i.model_id = "gguf/" + digest.substr(1); }));
  EXPECT_FALSE(check([&](NoteInput& i) { i.model_id = "gguf/C" + digest.substr(1); }));
  EXPECT_FALSE(check([&](NoteInput& i) { i.model_id = "gguf/" + digest + "/"; }));
  EXPECT_FALSE(check([](NoteInput& i) { i.model_id = std::string(161, 'm'); }));
}

// Known words pass unchanged and anything else becomes generation_failed. The match is exact, so
// "Cancelled" with a capital counts as unknown.
TEST(PauseReason, KeepsItsOwnWordsOnly) {
  EXPECT_EQ(pause_reason("provider_timeout"), "provider_timeout");
  EXPECT_EQ(pause_reason("cancelled"), "cancelled");
  EXPECT_EQ(pause_reason("oops"), "generation_failed");
  EXPECT_EQ(pause_reason("Cancelled"), "generation_failed");
}

// append_page takes the text so far, one page result and its page number, and gives back the
// longer text with a flag for completion. The first page shows the cleaning: the form feed,
// spaces, NUL and newline around "Hello" are gone from the line written.
TEST(ExtractedPages, AppendOneCleanLineAndCompleteAtTheEnd) {
  auto first = append_page("", parsed(R"({"state":"ready","text":"\f Hello\u0000 \n","total_pages":300})"), 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, R"({"state":"ready","text":"Hello","total_pages":300})"
                          "\n");
  EXPECT_FALSE(first->second);

  // The first page announced 300 pages but this one says 2, and page 2 completes the text, so the
  // newest page's total decides.
  auto last = append_page(first->first, parsed(R"({"text":"end","total_pages":2,"state":"ready"})"), 2);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->second) << "the last page";
  // Page 200 completes the text although 100 pages remain, so the page count has its own ceiling.
  auto page_200 = append_page(first->first, parsed(R"({"state":"ready","text":"x","total_pages":300})"), 200);
  ASSERT_TRUE(page_200);
  EXPECT_TRUE(page_200->second) << "page 200 of 300";
  // 1048577 bytes are one more than 1 MiB, which completes the text on page 1 of 9.
  auto much = append_page("", parsed(R"({"state":"ready","text":")" + std::string(1048577, 'w') +
                                   R"(","total_pages":9})"),
                          1);
  ASSERT_TRUE(much);
  EXPECT_TRUE(much->second) << "more than 1 MiB of text";

  EXPECT_EQ(append_page("", parsed(R"({"state":"ready","text":1,"total_pages":3})"), 1).error().variant,
            EngineError::InvalidEvidence);
  EXPECT_EQ(append_page("", parsed(R"({"state":"ready","text":"a","total_pages":-3})"), 1).error().variant,
            EngineError::InvalidEvidence);
  // The earlier text is read again as well. A line that is not JSON gives Json, while the valid
  // JSON below that is no page result gives InvalidEvidence, as a bad new page does.
  EXPECT_EQ(append_page("not json\n", parsed(R"({"state":"ready","text":"a","total_pages":3})"), 2).error().variant,
            EngineError::Json);
  EXPECT_EQ(append_page("{\"page\":1}\n", parsed(R"({"state":"ready","text":"a","total_pages":3})"), 2)
                .error()
                .variant,
            EngineError::InvalidEvidence);
}

// Zero and false members are written out too, since the comparison covers the whole text; an empty
// list becomes "[]".
TEST(ModelOffers, WriteEveryMemberInOrder) {
  const ModelOffer offers[] = {{"gguf/" + kSha, "gguf", 8192, 4000, false}, {"whisper/base", "whisper", 0, 0, true}};
  EXPECT_EQ(*core::json::write(model_offers_to_value(offers)),
            R"([{"id":"gguf/)" + kSha + R"(","kind":"gguf","context_tokens":8192,"chunk_bytes":4000,)"
            R"("supports_vad":false},{"id":"whisper/base","kind":"whisper","context_tokens":0,"chunk_bytes":0,)"
            R"("supports_vad":true}])");
  EXPECT_EQ(*core::json::write(model_offers_to_value({})), "[]");
}

}  // namespace
}  // namespace zelvan::desktop_jobs
