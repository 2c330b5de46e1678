// The ENEX writer: one XML file holding one note, whose content is an ENML
// document escaped into the "content" element and whose resources are the
// chosen attachments and recording audio in base64, each linked from the
// body by its MD5 digest. Everything streams through one 8,192-byte buffer;
// resource bytes are read twice (digest first, then data) and never held
// whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ids.h"
#include "exports/export_records.h"
#include "exports/export_sink.h"
#include "exports/text_output.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"

namespace zelvan::enex {

inline constexpr std::size_t kMaxAttachments = 512;
inline constexpr std::size_t kMaxAudioResources = 32;

// An XML event writer without indentation over a byte output.
class XmlWriter {
 public:
  using Output = std::function<EngineResult<void>(std::string_view)>;
  explicit XmlWriter(Output output) : output_(std::move(output)) {}
  using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;
  EngineResult<void> start(std::string_view name, const Attributes& attributes = {});
  EngineResult<void> end(std::string_view name);
  EngineResult<void> empty(std::string_view name, const Attributes& attributes);
  // Markup written as it is (declarations).
  EngineResult<void> raw(std::string_view markup);

 private:
  friend EngineResult<void> write_text(XmlWriter& writer, std::string_view text);
  Output output_;
};

// invalid_config for a character XML 1.0 forbids (nothing written), else
// the text with & < > ' " escaped.
EngineResult<void> write_text(XmlWriter& writer, std::string_view text);
EngineResult<void> write_text_element(XmlWriter& writer, std::string_view name, std::string_view text);

// The ExportSink of the ENML body.
class EnexBody final : public exports::ExportSink {
 public:
  explicit EnexBody(XmlWriter& writer) : writer_(writer) {}
  EngineResult<void> write_block(exports::ExportBlock block) override;
  std::uint64_t blocks_written() const override { return blocks_written_; }

 private:
  XmlWriter& writer_;
  std::string last_kind_;
  std::uint64_t blocks_written_ = 0;
};

struct EnexResource {
  std::string file_name;
  std::string media_type;
  std::string digest;  // lower-case hex MD5, empty until the digest pass
  struct Attachment {
    core::domain::Uuid id{};
    std::uint64_t chunks = 0;
  };
  struct Audio {
    core::domain::Uuid recording_id{};
    std::optional<core::domain::Uuid> track_id;
  };
  std::variant<Attachment, Audio> source;
  std::uint64_t size = 0;  // declared bytes
};

// Checks and names the selection's resources, then digests each.
EngineResult<std::vector<EnexResource>> collect_resources(NotebookStore& store,
                                                          const exports::ExportSelection& selection,
                                                          const exports::ExportCancel& cancel);

struct Streamed {
  std::string digest;
  std::uint64_t bytes = 0;
};
// Reads a resource's bytes again, handing each piece to `piece` after the
// same checks as the digest pass.
EngineResult<Streamed> stream_resource(NotebookStore& store, const EnexResource& resource,
                                       const exports::ExportCancel& cancel,
                                       const std::function<EngineResult<void>(std::string_view)>& piece);

// `title_note` as for exports::collect_document_content.
EngineResult<void> write_enex(NotebookStore& store, const exports::ExportSelection& selection, std::string_view title,
                              exports::ExportDestination& destination, const exports::ExportCancel& cancel,
                              const note_record::NotebookNote* title_note = nullptr);

}  // namespace zelvan::enex
