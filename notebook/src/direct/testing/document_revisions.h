// Test support: document records and their revisions as another device
// sends them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "direct/formats.h"
#include "direct/testing/peer_signer.h"
#include "documents/documents.h"
#include "domain/ids.h"
#include "json/write.h"
#include "text/base64.h"

namespace zelvan::test_support {

// The id must be a well-formed UUID, since the parse result is dereferenced unchecked. The version
// keeps the default of Document.
inline documents::Document document_record(std::string_view id, std::string_view title) {
  documents::Document document;
  document.id = *core::domain::parse_uuid(id);
  document.title = std::string(title);
  document.created_at_unix_ms = 1000;
  document.updated_at_unix_ms = 1000;
  return document;
}

// The payload is the document's JSON in base64, and the row's columns repeat the key's id and the
// version, so both agree with the payload. The author stays empty for PeerSigner::sign to fill in.
// Without parents the revision names no predecessor.
inline direct::RecordRevision document_revision(const documents::Document& document,
                                                 std::vector<std::string> parents = {}) {
  const std::string text = *core::json::write(documents::document_to_value(document));
  direct::RecordRevision revision;
  revision.kind = "documents";
  revision.key = {core::json::Value(core::domain::format_uuid(document.id))};
  revision.parents = std::move(parents);
  revision.row = direct::PlainRow{{revision.key[0], core::json::Value(document.version)},
                                  core::text::encode_base64(bytes_of(text))};
  return revision;
}

}  // namespace zelvan::test_support
