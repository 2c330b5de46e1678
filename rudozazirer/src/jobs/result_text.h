// Result texts of the library's exports: a JSON object in a block of the
// standard heap that the caller releases with the library's free function,
// and the failures that the workers map to the result codes of each family.
#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace rudozazirer {

// An internal step failed; `code` is a short snake_case text ("audio_invalid",
// "config_invalid", "cancelled", ...) that the worker's outermost handler
// maps to the family's result code.
class Failure : public std::exception {
 public:
  explicit Failure(const char* code) : code_(code) {}
  const char* what() const noexcept override { return code_; }
  std::string_view code() const { return code_; }

 private:
  const char* code_;
};

// Failure("cancelled") once the job's cancel flag is set.
inline void check_cancel(const std::atomic<bool>& cancelled) {
  if (cancelled.load()) throw Failure("cancelled");
}

// A copy of `json` in a fresh malloc'd block with its NUL; null when that
// allocation fails.
char* make_result_text(std::string_view json) noexcept;

// {"error":"<code>"}.
std::string error_json(std::string_view code);
// make_result_text(error_json(code)), without throwing.
char* error_result(std::string_view code) noexcept;

// The result text of a worker's answer: {"error":"memory_pressure"} when
// the worker did not run (nothing) or could not make its text (empty).
char* worker_result(const std::optional<std::string>& text) noexcept;

// Appends `value` in the general form of printf's "%.<digits>g", whatever
// the process locale.
void append_number(std::string& out, double value, int significant_digits);

}  // namespace rudozazirer
