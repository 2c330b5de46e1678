/*
 * Folds the chunk requests of a plan back into one source view, called once per chunk with
 * containers the caller keeps between calls. Segments depend on chunk order, because only the last
 * joined one can be continued; groups and audio ids gather by key.
 */
#include "generation_jobs/chunk_sources.h"

namespace zelvan::generation_jobs {
namespace {

using core::json::Value;

// Both values must be objects, which collect_segments checks before a segment reaches the list.
bool same_but_text(const Value& a, const Value& b) {
  const auto others = [](const Value& segment) {
    core::json::Object members;
    for (const core::json::Member& member : segment.as_object()) {
      if (member.name != "text") members.push_back(member);
    }
    return members;
  };
  return others(a) == others(b);
}

}  // namespace

EngineResult<void> collect_segments(core::json::Array& joined, const Value& segments) {
  if (!segments.is_array()) return engine_failure(EngineError::InvalidConfig, "segments is not a list");
  for (const Value& segment : segments.as_array()) {
    const Value* text = segment.is_object() ? segment.find("text") : nullptr;
    if (text == nullptr || !text->is_string()) return engine_failure(EngineError::InvalidConfig, "segment without text");
    // Only the last entry is compared, so a matching segment further back is not extended: "Hel"
    // then "lo." gives "Hello.".
    if (!joined.empty() && same_but_text(joined.back(), segment)) {
      joined.back().find("text")->as_string() += text->as_string();
    } else {
      joined.push_back(segment);
    }
  }
  return {};
}

EngineResult<void> group_sources(const Value& chunk, Value& groups, std::set<std::string>& audio) {
  if (const Value* chunk_groups = chunk.find("source_groups"); chunk_groups != nullptr && chunk_groups->is_object()) {
    for (const core::json::Member& member : chunk_groups->as_object()) {
      const Value* known = groups.find(member.name);
      // Repeating a group is fine: "a":0 twice passes, "a":0 then "a":2 fails.
      if (known != nullptr && !(*known == member.value)) {
        return engine_failure(EngineError::InvalidEvidence, "one segment in two groups");
      }
      if (known == nullptr) groups.set(member.name, member.value);
    }
  }
  if (const Value* sources = chunk.find("audio_sources"); sources != nullptr && sources->is_array()) {
    for (const Value& id : sources->as_array()) {
      if (id.is_string()) audio.insert(id.as_string());
    }
  }
  return {};
}

}  // namespace zelvan::generation_jobs
