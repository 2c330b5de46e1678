// The text tokenizer that the user interface calls before it embeds a text:
// it loads the embedding model's tokenizer file (the one file the build
// expects, by size and digest), keeps it in a process-wide cache and cuts a
// text into overlapping windows of token ids with their byte ranges.
//
// None of this touches the open notebook or takes the engine's lock: any
// thread may call it at any time. It is background work, so it stops while
// a recording holds capture priority.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "common/expected.h"
#include "text_tokenizer/bert_tokenizer.h"
#include "text_tokenizer/token_window.h"

namespace zelvan::text_tokenizer {

enum class TokenizerError {
  ConfigInvalid,
  TextInvalid,
  Cancelled,
  ModelUnavailable,
  ModelInvalid,
  RuntimeUnavailable,
};
// "config_invalid", "text_invalid", ...
std::string_view error_code(TokenizerError error);

template <class T>
using TokenizerResult = core::Expected<T, TokenizerError>;

using CancelQuery = std::int32_t (*)(std::uint64_t job);

// One poll: the caller's cancellation query for its job, then the capture
// priority against the generation read when the work began.
class Poll {
 public:
  Poll(std::uint64_t job, CancelQuery is_cancelled, CaptureGate gate)
      : job_(job), is_cancelled_(is_cancelled), gate_(gate) {}
  TokenizerResult<void> check_cancelled() const;

 private:
  std::uint64_t job_;
  CancelQuery is_cancelled_;
  CaptureGate gate_;
};

// The cached tokenizer of `path` while its file is unchanged, else the file
// read (without following a link), checked against the expected size and
// digest, built and cached.
TokenizerResult<std::shared_ptr<const BertTokenizer>> load_tokenizer(const std::string& path, const Poll& poll);

// At most 256 ids a window: the classifier id, up to 254 ids of the text and
// the separator id. Windows advance by 222 tokens; the first begins at byte
// 0 and the last reaches the end of the text.
TokenizerResult<std::vector<TokenWindow>> token_windows(const BertTokenizer& tokenizer, std::string_view text,
                                                        const Poll& poll);

// The whole answer of the tokenize export: {"bytes":N,"windows":[...]} or
// {"error":"CODE"}. `tokenizer_path` and `text` may be null.
std::string tokenize(std::uint64_t job, const char* tokenizer_path, const char* text, std::uint64_t text_len,
                     bool short_input, CancelQuery is_cancelled);

// Empties the cache; calls still holding the tokenizer keep it until they end.
void clear_tokenizer();

// The tokenizer file the build accepts: its size in bytes and its SHA-256 as
// 64 lower-case hexadecimal digits.
struct ExpectedFile {
  std::uint64_t size = 0;
  std::string sha256;
};
ExpectedFile expected_file();

namespace testing {
// Tests accept their own tokenizer files.
void set_expected_file(ExpectedFile file);
void reset_expected_file();
// Marks the cache lock broken, as a thread failing while holding it would.
void break_cache_lock();
void repair_cache_lock();
// How many times a tokenizer file has been read since the process began.
std::uint64_t file_reads();
}  // namespace testing

}  // namespace zelvan::text_tokenizer
