// The records of generation jobs: the job (one planned run of generated
// notes over a recording, a document or a notebook), the attempt (one model
// run over one part of its plan), and the two records that travel inside
// generation commands (token measurements and PDF page manifests).
//
// Records are read from objects only. A key of the record given twice, a
// missing required key or a value of the wrong form fails the read;
// identifiers are read in every accepted UUID form and written lower-case
// and hyphenated.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"

namespace zelvan::generation_jobs {

using core::domain::Uuid;
using core::json::Decoded;
using core::json::Value;

// Other keys are passed over (and so lost on a rewrite). The three owner
// fields decide the family: a notebook id makes a notebook job, else a
// document id a document job, else it is a recording job.
struct Job {
  Uuid id{};
  std::string recording_id;              // left out when empty
  std::optional<Uuid> document_id;       // left out when none
  std::optional<Uuid> notebook_id;       // left out when none
  std::string model_id;
  std::optional<std::string> execution_model_id;  // left out when none
  std::string fingerprint;
  std::optional<std::string> source_fingerprint;  // null when none
  Value prepared;                        // the plan; objects written in key order
  std::int64_t created_at = 0;
  std::optional<std::uint64_t> context_tokens;  // null when none
  std::optional<std::uint64_t> chunk_bytes;     // null when none
  bool operator==(const Job&) const = default;
};

// Other keys are kept (the later of repeated ones) and written after
// "order" in ascending byte order, so what a later version adds survives.
struct Attempt {
  Uuid id{};
  Uuid job_id{};
  std::optional<std::string> parent;  // the job's owner id; null reads as none, none is left out
  std::uint64_t index = 0;            // the part: its position in the plan's "chunks"
  std::string raw;                    // the model output received so far
  bool complete = false;
  std::uint64_t order = 0;            // creation order in the job; 0 is not recorded
  std::map<std::string, Value> extra;
  bool operator==(const Attempt&) const = default;
};

// One token measurement of the parts [start, end). Other keys are passed over.
struct TokenGroup {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const TokenGroup&) const = default;
};

// The page manifest of one PDF attachment; any other key is refused.
struct PdfVisionManifest {
  std::string sha256;
  std::uint32_t total_pages = 0;
  bool operator==(const PdfVisionManifest&) const = default;
};

// The kept key that names the model an attempt's output came from.
inline constexpr std::string_view kModelIdKey = "model_id";

Decoded<Job> read_job(const Value& value);
Value job_to_value(const Job& job);
Decoded<Attempt> read_attempt(const Value& value);
Value attempt_to_value(const Attempt& attempt);
Decoded<TokenGroup> read_token_group(const Value& value);
Value token_group_to_value(const TokenGroup& group);
Decoded<PdfVisionManifest> read_pdf_vision_manifest(const Value& value);

// A copy of `value` whose objects, at every depth, hold their members in
// ascending byte order of their names (repeated names keep their order).
Value sorted_members(const Value& value);

}  // namespace zelvan::generation_jobs
