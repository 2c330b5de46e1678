// The desktop job handler end to end over a real notebook: a trusted peer's
// jobs uploaded, run, read back and released, and the refusals that must
// leave the stored jobs as they were.
#include "desktop_jobs/desktop_jobs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "audio_processing/wav_header.h"
#include "capture_gate/capture_gate.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "platform/free_space.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "text/base64.h"
#include "text/digest.h"
#include "trust/testing/peer_rows.h"

namespace zelvan::desktop_jobs {
namespace {

using core::json::Value;
using core::json::testing::written_sorted;

constexpr std::string_view kJobId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kOtherJobId = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// A WAV file of `bytes` bytes in the engine format, with varying samples.
std::vector<std::uint8_t> wav_file(std::size_t bytes, std::uint16_t channels = 1) {
  // The header states the data length, so `bytes` counts the 44 header bytes too and must not be
  // smaller than that.
  const auto header = wav::wav_header(static_cast<std::uint32_t>(bytes - 44), 16000, channels);
  std::vector<std::uint8_t> file(header.begin(), header.end());
  // The low byte of a simple formula: the first sample byte, at i = 44, is 311 cut to 55. The
  // content is the same on each run, so a file can be built again and compared.
  for (std::size_t i = 44; i < bytes; ++i) file.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  return file;
}

// Each test gets its own notebook in a temporary folder with one approved peer, and sends commands
// as JSON text through the real reader into run_command. The helpers build requests, while `ok`
// and `refused` state the expected outcome.
class DesktopJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_);
    peer_ = {"5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
             test_support::endpoint_of(3)};
    test_support::approve_peer(*store_, peer_);
  }
  void TearDown() override {
    // The prepared input and the capture priority belong to the process, not to the notebook, so
    // either would carry over into the next test.
    drop_prepared_input();
    capture_priority::set(false);
  }

  std::string peer_json() const {
    return R"({"account_id":")" + peer_.account_id + R"(","device_id":")" + peer_.device_id +
           R"(","endpoint_id":")" + peer_.endpoint_id + R"("})";
  }

  // The text must parse and be read as a command, so a refusal that a test expects comes from the
  // handler and not from a badly written request.
  JsonResult run(const std::string& command) {
    auto value = core::json::parse(command);
    EXPECT_TRUE(value) << command;
    auto read = read_desktop_job_command_value(*value);
    EXPECT_TRUE(read) << command;
    if (!read) return engine_failure(EngineError::Json);
    return run_command(*store_, *read);
  }
  // An empty `peer` stands for the approved one; a test of trust passes its own.
  JsonResult incoming(const std::string& request, const std::string& peer = "") {
    return run(R"({"action":"incoming","peer":)" + (peer.empty() ? peer_json() : peer) + R"(,"command":)" +
               request + "}");
  }
  // Gives the reply with its members in sorted order, which is why the expected texts below are
  // written that way. A refusal fails the test and yields an empty string.
  std::string ok(const std::string& request) {
    auto reply = incoming(request);
    EXPECT_TRUE(reply) << request << " -> " << (reply ? "" : error_code(reply.error()));
    return reply ? written_sorted(*reply) : std::string();
  }
  // An unexpected success already fails here; the value returned then just lets the caller's
  // comparison go on.
  EngineError::Variant refused(const JsonResult& result) {
    EXPECT_FALSE(result) << (result ? written_sorted(*result) : "");
    return result ? EngineError::Json : result.error().variant;
  }

  std::string submit_audio(const std::vector<std::uint8_t>& file, std::string_view job = kJobId,
                           std::string sha = "") {
    // Without a given digest the true one of the file is used. Passing another lets a test submit
    // a job whose data cannot match.
    if (sha.empty()) sha = core::text::sha256_hex(file);
    return R"({"action":"submit_audio","input":{"job_id":")" + std::string(job) +
           R"(","index":0,"model_id":"whisper","bytes":)" + std::to_string(file.size()) + R"(,"sha256":")" + sha +
           R"(","language":"en","use_vad":false}})";
  }
  // The index is part of the job's key, so one job id with different indexes makes separate jobs.
  std::string submit_notes(std::string_view job = kJobId, std::uint32_t index = 0) {
    return R"({"action":"submit","input":{"job_id":")" + std::string(job) + R"(","index":)" +
           std::to_string(index) +
           R"(,"model_id":"gemma","system_prompt":"Summarise.","segments":["hello"],"context_tokens":4096,)"
           R"("max_output_tokens":512}})";
  }
  static std::string part(std::string_view kind, const std::vector<std::uint8_t>& file, std::uint64_t offset,
                          std::size_t length = 0, std::string_view job = kJobId) {
    // A length of 0 means the proper size at this offset: 32768, or what is left of the file, such
    // as 4464 at offset 65536 of 70000.
    if (length == 0) length = std::min<std::size_t>(file.size() - offset, 32768);
    const std::span<const std::uint8_t> bytes(file.data() + offset, length);
    return R"({"action":")" + std::string(kind) + R"(","job_id":")" + std::string(job) +
           R"(","index":0,"offset":)" + std::to_string(offset) + R"(,"data_base64":")" +
           core::text::encode_base64(bytes) + R"("})";
  }
  // Sends the parts in order to the job kJobId; a test with a second job has to send that one's
  // parts itself.
  void upload(const std::vector<std::uint8_t>& file, std::string_view kind = "audio_part") {
    for (std::uint64_t offset = 0; offset < file.size(); offset += 32768) ok(part(kind, file, offset));
  }
  std::string start_job(std::string_view job = kJobId) {
    auto started = run(R"({"action":"start","peer":)" + peer_json() + R"(,"job_id":")" + std::string(job) +
                       R"(","index":0})");
    EXPECT_TRUE(started);
    return started ? started->find("attempt")->as_string() : std::string();
  }
  std::string read_request(std::uint64_t offset, const std::string& attempt = "") {
    // An empty attempt is sent as null, the form of a reader that does not know the attempt yet.
    return R"({"action":"read","job_id":")" + std::string(kJobId) + R"(","index":0,"offset":)" +
           std::to_string(offset) + R"(,"attempt":)" + (attempt.empty() ? "null" : "\"" + attempt + "\"") + "}";
  }
  std::string job_request(std::string_view action) {
    return R"({"action":")" + std::string(action) + R"(","job_id":")" + std::string(kJobId) + R"(","index":0})";
  }
  JsonResult checkpoint(const std::string& attempt, const std::string& raw, bool complete) {
    // Built as a value and then written, so that quotes and other special characters in `raw` are
    // escaped properly.
    Value command = Value::object();
    command.set("action", "checkpoint");
    command.set("attempt", attempt);
    command.set("raw", raw);
    command.set("complete", complete);
    return run(written_sorted(command));
  }
  JsonResult step(std::string_view action, const std::string& attempt) {
    return run(R"({"action":")" + std::string(action) + R"(","attempt":")" + attempt + R"("})");
  }

  // Every stored row of the three job tables, payloads included.
  std::vector<std::string> rows() {
    // Comparing two of these lists shows whether a refused request added, removed or rewrote a
    // row. The fixed order of each query makes the lists comparable.
    std::vector<std::string> out;
    for (const auto query : {sql::Sql("SELECT id || ':' || hex(payload) FROM desktop_jobs ORDER BY id"),
                           sql::Sql("SELECT id || job_id || hex(payload) FROM desktop_job_drafts ORDER BY id"),
                           sql::Sql("SELECT job_id || offset || hex(payload) FROM desktop_job_audio "
                                    "ORDER BY job_id, offset")}) {
      auto statement = sql::prepare(store_->db, query);
      EXPECT_TRUE(statement);
      while (sql::step(*statement).value()) out.push_back(sql::Row(statement->handle()).text(0).value());
    }
    return out;
  }

  // Declared before the store on purpose: members are destroyed in reverse order, so the notebook
  // closes before its folder goes.
  test_support::TempFolder folder_{"desktop-jobs"};
  std::unique_ptr<NotebookStore> store_ = test_support::open_notebook(folder_.path());
  // Reports 2^40 free bytes, so the outcome does not depend on the disk of the machine running the
  // tests.
  core::platform::testing::ScopedFreeSpace space_{[](const std::filesystem::path&) {
    return std::optional<std::uint64_t>(std::uint64_t{1} << 40);
  }};
  peers::PeerScope peer_;
};

TEST_F(DesktopJobsTest, ATranscriptionJobRunsFromUploadToRelease) {
  // Large enough for three parts, two full ones and a last one of 4464 bytes.
  const auto file = wav_file(70000);
  EXPECT_EQ(ok(submit_audio(file)), R"({"index":0,"job_id":")" + std::string(kJobId) +
                                        R"(","next":0,"result":"upload"})");
  EXPECT_EQ(ok(part("audio_part", file, 0)), R"({"index":0,"job_id":")" + std::string(kJobId) +
                                                 R"(","next":32768,"result":"upload"})");
  // The same part again changes nothing; different bytes there conflict.
  const auto before = rows();
  EXPECT_EQ(ok(part("audio_part", file, 0)), R"({"index":0,"job_id":")" + std::string(kJobId) +
                                                 R"(","next":32768,"result":"upload"})");
  // Flips one bit inside the first part, leaving its size and place valid, so that the comparison
  // with the stored bytes is what refuses it.
  auto changed = file;
  changed[100] ^= 1;
  EXPECT_EQ(refused(incoming(part("audio_part", changed, 0))), EngineError::Conflict);
  EXPECT_EQ(rows(), before);

  ok(part("audio_part", file, 32768));
  // The last part moves the job to queued, so the reply changes from an upload position to a
  // snapshot. No attempt exists yet, hence the null and the empty output.
  EXPECT_EQ(ok(part("audio_part", file, 65536)),
            R"({"attempt":null,"index":0,"job_id":")" + std::string(kJobId) +
                R"(","more":false,"next":0,"offset":0,"raw":"","reason":null,"result":"snapshot","state":"queued"})");

  auto started = run(R"({"action":"start","peer":)" + peer_json() + R"(,"job_id":")" + std::string(kJobId) +
                     R"(","index":0})");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->find("kind")->as_string(), "transcription");
  // The input handed to the runner has to be the one the peer submitted, with no member lost in
  // storage.
  EXPECT_EQ(written_sorted(*started->find("input")),
            written_sorted(*core::json::parse(submit_audio(file)).value().find("input")));
  const std::string attempt = started->find("attempt")->as_string();

  std::string path;
  // Three steps for three parts. The path appears with the last one, once the digest has been
  // compared.
  for (std::uint64_t next : {32768u, 65536u, 70000u}) {
    auto stepped = step("audio_step", attempt);
    ASSERT_TRUE(stepped) << error_code(stepped.error());
    EXPECT_EQ(stepped->find("next")->to_u64(), next);
    EXPECT_EQ(stepped->find("done")->as_bool(), next == 70000);
    if (next == 70000) path = stepped->find("path")->as_string();
  }
  EXPECT_EQ(test_support::read_file(path), std::string(file.begin(), file.end()));
  EXPECT_EQ(std::filesystem::path(path).parent_path(), folder_.path() / "scratch");
  EXPECT_EQ(step("audio_step", attempt)->find("path")->as_string(), path) << "a finished file answers at once";

  // Output grows by checkpoints and is read back window by window.
  std::string output = R"({"segments":[)";
  while (output.size() < 5000) output += R"({"start_ms":0,"end_ms":1,"text":"é"},)";
  // Puts the closing bracket in place of the last comma, so the output is valid JSON. At over 5000
  // bytes it needs more than one reply window.
  output.back() = ']';
  output += "}";
  // Stores just the first 10 bytes; the full output stored later begins with them and so counts as
  // growth.
  ASSERT_TRUE(checkpoint(attempt, output.substr(0, 10), false));
  auto running = core::json::parse(ok(read_request(0))).value();
  EXPECT_EQ(running.find("state")->as_string(), "running");
  EXPECT_EQ(running.find("raw")->as_string(), output.substr(0, 10));
  EXPECT_EQ(checkpoint(attempt, output, true)->find("saved")->as_bool(), true);
  EXPECT_TRUE(step("audio_end", attempt)->is_null());

  std::string collected;
  std::uint64_t offset = 0;
  bool more = true;
  // Reads as a peer would, going on from "next" until "more" is false. The joined windows must
  // give back the output byte for byte.
  while (more) {
    auto window = core::json::parse(ok(read_request(offset, attempt))).value();
    EXPECT_EQ(window.find("state")->as_string(), "complete");
    EXPECT_EQ(window.find("offset")->to_u64(), offset);
    EXPECT_LE(window.find("raw")->as_string().size(), 4096u);
    collected += window.find("raw")->as_string();
    offset = *window.find("next")->to_u64();
    more = window.find("more")->as_bool();
  }
  EXPECT_EQ(collected, output);
  // Without naming the attempt the reader starts over from 0.
  EXPECT_EQ(core::json::parse(ok(read_request(4096))).value().find("offset")->to_u64(), 0u);

  EXPECT_EQ(ok(job_request("release")), R"({"result":"ack"})");
  // A release must clear all three tables, not just the job's own row.
  EXPECT_TRUE(rows().empty()) << "job, drafts and parts are gone";
  EXPECT_EQ(refused(incoming(read_request(0))), EngineError::NotFound);
  EXPECT_EQ(ok(job_request("release")), R"({"result":"ack"})") << "releasing an unknown job";
}

TEST_F(DesktopJobsTest, PauseCancelAndResubmit) {
  // A notes job has no data to upload, so it is queued and can be started directly.
  ok(submit_notes());
  const std::string attempt = start_job();
  EXPECT_EQ(refused(incoming(job_request("release"))), EngineError::Conflict) << "a running job";
  // The reason is not one of the known words, so it must be stored as "generation_failed".
  ASSERT_TRUE(run(R"({"action":"pause","attempt":")" + attempt + R"(","reason":"oops"})"));
  auto paused = core::json::parse(ok(read_request(0, attempt))).value();
  EXPECT_EQ(paused.find("state")->as_string(), "paused");
  EXPECT_EQ(paused.find("reason")->as_string(), "generation_failed");

  // The same input resumes it; another input under the same key conflicts.
  auto resumed = core::json::parse(ok(submit_notes())).value();
  EXPECT_EQ(resumed.find("state")->as_string(), "queued");
  EXPECT_TRUE(resumed.find("reason")->is_null());
  std::string other = submit_notes();
  // Changes the model name and nothing else, which is enough to make it a different input under
  // the same key.
  other.replace(other.find("gemma"), 5, "qwen1");
  EXPECT_EQ(refused(incoming(other)), EngineError::Conflict);

  // A restarted job gets a new attempt; the old attempt's output is kept
  // but no longer moves the job.
  const std::string second = start_job();
  ASSERT_NE(second, attempt);
  // The old attempt's checkpoint is accepted, since its draft still exists, yet the job must stay
  // with the second attempt.
  ASSERT_TRUE(checkpoint(attempt, "stale", true));
  EXPECT_EQ(core::json::parse(ok(read_request(0))).value().find("state")->as_string(), "running");
  // The same holds for a pause: it is answered normally but must not stop the attempt that now
  // runs.
  ASSERT_TRUE(run(R"({"action":"pause","attempt":")" + attempt + R"(","reason":"cancelled"})"));
  EXPECT_EQ(core::json::parse(ok(read_request(0))).value().find("state")->as_string(), "running");

  ASSERT_TRUE(checkpoint(second, "notes", true));
  auto cancel = core::json::parse(ok(job_request("cancel"))).value();
  EXPECT_EQ(cancel.find("state")->as_string(), "complete") << "cancel leaves a complete job";
}

TEST_F(DesktopJobsTest, CancelledUploadResumesWhereItStopped) {
  const auto file = wav_file(70000);
  ok(submit_audio(file));
  ok(part("audio_part", file, 0));
  auto cancelled = core::json::parse(ok(job_request("cancel"))).value();
  EXPECT_EQ(cancelled.find("state")->as_string(), "paused");
  EXPECT_EQ(cancelled.find("reason")->as_string(), "cancelled");
  // The part is the right next one, so the paused state alone is the cause of the refusal.
  EXPECT_EQ(refused(incoming(part("audio_part", file, 32768))), EngineError::Conflict) << "not uploading";
  // The count of received bytes outlives the cancel, so the peer continues at the second part and
  // does not send the first one again.
  EXPECT_EQ(core::json::parse(ok(submit_audio(file))).value().find("next")->to_u64(), 32768u);
}

TEST_F(DesktopJobsTest, CheckpointsOnlyGrowAndCompleteWithText) {
  ok(submit_notes());
  const std::string attempt = start_job();
  // Asks for completion with three spaces. The text is stored, which the next checkpoint depends
  // on, but the attempt stays open.
  ASSERT_TRUE(checkpoint(attempt, "   ", true));
  EXPECT_EQ(core::json::parse(ok(read_request(0))).value().find("state")->as_string(), "running")
      << "white space alone completes nothing";
  ASSERT_TRUE(checkpoint(attempt, "   abc", false));
  // The first text is shorter than the stored one; the second is longer but differs from its first
  // character. Both break the rule that output only grows.
  EXPECT_EQ(refused(checkpoint(attempt, "   ab", false)), EngineError::Conflict);
  EXPECT_EQ(refused(checkpoint(attempt, "xxxabcd", false)), EngineError::Conflict);
  EXPECT_EQ(refused(checkpoint(attempt, std::string(131073, 'a'), false)), EngineError::ObjectTooLarge);
  // Six stored characters and 131066 more make 131072, the most a notes job may hold; the line
  // before tried one byte more.
  ASSERT_TRUE(checkpoint(attempt, "   abc" + std::string(131072 - 6, 'd'), true)) << "exactly the limit";
  const auto done = rows();
  // This text does not extend the stored output, yet it is answered as saved because a complete
  // draft is no longer compared or changed.
  EXPECT_TRUE(checkpoint(attempt, "anything", true)) << "a complete draft stays as it is";
  EXPECT_EQ(rows(), done);
  EXPECT_EQ(refused(checkpoint(std::string(kOtherJobId), "x", false)), EngineError::NotFound) << "no such attempt";
}

TEST_F(DesktopJobsTest, ReadWindowsStopAtCharacters) {
  ok(submit_notes());
  const std::string attempt = start_job();
  // The two-byte character takes bytes 4095 and 4096, so a full window of 4096 bytes would cut it
  // in half.
  const std::string output = std::string(4095, 'a') + "é" + std::string(903, 'b');  // 5000 bytes
  ASSERT_TRUE(checkpoint(attempt, output, true));
  auto first = core::json::parse(ok(read_request(0, attempt))).value();
  EXPECT_EQ(first.find("next")->to_u64(), 4095u) << "moved back before the two-byte character";
  EXPECT_TRUE(first.find("more")->as_bool());
  auto rest = core::json::parse(ok(read_request(4095, attempt))).value();
  // The remaining bytes are 5000 - 4095 = 905, the two-byte character included.
  EXPECT_EQ(rest.find("raw")->as_string().size(), 905u);
  EXPECT_EQ(rest.find("next")->to_u64(), 5000u);
  EXPECT_FALSE(rest.find("more")->as_bool());
  EXPECT_EQ(refused(incoming(read_request(4096, attempt))), EngineError::InvalidConfig) << "inside a character";
  // One past the end is refused, whereas 5000 itself would be a valid, empty read.
  EXPECT_EQ(refused(incoming(read_request(5001, attempt))), EngineError::InvalidConfig) << "beyond the output";
}

TEST_F(DesktopJobsTest, OnlyATrustedPeerReachesItsOwnJobs) {
  ok(submit_notes());
  const auto before = rows();
  // Account and device are those of the approved peer and the endpoint alone differs, which must
  // be enough to be refused.
  const std::string stranger = R"({"account_id":")" + peer_.account_id + R"(","device_id":")" + peer_.device_id +
                               R"(","endpoint_id":")" + test_support::endpoint_of(5) + R"("})";
  // Submitting, cancelling and releasing are all refused before any job is looked up, so the
  // answer does not tell a stranger which jobs exist.
  for (const std::string& request : {submit_notes(kOtherJobId), job_request("cancel"), job_request("release")}) {
    EXPECT_EQ(refused(incoming(request, stranger)), EngineError::AuthenticationFailed) << request;
  }
  // A declined peer of the same endpoint fares no better.
  test_support::put_peer_row(*store_, peer_.endpoint_id,
                             R"({"account_id":")" + peer_.account_id + R"(","device_id":")" + peer_.device_id +
                                 R"(","endpoint_id":")" + peer_.endpoint_id +
                                 R"(","name":"Desk","approved":false,"owner_endpoint_id":""})");
  // The peer was approved when it submitted the job; the trust check must follow the present row,
  // not the earlier one.
  EXPECT_EQ(refused(incoming(job_request("release"))), EngineError::AuthenticationFailed);
  EXPECT_EQ(refused(run(R"({"action":"start","peer":)" + peer_json() + R"(,"job_id":")" + std::string(kJobId) +
                        R"(","index":0})")),
            EngineError::AuthenticationFailed);
  // After all these refusals the one stored job must be unchanged, in particular not released.
  EXPECT_EQ(rows(), before);
}

TEST_F(DesktopJobsTest, BadRequestsLeaveTheJobsAsTheyWere) {
  const auto file = wav_file(70000);
  ok(submit_audio(file));
  ok(part("audio_part", file, 0));
  const auto before = rows();
  std::string too_long = part("audio_part", file, 32768);
  // The 14 characters from the member's name lead to the start of its value. Four more there make
  // 43696 characters, over the limit of 43692.
  too_long.insert(too_long.find("data_base64") + 14, "AAAA");
  std::string not_base64 = part("audio_part", file, 32768);
  // Padding in the middle keeps the length at the limit, so this text passes the length check and
  // has to fail in the decoder.
  not_base64.replace(not_base64.find("data_base64") + 14, 4, "A=AA");
  // Each request breaks one rule and is paired with the error of the check it should reach. The
  // job under kJobId is an upload with its first part stored, waiting for offset 32768.
  const struct {
    std::string request;
    EngineError::Variant error;
  } cases[] = {
      {R"({"action":"capabilities"})", EngineError::InvalidConfig},
      {part("audio_part", file, 65536), EngineError::Conflict},               // ahead of received
      {part("audio_part", file, 32768, 32767), EngineError::InvalidAudio},    // short part
      {part("audio_part", file, 16384), EngineError::InvalidAudio},           // misaligned
      {part("attachment_part", file, 32768), EngineError::InvalidConfig},     // wrong kind of job
      {part("audio_part", file, 32768, 0, kOtherJobId), EngineError::NotFound},
      {too_long, EngineError::ObjectTooLarge},
      {not_base64, EngineError::InvalidAudio},
      {submit_audio(wav_file(45)), EngineError::InvalidConfig},              // odd and short
      {submit_audio(file, kOtherJobId, std::string(64, 'A')), EngineError::InvalidConfig},
      {submit_audio(wav_file(1000)), EngineError::Conflict},                 // other input, same key
  };
  // None of these may move the upload: the correct second part sent afterwards is still accepted
  // at 32768.
  for (const auto& c : cases) {
    EXPECT_EQ(refused(incoming(c.request)), c.error) << c.request;
  }
  // The last part of 70000 bytes holds 4464, never a whole 32768.
  ok(part("audio_part", file, 32768));
  const auto second = rows();
  std::vector<std::uint8_t> padded = file;
  // Makes the file long enough to cut a full 32768 bytes at offset 65536, where the job's declared
  // size leaves 4464.
  padded.resize(65536 + 32768);
  EXPECT_EQ(refused(incoming(part("audio_part", padded, 65536, 32768))), EngineError::InvalidAudio);
  EXPECT_EQ(rows(), second);
  EXPECT_NE(second, before);
}

TEST_F(DesktopJobsTest, StoredJobsAreLimited) {
  // Fills the table with indexes 0 to 127 under one job id, since the limit counts jobs and not
  // ids.
  for (std::uint32_t i = 0; i < kMaxStoredJobs; ++i) ok(submit_notes(kJobId, i));
  const auto before = rows();
  EXPECT_EQ(refused(incoming(submit_notes(kJobId, 128))), EngineError::StoragePressure);
  EXPECT_EQ(rows(), before);
  // Submitting index 5 again adds no row, so the full table does not stand in its way.
  EXPECT_EQ(core::json::parse(ok(submit_notes(kJobId, 5))).value().find("state")->as_string(), "queued")
      << "a stored job is still accepted";
}

TEST_F(DesktopJobsTest, TheFreeSpaceFloorGuardsEveryStoredPart) {
  const auto file = wav_file(70000);
  ok(submit_audio(file));
  const auto before = rows();
  {
    // One byte less than 64 MiB free must be refused. The override ends with its block, so the
    // next case starts from the fixture's value again.
    core::platform::testing::ScopedFreeSpace tight(
        [](const std::filesystem::path&) { return std::optional<std::uint64_t>(67108863); });
    EXPECT_EQ(refused(incoming(part("audio_part", file, 0))), EngineError::StoragePressure);
  }
  {
    // An amount of free space that cannot be found out is not taken as enough; it gives an Io
    // error, to be told apart from a full disk.
    core::platform::testing::ScopedFreeSpace unknown(
        [](const std::filesystem::path&) { return std::optional<std::uint64_t>(); });
    EXPECT_EQ(refused(incoming(part("audio_part", file, 0))), EngineError::Io);
  }
  EXPECT_EQ(rows(), before);
}

TEST_F(DesktopJobsTest, ADigestThatDoesNotMatchStopsThePreparedInput) {
  const auto file = wav_file(40000);
  // The digest has a valid form, so the job is accepted and uploaded. The mismatch can show only
  // when the last part has been copied.
  ok(submit_audio(file, kJobId, std::string(64, 'b')));
  upload(file);
  const std::string attempt = start_job();
  EXPECT_EQ(step("audio_step", attempt)->find("next")->to_u64(), 32768u);
  EXPECT_EQ(refused(step("audio_step", attempt)), EngineError::AuthenticationFailed);
  // The failed step let the file go, so this one copies the first part again and does not repeat
  // the failure at once.
  auto again = step("audio_step", attempt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find("next")->to_u64(), 32768u) << "a new file from offset 0";
  EXPECT_FALSE(again->find("done")->as_bool());
}

TEST_F(DesktopJobsTest, ThePreparedInputBelongsToOneAttempt) {
  const auto file = wav_file(40000);
  ok(submit_audio(file));
  upload(file);
  // The second job uses the same data under another id. Its parts are sent by hand because
  // `upload` serves the first job.
  ok(submit_audio(file, kOtherJobId));
  for (std::uint64_t offset = 0; offset < file.size(); offset += 32768) {
    ok(part("audio_part", file, offset, 0, kOtherJobId));
  }
  const std::string first = start_job();
  const std::string second = start_job(kOtherJobId);
  // The first attempt to take a step becomes the holder, even though its file is not finished yet.
  ASSERT_TRUE(step("audio_step", first));
  EXPECT_EQ(refused(step("audio_step", second)), EngineError::Conflict);
  EXPECT_TRUE(step("audio_end", second)->is_null()) << "another attempt's end lets nothing go";
  EXPECT_EQ(refused(step("audio_step", second)), EngineError::Conflict);
  ASSERT_TRUE(step("audio_end", first));
  // With the holder gone, the second attempt begins its own file from offset 0 and now shuts the
  // first one out.
  auto taken = step("audio_step", second);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->find("next")->to_u64(), 32768u);
  EXPECT_EQ(refused(step("audio_step", first)), EngineError::Conflict);
}

TEST_F(DesktopJobsTest, AudioMustBeTheEngineFormat) {
  // A two-channel header with a matching size and digest, so the comparison with the expected
  // header is what refuses it, on the first step.
  const auto file = wav_file(40000, 2);
  ok(submit_audio(file));
  upload(file);
  const std::string attempt = start_job();
  EXPECT_EQ(refused(step("audio_step", attempt)), EngineError::InvalidAudio);
}

TEST_F(DesktopJobsTest, StepsRefuseNotesJobsStaleAttemptsAndCaptures) {
  ok(submit_notes());
  const std::string attempt = start_job();
  EXPECT_EQ(refused(step("audio_step", attempt)), EngineError::InvalidConfig);
  EXPECT_EQ(refused(step("attachment_step", attempt)), EngineError::InvalidConfig);
  // Starting again makes the first attempt stale. That is checked before the kind of job, so the
  // error below differs from the one above.
  start_job();
  EXPECT_EQ(refused(step("audio_step", attempt)), EngineError::AuthenticationFailed) << "a stale attempt";

  capture_priority::set(true);
  EXPECT_EQ(refused(incoming(read_request(0))), EngineError::CapturePriority);
  // The attempt is stale as well, but the capture gate is asked first and decides the error.
  EXPECT_EQ(refused(step("audio_step", attempt)), EngineError::CapturePriority);
  EXPECT_TRUE(checkpoint(attempt, "kept", false)) << "storing output passes no gate";
  capture_priority::set(false);
}

TEST_F(DesktopJobsTest, AnExtractionAttemptEndsWhereNoExtractorExists) {
  // Not a real document: the content is not looked at before the extractor, so its size and digest
  // are enough.
  std::vector<std::uint8_t> pdf(40000, 'p');
  const std::string sha = core::text::sha256_hex(pdf);
  ok(R"({"action":"submit_attachment","input":{"job_id":")" + std::string(kJobId) +
     R"(","index":0,"model_id":"extraction/poppler-tesseract-v1","bytes":40000,"sha256":")" + sha +
     R"(","pdf":true,"language":"eng"}})");
  EXPECT_EQ(refused(incoming(part("audio_part", pdf, 0))), EngineError::InvalidConfig);
  upload(pdf, "attachment_part");
  const std::string attempt = start_job();
  EXPECT_EQ(written_sorted(*step("attachment_step", attempt)), R"({"done":false,"preparing":true})");
  // The second step copies the last 7232 bytes, finishes the file and asks for page 1 in the same
  // call.
  EXPECT_EQ(written_sorted(*step("attachment_step", attempt)), R"({"done":true,"failure":"platform_unavailable"})");
  // The failure ends the attempt for the caller but leaves the stored job running until a pause
  // comes.
  EXPECT_EQ(core::json::parse(ok(read_request(0))).value().find("state")->as_string(), "running");
}

TEST_F(DesktopJobsTest, AStoredJobOpensOnlyUnderItsOwnKey) {
  ok(submit_notes());
  ok(submit_notes(kOtherJobId));
  const std::string first = job_key(peer_, *core::domain::parse_uuid(kJobId), 0);
  const std::string second = job_key(peer_, *core::domain::parse_uuid(kOtherJobId), 0);
  // The second job's payload copied into the first job's row.
  ASSERT_TRUE(sql::execute(store_->db,
                           sql::Sql("UPDATE desktop_jobs SET payload=(SELECT payload FROM desktop_jobs WHERE id=?2) "
                                    "WHERE id=?1"),
                           {first, second}));
  // The payload was sealed for the second job's key, so it must not open in the first job's row.
  EXPECT_EQ(load_job(*store_, first).error().variant, EngineError::AuthenticationFailed);
  // A record sealed for its row whose input names another job.
  auto job = load_job(*store_, second).value().value();
  // Saving under the first key seals the record properly for that row. What remains wrong is the
  // input inside, which belongs to the second job, and loading has to notice that too.
  job.key = first;
  ASSERT_TRUE(save_job(*store_, job));
  EXPECT_EQ(load_job(*store_, first).error().variant, EngineError::AuthenticationFailed);
  // A key without a row is an empty result and not an error, which submit and release depend on.
  EXPECT_FALSE(load_job(*store_, std::string(64, 'f')).value().has_value());
}

}  // namespace
}  // namespace zelvan::desktop_jobs
