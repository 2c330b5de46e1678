// Handing a document's images to a model runner.
//
// Transfer: an 8 MiB picture stored in 1 MiB chunks copied to its scratch
// file step by step (start, every step, release), beside the floor of the
// same work: opening the chunk each step reads, hashing its slice and
// writing it to a file.
//
// PDF pages: the vision inputs of a document holding a 32 MiB PDF with a
// page manifest, beside opening its chunks and hashing them once.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "domain/ids.h"
#include "generation_inputs/document_inputs.h"
#include "generation_inputs/image_source.h"
#include "generation_inputs/image_transfer.h"
#include "generation_inputs/testing/png_header.h"
#include "generation_store/job_store.h"
#include "schema/open.h"
#include "store/notebook_store.h"
#include "text/digest.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;
using core::domain::Uuid;

// Every attachment here is a whole number of these chunks: 8 for the picture and 32 for the PDF.
constexpr std::size_t kChunk = 1 << 20;

struct Notebook {
  fs::path root;
  std::unique_ptr<NotebookStore> store;
  Uuid document{};
  documents::Attachment attachment;

  // Stores the bytes as the one attachment of a new document. The order is fixed: begin declares
  // the total size, the chunks follow in sequence, and finish closes the attachment before
  // anything reads it.
  Notebook(std::string_view name, const std::vector<std::uint8_t>& bytes, std::string file_name,
           std::string media_type, documents::AttachmentKind kind) {
    // The name keeps the benchmarks' notebooks apart within one process, and the process id does
    // so between processes.
    root = fs::temp_directory_path() / ("zelvan-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    NotebookKey key;
    key.fill(7);
    store = std::move(*schema::open_notebook(root.string(), key, {}));
    document = documents::create_document(*store, "Bench", 1, std::nullopt)->id;
    attachment = *documents::begin_attachment(*store, document, std::move(file_name), std::move(media_type), kind,
                                              bytes.size());
    // The offset and the sequence number advance together, so 8 MiB is stored as chunks 0 to 7.
    // The minimum shortens the last chunk when the size is not a multiple of kChunk, and empty
    // input appends nothing.
    for (std::size_t at = 0, sequence = 0; at < bytes.size(); at += kChunk, ++sequence) {
      const std::size_t n = std::min(kChunk, bytes.size() - at);
      attachment = *documents::append_attachment_chunk(*store, attachment.id, sequence,
                                                       std::span(bytes.data() + at, n));
    }
    (void)documents::finish_attachment(*store, attachment.id, 2);
    // Loaded again so that the field describes the finished attachment; the floor benchmarks take
    // their chunk count from it.
    attachment = *documents::load_attachment(*store, attachment.id);
  }
  ~Notebook() {
    store.reset();
    std::error_code ignored;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the program.
    fs::remove_all(root, ignored);
  }
};

// A PNG header followed by filler up to 8 MiB. The filler is the low byte of i * 131 / 8: for i =
// 1000 that is 16375, stored as 247.
std::vector<std::uint8_t> picture_bytes() {
  std::vector<std::uint8_t> bytes = test_support::png_header_file(4000, 3000);
  for (std::size_t i = bytes.size(); i < (8u << 20); ++i) bytes.push_back(static_cast<std::uint8_t>(i * 131 >> 3));
  return bytes;
}

void BM_ImageTransfer(benchmark::State& state) {
  Notebook notebook("transfer", picture_bytes(), "photo.png", "image/png", documents::AttachmentKind::Image);
  NotebookStore& store = *notebook.store;
  auto request = generation_inputs::build_vision_inputs(store, notebook.document, std::nullopt, {});
  generation_jobs::Job job;
  job.id = *core::domain::parse_uuid(*core::new_id());
  job.document_id = notebook.document;
  job.model_id = "gguf/vision";
  job.fingerprint = "f";
  // Copied, not moved, because the chunks and the image below are still read from the request. The
  // stored job thus has the same chunk positions as the request.
  job.prepared = *request;
  (void)generation_jobs::insert_job(store, job, {}, *CaptureGate::begin(false));
  const auto& chunks = request->find("chunks")->as_array();
  // Takes the first image of the last chunk; image_start must then be given that chunk's index,
  // chunks.size() - 1, along with the image's source id.
  const auto image = *generation_inputs::read_image_source(chunks.back().find("images")->as_array()[0]);
  for (auto _ : state) {
    // Each iteration opens a transfer of its own, and the ticket returned here names it for the
    // steps and the release.
    const auto started = generation_inputs::image_start(store, job.id, chunks.size() - 1, image.source_id);
    const Uuid ticket = *core::domain::parse_uuid(started->find("ticket")->as_string());
    for (;;) {
      const auto step = generation_inputs::image_step(store, ticket);
      if (!step || step->find("done")->as_bool()) break;
    }
    (void)generation_inputs::image_release(store, ticket);
  }
  // The cast comes first so that the product is computed in 64 bits. In the PDF benchmarks, 64
  // iterations of 32 MiB already reach 2^31, more than a 32-bit int holds.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (8 << 20));
}
BENCHMARK(BM_ImageTransfer)->Unit(benchmark::kMillisecond);

// The floor: per 256 KiB slice, open its chunk, hash the slice, write it.
void BM_ImageTransferFloor(benchmark::State& state) {
  Notebook notebook("floor", picture_bytes(), "photo.png", "image/png", documents::AttachmentKind::Image);
  NotebookStore& store = *notebook.store;
  const fs::path path = notebook.root / "floor.bin";
  for (auto _ : state) {
    // The file is created here and removed at the end of the iteration, so every pass pays for a
    // new file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    core::text::Sha256Stream digest;
    for (std::uint64_t chunk = 0; chunk < notebook.attachment.chunks; ++chunk) {
      // Relies on every chunk being a full kChunk and on kChunk being a multiple of the step size;
      // a shorter chunk would put the slice past the end of its buffer. The 8 MiB picture meets
      // this with 8 full chunks.
      for (std::size_t offset = 0; offset < kChunk; offset += generation_inputs::kImageStepBytes) {
        // Read again for every slice, since a transfer step opens its chunk each time. With 256
        // KiB slices that is 4 reads per chunk and 32 per iteration; reading once per chunk would
        // set the floor too low.
        const auto bytes = documents::read_attachment_chunk(store, notebook.attachment.id, chunk);
        const std::span<const std::uint8_t> slice(bytes->data() + offset, generation_inputs::kImageStepBytes);
        digest.update(slice);
        benchmark::DoNotOptimize(::write(fd, slice.data(), slice.size()));
      }
    }
    benchmark::DoNotOptimize(digest.finish());
    ::close(fd);
    fs::remove(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (8 << 20));
}
BENCHMARK(BM_ImageTransferFloor)->Unit(benchmark::kMillisecond);

// Filler with no PDF structure. The product is shifted down and cut to one byte, which keeps bits
// 24 to 31: i = 1 gives 158, and i = 2 gives 316, stored as 60.
std::vector<std::uint8_t> pdf_bytes() {
  std::vector<std::uint8_t> bytes(32u << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  return bytes;
}

void BM_PdfPageInputs(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = pdf_bytes();
  Notebook notebook("pdf", bytes, "report.pdf", "application/pdf", documents::AttachmentKind::File);
  generation_inputs::VisionOptions options;
  options.pdf_vision = true;
  // The manifest is filed under the attachment's id, so the notebook must be built first. Its
  // digest is taken from the same bytes that were stored, which is why they are kept in a local.
  options.pdf_manifests[notebook.attachment.id] = {core::text::sha256_hex(bytes), 40};
  for (auto _ : state) {
    auto request = generation_inputs::build_vision_inputs(*notebook.store, notebook.document, std::nullopt, options);
    if (!request) state.SkipWithError("inputs failed");
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (32 << 20));
}
BENCHMARK(BM_PdfPageInputs)->Unit(benchmark::kMillisecond);

void BM_PdfDigestFloor(benchmark::State& state) {
  Notebook notebook("pdf-floor", pdf_bytes(), "report.pdf", "application/pdf", documents::AttachmentKind::File);
  for (auto _ : state) {
    core::text::Sha256Stream digest;
    // The digest depends on the order of the bytes, so the chunks are fed in sequence. Each is
    // opened once, 32 per iteration, unlike the repeated reads of the image floor.
    for (std::uint64_t chunk = 0; chunk < notebook.attachment.chunks; ++chunk) {
      digest.update(*documents::read_attachment_chunk(*notebook.store, notebook.attachment.id, chunk));
    }
    benchmark::DoNotOptimize(digest.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (32 << 20));
}
BENCHMARK(BM_PdfDigestFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
