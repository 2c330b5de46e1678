// Preparing attachment jobs end to end through the "desktop_job" family:
// attachments stored as an import leaves them, the input and parts built
// from their chunks, and the refusals that must leave the notebook as it was.
#include "desktop_jobs/attachment_jobs.h"

#include <gtest/gtest.h>

#include <functional>

#include "capture_gate/capture_gate.h"
#include "desktop_jobs/desktop_jobs.h"
#include "documents/capture_sources.h"
#include "documents/testing/attachment_rows.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "platform/free_space.h"
#include "recordings/notes.h"
#include "store/testing/notebook_fixture.h"
#include "text/base64.h"
#include "text/digest.h"
#include "trust/testing/peer_rows.h"

namespace zelvan::desktop_jobs {
namespace {

using core::json::Value;
using documents::AttachmentKind;
using test_support::StoredAttachment;
using core::json::testing::written_sorted;

// Written in the lower-case, hyphenated form that the block comparison expects; a later case
// spells the same id in capitals to be refused.
constexpr std::string_view kAsset = "6a1e3c52-9b0d-4f7e-8c21-3d5e7f9a1b2c";
// Stands in for a derived job id where only the parts matter, because `attachment_part` passes the
// id on as given.
constexpr std::string_view kJobId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Byte i is (7i + 3) mod 256: 3, 10, 17 and so on, wrapping at i = 37 to 6. Since 7 is odd, 256
// neighbouring bytes are all different, so a cut that is off by a few bytes shows up in the
// comparisons.
std::vector<std::uint8_t> file_of(std::size_t bytes) {
  std::vector<std::uint8_t> file(bytes);
  for (std::size_t i = 0; i < bytes; ++i) file[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return file;
}

// Gives each test a notebook of its own and sends commands as JSON text through the real reader
// and `run_command`, so that parsing and dispatch are tested along with the preparation.
class AttachmentJobsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running with a null store.
  void SetUp() override { ASSERT_TRUE(store_); }
  void TearDown() override {
    // The capture settings and the prepared input belong to no store object, so a fresh notebook
    // would not reset them for the next test.
    capture_priority::testing::clear();
    capture_priority::set(false);
    drop_prepared_input();
  }

  // A finished attachment under a fixed asset id, stored after `change`.
  StoredAttachment stored(const std::vector<std::uint8_t>& file, std::size_t chunk_bytes,
                          std::string file_name = "scan.pdf", std::string media_type = "application/pdf",
                          AttachmentKind kind = AttachmentKind::File,
                          const std::function<void(StoredAttachment&)>& change = {}) {
    StoredAttachment a = test_support::finished_attachment(file, chunk_bytes, std::move(file_name),
                                                           std::move(media_type), kind);
    // The id is set in the record and in the block's data alike; `ready_and_referenced` refuses
    // the attachment if the two differ.
    a.record.id = *core::domain::parse_uuid(kAsset);
    a.block.data.set("asset_id", std::string(kAsset));
    // Runs after the ids are set, so that a case can overwrite them, and before storing, so that
    // the rows carry the change.
    if (change) change(a);
    test_support::store_attachment(*store_, a);
    return a;
  }

  // Takes the store as an argument because the last test also runs commands against a second
  // notebook that plays the desktop.
  JsonResult run(NotebookStore& store, const std::string& command) {
    auto value = core::json::parse(command);
    // An `ASSERT_` macro returns without a value and cannot be used in a function that returns a
    // result, hence the expectations followed by explicit early exits.
    EXPECT_TRUE(value) << command;
    auto read = value ? read_desktop_job_command_value(*value) : core::json::decode_failure("no JSON");
    EXPECT_TRUE(read) << command;
    if (!read) return engine_failure(EngineError::Json);
    return run_command(store, *read);
  }
  // The arguments are pasted into the JSON without escaping, so they must not contain quotes or
  // backslashes.
  JsonResult input(std::string_view language = "eng", std::string_view asset = kAsset) {
    return run(*store_, R"({"action":"attachment_input","asset_id":")" + std::string(asset) + R"(","language":")" +
                            std::string(language) + R"("})");
  }
  JsonResult part(std::uint64_t offset, std::string_view job = kJobId, std::string_view asset = kAsset) {
    return run(*store_, R"({"action":"attachment_part","asset_id":")" + std::string(asset) + R"(","job_id":")" +
                            std::string(job) + R"(","offset":)" + std::to_string(offset) + "}");
  }
  // An unexpected success is reported with its JSON and then returned as `Json`, a variant none of
  // these tests expects, so the caller's comparison fails too.
  static EngineError::Variant refused(const JsonResult& result) {
    EXPECT_FALSE(result) << (result ? written_sorted(*result) : "");
    return result ? EngineError::Json : result.error().variant;
  }
  static std::vector<std::uint8_t> part_bytes(const Value& answer) {
    return core::text::decode_base64(answer.find("data_base64")->as_string()).value();
  }

  // Every row an attachment job could touch.
  std::string rows() {
    // The fixed ordering makes two dumps comparable as plain strings. The two desktop job tables
    // are included so that a preparation that recorded a job would show up as a difference.
    return test_support::dump_rows(
        store_->db, {sql::Sql("SELECT id || hex(payload) FROM attachments ORDER BY id"),
                     sql::Sql("SELECT asset_id || sequence || hex(payload) FROM attachment_chunks "
                              "ORDER BY asset_id, sequence"),
                     sql::Sql("SELECT id || version || hex(payload) FROM documents ORDER BY id"),
                     sql::Sql("SELECT id || version || position || hex(payload) FROM note_blocks ORDER BY id"),
                     sql::Sql("SELECT id || hex(payload) FROM desktop_jobs ORDER BY id"),
                     sql::Sql("SELECT job_id || offset FROM desktop_job_audio ORDER BY job_id, offset")});
  }

  // Must be declared before `store_`: members are built in this order and destroyed in reverse, so
  // the notebook is opened in an existing folder and closed before the folder goes.
  test_support::TempFolder folder_{"attachment-jobs"};
  std::unique_ptr<NotebookStore> store_ = test_support::open_notebook(folder_.path());
  // Reports 1 TiB free for every path, so the outcome does not depend on the disk of the machine
  // running the tests.
  core::platform::testing::ScopedFreeSpace space_{[](const std::filesystem::path&) {
    return std::optional<std::uint64_t>(std::uint64_t{1} << 40);
  }};
};

TEST_F(AttachmentJobsTest, TheInputNamesTheWholeFileAndTheSameJobEachTime) {
  const auto file = file_of(40000);
  // Six chunks: five of 7000 bytes and one of 5000. The part boundary at 32768 falls inside the
  // fifth.
  stored(file, 7000);  // chunks that do not line up with the parts
  const std::string before = rows();

  auto first = input("eng");
  ASSERT_TRUE(first) << error_code(first.error());
  // The digest of the file, and the job named by asset, digest and language.
  EXPECT_EQ(written_sorted(*first),
            R"({"bytes":40000,"index":0,"job_id":"0f971a0e-1bc2-8098-bbc1-bd3ab18e9e8d","language":"eng",)"
            R"("model_id":"extraction/poppler-tesseract-v1","pdf":true,)"
            R"("sha256":"58d781cc597bca703812517d600f71acae3a22beb8ef6759384281a860d037eb"})");
  // Hashes the file in one call, which shows that the streamed digest does not depend on where the
  // chunks were cut.
  EXPECT_EQ(core::text::sha256_hex(file), first->find("sha256")->as_string());

  auto again = input("eng");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Only the language differs from the first call, so the new job id shows that the language is
  // part of the job's identity.
  auto other = input("deu");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->find("job_id")->as_string(), "43085013-f203-82c7-b8da-5a68376b0d24");

  // A language the desktop's extractor would not take is refused here already.
  const std::string refused_languages[] = {"", "en-US", "eng deu", std::string(65, 'a')};
  // The 65 letters here and the 64 accepted below pin the length limit from both sides. Hyphen and
  // space are refused, while underscore and plus pass.
  for (const std::string& language : refused_languages) {
    EXPECT_EQ(refused(input(language)), EngineError::InvalidConfig) << language;
  }
  EXPECT_TRUE(input(std::string(64, 'a')));
  EXPECT_TRUE(input("chi_sim+eng"));
  // Covers the accepted and the refused calls alike: neither may leave a trace.
  EXPECT_EQ(rows(), before);
}

TEST_F(AttachmentJobsTest, APdfByTypeOrNameElseAnImageByTypeOrKind) {
  struct Case {
    const char* file_name;
    const char* media_type;
    AttachmentKind kind;
    std::optional<bool> pdf;  // none: refused with invalid_config
  };
  // The second case is an image by kind and still a PDF, because the PDF test is asked first. In
  // the last four no rule applies: ".pdf" is not at the end, "pdf" is shorter than the extension,
  // and the capitals in "Application/PDF" and "IMAGE/png" defeat the case-sensitive type tests.
  const Case cases[] = {
      {"SCAN.PDF", "application/octet-stream", AttachmentKind::File, true},
      {"notes.pdf", "text/plain", AttachmentKind::Image, true},
      {"scan", "application/pdf", AttachmentKind::File, true},
      {"photo.jpg", "image/jpeg", AttachmentKind::File, false},
      {"blob.bin", "application/octet-stream", AttachmentKind::Image, false},
      {"blob.bin", "application/octet-stream", AttachmentKind::File, std::nullopt},
      {"notes.pdf.txt", "text/plain", AttachmentKind::File, std::nullopt},
      {"pdf", "Application/PDF", AttachmentKind::File, std::nullopt},
      {"photo.png", "IMAGE/png", AttachmentKind::File, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file_name) + " " + c.media_type);
    const auto file = file_of(100);
    // Built without the `stored` helper, which would give every case the same asset id, while here
    // all cases share one notebook.
    StoredAttachment a = test_support::finished_attachment(file, 64, c.file_name, c.media_type, c.kind);
    test_support::store_attachment(*store_, a);
    const std::string asset = core::domain::format_uuid(a.record.id);
    auto answer = input("eng", asset);
    if (c.pdf) {
      ASSERT_TRUE(answer) << error_code(answer.error());
      EXPECT_EQ(answer->find("pdf")->as_bool(), *c.pdf);
    } else {
      EXPECT_EQ(refused(answer), EngineError::InvalidConfig);
    }
    // The part does not ask what the file is.
    EXPECT_TRUE(part(0, kJobId, asset));
  }
}

TEST_F(AttachmentJobsTest, FilesFromOneByteTo32MiB) {
  // Storing and dumping in a lambda that is called on the spot lets the result be const.
  const std::string empty_before = [&] {
    stored({}, 1);  // a finished import of nothing
    return rows();
  }();
  // The import is finished and referenced, so `prepare` lets it through and the size test is what
  // refuses it.
  EXPECT_EQ(refused(input()), EngineError::ObjectTooLarge);
  EXPECT_EQ(refused(part(0)), EngineError::InvalidConfig) << "no part lies inside an empty file";
  EXPECT_EQ(rows(), empty_before);

  // One byte more than 32 MiB claimed over a single chunk: refused before any chunk is read.
  const std::string over = "7b0c2f6e-1d3a-4c5b-9e8f-0a1b2c3d4e5f";
  StoredAttachment big = test_support::finished_attachment(file_of(10), 10, "big.pdf", "application/pdf");
  big.record.id = *core::domain::parse_uuid(over);
  big.block.data.set("asset_id", over);
  // 32 MiB is 33554432 bytes, so this is the smallest length over the limit. Both lengths are
  // changed together to keep the record consistent.
  big.record.byte_length = big.record.received_bytes = 33554433;
  test_support::store_attachment(*store_, big);
  // With the chunk row gone, a read would end in a `Database` error, so getting `ObjectTooLarge`
  // shows that the size was judged first.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM attachment_chunks WHERE asset_id=?1"), {over}));
  EXPECT_EQ(refused(input("eng", over)), EngineError::ObjectTooLarge);
  // Offset 0 is a valid start, so the refusal can only come from the size limit, which the part
  // reports as `InvalidConfig`.
  EXPECT_EQ(refused(part(0, kJobId, over)), EngineError::InvalidConfig);

  // Exactly 32 MiB, in chunks of the largest default size.
  const std::string largest = "8c1d3a7f-2e4b-4d6c-8f90-1b2c3d4e5f60";
  std::vector<std::uint8_t> file(33554432);
  // Marks the first byte of each 4096-byte page with the page number modulo 256 and leaves the
  // others zero: offset 4096 gets 1, offset 8192 gets 2.
  for (std::size_t i = 0; i < file.size(); i += 4096) file[i] = static_cast<std::uint8_t>(i >> 12);
  StoredAttachment whole = test_support::finished_attachment(file, 1048576, "whole.pdf", "application/pdf");
  whole.record.id = *core::domain::parse_uuid(largest);
  whole.block.data.set("asset_id", largest);
  test_support::store_attachment(*store_, whole);
  auto answer = input("eng", largest);
  ASSERT_TRUE(answer) << error_code(answer.error());
  EXPECT_EQ(answer->find("bytes")->to_u64(), 33554432u);
  EXPECT_EQ(answer->find("sha256")->as_string(), core::text::sha256_hex(file));
  // The last of 1024 parts. All 32 chunks are read to reach it, but only the final one overlaps
  // it.
  auto last = part(33554432 - 32768, kJobId, largest);
  ASSERT_TRUE(last);
  EXPECT_EQ(part_bytes(*last), std::vector<std::uint8_t>(file.end() - 32768, file.end()));
}

TEST_F(AttachmentJobsTest, PartsAreTheFileCutAtMultiplesOf32768) {
  const auto file = file_of(40000);
  stored(file, 7000);
  const std::string before = rows();

  // The same id as `kJobId` in capitals without hyphens, a form the command reader accepts too.
  auto first = part(0, "0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D");
  ASSERT_TRUE(first) << error_code(first.error());
  // Joins four whole chunks, 28000 bytes, and the first 4768 bytes of the fifth.
  EXPECT_EQ(part_bytes(*first), std::vector<std::uint8_t>(file.begin(), file.begin() + 32768));
  auto tail = part(32768);
  ASSERT_TRUE(tail);
  // The tail has 40000 - 32768 = 7232 bytes. Base64 writes four characters for every three bytes
  // begun, so 2411 groups make 9644 characters.
  EXPECT_EQ(tail->find("data_base64")->as_string().size(), 9644u);
  EXPECT_EQ(part_bytes(*tail), std::vector<std::uint8_t>(file.begin() + 32768, file.end()));
  // The data was checked above; blanking it lets one exact text comparison cover all the remaining
  // members.
  Value expected = *tail;
  expected.set("data_base64", "");
  EXPECT_EQ(written_sorted(expected),
            R"({"action":"attachment_part","data_base64":"","index":0,"job_id":")" + std::string(kJobId) +
                R"(","offset":32768})");

  // Two offsets that are not multiples of 32768, then the file's length itself, then a multiple
  // beyond the end. The last is 2^64 - 32768, a multiple to which adding a part's size would wrap
  // to 0; it must be refused before that sum is formed.
  for (std::uint64_t offset : {std::uint64_t{16384}, std::uint64_t{1}, std::uint64_t{40000}, std::uint64_t{65536},
                               std::uint64_t{18446744073709551615u} - 32767}) {
    EXPECT_EQ(refused(part(offset)), EngineError::InvalidConfig) << offset;
  }
  EXPECT_EQ(rows(), before);
}

TEST_F(AttachmentJobsTest, OnlyAFinishedAttachmentThatItsBlockNamesIsPrepared) {
  const std::string other = "9d2e4b8a-3f5c-4e7d-a0b1-2c3d4e5f6a7b";
  struct Case {
    const char* what;
    std::function<void(StoredAttachment&)> change;
    EngineError::Variant input_error;
    EngineError::Variant part_error;
  };
  // Each change but the last breaks one condition of `ready_and_referenced`, and the two actions
  // name that refusal differently. Without a block, loading it already fails, so both report
  // `NotFound`.
  const Case cases[] = {
      {"unfinished", [](StoredAttachment& a) { a.record.complete = false; }, EngineError::InvalidEvidence,
       EngineError::InvalidConfig},
      {"block removed", [](StoredAttachment& a) { a.block.removed = true; }, EngineError::InvalidEvidence,
       EngineError::InvalidConfig},
      {"block in another document",
       [&](StoredAttachment& a) { a.block.document_id = *core::domain::parse_uuid(other); },
       EngineError::InvalidEvidence, EngineError::InvalidConfig},
      {"block names another asset", [&](StoredAttachment& a) { a.block.data.set("asset_id", other); },
       EngineError::InvalidEvidence, EngineError::InvalidConfig},
      {"asset named in another form",
       [](StoredAttachment& a) { a.block.data.set("asset_id", "6A1E3C52-9B0D-4F7E-8C21-3D5E7F9A1B2C"); },
       EngineError::InvalidEvidence, EngineError::InvalidConfig},
      {"block without an asset", [](StoredAttachment& a) { a.block.data = Value::object(); },
       EngineError::InvalidEvidence, EngineError::InvalidConfig},
      {"block data not an object", [](StoredAttachment& a) { a.block.data = Value(); }, EngineError::InvalidEvidence,
       EngineError::InvalidConfig},
      {"no block", [](StoredAttachment& a) { a.with_block = false; }, EngineError::NotFound, EngineError::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case stores the same asset id, so each needs a notebook of its own; the pointer
    // difference is the case's index and keeps the folder names apart.
    test_support::TempFolder folder(std::string("attachment-ready-") + std::to_string(&c - cases));
    store_ = test_support::open_notebook(folder.path());
    ASSERT_TRUE(store_);
    stored(file_of(100), 30, "scan.pdf", "application/pdf", AttachmentKind::File, c.change);
    const std::string before = rows();
    EXPECT_EQ(refused(input()), c.input_error);
    EXPECT_EQ(refused(part(0)), c.part_error);
    EXPECT_EQ(rows(), before);
    // `store_` belongs to the fixture and outlives this iteration's folder, so it has to be closed
    // before the folder is removed.
    store_.reset();
  }
}

TEST_F(AttachmentJobsTest, ChunksThatDoNotAddUpAreTampered) {
  // Nothing has been stored yet, so loading the attachment is what fails.
  EXPECT_EQ(refused(input()), EngineError::NotFound);
  EXPECT_EQ(refused(part(0)), EngineError::NotFound);

  struct Case {
    const char* what;
    std::function<void(StoredAttachment&)> change;
    EngineError::Variant input_error;
    std::optional<EngineError::Variant> part_error;  // none: the part is answered
  };
  // The file is 100 bytes in chunks of 30, 30, 30 and 10. Dropping the last chunk and its count
  // leaves a sum of 90, short of 100. With the length cut to 90, the input meets a fourth chunk
  // that takes it to 100, while the part stops reading at 90 and is answered. Where only the row
  // is missing, the record still counts four chunks and the fourth read fails in the store.
  const Case cases[] = {
      {"short of the length", [](StoredAttachment& a) { a.chunks.pop_back(); --a.record.chunks; },
       EngineError::AuthenticationFailed, EngineError::AuthenticationFailed},
      {"beyond the length", [](StoredAttachment& a) { a.record.byte_length = a.record.received_bytes = 90; },
       EngineError::AuthenticationFailed, std::nullopt},
      {"a chunk row missing", [](StoredAttachment& a) { a.chunks.pop_back(); }, EngineError::Database,
       EngineError::Database},
      {"no chunks at all", [](StoredAttachment& a) { a.chunks.clear(); a.record.chunks = 0; },
       EngineError::AuthenticationFailed, EngineError::AuthenticationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempFolder folder(std::string("attachment-sum-") + std::to_string(&c - cases));
    store_ = test_support::open_notebook(folder.path());
    ASSERT_TRUE(store_);
    stored(file_of(100), 30, "scan.pdf", "application/pdf", AttachmentKind::File, c.change);
    const std::string before = rows();
    EXPECT_EQ(refused(input()), c.input_error);
    if (c.part_error) {
      EXPECT_EQ(refused(part(0)), *c.part_error);
    } else {
      EXPECT_TRUE(part(0));
    }
    EXPECT_EQ(rows(), before);
    store_.reset();
  }

  // A chunk moved to another place does not open.
  test_support::TempFolder folder("attachment-moved");
  store_ = test_support::open_notebook(folder.path());
  stored(file_of(100), 30);
  // Chunks 0 and 2 are both 30 bytes long, so the sizes still add up to 100. The refusal therefore
  // comes from reading the moved chunk and not from the length checks.
  ASSERT_TRUE(sql::execute(store_->db,
                           sql::Sql("UPDATE attachment_chunks SET payload=(SELECT payload FROM attachment_chunks "
                                    "WHERE sequence=0) WHERE sequence=2"),
                           {}));
  EXPECT_EQ(refused(input()), EngineError::AuthenticationFailed);
  EXPECT_EQ(refused(part(0)), EngineError::AuthenticationFailed);
  // Closes the notebook before the local folder is destroyed at the end of the test.
  store_.reset();
}

TEST_F(AttachmentJobsTest, ACaptureStopsThePreparationEvenMidway) {
  stored(file_of(100), 20);  // five chunks
  const std::string before = rows();

  capture_priority::set(true);
  EXPECT_EQ(refused(input()), EngineError::CapturePriority);
  EXPECT_EQ(refused(part(0)), EngineError::CapturePriority);
  capture_priority::set(false);

  // A capture that takes and gives back priority while the chunks are read
  // stops the work: the gate is read before every chunk.
  for (const bool is_input : {true, false}) {
    SCOPED_TRACE(is_input ? "input" : "part");
    std::uint64_t stopped = 0;
    // Tries the interruption at each of the first 20 gate readings. A position that a run never
    // reaches leaves the answer intact, so only the refusals are counted.
    for (std::uint64_t at = 1; at <= 20; ++at) {
      capture_priority::testing::flip_at_check(at, false);
      // The part at offset 0 covers all 100 bytes and so reads the same five chunks as the input
      // does.
      auto answer = is_input ? input() : part(0);
      // Cleared at once, so that an interruption still pending cannot hit the next command.
      capture_priority::testing::clear();
      if (!answer) {
        EXPECT_EQ(answer.error().variant, EngineError::CapturePriority) << at;
        ++stopped;
      }
    }
    // A lower bound, because readings made before the chunk loop may be interrupted as well.
    EXPECT_GE(stopped, 5u) << "one reading before each of the five chunks";
  }
  EXPECT_EQ(rows(), before);

  // An open capture journal: conflict.
  ASSERT_TRUE(capture_sources::create_note(*store_, "Live", 1, std::nullopt));
  // Dumped anew because creating the note changes the rows.
  const std::string with_capture = rows();
  EXPECT_EQ(refused(input()), EngineError::Conflict);
  EXPECT_EQ(refused(part(0)), EngineError::Conflict);
  EXPECT_EQ(rows(), with_capture);
}

// The prepared input and parts, handed to a desktop as a peer's requests,
// rebuild the file there: the desktop checks the whole file's digest.
TEST_F(AttachmentJobsTest, ADesktopRebuildsTheFileFromThePreparedParts) {
  // Eight chunks, seven of 9000 bytes and one of 7000, against three parts that start at 0, 32768
  // and 65536; the last part holds 4464 bytes.
  const auto file = file_of(70000);
  stored(file, 9000, "page.png", "image/png", AttachmentKind::Image);
  auto prepared = input("eng");
  ASSERT_TRUE(prepared);
  // The derived id is needed here instead of `kJobId`, since the parts must name the job that is
  // submitted to the desktop.
  const std::string job_id = prepared->find("job_id")->as_string();

  test_support::TempFolder desk_folder("attachment-desk");
  auto desk = test_support::open_notebook(desk_folder.path(), 9);
  ASSERT_TRUE(desk);
  const peers::PeerScope peer{"5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                              test_support::endpoint_of(3)};
  test_support::approve_peer(*desk, peer);
  const std::string peer_json = R"({"account_id":")" + peer.account_id + R"(","device_id":")" + peer.device_id +
                                R"(","endpoint_id":")" + peer.endpoint_id + R"("})";
  // Wraps a request as one arriving from the peer. The prepared values go in as they were written,
  // so this also shows that the desktop's reader accepts them.
  auto send = [&](const std::string& request) {
    return run(*desk, R"({"action":"incoming","peer":)" + peer_json + R"(,"command":)" + request + "}");
  };

  auto reply = send(R"({"action":"submit_attachment","input":)" + written_sorted(*prepared) + "}");
  ASSERT_TRUE(reply) << error_code(reply.error());
  // The desktop sets the pace: each reply names the next offset it wants, and the loop ends when
  // it stops asking for uploads.
  while (reply->find("result")->as_string() == "upload") {
    auto request = part(reply->find("next")->to_u64().value(), job_id);
    ASSERT_TRUE(request);
    reply = send(written_sorted(*request));
    ASSERT_TRUE(reply) << error_code(reply.error());
  }
  EXPECT_EQ(reply->find("state")->as_string(), "queued");

  // Index 0 is the one that both the input and the parts carry.
  auto started = run(*desk, R"({"action":"start","peer":)" + peer_json + R"(,"job_id":")" + job_id + R"(","index":0})");
  ASSERT_TRUE(started);
  const std::string attempt = started->find("attempt")->as_string();
  std::string last;
  // The limit on steps makes a desktop that never leaves the preparing state fail the comparison
  // below instead of looping for ever.
  for (int steps = 0; steps < 10; ++steps) {
    auto step = run(*desk, R"({"action":"attachment_step","attempt":")" + attempt + R"("})");
    ASSERT_TRUE(step) << error_code(step.error());
    last = written_sorted(*step);
    if (step->find("preparing") == nullptr) break;
  }
  // The attempt is expected to finish with this failure and no text, so the test covers transfer
  // and preparation, not extraction.
  EXPECT_EQ(last, R"({"done":true,"failure":"platform_unavailable"})");
}

}  // namespace
}  // namespace zelvan::desktop_jobs
