/*
 * Turns direct records into compact JSON and back, and hashes the result. Writers put the text
 * together piece by piece, because free values need sorted members while the record's own members
 * keep their declared order. Readers parse the text, then pass it through the constexpr record
 * tables, which decide which members are required and what happens to unknown ones. Hashes and
 * signatures cover the exact text, so a change in member order or spacing here changes content
 * hashes and revision ids. Texts that may hold an opened payload are wiped where this code is done
 * with them.
 */
#include "direct/formats.h"

#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/secure.h"

namespace zelvan::direct {
namespace {

using core::json::Decoded;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;

// For records that come from other devices: members this code does not know are passed over, so
// they do not make a revision unreadable. An array in place of an object is refused.
constexpr core::json::Form kLenient{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};
constexpr core::json::Form kStrict{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse};

constexpr auto kValues = kind::List<kind::Any>{};

// A missing payload reads as none, which row_text writes as null, so both spellings give the same
// content hash.
constexpr auto kPlainRowRecord =
    core::json::record<PlainRow>(kLenient, field::required("columns", &PlainRow::columns, kValues),
                                 field::optional("payload", &PlainRow::payload, kind::text));
// Lets the row be read as a member inside the revision table below.
constexpr auto kRowKind = kind::Reader<PlainRow>{read_plain_row};

// Used for reading alone; write_revision sets the member order itself. A change to the members has
// to be made in both places.
constexpr auto kRevisionRecord = core::json::record<RecordRevision>(
    kLenient, field::required("format", &RecordRevision::format, kind::u32),
    field::required("author", &RecordRevision::author, kind::text),
    field::required("kind", &RecordRevision::kind, kind::text),
    field::required("key", &RecordRevision::key, kValues),
    field::required("parents", &RecordRevision::parents, kind::texts),
    field::optional("row", &RecordRevision::row, kRowKind));

constexpr auto kSignedRecord =
    core::json::record<SignedRevision>(kLenient, field::required("body", &SignedRevision::body, kind::text),
                                       field::required("signature", &SignedRevision::signature, kind::text));

// Serves both directions: the order here is also the order in which receipt_value writes the
// members.
constexpr auto kReceiptRecord = core::json::record<DirectReceipt>(
    kStrict, field::required("sequence", &DirectReceipt::sequence, kind::u64),
    field::required("revision_id", &DirectReceipt::revision_id, kind::text));

core::Unexpected<EngineError> not_writable() { return engine_failure(EngineError::Json, "not writable"); }

EngineResult<std::string> write_text(const Value& value, core::json::MemberOrder order) {
  auto text = core::json::write(value, order);
  if (!text) return not_writable();
  return std::move(*text);
}

}  // namespace

// Free values may arrive with their object members in any order. Sorting gives equal values equal
// text and thus equal hashes: {"b":1,"a":2} is written as {"a":2,"b":1}.
EngineResult<std::string> write_free(const Value& value) {
  return write_text(value, core::json::MemberOrder::Sorted);
}

Decoded<PlainRow> read_plain_row(const Value& value) { return kPlainRowRecord.read(value); }

// This text is what content_hash covers. Columns ["n",1] without a payload give
// {"columns":["n",1],"payload":null}. The result may contain the opened payload, so callers keep
// it in a WipedText.
EngineResult<std::string> row_text(const std::optional<PlainRow>& row) {
  if (!row) return std::string("null");
  ZV_TRY_ASSIGN(std::string columns, write_free(Value(row->columns)));
  std::string out = "{\"columns\":" + columns + ",\"payload\":";
  if (row->payload) {
    Value held(*row->payload);
    auto written = write_text(held, core::json::MemberOrder::Declared);
    // `held` is a second copy of the payload; it is wiped before the result is checked, so a
    // failed write does not leave it behind.
    core::json::wipe_strings(held);
    if (!written) return not_writable();
    std::string payload = std::move(*written);
    // Room for the payload and the closing brace. Without it an append could move the string and
    // leave a copy of the payload in freed memory.
    out.reserve(out.size() + payload.size() + 1);
    out += payload;
    core::text::wipe(payload);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

EngineResult<std::string> write_revision(const RecordRevision& revision) {
  // The row holds an opened payload: no copy of it is left behind unwiped.
  WipedText row;
  ZV_TRY_ASSIGN(row.text, row_text(revision.row));
  return write_revision(revision, row.text);
}

// `row` is pasted in unchecked, so it must be complete compact JSON, as row_text returns it.
EngineResult<std::string> write_revision(const RecordRevision& revision, std::string_view row) {
  Value head = Value::object();
  head.set("format", revision.format);
  head.set("author", revision.author);
  head.set("kind", revision.kind);
  // For example {"format":1,"author":"a","kind":"notes"}, which is then opened at its end to take
  // the other members.
  ZV_TRY_ASSIGN(std::string text, write_text(head, core::json::MemberOrder::Declared));
  text.pop_back();  // the closing brace; the free and nested members follow
  ZV_TRY_ASSIGN(const std::string key, write_free(Value(revision.key)));
  Value parents = Value::array();
  for (const std::string& parent : revision.parents) parents.push(parent);
  ZV_TRY_ASSIGN(const std::string parent_text, write_text(parents, core::json::MemberOrder::Declared));
  // The fixed pieces below add up to 26 characters, so 32 is enough, and the row with its payload
  // is appended without moving the string.
  text.reserve(text.size() + key.size() + parent_text.size() + row.size() + 32);
  text.append(",\"key\":").append(key).append(",\"parents\":").append(parent_text).append(",\"row\":");
  text.append(row).append("}");
  return text;
}

// The body goes in as a JSON string, not as a nested object: {"a":"b"} becomes "{\"a\":\"b\"}".
// Reading it back gives the very bytes that were signed.
EngineResult<std::string> write_signed(std::string_view body, const Signature& signature) {
  Value signed_revision = Value::object();
  signed_revision.set("body", body);
  signed_revision.set("signature", core::text::encode_base64(signature));
  return write_text(signed_revision, core::json::MemberOrder::Declared);
}

// Checks the shape alone. Decoding the base64 and verifying the signature are left to the caller.
EngineResult<SignedRevision> read_signed(std::span<const std::uint8_t> bytes) {
  auto value = core::json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!value) return engine_failure(EngineError::Json, "signed revision");
  auto read = kSignedRecord.read(*value);
  core::json::wipe_strings(*value);  // the body carries opened payloads
  if (!read) return engine_failure(EngineError::Json, "signed revision");
  return std::move(read).value();
}

EngineResult<RecordRevision> read_revision(std::string_view body) {
  auto value = core::json::parse(body);
  if (!value) return engine_failure(EngineError::Json, "revision");
  auto read = kRevisionRecord.read(*value);
  // Wiped before the failure check, so a body of the wrong shape is wiped too. The copy in the
  // result belongs to the caller.
  core::json::wipe_strings(*value);
  if (!read) return engine_failure(EngineError::Json, "revision");
  return std::move(read).value();
}

EngineResult<std::string> content_hash(const std::optional<PlainRow>& row) {
  WipedText text;
  ZV_TRY_ASSIGN(text.text, row_text(row));
  return sha256_hex(text.text);
}

const std::string& deletion_hash() {
  // Computed at the first call and kept, so the returned reference stays valid.
  static const std::string hash = sha256_hex(std::string_view("null"));
  return hash;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return core::text::sha256_hex(bytes); }
std::string sha256_hex(std::string_view bytes) { return core::text::sha256_hex(bytes); }
bool is_revision_id(std::string_view id) { return core::text::is_lower_hex_digest(id); }

Value revision_info_value(const RevisionInfo& info) {
  Value out = Value::object();
  out.set("sequence", info.sequence);
  out.set("id", info.id);
  out.set("bytes", info.bytes);
  return out;
}

Value receipt_value(const DirectReceipt& receipt) { return kReceiptRecord.write(receipt); }

Decoded<DirectReceipt> read_receipt(const Value& value) { return kReceiptRecord.read(value); }

Value change_hint_value(std::string_view token, bool pending) {
  Value out = Value::object();
  out.set("token", token);
  out.set("pending", pending);
  return out;
}

}  // namespace zelvan::direct
