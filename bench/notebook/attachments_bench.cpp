// Attachments, each beside its reference in the same run:
// - appending 1 MiB chunks, durable when answered, beside a bare SQLite
//   transaction writing the same two rows at their sealed sizes on the same
//   connection (so with the same durability settings);
// - the thumbnail of a 12-megapixel JPEG beside decoding, scaling and
//   encoding it with the libraries directly, and a cached thumbnail beside
//   selecting and opening its sealed row;
// - import_page on a 32 MiB attachment beside selecting, opening and hashing
//   its chunks.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>
#include <stb/stb_image_resize.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "attachments/extraction.h"
#include "bench_notebook.h"
#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "documents/thumbnails.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "store/notebook_store.h"
#include "text/digest.h"
#include "vault/vault.h"

namespace {

using namespace zelvan;
using core::domain::format_uuid;

// Times storing, thumbnailing and importing attachments, with each benchmark working in a
// temporary notebook of its own. `attach` takes bytes through begin, append in order, finish and
// reload, and the thumbnail and import benchmarks start from its result. The references that touch
// the database go through the same store's connection and vault, while the image reference uses
// only the libraries. Setup happens before the timed loops. This chunk size of 1,048,576 bytes is
// used both for splitting attachments and for the append throughput.
constexpr std::size_t kChunk = 1 << 20;

// A notebook with one document.
struct Notebook : bench::TempNotebook {
  documents::Document document;

  // The base is constructed first, so the store is there when the body creates the document.
  explicit Notebook(const char* name) : TempNotebook(name) {
    document = *documents::create_document(*store, "Bench", 1, std::nullopt);
  }

  // A finished attachment of `bytes`, imported in 1 MiB chunks.
  documents::Attachment attach(const std::vector<std::uint8_t>& bytes, const char* media_type,
                               documents::AttachmentKind kind) {
    auto attachment = *documents::begin_attachment(*store, document.id, "file", media_type, kind, bytes.size());
    // Each chunk takes the next sequence number from 0, and only the last may be short: 2.5 MiB
    // gives chunks 0 and 1 of 1 MiB and chunk 2 of 524,288 bytes. Empty input appends nothing.
    for (std::size_t at = 0, sequence = 0; at < bytes.size(); at += kChunk, ++sequence) {
      const std::size_t n = std::min(kChunk, bytes.size() - at);
      if (!documents::append_attachment_chunk(*store, attachment.id, sequence, {bytes.data() + at, n})) std::abort();
    }
    if (!documents::finish_attachment(*store, attachment.id, 2)) std::abort();
    // Loaded again after finishing, so the caller gets the stored record rather than the one from
    // before the appends; the hashing benchmark reads its number of chunks.
    return *documents::load_attachment(*store, attachment.id);
  }
};

// The standard fixes the generator's sequence, so a seed gives the same bytes in every run. Such
// bytes hardly compress, which keeps the stored size close to `n`.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937 random(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// ---- chunk appends -------------------------------------------------------------

void BM_AppendChunk(benchmark::State& state) {
  Notebook notebook("append");
  // Begun without a total size and never finished; the loop just goes on appending, with sequences
  // from 0 upwards.
  const auto attachment = *documents::begin_attachment(*notebook.store, notebook.document.id, "file",
                                                       "application/octet-stream", documents::AttachmentKind::File,
                                                       std::nullopt);
  const auto chunk = random_bytes(kChunk, 1);
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    if (!documents::append_attachment_chunk(*notebook.store, attachment.id, sequence++, chunk)) {
      state.SkipWithError("append failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sequence * kChunk));
}

// The same two rows written bare: the sealed chunk's and the sealed record's
// sizes, in one immediate transaction on the store's own connection.
void BM_BareChunkTransaction(benchmark::State& state) {
  Notebook notebook("append-bare");
  NotebookStore& store = *notebook.store;
  const auto attachment = *documents::begin_attachment(store, notebook.document.id, "file",
                                                       "application/octet-stream", documents::AttachmentKind::File,
                                                       std::nullopt);
  const auto chunk = random_bytes(kChunk, 1);
  // Sealed once, outside the loop, for sequence 0, and then written under every sequence number.
  // That is enough here because only the size counts: nothing in this benchmark opens the rows.
  const auto sealed_chunk = *documents::seal_attachment_chunk(store, attachment.id, 0, chunk);
  const auto sealed_record = *documents::seal_attachment(store, attachment);
  const std::string id = format_uuid(attachment.id);
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    // An immediate transaction takes SQLite's write lock at the start instead of at the first
    // write. A failing statement makes ZV_TRY return its error from the lambda, and the empty
    // result at the end means success.
    auto written = sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
      ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO attachment_chunks VALUES (?1,?2,?3)"),
                          {id, sequence++, sealed_chunk}));
      ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE attachments SET payload=?1 WHERE id=?2"), {sealed_record, id}));
      return {};
    });
    if (!written) state.SkipWithError("transaction failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sequence * kChunk));
}

// The count is fixed at 64 for both, so each writes 64 MiB and its table grows to the same number
// of chunks.
BENCHMARK(BM_AppendChunk)->Unit(benchmark::kMillisecond)->Iterations(64);
BENCHMARK(BM_BareChunkTransaction)->Unit(benchmark::kMillisecond)->Iterations(64);

// ---- thumbnails -----------------------------------------------------------------

constexpr std::uint32_t kPhotoWidth = 4000;
constexpr std::uint32_t kPhotoHeight = 3000;

// A photo-like 4000 x 3000 JPEG: smooth shading with grain, quality 90.
const std::vector<std::uint8_t>& photo() {
  // Encoded on the first call and then kept, so the benchmarks share one picture and its cost is
  // paid once. The untimed setup or a paused clock does not always cover that first call's place,
  // but it comes before each loop.
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> rgb(std::size_t{kPhotoWidth} * kPhotoHeight * 3);
    std::mt19937 random(5);
    for (std::uint32_t y = 0; y < kPhotoHeight; ++y) {
      for (std::uint32_t x = 0; x < kPhotoWidth; ++x) {
        // Pixels lie row by row, three bytes each: x = 1, y = 2 starts at (2 × 4000 + 1) × 3 =
        // 24,003.
        std::uint8_t* p = rgb.data() + (std::size_t{y} * kPhotoWidth + x) * 3;
        // From -12 to 11, one value for all three channels. Red and green stay within 8 to 231,
        // but blue covers the whole range: 250 + 11 = 261 is clamped to 255, where the bare cast
        // would wrap to 5.
        const int grain = static_cast<int>(random() % 24) - 12;
        p[0] = static_cast<std::uint8_t>(std::clamp(int(120 + 100 * std::sin(x / 300.0)) + grain, 0, 255));
        p[1] = static_cast<std::uint8_t>(std::clamp(int(120 + 100 * std::cos(y / 200.0)) + grain, 0, 255));
        p[2] = static_cast<std::uint8_t>(std::clamp(int((x + y) % 256) + grain, 0, 255));
      }
    }
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    // The error handler has to be in place before the compressor is created, since creating it can
    // already report an error. The standard handler ends the process on a fatal one.
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    // A null buffer of size 0 tells libjpeg to allocate the output itself with malloc; the caller
    // then has to free it.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = kPhotoWidth;
    info.image_height = kPhotoHeight;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that is set before; they also reset the
    // quality, so that is set after.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < kPhotoHeight) {
      // libjpeg advances `next_scanline` with each row written, which both picks the next row and
      // ends the loop.
      JSAMPROW row = rgb.data() + std::size_t{info.next_scanline} * kPhotoWidth * 3;
      jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The buffer pointer and size are final only once compression has finished, as libjpeg may
    // move the buffer while it grows.
    std::vector<std::uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
  }();
  return bytes;
}

std::optional<core::processing_devices::InferenceResources> roomy() { return bench::roomy_resources(); }

// Checks where the thumbnail came from as well as that it is ready, so a cached one cannot pass as
// newly made or the other way round. A failed answer is false before any member is read.
bool is_ready(const JsonResult& answer, bool cached) {
  return answer && answer->find("state")->as_string() == "ready" && answer->find("cached")->as_bool() == cached;
}

void BM_ThumbnailMade(benchmark::State& state) {
  Notebook notebook("thumbnail");
  const auto attachment = notebook.attach(photo(), "image/jpeg", documents::AttachmentKind::Image);
  for (auto _ : state) {
    // Removing the stored thumbnail, off the clock, makes the next call do the full work again; a
    // cached answer would fail the check below.
    state.PauseTiming();
    (void)sql::execute(notebook.store->db, sql::Sql("DELETE FROM attachment_thumbnails"));
    state.ResumeTiming();
    if (!is_ready(documents::attachment_thumbnail(*notebook.store, attachment.id, roomy()), false)) {
      state.SkipWithError("no thumbnail made");
    }
  }
  state.counters["jpeg bytes"] = static_cast<double>(photo().size());
}

// libjpeg to RGBA, stb's sRGB resize to fit 256 x 256, libpng's RGB writer.
void BM_BareDecodeScaleEncode(benchmark::State& state) {
  const auto& bytes = photo();
  for (auto _ : state) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // Set between reading the header, which chooses a default output format, and starting, which
    // fixes it. The RGBA format is an extension of libjpeg-turbo.
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    // The output size is known once decompression has started: 4000 × 3000 × 4 = 48,000,000 bytes
    // here.
    std::vector<std::uint8_t> rgba(std::size_t{info.output_width} * info.output_height * 4);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = rgba.data() + std::size_t{info.output_scanline} * info.output_width * 4;
      jpeg_read_scanlines(&info, &row, 1);
    }
    const int width = static_cast<int>(info.output_width), height = static_cast<int>(info.output_height);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    // The width is fixed at 256 because the photo is wider than high; the height follows as 256 ×
    // 3000 / 4000 = 192.
    const int out_w = 256, out_h = static_cast<int>(std::lround(256.0 * height / width));
    std::vector<std::uint8_t> scaled(std::size_t(out_w) * out_h * 4);
    // Strides of 0 mean tightly packed rows. Of the 4 channels, number 3 is named as alpha, so it
    // is not treated as an sRGB colour.
    stbir_resize_uint8_srgb(rgba.data(), width, height, 0, scaled.data(), out_w, out_h, 0, 4, 3, 0);
    std::vector<std::uint8_t> rgb(std::size_t(out_w) * out_h * 3);
    // Drops alpha by reading four bytes and keeping three: 196,608 bytes become 147,456.
    for (std::size_t i = 0, o = 0; i < scaled.size(); i += 4, o += 3) std::memcpy(rgb.data() + o, scaled.data() + i, 3);
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(out_w);
    png.height = static_cast<png_uint_32>(out_h);
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // Runs the encoder without an output buffer just to learn the size; the call after the
    // allocation encodes again and stores the result. Both passes are in the measured time.
    png_image_write_get_memory_size(png, size, 0, rgb.data(), 0, nullptr);
    std::vector<std::uint8_t> out(size);
    png_image_write_to_memory(&png, out.data(), &size, 0, rgb.data(), 0, nullptr);
    benchmark::DoNotOptimize(out);
  }
}

void BM_ThumbnailCached(benchmark::State& state) {
  Notebook notebook("thumbnail-cached");
  const auto attachment = notebook.attach(photo(), "image/jpeg", documents::AttachmentKind::Image);
  // The first request makes and stores the thumbnail, so those in the loop are expected to come
  // from the cache.
  if (!is_ready(documents::attachment_thumbnail(*notebook.store, attachment.id, roomy()), false)) std::abort();
  for (auto _ : state) {
    if (!is_ready(documents::attachment_thumbnail(*notebook.store, attachment.id, roomy()), true)) {
      state.SkipWithError("not cached");
    }
  }
}

void BM_BareOpenThumbnailRow(benchmark::State& state) {
  Notebook notebook("thumbnail-row");
  const auto attachment = notebook.attach(photo(), "image/jpeg", documents::AttachmentKind::Image);
  // Makes the thumbnail only so that its row exists for the loop to select.
  if (!is_ready(documents::attachment_thumbnail(*notebook.store, attachment.id, roomy()), false)) std::abort();
  const std::string id = format_uuid(attachment.id);
  // The name passed to the vault when the payload is opened. It is built before the loop, leaving
  // just the select and the opening to be timed.
  const std::string record_key = "thumbnail:v2:" + id;
  for (auto _ : state) {
    auto row = sql::query_row<sql::Bytes>(notebook.store->db,
                                          sql::Sql("SELECT payload FROM attachment_thumbnails WHERE id=?1"), {id});
    auto plain = vault::open_payload(*notebook.store->vault, record_key, std::get<0>(*row));
    benchmark::DoNotOptimize(plain);
  }
}

BENCHMARK(BM_ThumbnailMade)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_BareDecodeScaleEncode)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ThumbnailCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareOpenThumbnailRow)->Unit(benchmark::kMicrosecond);

// ---- import_page ------------------------------------------------------------------

struct LargeAttachment : Notebook {
  documents::Attachment attachment;
  std::string sha256;

  // The bytes are random and only labelled as a PDF. Their digest is taken from the plain bytes in
  // memory, so the import request can name it without reading the attachment back.
  LargeAttachment() : Notebook("import") {
    const auto bytes = random_bytes(attachment_extraction::kMaxInputBytes, 3);
    attachment = attach(bytes, "application/pdf", documents::AttachmentKind::File);
    sha256 = core::text::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

// A page after another of a 200-page text, each call checking the whole
// attachment's digest first.
void BM_ImportPage(benchmark::State& state) {
  LargeAttachment large;
  attachment_extraction::extraction_action::ImportPage page;
  page.asset_id = large.attachment.id;
  page.sha256 = large.sha256;
  page.language = "eng";
  page.total_pages = 200;
  page.text = std::string(2000, 'w');
  page.method = "tesseract";
  for (auto _ : state) {
    // Each call imports another page number, and the 20 iterations use only 20 of the 200 pages.
    ++page.page;
    if (!attachment_extraction::run_command(*large.store, {page})) state.SkipWithError("import failed");
  }
  // Counts the attachment's bytes for each call, not the 2,000 characters of page text, so the
  // rate compares with the hashing reference.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * attachment_extraction::kMaxInputBytes));
}

void BM_BareOpenAndHashChunks(benchmark::State& state) {
  LargeAttachment large;
  NotebookStore& store = *large.store;
  const std::string id = format_uuid(large.attachment.id);
  for (auto _ : state) {
    core::text::Sha256Stream digest;
    // Chunks go into the digest in ascending sequence, because a hash depends on the order of its
    // bytes. Each is opened with associated data made from the attachment's id and its own
    // sequence number.
    for (std::uint64_t sequence = 0; sequence < large.attachment.chunks; ++sequence) {
      auto row = sql::query_row<sql::Bytes>(
          store.db, sql::Sql("SELECT payload FROM attachment_chunks WHERE asset_id=?1 AND sequence=?2"),
          {id, sequence});
      auto plain = vault::open_payload(*store.vault,
                                       documents::attachment_chunk_associated_data(large.attachment.id, sequence),
                                       std::get<0>(*row));
      if (plain) digest.update(*plain);
    }
    benchmark::DoNotOptimize(digest.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * attachment_extraction::kMaxInputBytes));
}

// Twenty iterations in both benchmarks, each over one full-size attachment built before the loop.
BENCHMARK(BM_ImportPage)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_BareOpenAndHashChunks)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
