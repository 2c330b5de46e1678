/*
 * Converts embedding vectors to and from their stored bytes, checks them and scores them against a
 * query. A vector is checked for size, finite values and unit length before its score counts:
 * vector_score does this on every call, while decode_vector does it once so that decoded_score can
 * skip it for many queries. Sums run in double precision and in index order on both paths, so they
 * agree on the same input. row_to_json reads an entry row and computes its fingerprint.
 */
#include "search/embedding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "json/value.h"
#include "json/write.h"
#include "text/digest.h"

namespace zelvan::semantic {
namespace {

// Compares the squared length, which saves the root: 0.998 to 1.002 passes, a length of about
// 0.999 to 1.001. A NaN fails the comparison and so is no unit vector.
bool is_unit(double squares) { return std::fabs(squares - 1.0) <= kUnitTolerance; }

// Reads four bytes, lowest first, whatever the byte order of the machine: 00 00 80 3F gives
// 0x3F800000, which is 1.0. The caller guarantees that four bytes are there.
float stored_component(const std::uint8_t* bytes) {
  const std::uint32_t bits = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                             static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return std::bit_cast<float>(bits);
}

}  // namespace

bool is_valid_embedding(std::span<const float> vector) {
  if (vector.size() != kDimensions) return false;
  double squares = 0;
  for (const float value : vector) {
    if (!std::isfinite(value)) return false;
    squares += static_cast<double>(value) * static_cast<double>(value);
  }
  return is_unit(squares);
}

// Writes the bytes in the order stored_component reads them. The vector is not checked here, so
// is_valid_embedding has to be asked beforehand.
sql::Bytes vector_blob(std::span<const float> vector) {
  sql::Bytes blob;
  blob.reserve(vector.size() * 4);
  for (const float value : vector) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return blob;
}

EngineResult<double> vector_score(std::span<const std::uint8_t> stored, std::span<const float> query) {
  if (stored.size() != kVectorBytes) return engine_failure(EngineError::AuthenticationFailed, "stored vector size");
  const std::size_t n = std::min(query.size(), kDimensions);
  double dot = 0;
  double squares = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double value = stored_component(stored.data() + 4 * i);
    if (!std::isfinite(value)) return engine_failure(EngineError::AuthenticationFailed, "stored vector value");
    dot += static_cast<double>(query[i]) * value;
    squares += value * value;
  }
  if (!is_unit(squares)) return engine_failure(EngineError::AuthenticationFailed, "stored vector length");
  // Rounding and the length tolerance can carry the product of two nearly equal vectors just past
  // 1, for example to 1.001.
  return std::clamp(dot, -1.0, 1.0);
}

std::optional<std::array<float, kDimensions>> decode_vector(std::span<const std::uint8_t> stored) {
  if (stored.size() != kVectorBytes) return std::nullopt;
  std::array<float, kDimensions> values{};
  double squares = 0;
  for (std::size_t i = 0; i < kDimensions; ++i) {
    values[i] = stored_component(stored.data() + 4 * i);
    if (!std::isfinite(values[i])) return std::nullopt;
    squares += static_cast<double>(values[i]) * static_cast<double>(values[i]);
  }
  if (!is_unit(squares)) return std::nullopt;
  return values;
}

// Reads 384 query values without a size check, so the caller must pass at least that many.
double decoded_score(const std::array<float, kDimensions>& stored, std::span<const float> query) {
  double dot = 0;
  for (std::size_t i = 0; i < kDimensions; ++i) dot += static_cast<double>(query[i]) * static_cast<double>(stored[i]);
  return std::clamp(dot, -1.0, 1.0);
}

sql::SqlResult<EntryRow> row_to_json(const sql::Row& row) {
  EntryRow entry;
  ZV_TRY_ASSIGN(entry.source_kind, row.text(1));
  ZV_TRY_ASSIGN(entry.source_id, row.text(2));
  ZV_TRY_ASSIGN(entry.document_id, row.optional_text(3));
  ZV_TRY_ASSIGN(entry.kind, row.text(4));
  ZV_TRY_ASSIGN(entry.anchor, row.optional_text(5));
  ZV_TRY_ASSIGN(entry.start_ms, row.optional_integer(6));
  ZV_TRY_ASSIGN(entry.end_ms, row.optional_integer(7));
  ZV_TRY_ASSIGN(entry.body, row.text(8));
  // An absent field is written as null and thereby differs from an empty text in the fingerprint.
  const auto or_null = [](const auto& value) { return value ? core::json::Value(*value) : core::json::Value(nullptr); };
  const core::json::Value fields(
      core::json::Array{core::json::Value(entry.source_kind), core::json::Value(entry.source_id),
                        or_null(entry.document_id), core::json::Value(entry.kind), or_null(entry.anchor),
                        or_null(entry.start_ms), or_null(entry.end_ms), core::json::Value(entry.body)});
  // The JSON array keeps field borders apart, so "ab","c" and "a","bc" hash differently. Changing
  // the order or number of fields changes every fingerprint. The rowid stays out, so the same
  // content under a new rowid keeps its fingerprint.
  entry.fingerprint = core::text::sha256_hex(*core::json::write(fields));
  ZV_TRY_ASSIGN(entry.rowid, row.integer(0));
  return entry;
}

}  // namespace zelvan::semantic
