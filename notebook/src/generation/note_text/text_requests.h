// Note-text requests: a generation request switched to plain-text records,
// its passage form whose answers end at the model's own end of sequence, the
// alternative passage contracts derived from it, and a due-date pattern
// limited to the dates its source states.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "json/value.h"

namespace zelvan::note_text {

extern const std::string_view kNotesPrompt;         // 14 lines
extern const std::string_view kImagePrompt;         // "notes-text-v1" image chunks
extern const std::string_view kVisualPrompt;        // "notes-visual-v2" image chunks
extern const std::string_view kImagePattern;        // "notes-text-v1" image chunks
inline constexpr std::string_view kDatePattern = "[0-9]{4}-[0-9]{2}-[0-9]{2}";
// The notes prompt without its "END" line, for answers that end on their own.
std::string passages_prompt();

// Switches the request and its chunks to "notes-text-v1".
void apply_text_contract(core::json::Value& request);
// Turns a switched request into passage chunks ("notes-text-passages-v6")
// and visual image chunks; the first chunk whose input cannot be prepared
// ends it with that error.
EngineResult<void> build_passages_request(core::json::Value& request);
// A copy of a passages request for another passage input contract, or
// nothing when it cannot be made or would not differ.
std::optional<core::json::Value> retarget_passages_request(const core::json::Value& request,
                                                           std::string_view input_contract, bool task_requirements);

// Walks the retargeted alternatives of a request: each candidate contract
// with the flag false, then true.
class RetargetCandidates {
 public:
  RetargetCandidates(const core::json::Value& request, std::vector<std::string> candidates);
  struct Candidate {
    core::json::Value request;
    std::string input_contract;
    bool task_requirements = false;
  };
  // The next alternative, handed out only when `accept` is set; the end is nothing.
  std::optional<Candidate> next(bool accept);

 private:
  const core::json::Value& request_;
  std::vector<std::string> candidates_;
  std::size_t next_ = 0;  // position over (candidate, flag) pairs
};

// Gives a "notes-text-v1" request without a pattern one whose due records
// may carry only the calendar dates its segments state.
void fill_output_regex(core::json::Value& request);

}  // namespace zelvan::note_text
