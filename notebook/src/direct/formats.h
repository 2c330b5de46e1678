// The text forms of direct records: a record's revision with the row image
// it carries, the signed envelope that devices exchange and the log keeps
// byte for byte, the summary of a logged revision, the receipt that names
// one by its sequence, and the change hint.
//
// Everything hashed or signed is compact JSON: no white space, the records'
// members in declared order, objects inside free values (key and column
// values) with their members in ascending byte order. Stored bytes are
// never written again: ids and signatures cover them as they came.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "direct/signature.h"
#include "json/value.h"
#include "text/secure.h"

namespace zelvan::direct {

inline constexpr std::uint32_t kRevisionFormat = 1;

// One synced row as it travels: its column values in the kind's column
// order and, for kinds with a sealed payload, the opened payload in base64.
struct PlainRow {
  core::json::Array columns;
  std::optional<std::string> payload;
  bool operator==(const PlainRow&) const = default;
};

struct RecordRevision {
  std::uint32_t format = kRevisionFormat;
  std::string author;  // endpoint id of the signer
  std::string kind;
  core::json::Array key;
  std::vector<std::string> parents;
  std::optional<PlainRow> row;  // none: the record is deleted
};

struct SignedRevision {
  std::string body;
  std::string signature;  // base64 of the 64 signature bytes
};

struct RevisionInfo {
  std::string id;
  std::uint64_t sequence = 0;
  std::uint64_t bytes = 0;
  bool operator==(const RevisionInfo&) const = default;
};

struct DirectReceipt {
  std::uint64_t sequence = 0;
  std::string revision_id;
  bool operator==(const DirectReceipt&) const = default;
};

// Texts that may carry an opened payload (a row, a body, stored bytes).
using core::text::WipedText;

// Compact JSON of a value whose objects are written in ascending byte order.
EngineResult<std::string> write_free(const core::json::Value& value);
// The body text of a revision. A value that cannot be written (a float
// that is not finite) is a JSON failure.
EngineResult<std::string> write_revision(const RecordRevision& revision);
// The same with the row's compact JSON (row_text) already written.
EngineResult<std::string> write_revision(const RecordRevision& revision, std::string_view row);
// The stored bytes: {"body":...,"signature":base64}.
EngineResult<std::string> write_signed(std::string_view body, const Signature& signature);
// Readers; every failure is a JSON failure. Unknown members are passed over.
EngineResult<SignedRevision> read_signed(std::span<const std::uint8_t> bytes);
EngineResult<RecordRevision> read_revision(std::string_view body);
core::json::Decoded<PlainRow> read_plain_row(const core::json::Value& value);

// Compact JSON of a row, "null" for none.
EngineResult<std::string> row_text(const std::optional<PlainRow>& row);
// SHA-256 hex of the row's compact JSON (of "null" for none).
EngineResult<std::string> content_hash(const std::optional<PlainRow>& row);
// The content hash every deletion shares.
const std::string& deletion_hash();
// SHA-256 of bytes as 64 lowercase hexadecimal digits: revision ids and
// content hashes.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// Exactly 64 characters of 0-9 and a-f.
bool is_revision_id(std::string_view id);

core::json::Value revision_info_value(const RevisionInfo& info);
core::json::Value receipt_value(const DirectReceipt& receipt);
// Both members required, unknown ones refused.
core::json::Decoded<DirectReceipt> read_receipt(const core::json::Value& value);
core::json::Value change_hint_value(std::string_view token, bool pending);

}  // namespace zelvan::direct
