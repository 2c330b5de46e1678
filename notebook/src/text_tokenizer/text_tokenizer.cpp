/*
 * Answers a tokenize request with JSON: it checks the arguments, loads the tokenizer file, encodes
 * the text and cuts the tokens into overlapping windows framed by "[CLS]" and "[SEP]". The loaded
 * tokenizer is kept in a single process-wide slot, keyed by path and modification time, and shared
 * by reference count, so a running call keeps its own even when the slot is cleared or replaced. A
 * file enters the slot only after its size, digest and special ids have matched. Cancellation is
 * polled between the steps and ends the call with an error code.
 */
#include "text_tokenizer/text_tokenizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include "json/write.h"
#include "platform/file_io.h"
#include "platform/safe_folder.h"
#include "settings/model_constants.h"
#include "text/digest.h"
#include "text/utf8.h"

namespace zelvan::text_tokenizer {
namespace {

// Written into every window without a lookup; load_tokenizer refuses a file that gives these two
// tokens other ids.
constexpr std::uint32_t kClassifierId = 101;  // "[CLS]"
constexpr std::uint32_t kSeparatorId = 102;   // "[SEP]"
// With the two special tokens a full window holds 256 ids.
constexpr std::size_t kTextTokensPerWindow = 254;
// Neighbouring windows share this many tokens, so each starts 254 - 32 = 222 tokens after the one
// before.
constexpr std::size_t kRepeatedTokens = 32;
constexpr std::size_t kMostWindows = 512;
// Both text limits are in bytes, as they are compared with text_len.
constexpr std::uint64_t kLongestQuery = 512;
constexpr std::uint64_t kLongestEntryText = 65536;
constexpr std::size_t kReadPiece = 16384;

core::Unexpected<TokenizerError> failure(TokenizerError error) { return core::fail(error); }

// The process-wide cache: one slot behind one lock. A thread that fails
// while holding the lock leaves it broken for good.
struct Cache {
  std::mutex lock;
  // Once set, loading fails with RuntimeUnavailable and clearing does nothing; only
  // repair_cache_lock resets it.
  bool broken = false;
  std::string path;
  timespec modified{};
  std::shared_ptr<const BertTokenizer> tokenizer;
};

Cache& cache() {
  static Cache* instance = new Cache();  // never destroyed: exports may run during exit
  return *instance;
}

// Runs `work` under the cache lock; a failure escaping it breaks the lock.
template <class Work>
auto with_cache(Work&& work) -> decltype(work(cache())) {
  Cache& slot = cache();
  std::lock_guard<std::mutex> held(slot.lock);
  // The guard releases the mutex during unwinding, so the flag alone records that the slot may be
  // half updated. An error returned as a value passes through without breaking anything.
  try {
    return work(slot);
  } catch (...) {
    slot.broken = true;
    throw;
  }
}

std::mutex g_expected_lock;
std::optional<ExpectedFile> g_expected_override;
// Counts files that reach the reading step, including reads that then fail; a cache hit leaves it
// unchanged.
std::atomic<std::uint64_t> g_file_reads{0};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Reads the whole expected file from the opened descriptor, polling before each piece.
TokenizerResult<std::string> read_file(int fd, std::uint64_t size, const Poll& poll) {
  // The size is the expected one, already compared with the file's, so the buffer never grows with
  // whatever lies at the path.
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (std::size_t at = 0; at < bytes.size();) {
    // A file of 40000 bytes is read as 16384, 16384 and 7232, with a poll before each.
    ZV_TRY(poll.check_cancelled());
    const std::size_t piece = std::min(kReadPiece, bytes.size() - at);
    const std::span<std::uint8_t> target(reinterpret_cast<std::uint8_t*>(bytes.data() + at), piece);
    if (!core::platform::read_exact(fd, target)) return failure(TokenizerError::ModelInvalid);
    at += piece;
  }
  // The file must end here: it may have grown since its size was read.
  char extra = 0;
  ssize_t more = 0;
  do {
    // Zero means the end of the file. One byte means it is longer than expected; that and a read
    // error both make it invalid.
    more = ::read(fd, &extra, 1);
  } while (more < 0 && errno == EINTR);
  if (more != 0) return failure(TokenizerError::ModelInvalid);
  return bytes;
}

}  // namespace

std::string_view error_code(TokenizerError error) {
  switch (error) {
    case TokenizerError::ConfigInvalid: return "config_invalid";
    case TokenizerError::TextInvalid: return "text_invalid";
    case TokenizerError::Cancelled: return "cancelled";
    case TokenizerError::ModelUnavailable: return "model_unavailable";
    case TokenizerError::ModelInvalid: return "model_invalid";
    case TokenizerError::RuntimeUnavailable: return "runtime_unavailable";
  }
  // Reached only by a value outside the enumeration; the switch has no default.
  return "runtime_unavailable";
}

TokenizerResult<void> Poll::check_cancelled() const {
  // Either the caller's callback or the gate can stop the work, and both report the same error.
  // The callback is called unchecked, so run_tokenize rejects a null one before it builds a Poll.
  if (is_cancelled_(job_) != 0) return failure(TokenizerError::Cancelled);
  if (!gate_.check()) return failure(TokenizerError::Cancelled);
  return {};
}

ExpectedFile expected_file() {
  {
    // Copies the override while the lock is held, so a caller's values stay fixed even if the
    // override changes later.
    std::lock_guard<std::mutex> held(g_expected_lock);
    if (g_expected_override) return *g_expected_override;
  }
  return {settings::embedding_tokenizer_size(), std::string(settings::embedding_tokenizer_sha256())};
}

// Looks at the path, tries the cache, and only on a miss opens, reads, checks and parses the file.
// The cache lock is not held during that work, so two threads may load the same file at once; each
// returns its own tokenizer and the later store stays in the slot.
TokenizerResult<std::shared_ptr<const BertTokenizer>> load_tokenizer(const std::string& path, const Poll& poll) {
  ZV_TRY(poll.check_cancelled());
  const ExpectedFile expected = expected_file();

  // The path itself, links not followed.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return failure(TokenizerError::ModelUnavailable);
  // A symbolic link fails the regular-file test because lstat describes the link itself.
  if (!S_ISREG(named.st_mode) || static_cast<std::uint64_t>(named.st_size) != expected.size) {
    return failure(TokenizerError::ModelInvalid);
  }

  // The result has three outcomes: an error for a broken cache, an empty optional for a miss, and
  // a tokenizer for a hit. The size was compared above, so a hit needs no open or read.
  ZV_TRY_ASSIGN(std::optional<std::shared_ptr<const BertTokenizer>> cached,
                with_cache([&](Cache& slot) -> TokenizerResult<std::optional<std::shared_ptr<const BertTokenizer>>> {
                  if (slot.broken) return failure(TokenizerError::RuntimeUnavailable);
                  if (slot.tokenizer && slot.path == path && same_time(slot.modified, named.st_mtim)) {
                    return std::optional(slot.tokenizer);
                  }
                  return std::optional<std::shared_ptr<const BertTokenizer>>();
                }));
  if (cached) return *cached;

  // Opened without following a link, then checked to be the file whose
  // metadata was just read.
  const core::platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // O_NOFOLLOW reports ELOOP when a link now stands at the path, which counts as invalid rather
  // than missing. O_NONBLOCK keeps the open from waiting if a FIFO has taken the file's place.
  if (file.get() < 0) return failure(errno == ELOOP ? TokenizerError::ModelInvalid : TokenizerError::ModelUnavailable);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return failure(TokenizerError::ModelUnavailable);
  // Device and inode together identify a file, so one swapped in after lstat is caught. The size
  // is not compared again because read_file demands the exact length.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return failure(TokenizerError::ModelInvalid);
  }
  g_file_reads.fetch_add(1);
  ZV_TRY_ASSIGN(std::string bytes, read_file(file.get(), expected.size, poll));

  // Comes before parsing, so from_description sees only bytes with the expected digest.
  if (core::text::sha256_hex(std::string_view(bytes)) != expected.sha256) return failure(TokenizerError::ModelInvalid);
  ZV_TRY(poll.check_cancelled());

  auto built = BertTokenizer::from_description(bytes);
  if (!built) return failure(TokenizerError::ModelInvalid);
  // A missing token gives an empty optional, which differs from either id and is refused too.
  if (built->token_id("[CLS]") != kClassifierId || built->token_id("[SEP]") != kSeparatorId) {
    return failure(TokenizerError::ModelInvalid);
  }
  auto tokenizer = std::make_shared<const BertTokenizer>(std::move(*built));
  ZV_TRY(poll.check_cancelled());

  ZV_TRY(with_cache([&](Cache& slot) -> TokenizerResult<void> {
    // The slot may have broken since the first look; the call then fails although its tokenizer is
    // ready.
    if (slot.broken) return failure(TokenizerError::RuntimeUnavailable);
    slot.path = path;
    slot.modified = named.st_mtim;
    slot.tokenizer = tokenizer;
    return {};
  }));
  return tokenizer;
}

TokenizerResult<std::vector<TokenWindow>> token_windows(const BertTokenizer& tokenizer, std::string_view text,
                                                        const Poll& poll) {
  ZV_TRY(poll.check_cancelled());
  const std::vector<EncodedToken> tokens = tokenizer.encode(text);
  ZV_TRY(poll.check_cancelled());
  const std::size_t count = tokens.size();
  // Text made only of white space or dropped characters gives no tokens and is refused.
  if (count == 0) return failure(TokenizerError::TextInvalid);

  // Bytes of the form 10xxxxxx continue a UTF-8 character, so an offset pointing at one would cut
  // it.
  const auto on_boundary = [&](std::size_t offset) {
    return offset == 0 || offset == text.size() ||
           (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80);
  };
  std::vector<TokenWindow> windows;
  for (std::size_t start = 0;;) {
    ZV_TRY(poll.check_cancelled());
    // With 300 tokens the first window takes 0 to 253 and the second 222 to 299; exactly 254
    // tokens make a single window.
    const std::size_t end = std::min(count, start + kTextTokensPerWindow);
    const bool more = count > start + kTextTokensPerWindow;
    // The first window starts at byte 0 and the last ends at the end of the text, so leading and
    // trailing white space is covered although it has no tokens.
    const std::size_t start_byte = start == 0 ? 0 : tokens[start].start_byte;
    const std::size_t end_byte = more ? tokens[end - 1].end_byte : text.size();
    if (start_byte >= end_byte || end_byte > text.size() || !on_boundary(start_byte) || !on_boundary(end_byte)) {
      return failure(TokenizerError::TextInvalid);
    }
    TokenWindow window{start_byte, end_byte, {}};
    window.ids.reserve(end - start + 2);
    window.ids.push_back(kClassifierId);
    for (std::size_t i = start; i < end; ++i) window.ids.push_back(tokens[i].id);
    window.ids.push_back(kSeparatorId);
    windows.push_back(std::move(window));
    // Tested after adding, so 512 windows pass and a 513th fails the whole text instead of cutting
    // it short.
    if (windows.size() > kMostWindows) return failure(TokenizerError::TextInvalid);
    if (!more) break;
    // Only reached after a full window, so the start always moves forward.
    start = end - kRepeatedTokens;
  }
  return windows;
}

namespace {

// The codes are plain lower-case words, so they need no JSON escaping.
std::string error_answer(TokenizerError error) { return "{\"error\":\"" + std::string(error_code(error)) + "\"}"; }

TokenizerResult<std::string> run_tokenize(std::uint64_t job, const char* tokenizer_path, const char* text,
                                          std::uint64_t text_len, bool short_input, CancelQuery is_cancelled) {
  // Comes first because every later step polls through this callback.
  if (is_cancelled == nullptr) return failure(TokenizerError::ConfigInvalid);
  const std::uint64_t limit = short_input ? kLongestQuery : kLongestEntryText;
  if (tokenizer_path == nullptr || text == nullptr || text_len == 0 || text_len > limit) {
    return failure(TokenizerError::TextInvalid);
  }
  // Declared before poll, so the gate outlives it.
  auto gate = CaptureGate::begin(true);
  if (!gate) return failure(TokenizerError::Cancelled);
  const Poll poll(job, is_cancelled, *gate);
  ZV_TRY(poll.check_cancelled());

  const std::string path(tokenizer_path);
  if (!core::text::is_valid_utf8(path)) return failure(TokenizerError::ConfigInvalid);
  const std::string_view input(text, static_cast<std::size_t>(text_len));
  // Encoding requires well-formed UTF-8, so this must come before token_windows.
  if (!core::text::is_valid_utf8(input)) return failure(TokenizerError::TextInvalid);

  ZV_TRY_ASSIGN(std::shared_ptr<const BertTokenizer> tokenizer, load_tokenizer(path, poll));
  ZV_TRY_ASSIGN(std::vector<TokenWindow> windows, token_windows(*tokenizer, input, poll));
  // A cancellation that arrives during encoding still wins over a finished result.
  ZV_TRY(poll.check_cancelled());

  core::json::Value list = core::json::Value::array();
  list.as_array().reserve(windows.size());
  for (const TokenWindow& window : windows) list.push(window_to_value(window));
  core::json::Object answer;
  answer.push_back({"bytes", core::json::Value(text_len)});
  answer.push_back({"windows", std::move(list)});
  auto written = core::json::write(core::json::Value(std::move(answer)));
  if (!written) return failure(TokenizerError::RuntimeUnavailable);
  return std::move(*written);
}

}  // namespace

std::string tokenize(std::uint64_t job, const char* tokenizer_path, const char* text, std::uint64_t text_len,
                     bool short_input, CancelQuery is_cancelled) {
  // Success and failure both come back as a JSON object; a failure has the single member "error".
  auto answer = run_tokenize(job, tokenizer_path, text, text_len, short_input, is_cancelled);
  return answer ? std::move(*answer) : error_answer(answer.error());
}

void clear_tokenizer() {
  Cache& slot = cache();
  // Declared outside the block so that it outlives the lock.
  std::shared_ptr<const BertTokenizer> released;
  {
    std::lock_guard<std::mutex> held(slot.lock);
    if (slot.broken) return;
    slot.path.clear();
    slot.modified = {};
    // Leaves the slot's pointer null, so the next load misses and reads the file again.
    released = std::move(slot.tokenizer);
  }
  // A tokenizer no call holds any more is freed here, outside the lock.
}

namespace testing {
void set_expected_file(ExpectedFile file) {
  std::lock_guard<std::mutex> held(g_expected_lock);
  // Stays in force for every later load until reset_expected_file is called.
  g_expected_override = std::move(file);
}
void reset_expected_file() {
  std::lock_guard<std::mutex> held(g_expected_lock);
  g_expected_override.reset();
}
void break_cache_lock() {
  std::lock_guard<std::mutex> held(cache().lock);
  cache().broken = true;
}
void repair_cache_lock() {
  std::lock_guard<std::mutex> held(cache().lock);
  // Clears only the flag; whatever the slot holds stays and can be served again.
  cache().broken = false;
}
std::uint64_t file_reads() { return g_file_reads.load(); }
}  // namespace testing

}  // namespace zelvan::text_tokenizer
