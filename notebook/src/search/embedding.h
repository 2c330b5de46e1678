// Embedding vectors as the meaning index keeps them: 384 32-bit floats of
// unit length, stored as 1536 little-endian bytes; the similarity of a
// stored vector with a query vector; and the fingerprint that tells whether
// an entry changed after it was handed out for embedding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "sql/run.h"

namespace zelvan::semantic {

inline constexpr std::size_t kDimensions = 384;
inline constexpr std::size_t kVectorBytes = kDimensions * 4;
// How far a vector's squared length may lie from 1.
inline constexpr double kUnitTolerance = 0.002;

// 384 finite values whose squares, summed in double precision in order,
// lie within the tolerance of 1.
bool is_valid_embedding(std::span<const float> vector);

// The stored form of a vector.
sql::Bytes vector_blob(std::span<const float> vector);

// The dot product of a stored vector with the first (at most 384) values of
// the query, clamped to [-1, 1]; authentication_failed for a stored vector
// that is not 1536 bytes of a finite unit vector.
EngineResult<double> vector_score(std::span<const std::uint8_t> stored, std::span<const float> query);

// A stored vector's values, checked once for many queries: none unless the
// blob is 1536 bytes of a finite unit vector.
std::optional<std::array<float, kDimensions>> decode_vector(std::span<const std::uint8_t> stored);
// The score of a decoded vector with a query of 384 values, computed as
// `vector_score` computes it from the blob.
double decoded_score(const std::array<float, kDimensions>& stored, std::span<const float> query);

// One entry row as the meaning index reads it.
struct EntryRow {
  std::int64_t rowid = 0;
  std::string source_kind;
  std::string source_id;
  std::optional<std::string> document_id;
  std::string kind;
  std::optional<std::string> anchor;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::string body;
  std::string fingerprint;  // SHA-256 hex of the compact JSON of the eight fields after the rowid
};

// Reads columns rowid, source_kind, source_id, document_id, kind, anchor,
// start_ms, end_ms, body in this order.
sql::SqlResult<EntryRow> row_to_json(const sql::Row& row);

}  // namespace zelvan::semantic
