/*
 * Drives image_start, image_step and image_release through the engine's JSON calls, as a caller
 * outside would, and reads the scratch folder to see which files exist. The fixture's plan()
 * stores an attachment, builds a vision plan over it and inserts a job; start(), step() and
 * release() build the requests for it. Tests then change the stored plan, the stored bytes or the
 * capture state and look at the error code, whether the file is gone and whether the ticket still
 * works.
 */
#include "generation_inputs/image_transfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "capture_gate/capture_gate.h"
#include "documents/testing/attachment_rows.h"
#include "documents/testing/engine_calls.h"
#include "ffi/engine.h"
#include "generation_inputs/document_inputs.h"
#include "generation_inputs/image_inputs.h"
#include "generation_inputs/testing/png_header.h"
#include "generation_store/job_store.h"
#include "sql/run.h"
#include "text/digest.h"

namespace zelvan::generation_inputs {
namespace {

namespace fs = std::filesystem;
using core::domain::format_uuid;
using core::json::Value;
using ImageBytes = std::vector<std::uint8_t>;

class ImageTransferTest : public test_support::EngineCallsTest {
 protected:
  void TearDown() override {
    // Runs before the base teardown and also after a failed assertion, so capture priority doesn't
    // stay on for the next test.
    capture_priority::set(false);
    EngineCallsTest::TearDown();
  }

  void with_store(const std::function<void(NotebookStore&)>& work) {
    // The work runs on the notebook held in the engine's slot, the same one the JSON calls use. An
    // ASSERT inside a lambda leaves just that lambda, so the caller carries on after it.
    ASSERT_TRUE(ffi::Engine::instance().with_slot([&](std::unique_ptr<NotebookStore>& slot) -> JsonResult {
      work(*slot);
      return Value();
    }));
  }

  // A document holding the picture (or, with `pages`, the PDF) and a job
  // planned over it; answers the image source of its first image part.
  struct Planned {
    generation_jobs::Job job;
    ImageSource image;
    std::uint64_t index = 0;
    test_support::StoredAttachment stored;
  };
  Planned plan(const ImageBytes& bytes, std::size_t chunk_bytes, std::string media_type = "image/png",
               std::string model_id = "gguf/vision", std::uint32_t pages = 0, std::string name = "picture") {
    Planned out;
    with_store([&](NotebookStore& store) {
      out.stored = test_support::finished_attachment(
          bytes, chunk_bytes, name, media_type,
          pages == 0 ? documents::AttachmentKind::Image : documents::AttachmentKind::File);
      test_support::store_attachment(store, out.stored);
      VisionOptions options;
      options.pdf_vision = pages > 0;
      options.large_images = model_id.starts_with("gemma/");
      // The manifest supplies the page count and a digest of the same bytes that are stored, keyed
      // by the attachment's id.
      if (pages > 0) options.pdf_manifests[out.stored.record.id] = generation_jobs::PdfVisionManifest{core::text::sha256_hex(bytes), pages};
      auto request = build_vision_inputs(store, out.stored.record.document_id, std::nullopt, options);
      ASSERT_TRUE(request) << request.error().detail;
      out.job.id = test_support::new_test_uuid();
      out.job.document_id = out.stored.record.document_id;
      out.job.model_id = model_id;
      out.job.fingerprint = "f";
      out.job.prepared = *request;
      const auto& chunks = request->find("chunks")->as_array();
      ASSERT_FALSE(chunks.empty());
      // Takes the last part, so for a PDF of two pages the image is page 2.
      out.index = chunks.size() - 1;
      out.image = *read_image_source(chunks.back().find("images")->as_array()[0]);
      ASSERT_TRUE(generation_jobs::insert_job(store, out.job, {}, *CaptureGate::begin(false)));
    });
    return out;
  }

  // The two closing braces end the command object and the request around it, so inner is just the
  // command's members.
  std::string gen(const std::string& inner) { return R"({"op":"generation_job","command":{)" + inner + "}}"; }
  std::string start(const Planned& p) {
    return gen(R"("action":"image_start","job_id":")" + format_uuid(p.job.id) + R"(","index":)" +
               std::to_string(p.index) + R"(,"source_id":")" + format_uuid(p.image.source_id) + R"(")");
  }
  std::string step(const std::string& ticket) { return gen(R"("action":"image_step","ticket":")" + ticket + R"(")"); }
  std::string release(const std::string& ticket) {
    return gen(R"("action":"image_release","ticket":")" + ticket + R"(")");
  }
  std::vector<fs::path> scratch_files() {
    std::vector<fs::path> out;
    std::error_code ignored;
    // With the error_code form a folder that does not exist yields an empty list and no exception.
    for (const auto& entry : fs::directory_iterator(folder_.path() / "scratch", ignored)) out.push_back(entry.path());
    return out;
  }
  // Steps until done; answers the steps taken and the last answer.
  std::pair<int, Value> run_to_end(const std::string& ticket) {
    // The bound of 100 keeps a transfer that never finishes from hanging the test; an answer
    // without done also ends the loop.
    for (int steps = 1; steps < 100; ++steps) {
      Value answer = ok(step(ticket));
      if (answer.find("done") == nullptr || answer.find("done")->as_bool()) return {steps, answer};
    }
    return {100, Value()};
  }
};

ImageBytes picture_of(std::size_t size) {
  // The PNG header gives the planner a size to read, and the rest is filler counted modulo 256.
  // The result is size bytes long, as long as the header is shorter than that.
  ImageBytes bytes = test_support::png_header_file(30, 20);
  for (std::size_t i = bytes.size(); i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
  return bytes;
}

TEST_F(ImageTransferTest, CopiesInSlicesThatNeverCrossAStoredChunk) {
  const ImageBytes bytes = picture_of(600 * 1024);
  struct Case {
    std::size_t chunk_bytes;
    int steps;
  };
  // One 600 KiB chunk takes steps of 256, 256 and 88 KiB. Six chunks of 100 KiB take six steps,
  // since a slice isn't filled up from the next chunk.
  for (const Case c : {Case{600 * 1024, 3}, Case{100 * 1024, 6}}) {
    const Planned p = plan(bytes, c.chunk_bytes);
    const std::string ticket = ok(start(p)).find("ticket")->as_string();
    ASSERT_EQ(scratch_files().size(), 1u);
    EXPECT_EQ(fs::status(scratch_files()[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(scratch_files()[0].extension(), ".vision");
    Value first = ok(step(ticket));
    EXPECT_EQ(first.find("written_bytes")->to_u64(), std::min<std::size_t>(c.chunk_bytes, kImageStepBytes));
    EXPECT_EQ(first.find("path"), nullptr);
    const auto [steps, last] = run_to_end(ticket);
    EXPECT_EQ(steps + 1, c.steps) << c.chunk_bytes;
    EXPECT_EQ(last.find("written_bytes")->to_u64(), bytes.size());
    EXPECT_EQ(last.find("mime_type")->as_string(), "image/png");
    EXPECT_EQ(last.find("source_id")->as_string(), format_uuid(p.image.source_id));
    EXPECT_EQ(last.find("page"), nullptr);
    const std::string path = last.find("path")->as_string();
    EXPECT_EQ(test_support::read_file(path), std::string(bytes.begin(), bytes.end()));
    // Done: the same answer again, nothing read.
    EXPECT_EQ(test_support::text_of(ok(step(ticket))), test_support::text_of(last));

    EXPECT_EQ(test_support::text_of(ok(release(ticket))), R"({"released":true})");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(code(step(ticket)), "not_found");
  }
}

TEST_F(ImageTransferTest, OneTransferAtATimeAndReleaseOnlyByItsTicket) {
  const Planned p = plan(picture_of(1000), 400);
  const std::string ticket = ok(start(p)).find("ticket")->as_string();
  EXPECT_EQ(code(start(p)), "conflict");
  const std::string other = format_uuid(test_support::new_test_uuid());
  // A release with a foreign ticket reports success yet must leave the active transfer alone; the
  // 400 bytes below, the first whole chunk, show that it did.
  EXPECT_EQ(test_support::text_of(ok(release(other))), R"({"released":true})");
  EXPECT_EQ(code(step(other)), "not_found");
  EXPECT_EQ(ok(step(ticket)).find("written_bytes")->to_u64(), 400u);  // untouched by the others
  ok(release(ticket));
  EXPECT_TRUE(scratch_files().empty());
  const std::string again = ok(start(p)).find("ticket")->as_string();
  EXPECT_NE(again, ticket);
  // Closing the notebook drops the transfer and its file.
  reopen();
  EXPECT_TRUE(scratch_files().empty());
  EXPECT_EQ(code(step(again)), "not_found");
}

TEST_F(ImageTransferTest, RecordingStopsTheTransferAndLeavesNoFile) {
  const Planned p = plan(picture_of(1000), 400);
  std::string ticket = ok(start(p)).find("ticket")->as_string();
  ok(step(ticket));
  zelvan_capture_priority(true);
  // The step has already taken the transfer out of its slot when the gate refuses, so the file
  // goes with it and the ticket is unknown afterwards.
  EXPECT_EQ(code(step(ticket)), "capture_priority");
  EXPECT_TRUE(scratch_files().empty());
  EXPECT_EQ(code(start(p)), "capture_priority");
  zelvan_capture_priority(false);
  EXPECT_EQ(code(step(ticket)), "not_found");  // the runner starts over

  // A capture journal open: background work waits.
  ok(R"({"op":"create","title":"t","now_ms":1})");
  // No transfer is active at this point, so the conflict comes from the journal.
  EXPECT_EQ(code(start(p)), "conflict");
  EXPECT_TRUE(scratch_files().empty());
}

TEST_F(ImageTransferTest, StartRefusesImagesThePlanOrTheStoreDoNotBackUp) {
  const Planned p = plan(picture_of(1000), 400);
  const auto start_with = [&](const std::string& job, std::uint64_t index, const std::string& source) {
    return code(gen(R"("action":"image_start","job_id":")" + job + R"(","index":)" + std::to_string(index) +
                    R"(,"source_id":")" + source + R"(")"));
  };
  const std::string job = format_uuid(p.job.id);
  const std::string source = format_uuid(p.image.source_id);
  EXPECT_EQ(start_with(job, p.index + 1, source), "invalid_evidence");
  EXPECT_EQ(start_with(job, p.index, format_uuid(test_support::new_test_uuid())), "invalid_evidence");
  EXPECT_EQ(start_with(format_uuid(test_support::new_test_uuid()), 0, source), "not_found");

  // Plans and attachments that disagree with the image.
  struct Case {
    const char* name;
    std::function<void(Planned&)> change;
    std::string code;
  };
  // Each change trips a different check: the digest comparison with sources, the reading of the
  // image entry, where bytes turns into a string, and the comparison with the stored attachment.
  const Case cases[] = {
      {"other digest in sources",
       [](Planned& q) {
         q.job.prepared.find("sources")->find(format_uuid(q.image.source_id))->set("sha256", std::string(64, '0'));
       },
       "authentication_failed"},
      {"unreadable image entry",
       [](Planned& q) { q.job.prepared.find("chunks")->as_array()[q.index].find("images")->as_array()[0].set("bytes", "x"); },
       "invalid_request"},
      {"other media type",
       [](Planned& q) { q.job.prepared.find("chunks")->as_array()[q.index].find("images")->as_array()[0].set("mime_type", "image/jpeg"); },
       "authentication_failed"},
  };
  for (const Case& c : cases) {
    Planned changed = p;
    // A new id lets the altered job stand beside the original one. Each refused start leaves the
    // slot free, so the next case doesn't meet a conflict.
    changed.job.id = test_support::new_test_uuid();
    c.change(changed);
    with_store([&](NotebookStore& store) {
      ASSERT_TRUE(generation_jobs::insert_job(store, changed.job, {}, *CaptureGate::begin(false)));
    });
    EXPECT_EQ(code(start(changed)), c.code) << c.name;
    EXPECT_TRUE(scratch_files().empty()) << c.name;
  }
}

TEST_F(ImageTransferTest, SizeLimitDependsOnTheModel) {
  // 9 MiB lies between the two picture limits: the first model's start succeeds and the other's is
  // refused.
  const ImageBytes bytes = picture_of(9 << 20);
  const Planned gemma = plan(bytes, 1 << 20, "image/png", "gemma/" + std::string(64, 'a'));
  // Released at once, because an active transfer would turn the second start into a conflict
  // before the size is looked at.
  ok(release(ok(start(gemma)).find("ticket")->as_string()));
  // The same plan run by another model.
  Planned other = gemma;
  other.job.id = test_support::new_test_uuid();
  other.job.model_id = "gguf/vision";
  with_store([&](NotebookStore& store) {
    ASSERT_TRUE(generation_jobs::insert_job(store, other.job, {}, *CaptureGate::begin(false)));
  });
  EXPECT_EQ(code(start(other)), "authentication_failed");
}

TEST_F(ImageTransferTest, PdfPageHandsOutTheWholeFileWithItsPage) {
  // Neither the filler bytes nor the media type say PDF; the upper-case name does. With chunks of
  // 2048 the 5000 bytes take three steps: 2048, 2048 and 904.
  const ImageBytes pdf(5000, 'p');
  const Planned p = plan(pdf, 2048, "application/octet-stream", "gguf/vision", 2, "SCAN.PDF");
  EXPECT_EQ(p.image.page, 2u);
  const std::string ticket = ok(start(p)).find("ticket")->as_string();
  const auto [steps, last] = run_to_end(ticket);
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(last.find("page")->to_u64(), 2u);
  EXPECT_EQ(last.find("mime_type")->as_string(), "application/octet-stream");
  EXPECT_EQ(test_support::read_file(last.find("path")->as_string()), std::string(pdf.begin(), pdf.end()));
}

TEST_F(ImageTransferTest, StoredBytesThatDisagreeWithTheImageEndTheTransfer) {
  // The last stored chunk (200 bytes) replaced after the plan was made.
  struct Case {
    const char* name;
    ImageBytes last_chunk;
  };
  // Both cases pass the first two steps, 800 bytes in all. A third chunk of 200 completes the 1000
  // bytes and fails on the digest; one of 300 exceeds the 200 still due and is refused before it
  // is written.
  const Case cases[] = {
      {"other bytes of the same length: the digest differs", ImageBytes(200, 0x55)},
      {"a longer chunk: the slice runs past the recorded size", ImageBytes(300, 0x55)},
  };
  for (const Case& c : cases) {
    const Planned p = plan(picture_of(1000), 400);
    with_store([&](NotebookStore& store) {
      // Sealed for the same attachment and sequence as the row it replaces. The attachment's
      // record keeps its length and chunk count, so image_start still succeeds.
      auto sealed = documents::seal_attachment_chunk(store, p.stored.record.id, 2, c.last_chunk);
      ASSERT_TRUE(sql::execute(store.db,
                               sql::Sql("UPDATE attachment_chunks SET payload=?1 WHERE asset_id=?2 AND sequence=2"),
                               {*sealed, format_uuid(p.stored.record.id)}));
    });
    const std::string ticket = ok(start(p)).find("ticket")->as_string();
    ok(step(ticket));
    ok(step(ticket));
    EXPECT_EQ(code(step(ticket)), "authentication_failed") << c.name;
    EXPECT_TRUE(scratch_files().empty()) << c.name;
    EXPECT_EQ(code(step(ticket)), "not_found") << c.name;
  }
}

}  // namespace
}  // namespace zelvan::generation_inputs
