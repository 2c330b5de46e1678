/*
 * Reads jobs, attempts, token groups and PDF vision manifests from JSON values, and writes the
 * first three back. One table per type ties each member name to a field and a kind, and reading
 * and writing share that table, so they cannot drift apart. A job's plan goes through
 * sorted_members when written, which makes its member order independent of how it was built.
 */
#include "generation/job_records/job_records.h"

#include <algorithm>
#include <utility>

#include "json/record.h"

namespace zelvan::generation_jobs {
namespace {

namespace field = core::json::field;
namespace kind = core::json::kind;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Write;

// Members that a table does not name do not make a read fail, so values with additional members
// can still be read.
constexpr Form kPassOver{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};
// An unknown member makes the read fail; only the manifest uses this form.
constexpr Form kStrict{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse};

// Reading takes the plan as it is and cannot fail, so the plan's inner form has to be checked by
// whoever uses it.
Decoded<Value> read_plan(const Value& value) { return value; }
Value plan_to_value(const Value& plan) { return sorted_members(plan); }

// The quoted names are the data format: after a rename, values written under the old name no
// longer fill the field. For an optional field this passes without an error, as kPassOver ignores
// the old name. A new required field would refuse every value written before it existed.
constexpr auto kJobRecord = core::json::record<Job>(
    kPassOver,
    field::required("id", &Job::id, kind::uuid),
    field::defaulted("recording_id", &Job::recording_id, kind::text, core::json::omit_default),
    field::optional("document_id", &Job::document_id, kind::uuid, Write::OmitWhenNone),
    field::optional("notebook_id", &Job::notebook_id, kind::uuid, Write::OmitWhenNone),
    field::required("model_id", &Job::model_id, kind::text),
    field::optional("execution_model_id", &Job::execution_model_id, kind::text, Write::OmitWhenNone),
    field::required("fingerprint", &Job::fingerprint, kind::text),
    field::optional("source_fingerprint", &Job::source_fingerprint, kind::text),
    // Any value, null included: only an absent plan fails.
    field::present("prepared", &Job::prepared, kind::custom(read_plan, plan_to_value)),
    field::required("created_at", &Job::created_at, kind::i64),
    field::optional("context_tokens", &Job::context_tokens, kind::u64),
    field::optional("chunk_bytes", &Job::chunk_bytes, kind::u64));

// Members without a field of their own are collected in extra and survive reading and writing.
// This is where attempt_models finds "model_id"; giving that member its own field here would take
// it out of extra.
constexpr auto kAttemptRecord = core::json::record<Attempt>(
    kPassOver,
    field::required("id", &Attempt::id, kind::uuid),
    field::required("job_id", &Attempt::job_id, kind::uuid),
    field::optional("parent", &Attempt::parent, kind::text, Write::OmitWhenNone),
    field::required("index", &Attempt::index, kind::u64),
    field::required("raw", &Attempt::raw, kind::text),
    field::required("complete", &Attempt::complete, kind::boolean),
    field::defaulted("order", &Attempt::order, kind::u64),
    field::kept(&Attempt::extra, core::json::kept_map));

constexpr auto kTokenGroupRecord = core::json::record<TokenGroup>(
    kPassOver,
    field::required("start", &TokenGroup::start, kind::u64),
    field::required("end", &TokenGroup::end, kind::u64),
    field::required("input_tokens", &TokenGroup::input_tokens, kind::u64),
    field::required("output_tokens", &TokenGroup::output_tokens, kind::u64));

constexpr auto kManifestRecord = core::json::record<PdfVisionManifest>(
    kStrict,
    field::required("sha256", &PdfVisionManifest::sha256, kind::text),
    field::required("total_pages", &PdfVisionManifest::total_pages, kind::u32));

}  // namespace

Decoded<Job> read_job(const Value& value) { return kJobRecord.read(value); }
Value job_to_value(const Job& job) { return kJobRecord.write(job); }
Decoded<Attempt> read_attempt(const Value& value) { return kAttemptRecord.read(value); }
Value attempt_to_value(const Attempt& attempt) { return kAttemptRecord.write(attempt); }
Decoded<TokenGroup> read_token_group(const Value& value) { return kTokenGroupRecord.read(value); }
Value token_group_to_value(const TokenGroup& group) { return kTokenGroupRecord.write(group); }
Decoded<PdfVisionManifest> read_pdf_vision_manifest(const Value& value) { return kManifestRecord.read(value); }

// Sorts members at every depth but keeps the order of array elements, where position carries
// meaning. For example {"b":[{"d":1,"c":2}],"a":3} becomes {"a":3,"b":[{"c":2,"d":1}]}. The input
// is left unchanged, and the recursion goes as deep as the value is nested.
Value sorted_members(const Value& value) {
  if (value.is_array()) {
    Value out = Value::array();
    out.as_array().reserve(value.as_array().size());
    for (const Value& element : value.as_array()) out.push(sorted_members(element));
    return out;
  }
  if (!value.is_object()) return value;
  core::json::Object members;
  members.reserve(value.as_object().size());
  for (const core::json::Member& member : value.as_object()) {
    members.push_back(core::json::Member{member.name, sorted_members(member.value)});
  }
  // Names compare by character code, so "B" comes before "a". The stable sort keeps members of
  // equal name in their given order, which makes the result the same on each run.
  std::stable_sort(members.begin(), members.end(),
                   [](const core::json::Member& a, const core::json::Member& b) { return a.name < b.name; });
  return Value(std::move(members));
}

}  // namespace zelvan::generation_jobs
