/*
 * Folds the inputs of several part requests into one GatheredInputs, compares requests, and
 * derives an output budget from segment texts. gather_request drives the fold: segments first,
 * then source groups and audio sources, then explicit task fields. The first failure ends it and
 * leaves in `into` what was already added, so a caller that must keep the earlier state needs a
 * copy. json_equal decides throughout whether a value met again is the same one. The order of
 * requests matters, since a segment can join only the one directly before it.
 */
#include "generation/job_records/request_inputs.h"

#include "generation/job_records/request_sources.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "generation/job_records/attempt_answers.h"
#include "generation/note_delta/explicit_fields.h"

namespace zelvan::generation_jobs {
namespace {

// Whether two segments agree in every member but "text".
bool same_but_text(const Value& a, const Value& b) {
  // The counts must agree because the loop below walks only the members of a: without this check
  // {"id":"b"} would match {"id":"b","speaker":1}.
  const auto count_others = [](const Value& segment) {
    return std::count_if(segment.as_object().begin(), segment.as_object().end(),
                         [](const core::json::Member& m) { return m.name != "text"; });
  };
  if (count_others(a) != count_others(b)) return false;
  for (const core::json::Member& m : a.as_object()) {
    if (m.name == "text") continue;
    const Value* other = b.find(m.name);
    if (other == nullptr || !json_equal(m.value, *other)) return false;
  }
  return true;
}

// Unicode scalar values of valid UTF-8: every byte that does not continue a sequence.
std::uint64_t scalar_count(std::string_view text) {
  // A byte of the form 10xxxxxx continues a sequence: of the bytes C3 A9 the first is counted and
  // the second is not, which gives one character.
  return static_cast<std::uint64_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

bool json_equal(const Value& a, const Value& b) {
  // Values of different kinds are unequal at once, so 1 and 1.0 differ, and the cases below may
  // use the same accessor on both sides.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case core::json::Kind::Float:
      return a.as_float().value == b.as_float().value;
    case core::json::Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), json_equal);
    }
    case core::json::Kind::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      return std::all_of(x.begin(), x.end(), [&](const core::json::Member& m) {
        const Value* other = b.find(m.name);
        return other != nullptr && json_equal(m.value, *other);
      });
    }
    default:
      return a == b;
  }
}

bool requests_equal(const Value& a, const Value& b) {
  if (json_equal(a, b)) return true;
  if (!a.is_object() || !b.is_object() || a.as_object().size() != b.as_object().size()) return false;
  // Sets drop order and repetition, so ["a","b"] and ["b","a","a"] agree.
  const auto as_set = [](const Value& list, std::set<std::string>& out) {
    if (!list.is_array()) return false;
    for (const Value& element : list.as_array()) {
      if (element.is_string()) out.insert(element.as_string());
    }
    return true;
  };
  for (const core::json::Member& m : a.as_object()) {
    const Value* other = b.find(m.name);
    if (other == nullptr) return false;
    if (m.name == "audio_sources") {
      std::set<std::string> x;
      std::set<std::string> y;
      if (!as_set(m.value, x) || !as_set(*other, y) || x != y) return false;
    } else if (!json_equal(m.value, *other)) {
      return false;
    }
  }
  return true;
}

EngineResult<void> collect_segments(std::vector<Value>& list, const core::json::Array& segments) {
  for (const Value& segment : segments) {
    const Value* text = segment.is_object() ? segment.find("text") : nullptr;
    if (text == nullptr || !text->is_string()) return engine_failure(EngineError::InvalidConfig);
    // The last entry may come from an earlier call, so a segment cut at the border of two requests
    // is joined again. It must be an object with a text, which holds for every entry this function
    // appends.
    if (!list.empty() && same_but_text(list.back(), segment)) {
      list.back().find("text")->as_string().append(text->as_string());
      continue;
    }
    list.push_back(segment);
  }
  return {};
}

EngineResult<void> group_sources(const Value& request, GatheredInputs& into) {
  if (const Value* groups = request.find("source_groups")) {
    if (!groups->is_object()) return engine_failure(EngineError::InvalidEvidence);
    for (const core::json::Member& m : groups->as_object()) {
      // try_emplace leaves an existing entry alone and returns it, so the first value stands and a
      // later one is only compared with it.
      const auto [at, inserted] = into.source_groups.try_emplace(m.name, m.value);
      if (!inserted && !json_equal(at->second, m.value)) return engine_failure(EngineError::InvalidEvidence);
    }
  }
  if (const Value* audio = request.find("audio_sources")) {
    if (!audio->is_array()) return engine_failure(EngineError::InvalidEvidence);
    for (const Value& id : audio->as_array()) {
      if (!id.is_string()) return engine_failure(EngineError::InvalidEvidence);
      into.audio_sources.insert(id.as_string());
    }
  }
  return {};
}

EngineResult<void> merge_explicit_task_fields(const Value& request, GatheredInputs& into) {
  const Value* fields = request.find("explicit_task_fields");
  if (fields == nullptr) return {};
  if (!fields->is_object()) return engine_failure(EngineError::InvalidEvidence);
  for (const core::json::Member& m : fields->as_object()) {
    const auto [at, inserted] = into.explicit_task_fields.try_emplace(m.name, m.value);
    // Only a differing value reaches the merge, so gathering the same group again does not add its
    // records twice.
    if (!inserted && !json_equal(at->second, m.value)) ZV_TRY(note_delta::merge_explicit_group(at->second, m.value));
  }
  return {};
}

EngineResult<void> gather_request(const Value& request, GatheredInputs& into) {
  const Value* segments = request.is_object() ? request.find("segments") : nullptr;
  if (segments == nullptr || !segments->is_array()) return engine_failure(EngineError::InvalidConfig);
  ZV_TRY(collect_segments(into.segments, segments->as_array()));
  ZV_TRY(group_sources(request, into));
  return merge_explicit_task_fields(request, into);
}

EngineResult<void> set_max_output_tokens(Value& request, std::uint64_t context_tokens) {
  const Value* segments = request.is_object() ? request.find("segments") : nullptr;
  if (segments == nullptr || !segments->is_array()) return engine_failure(EngineError::InvalidConfig);
  std::uint64_t chars = 0;
  for (const Value& segment : segments->as_array()) {
    const Value* text = segment.is_object() ? segment.find("text") : nullptr;
    // A segment without a text adds no characters and is no failure here, unlike in
    // collect_segments.
    if (text != nullptr && text->is_string()) chars += scalar_count(text->as_string());
  }
  std::uint64_t budget = 0;
  if (is_events_request(request)) {
    // At 320 characters the formula gives 128 + 128 = 256, so it takes over from the fixed value
    // without a jump. 10000 characters give 4128, which a context of 4096 cuts to 2048.
    budget = chars < 320 ? 256 : std::min(chars * 2 / 5 + 128, std::max<std::uint64_t>(context_tokens / 2, 512));
  } else {
    const Value* images = request.find("images");
    const bool has_images = images != nullptr && images->is_array() && !images->as_array().empty();
    const std::uint64_t base = has_images ? 1024 : chars + 128;
    const std::uint64_t cap = context_tokens > 2048 ? 1024 : 512;
    // The floor comes after the cap: 50 characters give 178 and are raised to 256, while 700 give
    // 828 and stay below a cap of 1024.
    budget = std::max<std::uint64_t>(std::min(base, cap), 256);
  }
  request.set("max_output_tokens", budget);
  return {};
}

EngineResult<std::uint64_t> segment_text_bytes(const Value& request) {
  const Value* segments = request.is_object() ? request.find("segments") : nullptr;
  if (segments == nullptr || !segments->is_array()) return engine_failure(EngineError::InvalidEvidence);
  return segment_text_bytes(segments->as_array());
}

}  // namespace zelvan::generation_jobs
