/*
 * Writes a document as an ENEX file: an outer XML document whose content element carries a second,
 * ENML document, followed by attachments and recording audio in base64. Each resource is read
 * twice through Pass. collect_resources goes first, since the ENML body names a resource by its
 * MD5 digest before that resource's data is written; stream_resource then reads the bytes again
 * for output, and write_enex compares the digests. Markup goes through two XmlWriters over one
 * buffered output, the inner one adding a second layer of escaping. Resource bytes bypass both and
 * reach that output through Base64Stream.
 */
#include "exports/enex.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <set>

#include "audio_processing/wav_header.h"
#include "audio_tracks/audio_reader.h"
#include "documents/documents.h"
#include "exports/content_walk.h"
#include "exports/export_guard.h"
#include "exports/export_names.h"
#include "exports/render.h"
#include "platform/openssl.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/secure.h"
#include "text/unicode.h"

namespace zelvan::enex {
namespace {

using core::domain::format_uuid;
using core::domain::Uuid;

// The host of the two published DTD system identifiers; only their paths
// are fixed here.
constexpr std::string_view kDtdHost = "http://xml.quadrel.invalid";
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr std::size_t kBase64Buffer = 1024;

core::Unexpected<EngineError> invalid_config(std::string detail) {
  return engine_failure(EngineError::InvalidConfig, std::move(detail));
}

// Escapes both quote characters too, because the result is used inside double-quoted attribute
// values as well as in element text.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Below 0x20 only tab, line feed and carriage return pass; any other control character makes
// write_text refuse the whole text.
bool xml_character(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
}

// An I/O failure of the output below surfaces as storage_failure.
EngineResult<void> as_io(EngineResult<void> written) {
  if (!written && written.error() != EngineError::Io) {
    return engine_failure(EngineError::Io, written.error().detail);
  }
  return written;
}

// & < > of the ENML document escaped once more on their way into "content".
EngineResult<void> write_escaped_content(exports::BufferedOutput& output, std::string_view bytes) {
  // from marks the start of the run not yet written. Plain runs go out whole, and only the three
  // special characters are replaced. An ampersand typed in a note was already turned into an
  // entity by write_text, and here the ampersand of that entity is escaped again, so a reader that
  // unescapes the content once gets valid ENML back. Quotes need no second escape because this is
  // element text, not an attribute.
  std::size_t from = 0;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const char c = bytes[at];
    if (c != '&' && c != '<' && c != '>') continue;
    ZV_TRY(output.write(bytes.substr(from, at - from)));
    ZV_TRY(output.write(c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;"));
    from = at + 1;
  }
  return output.write(bytes.substr(from));
}

// Used once for the outer file and once inside its content element, where the declaration and
// document type pass through the escaping writer and become plain text of the outer document.
EngineResult<void> write_document_head(XmlWriter& writer, std::string_view root, std::string_view dtd_path) {
  ZV_TRY(writer.raw(kDeclaration));
  return writer.raw("<!DOCTYPE " + std::string(root) + " SYSTEM \"" + std::string(kDtdHost) +
                    std::string(dtd_path) + "\">");
}

// Base64 in one unbroken run, through a 1,024-byte buffer.
class Base64Stream {
 public:
  explicit Base64Stream(exports::BufferedOutput& output) : output_(output) {}
  // Covers the early returns: when a read or write fails, finish never runs and resource bytes
  // would otherwise stay in memory.
  ~Base64Stream() {
    core::text::wipe(carry_);
    core::text::wipe(buffer_, sizeof buffer_);
  }
  Base64Stream(const Base64Stream&) = delete;
  Base64Stream& operator=(const Base64Stream&) = delete;

  // Whole three-byte groups are encoded straight from the piece, at most
  // 768 bytes (1,024 characters) at a time; up to two bytes wait for the
  // next piece.
  EngineResult<void> write(std::string_view bytes) {
    // Completes the group left open by the previous piece before anything else, as encoding a
    // short group in mid-stream would put padding inside the run. Pieces of 4 and 5 bytes show it:
    // the first encodes 3 bytes and keeps 1, the second gives 2 to fill that group and then
    // encodes its other 3, making 12 characters without padding.
    if (!carry_.empty()) {
      const std::size_t take = std::min(bytes.size(), 3 - carry_.size());
      carry_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (carry_.size() < 3) return {};
      ZV_TRY(encode(carry_));
      core::text::wipe(carry_);
      carry_.clear();
    }
    while (bytes.size() >= 3) {
      // Rounds down to whole groups and caps the result at 768 bytes. A piece of 1,000 bytes is
      // taken as 768, then 231, and the last byte is carried over.
      const std::size_t take = std::min(bytes.size() / 3 * 3, kBase64Buffer / 4 * 3);
      ZV_TRY(encode(bytes.substr(0, take)));
      bytes.remove_prefix(take);
    }
    carry_.append(bytes);
    return {};
  }
  EngineResult<void> finish() {
    // Only here may a group of one or two bytes be encoded, with its padding, so finish must be
    // called once and after the last write.
    if (!carry_.empty()) ZV_TRY(encode(carry_));
    core::text::wipe(carry_);
    carry_.clear();
    return hand_on();
  }

 private:
  EngineResult<void> encode(std::string_view group) {
    used_ += core::text::put_base64(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(group.data()), group.size()),
        buffer_ + used_);
    if (used_ >= kBase64Buffer) ZV_TRY(hand_on());
    return {};
  }
  // What the buffer holds goes to the output and is wiped.
  EngineResult<void> hand_on() {
    // The result is held back until the buffer is wiped and reset, so the characters are cleared
    // on a failed write too.
    auto written = output_.write(std::string_view(buffer_, used_));
    core::text::wipe(buffer_, used_);
    used_ = 0;
    return written;
  }
  exports::BufferedOutput& output_;
  std::string carry_;
  // Under 1,024 characters wait here between pieces, and one piece adds at
  // most 1,024 more.
  char buffer_[2 * kBase64Buffer] = {};
  std::size_t used_ = 0;
};

// One digest calculation. The context stays null when OpenSSL is not ready or the allocation
// fails; start reports that as false, and update and hex rely on start having succeeded.
struct Md5 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{
      core::platform::openssl_ready() ? EVP_MD_CTX_new() : nullptr, &EVP_MD_CTX_free};
  bool start() { return context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1; }
  bool update(std::string_view bytes) { return EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) == 1; }
  // Finalizing ends the calculation, so this can be called once per start, after the last update.
  std::optional<std::string> hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
    return core::text::to_hex(std::span<const std::uint8_t>(digest, length));
  }
};

// The view borrows the chunk's memory and must not outlive it.
std::string_view bytes_of(const core::text::SecureBytes& chunk) {
  return {reinterpret_cast<const char*>(chunk.data()), chunk.size()};
}

// Accepts a bare type such as "application/pdf" but not one with parameters: in "text/plain;
// charset=utf-8" the semicolon, the space and the equals sign are all refused.
bool media_type_allowed(std::string_view type) {
  if (type.find('/') == std::string_view::npos) return false;
  return std::all_of(type.begin(), type.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '/' || c == '_';
  });
}

// The id is compared as text in the form format_uuid gives. Data that is not an object, a missing
// key or a value that is not a string all count as no match.
bool data_names(const documents::NoteBlock& block, std::string_view key, const Uuid& id) {
  if (!block.data.is_object()) return false;
  const core::json::Value* value = block.data.find(key);
  return value != nullptr && value->is_string() && value->as_string() == format_uuid(id);
}

std::optional<std::string> track_text(const std::optional<Uuid>& track) {
  if (!track) return std::nullopt;
  return format_uuid(*track);
}

// not_found unless a live audio block of the document holds the recording.
EngineResult<void> require_audio_block(NotebookStore& store, const Uuid& document, const Uuid& recording,
                                       const exports::ExportCancel& cancel) {
  ZV_TRY_ASSIGN(const std::vector<std::string> ids,
                sql::query_texts(store.db, "SELECT id FROM note_blocks WHERE document_id=?1 ORDER BY rowid",
                                 {format_uuid(document)}));
  for (const std::string& text : ids) {
    ZV_TRY(cancel.check());
    const std::optional<Uuid> id = core::domain::parse_uuid(text);
    if (!id) return engine_failure(EngineError::InvalidIdentifier, "note block id");
    // What a block holds is known only after it is loaded, so the blocks are loaded one by one
    // until a match. A block that fails to load before then ends the search with its error.
    ZV_TRY_ASSIGN(const documents::NoteBlock block, documents::load_note_block(store, *id));
    if (block.kind == documents::kAudioKind && !block.removed && block.document_id == document &&
        data_names(block, "recording_id", recording)) {
      return {};
    }
  }
  return engine_failure(EngineError::NotFound, "no audio block holds the recording");
}

// One pass over a resource's bytes: every piece checked (token, keep on
// device, running total against the declared size), digested and handed on.
struct Pass {
  // The references and the forward pointer are borrowed, so a Pass must not outlive the call that
  // builds it. Without forward the pass only checks and digests, which is how collect_resources
  // uses it. md5 and total start fresh in each Pass, so one object serves one run.
  NotebookStore& store;
  const exports::ExportCancel& cancel;
  const EnexResource& resource;
  const std::function<EngineResult<void>(std::string_view)>* forward = nullptr;
  Md5 md5{};
  std::uint64_t total = 0;
  exports::ExportAllowedCheck export_allowed{};

  EngineResult<void> piece(std::string_view bytes) {
    // Both checks come before the piece is counted or handed on, and they are repeated for each
    // piece, so a cancel or a change to keep on device during a long resource stops it at the next
    // piece.
    ZV_TRY(cancel.check());
    ZV_TRY(export_allowed(store));
    if (total + bytes.size() < total) return engine_failure(EngineError::ObjectTooLarge, "resource size overflow");
    total += bytes.size();
    // Tested before the piece is forwarded, so bytes beyond the declared size do not reach the
    // output. If 100 bytes are declared and 90 are counted, a piece of 20 fails here.
    if (total > resource.size) return engine_failure(EngineError::AuthenticationFailed, "resource longer than declared");
    if (!md5.update(bytes)) return engine_failure(EngineError::Io, "MD5 update");
    if (forward != nullptr) ZV_TRY(as_io((*forward)(bytes)));
    return {};
  }

  EngineResult<Streamed> run() {
    if (!md5.start()) return engine_failure(EngineError::Io, "MD5 start");
    if (const auto* attachment = std::get_if<EnexResource::Attachment>(&resource.source)) {
      for (std::uint64_t sequence = 0; sequence < attachment->chunks; ++sequence) {
        ZV_TRY_ASSIGN(const core::text::SecureBytes chunk,
                      documents::read_attachment_chunk(store, attachment->id, sequence));
        ZV_TRY(piece(bytes_of(chunk)));
      }
    } else {
      const auto& audio = std::get<EnexResource::Audio>(resource.source);
      ZV_TRY_ASSIGN(audio_reader::AudioReader reader,
                    audio_reader::open_recording_audio(store, format_uuid(audio.recording_id), track_text(audio.track_id)));
      const std::uint64_t pcm = reader.total();
      // The size was recorded when the resource was described. A recording whose length has
      // changed since then is refused before its header, which states the length, is sent.
      if (pcm + wav::kWavHeaderBytes != resource.size) {
        return engine_failure(EngineError::AuthenticationFailed, "audio length changed");
      }
      const auto header = wav::wav_header(static_cast<std::uint32_t>(pcm), 16000, 1);
      // The header goes through piece like the audio, so it counts towards the size and the
      // digest.
      ZV_TRY(piece(std::string_view(reinterpret_cast<const char*>(header.data()), header.size())));
      while (!reader.at_end()) {
        ZV_TRY_ASSIGN(const audio_reader::AudioPiece audio_piece, audio_reader::read_next_piece(reader, store));
        ZV_TRY(piece(std::string_view(reinterpret_cast<const char*>(audio_piece.bytes.data()), audio_piece.bytes.size())));
      }
    }
    // A larger total has already failed in piece, so a difference here means bytes are missing. By
    // now the pieces have been forwarded, so a caller that gets this error holds an incomplete
    // output.
    if (total != resource.size) return engine_failure(EngineError::AuthenticationFailed, "resource shorter than declared");
    std::optional<std::string> digest = md5.hex();
    if (!digest) return engine_failure(EngineError::Io, "MD5 finish");
    return Streamed{std::move(*digest), total};
  }
};

EngineResult<EnexResource> attachment_resource(NotebookStore& store, const exports::ExportSelection& selection,
                                               const Uuid& id) {
  ZV_TRY_ASSIGN(const documents::Attachment attachment, documents::load_attachment(store, id));
  // An id from another document gets the same NotFound as an unfinished upload, so a selection
  // cannot pull in files from outside its document.
  if (attachment.document_id != selection.document_id || !attachment.complete) {
    return engine_failure(EngineError::NotFound, "attachment of another document or unfinished");
  }
  ZV_TRY_ASSIGN(const documents::NoteBlock block, documents::load_note_block(store, attachment.block_id));
  // The link must hold in both directions: the attachment names its block, and that block, still
  // live and in the same document, must name the attachment as its asset_id.
  if (block.removed || block.document_id != selection.document_id || !data_names(block, "asset_id", id)) {
    return engine_failure(EngineError::NotFound, "attachment block removed or elsewhere");
  }
  if (!media_type_allowed(attachment.media_type)) return invalid_config("attachment media type");
  return EnexResource{attachment.file_name, attachment.media_type, {},
                      EnexResource::Attachment{id, attachment.chunks}, attachment.byte_length};
}

EngineResult<EnexResource> audio_resource(NotebookStore& store, const exports::ExportSelection& selection,
                                          const exports::ExportAudioResource& chosen,
                                          const exports::ExportCancel& cancel) {
  ZV_TRY(require_audio_block(store, selection.document_id, chosen.recording_id, cancel));
  ZV_TRY_ASSIGN(const audio_reader::AudioReader reader,
                audio_reader::open_recording_audio(store, format_uuid(chosen.recording_id), track_text(chosen.track_id)));
  // This reader is opened only for its length. Pass opens its own for each run and compares
  // against the size set here.
  const std::uint64_t pcm = reader.total();
  ZV_TRY_ASSIGN(const note_record::NotebookNote note, recordings::load_note(store, format_uuid(chosen.recording_id)));
  std::string name = core::export_file_name(note.title, core::ExportFormat::Markdown);
  // The title is cleaned by the Markdown file name helper, so that ending is cut before the audio
  // suffix is added: "Standup.md" becomes "Standup-original.wav", or "Standup-noise-reduced.wav"
  // when a track is chosen.
  if (name.ends_with(".md")) name.resize(name.size() - 3);
  name.append(chosen.track_id ? "-noise-reduced.wav" : "-original.wav");
  return EnexResource{std::move(name), "audio/wav", {},
                      EnexResource::Audio{chosen.recording_id, chosen.track_id}, pcm + wav::kWavHeaderBytes};
}

}  // namespace

namespace {
// Leaves the tag open, so that start and empty can each add their own ending. Values are escaped
// here; names are written as given.
std::string open_tag(std::string_view name, const XmlWriter::Attributes& attributes) {
  std::string tag = "<";
  tag.append(name);
  for (const auto& [key, value] : attributes) tag.append(" ").append(key).append("=\"").append(escaped(value)).append("\"");
  return tag;
}
}  // namespace

EngineResult<void> XmlWriter::start(std::string_view name, const Attributes& attributes) {
  return output_(open_tag(name, attributes) + ">");
}

EngineResult<void> XmlWriter::end(std::string_view name) { return output_("</" + std::string(name) + ">"); }

EngineResult<void> XmlWriter::empty(std::string_view name, const Attributes& attributes) {
  return output_(open_tag(name, attributes) + "/>");
}

EngineResult<void> XmlWriter::raw(std::string_view markup) { return output_(markup); }

EngineResult<void> write_text(XmlWriter& writer, std::string_view text) {
  // next_code_point moves at forward itself. The whole text is checked before any of it is
  // written, so malformed UTF-8 or a forbidden character fails without leaving half a text behind,
  // though an enclosing start tag may already be out.
  for (std::size_t at = 0; at < text.size();) {
    const std::optional<char32_t> c = core::text::next_code_point(text, at);
    if (!c || !xml_character(*c)) return invalid_config("a character XML 1.0 forbids");
  }
  if (text.empty()) return {};
  return writer.output_(escaped(text));
}

EngineResult<void> write_text_element(XmlWriter& writer, std::string_view name, std::string_view text) {
  ZV_TRY(writer.start(name));
  ZV_TRY(write_text(writer, text));
  return writer.end(name);
}

EngineResult<void> EnexBody::write_block(exports::ExportBlock block) {
  const std::string_view title = exports::section_title(block.kind);
  // Headings are compared by title, not by kind, so neighbouring kinds that share a title stay
  // under one heading. Only the previous block is remembered: a section that comes back after
  // another gets its heading again. The count test covers the first block, when there is no
  // previous kind.
  if (blocks_written_ == 0 || exports::section_title(last_kind_) != title) {
    ZV_TRY(write_text_element(writer_, "h2", title));
  }
  ZV_TRY(writer_.start("div"));
  if (block.kind == "task") {
    // Only en-media is written as an empty tag.
    ZV_TRY(writer_.start("en-todo", {{"checked", block.status == core::tasks::TaskStatus::Done ? "true" : "false"}}));
    ZV_TRY(writer_.end("en-todo"));
    ZV_TRY(write_text(writer_, " "));
  }
  if (block.start_ms) {
    std::string stamp = "[";
    stamp.append(core::format_timecode(*block.start_ms, false)).append("] ");
    ZV_TRY(write_text(writer_, stamp));
  }
  if (block.speakers && !block.speakers->empty()) {
    std::string names;
    for (std::size_t i = 0; i < block.speakers->size(); ++i) {
      if (i > 0) names.append(", ");
      names.append((*block.speakers)[i]);
    }
    ZV_TRY(write_text(writer_, names + ": "));
  }
  std::size_t from = 0;
  // Splits the text at line feeds, with a break before each line but the first; from is above 0
  // from the second round on. For "a\nb" it writes a, a break, then b. A trailing line feed gives
  // a break and an empty last line, and an empty text runs once and writes nothing.
  for (;;) {
    const std::size_t end = std::min(block.text.find('\n', from), block.text.size());
    if (from > 0) {
      ZV_TRY(writer_.start("br"));
      ZV_TRY(writer_.end("br"));
    }
    ZV_TRY(write_text(writer_, std::string_view(block.text).substr(from, end - from)));
    if (end == block.text.size()) break;
    from = end + 1;
  }
  // The checkbox knows only done and not done, so a task in progress is left unchecked and says so
  // in words.
  if (block.status == core::tasks::TaskStatus::InProgress) ZV_TRY(write_text(writer_, " (in progress)"));
  if (block.owner) ZV_TRY(write_text(writer_, " \u2014 " + *block.owner));
  if (block.due_date) ZV_TRY(write_text(writer_, " \u2014 " + *block.due_date));
  ZV_TRY(writer_.end("div"));
  if (block.source_id) ZV_TRY(write_text_element(writer_, "div", "Source: " + *block.source_id));
  // Moved only now, because block.kind is still read above. The count also rises last, so a block
  // that failed part way is not counted.
  last_kind_ = std::move(block.kind);
  ++blocks_written_;
  return {};
}

EngineResult<std::vector<EnexResource>> collect_resources(NotebookStore& store,
                                                          const exports::ExportSelection& selection,
                                                          const exports::ExportCancel& cancel) {
  // The limits are tested before anything is loaded.
  if (selection.attachment_ids.size() > kMaxAttachments || selection.audio_resources.size() > kMaxAudioResources) {
    return engine_failure(EngineError::ObjectTooLarge, "too many ENEX resources");
  }
  std::vector<EnexResource> resources;
  std::set<Uuid> attachments;
  for (const Uuid& id : selection.attachment_ids) {
    ZV_TRY(cancel.check());
    if (!attachments.insert(id).second) return invalid_config("an attachment is selected twice");
    ZV_TRY_ASSIGN(EnexResource resource, attachment_resource(store, selection, id));
    resources.push_back(std::move(resource));
  }
  std::vector<exports::ExportAudioResource> seen;
  for (const exports::ExportAudioResource& chosen : selection.audio_resources) {
    ZV_TRY(cancel.check());
    if (std::find(seen.begin(), seen.end(), chosen) != seen.end()) return invalid_config("audio selected twice");
    seen.push_back(chosen);
    ZV_TRY_ASSIGN(EnexResource resource, audio_resource(store, selection, chosen, cancel));
    resources.push_back(std::move(resource));
  }
  // Digesting starts only once every chosen resource has been found and described, so a bad choice
  // at the end of the list fails before any content has been read in full.
  for (EnexResource& resource : resources) {
    Pass pass{store, cancel, resource};
    ZV_TRY_ASSIGN(Streamed digested, pass.run());
    resource.digest = std::move(digested.digest);
  }
  return resources;
}

EngineResult<Streamed> stream_resource(NotebookStore& store, const EnexResource& resource,
                                       const exports::ExportCancel& cancel,
                                       const std::function<EngineResult<void>(std::string_view)>& piece) {
  // The same checks as in the first pass run again, now with each piece handed on. Pieces already
  // forwarded are not taken back on failure.
  Pass pass{store, cancel, resource, &piece};
  return pass.run();
}

EngineResult<void> write_enex(NotebookStore& store, const exports::ExportSelection& selection, std::string_view title,
                              exports::ExportDestination& destination, const exports::ExportCancel& cancel,
                              const note_record::NotebookNote* title_note) {
  // Must come before the first write: the digests are needed in the body, and a selection that
  // cannot be exported fails before this function has written anything.
  ZV_TRY_ASSIGN(const std::vector<EnexResource> resources, collect_resources(store, selection, cancel));
  exports::BufferedOutput output{exports::CancellableWriter(cancel, destination)};
  XmlWriter outer([&](std::string_view bytes) { return output.write(bytes); });
  ZV_TRY(write_document_head(outer, "en-export", "/pub/evernote-export3.dtd"));
  ZV_TRY(outer.start("en-export", {{"application", "quadrel"}, {"version", "1.0"}}));
  ZV_TRY(outer.start("note"));
  ZV_TRY(write_text_element(outer, "title", title));
  ZV_TRY(outer.start("content"));
  {
    // Shares output with outer but escapes everything once more. Between the start and end of the
    // content element, markup must go through this writer; written through outer, it would become
    // elements of the outer document.
    XmlWriter content([&](std::string_view bytes) { return write_escaped_content(output, bytes); });
    EnexBody body(content);
    ZV_TRY(write_document_head(content, "en-note", "/pub/enml2.dtd"));
    ZV_TRY(content.start("en-note"));
    ZV_TRY(exports::collect_document_content(store, selection, cancel, body, title_note));
    // The digest in the hash attribute is what ties this place in the note to the resource element
    // written further down. Both loops run over the same list, attachments first and then audio.
    for (const EnexResource& resource : resources) {
      ZV_TRY(cancel.check());
      ZV_TRY(write_text_element(content, "div", resource.file_name));
      ZV_TRY(content.empty("en-media", {{"type", resource.media_type}, {"hash", resource.digest}}));
    }
    ZV_TRY(content.end("en-note"));
  }
  ZV_TRY(outer.end("content"));
  for (const EnexResource& resource : resources) {
    ZV_TRY(cancel.check());
    ZV_TRY(outer.start("resource"));
    ZV_TRY(outer.start("data", {{"encoding", "base64"}}));
    // Writes straight to output, since base64 characters need no XML escaping. Each resource gets
    // its own encoder, so no carried bytes pass from one to the next.
    Base64Stream encoder(output);
    ZV_TRY_ASSIGN(const Streamed streamed,
                  stream_resource(store, resource, cancel, [&](std::string_view bytes) { return encoder.write(bytes); }));
    // The body already names the first digest, so data that differs would no longer match its
    // reference. Sizes were compared within each pass; this catches a change that kept the length.
    if (streamed.digest != resource.digest) {
      return engine_failure(EngineError::AuthenticationFailed, "resource changed between the passes");
    }
    // Sends the last group and the characters still waiting in the encoder's buffer. It has to
    // come before the end tag, or the tail of the data would be missing from the element.
    ZV_TRY(as_io(encoder.finish()));
    ZV_TRY(outer.end("data"));
    ZV_TRY(write_text_element(outer, "mime", resource.media_type));
    ZV_TRY(outer.start("resource-attributes"));
    ZV_TRY(write_text_element(outer, "file-name", resource.file_name));
    ZV_TRY(outer.end("resource-attributes"));
    ZV_TRY(outer.end("resource"));
  }
  ZV_TRY(outer.end("note"));
  ZV_TRY(outer.end("en-export"));
  // Blocks and tags may still be waiting in the buffer, so the export is complete only if this
  // succeeds.
  ZV_TRY(output.flush());
  // A cancel that arrives during the last writes still turns the result into a failure.
  return cancel.check();
}

}  // namespace zelvan::enex
