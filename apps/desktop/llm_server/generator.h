// The model of the server and the one worker thread that runs it:
// generations run one after another on the worker, each first making its
// chat's prompt and counting it against the context, then handing its text
// on in whole code points and stopping at the next token once told to.
#pragma once

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "options.h"

struct llama_model;
struct llama_context;
struct llama_sampler;
struct llama_vocab;

namespace zelvan::llm_server {

struct ChatMessage {
  std::string role;
  std::string content;
};

enum class Finish { stop, length };

struct Generation {
  std::vector<ChatMessage> messages;
  // The grammar the answer must follow, or empty.
  std::string grammar;
  float temperature = 0.0f;
  std::uint32_t seed = 0;
  // None: until the context is full.
  std::optional<std::int64_t> maxTokens;
};

// A chat the model's prompt cannot be made of as it asks.
struct PromptRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct GenerationEnd {
  // A failure's text, or nothing after an answer.
  std::optional<std::string> failure;
  // Why the request was not begun (its prompt does not fit the context).
  std::optional<std::string> refused;
  Finish finish = Finish::stop;
  std::int64_t completionTokens = 0;
};

// Called on the worker thread: `started` with the prompt's token count
// before the first piece, unless the request is refused.
struct GenerationSink {
  std::function<void(std::int64_t promptTokens)> started;
  std::function<void(std::string text)> piece;
  std::function<void(GenerationEnd end)> done;
};

// Bytes in, valid UTF-8 out: an unfinished sequence waits for its next
// bytes, a malformed one becomes U+FFFD.
class Utf8Joiner {
 public:
  std::string add(std::string_view bytes);
  // What is left once no byte follows.
  std::string finish();

 private:
  std::string pending_;
};

class Generator {
 public:
  // The model and its context, or the reason they did not load.
  static std::variant<std::unique_ptr<Generator>, std::string> load(const ServerOptions& options);
  ~Generator();
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // The prompt of a chat by the model's template (chatml when it has
  // none), as tokens, in time linear in its length. Control tokens come
  // from the template only: the text of one in a message stays text.
  // Throws `PromptRefusal` for a role holding such a text. Once `stop` is
  // raised the tokenizing ends at its next piece, with the tokens so far.
  std::vector<std::int32_t> prompt(const std::vector<ChatMessage>& messages,
                                   const std::atomic<bool>* stop = nullptr) const;
  std::uint32_t contextTokens() const { return contextTokens_; }
  // Whether the chat surely does not fit the context, told without making
  // its prompt: its texts (the contents and the template's own text of
  // every message) are longer than the context holds at its most compact
  // (the longest text one token stands for), or the control tokens that
  // the template gives every message fill it alone.
  bool cannotFit(const std::vector<ChatMessage>& messages) const;
  // The refusal of a prompt that does not fit.
  std::string unfitting() const;
  // Whether the grammar parses for this model's vocabulary.
  bool grammarValid(const std::string& grammar) const;

  // Queues a generation; `stop` ends it at the next token.
  void start(Generation generation, std::shared_ptr<std::atomic<bool>> stop, GenerationSink sink);

 private:
  struct Job {
    Generation generation;
    std::shared_ptr<std::atomic<bool>> stop;
    GenerationSink sink;
  };
  // Token texts by length, and their first bytes.
  class Texts {
   public:
    void add(const std::string& text);
    // The length of the longest of them at `at` in `text`, or 0.
    std::size_t at(std::string_view text, std::size_t at) const;
    // Whether one of them begins before `at` and ends after it.
    bool across(std::string_view text, std::size_t at) const;
    bool within(std::string_view text) const;

   private:
    std::map<std::size_t, std::set<std::string, std::less<>>> byLength_;
    std::bitset<256> starts_;
  };
  // A span of the prompt's text, tokenized with control token texts read
  // as those tokens or as text.
  struct Part {
    std::size_t from = 0;
    std::size_t to = 0;
    bool special = true;
  };
  Generator() = default;
  void learnVocabulary();
  // What the template adds for each message at the least, over the roles
  // it knows and one it does not.
  void learnTemplate();
  std::string templated(const std::vector<ChatMessage>& messages) const;
  std::vector<Part> parts(const std::string& text, const std::vector<ChatMessage>& messages) const;
  void tokenize(std::string_view text, bool start, bool special, std::vector<std::int32_t>& out,
                const std::atomic<bool>* stop) const;
  std::vector<std::size_t> cuts(std::string_view text, bool special) const;
  // Whether the tokens of `text` up to `at` and from `at` are surely those
  // of the whole text there.
  bool cleanCut(std::string_view text, std::size_t at, bool special) const;
  void work();
  GenerationEnd run(Job& job);

  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
  const llama_vocab* vocab_ = nullptr;
  std::uint32_t contextTokens_ = 0;
  std::uint32_t batchTokens_ = 0;
  std::size_t longestToken_ = 1;
  // The texts of the control and user-defined tokens (never cut), and of
  // the tokens that only the template may give (control and unknown).
  Texts specials_;
  Texts controls_;
  // The texts of the control and user-defined tokens that the runtime
  // reads as one piece of the prompt, without taking white space from
  // before or after them: the text may be cut before them.
  Texts cutsBefore_;
  // The least the template adds for a message of each role it knows, and
  // of any other: bytes of its own text, and control tokens.
  struct MessageCost {
    std::size_t bytes = 0;
    std::size_t controls = 0;
  };
  static constexpr const char* kRoles[] = {"system", "user", "assistant"};
  MessageCost roleCosts_[3];
  MessageCost otherCost_;
  const MessageCost& costOf(const std::string& role) const;
  // The tokens an answer writes other than the grammar reads them (a
  // control token is read as its text and written as nothing): never
  // sampled under a grammar, so that what it holds the answer to is what
  // the answer says.
  std::vector<std::int32_t> unwritten_;
  // The tokens whose text is not whole UTF-8 characters, with that text:
  // under a grammar they are taken only where they go on to valid UTF-8.
  std::unordered_map<std::int32_t, std::string> partial_;
  // The vocabulary puts a space before every text it is given: the
  // prompt is then tokenized whole.
  bool spacePrefix_ = false;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool closing_ = false;
  std::thread worker_;
};

}  // namespace zelvan::llm_server
