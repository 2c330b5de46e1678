// The PDF writer: A4 pages of wrapped, shaped text in the embedded fonts,
// one heading per run of blocks of one section, attachment images and a
// footer on every page. The whole file is built in memory within a 64 MiB
// budget and handed to the output at the end. Object numbers are fixed: 1
// the catalog, 2 the page tree, 3 to 18 the sixteen fonts.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/ids.h"
#include "exports/export_records.h"
#include "exports/export_sink.h"
#include "exports/pdf_fonts.h"
#include "exports/text_output.h"
#include "images/image_decode.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"

namespace zelvan::pdf {

inline constexpr std::size_t kMaxBytes = 64ull << 20;
inline constexpr std::size_t kMaxPages = 2000;
inline constexpr std::size_t kMaxImages = 32;
inline constexpr float kPageTop = 785;
inline constexpr float kColumnLeft = 48;
inline constexpr float kColumnWidth = 499;

// Numbered objects in the order they are written, then the cross-reference
// table and a trailer naming the catalog.
//
// The file is held as pieces in file order: the running text of headers and
// small objects, and the large stream data beside it, taken over or referred
// to rather than copied, so that neither a growing buffer nor the data is
// copied while the file is built.
class ObjectWriter {
 public:
  // The finished file: its pieces in file order.
  class File {
   public:
    // Moved, never copied: a copy's pieces would point into the original.
    File() = default;
    File(File&&) = default;
    File& operator=(File&&) = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::size_t size() const { return size_; }
    const std::vector<std::string_view>& pieces() const { return pieces_; }
    std::string joined() const;

   private:
    friend class ObjectWriter;
    std::deque<std::string> owned_;  // a deque: the pieces point into its strings
    std::vector<std::string_view> pieces_;
    std::size_t size_ = 0;
  };

  ObjectWriter();
  std::size_t size() const { return file_.size_ + out_.size(); }
  // Writes "n 0 obj", the body and "endobj".
  void object(std::int32_t number, std::string_view body);
  // A stream object without filter; `extra` goes into its dictionary after
  // /Length.
  void stream(std::int32_t number, std::string_view extra, std::string_view data);
  // The same, taking the data over.
  void stream(std::int32_t number, std::string_view extra, std::string&& data);
  // The same for data that outlives the file (the compiled-in font files):
  // the file refers to it.
  void stream_lasting(std::int32_t number, std::string_view extra, std::string_view data);
  File finish_file() &&;
  std::string finish() && { return std::move(*this).finish_file().joined(); }

 private:
  // Records the object's offset and writes "n 0 obj".
  void begin(std::int32_t number);
  // "<< /Length n extra >>\nstream\n" into the running text.
  void stream_head(std::int32_t number, std::string_view extra, std::size_t length);
  // Ends the running text's piece and puts `data` after it.
  void put_piece(std::string_view data);
  template <class Large>
  void put_stream(std::int32_t number, std::string_view extra, std::string_view data, Large large);
  File file_;
  std::string out_;  // the running text after the file's pieces
  std::vector<std::size_t> offsets_;  // by object number; 0 for none
};

// A number as PDF writes it: the shortest fixed form that reads back the same.
std::string number(double value);
// A drawing coordinate: the shortest form of the 32-bit value.
std::string number(float value);
// A PDF string of bytes: literal with ( ) \ escaped when every byte is
// printable ASCII, else hexadecimal.
std::string byte_string(std::string_view bytes);
// A PDF text string: a literal of printable ASCII, else UTF-16BE with a
// byte-order mark in hexadecimal.
std::string text_string(std::string_view text);

class PdfDocument {
 public:
  // Loads the fonts (invalid_config when one does not parse), writes the
  // catalog and opens the first page.
  static EngineResult<PdfDocument> create(const exports::ExportCancel& cancel);

  // capture_priority once the token lapses, then object_too_large past
  // 64 MiB or 2000 pages.
  EngineResult<void> check_budget() const;
  EngineResult<std::vector<ShapedGlyph>> shape_text(std::string_view text, float size) const;
  // The sum of the advances shape_text gives. Short texts are measured once
  // per size and document: a paragraph measures each of its word segments,
  // and most words recur.
  EngineResult<float> text_width(std::string_view text, float size) const;

  EngineResult<void> write_paragraph(std::string_view text, float size);
  EngineResult<void> draw_text_line(std::string_view text, float size, float x, float y, float max_width);
  EngineResult<void> finish_page();
  EngineResult<void> draw_image(std::string_view caption, const pdf_images::PackedImage& image,
                                const std::optional<core::domain::Uuid>& source);
  EngineResult<void> write_block(const exports::ExportBlock& block);
  EngineResult<std::string> finish_document() &&;
  // The same file as pieces, as export_document hands it to the output.
  EngineResult<ObjectWriter::File> finish_file() &&;

  // Raw operators for the current page (vector drawing).
  void append_content(std::string_view operators) { content_.append(operators); }

  float y = kPageTop;
  std::uint64_t blocks_written = 0;
  std::string last_kind;
  std::size_t page_count() const { return pages_.size(); }
  const std::vector<LoadedFont>& fonts() const { return fonts_.fonts(); }

 private:
  PdfDocument(const exports::ExportCancel& cancel, FontSet fonts, std::int32_t next_object)
      : cancel_(&cancel), fonts_(std::move(fonts)), next_object_(next_object) {}
  std::int32_t reserve(std::int32_t count);
  EngineResult<void> flush_line(std::string& line, float& width, float size);
  EngineResult<void> write_fonts();
  // Puts the replacement texts that wait for the page's direction into its
  // content.
  void put_late_texts();
  // put_shortest_fixed for a glyph's position, through position_texts_.
  std::size_t put_position(char* out, float value);

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Widths = std::unordered_map<std::string, float, TextHash, std::equal_to<>>;

  const exports::ExportCancel* cancel_;
  FontSet fonts_;
  mutable std::vector<std::pair<float, Widths>> widths_;  // by size
  // The texts of glyph positions already written, by the position's float
  // bits (direct-mapped, made on first use): the glyphs of a document land
  // on few distinct positions, since lines share their openings and
  // advances are multiples of a font unit.
  struct PositionText {
    std::uint32_t bits = 0;
    std::uint8_t length = 0;  // 0 for an empty slot
    char text[11] = {};
  };
  std::vector<PositionText> position_texts_;
  ObjectWriter writer_;
  std::vector<std::int32_t> pages_;
  std::string content_;
  // Left-to-right letters less right-to-left ones drawn on the page so far.
  std::int64_t page_letters_ = 0;
  // Replacement texts put into the content when the page is finished, and
  // the line each is made from: where the text goes in a span drawn
  // already, or where the glyphs of a line that may need a span of its own
  // begin and end.
  struct LateText {
    std::size_t at = 0;
    std::optional<std::size_t> span_end;
    std::string text;
  };
  std::vector<LateText> late_texts_;
  std::vector<std::pair<std::string, std::int32_t>> page_images_;
  std::int32_t next_object_;
};

// Hands the file to `writer` as it would the file in one piece: full writes
// of the writer's largest size and a shorter last one. Pieces are handed on
// from where they lie; a write that spans pieces is gathered first.
EngineResult<void> write_file(const ObjectWriter::File& file, exports::CancellableWriter& writer);

// The ExportSink that draws blocks into a document.
class PdfBody final : public exports::ExportSink {
 public:
  explicit PdfBody(PdfDocument& document) : document_(document) {}
  EngineResult<void> write_block(exports::ExportBlock block) override { return document_.write_block(block); }
  std::uint64_t blocks_written() const override { return document_.blocks_written; }

 private:
  PdfDocument& document_;
};

// The PDF of one export, written to `destination` in one piece at the end.
// `title_note` as for exports::collect_document_content.
EngineResult<void> export_document(NotebookStore& store, const exports::ExportSelection& selection,
                                   std::string_view title, exports::ExportDestination& destination,
                                   const exports::ExportCancel& cancel,
                                   const note_record::NotebookNote* title_note = nullptr);

}  // namespace zelvan::pdf
