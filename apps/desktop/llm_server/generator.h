// The model of the server and the one worker thread that runs it: chat
// prompts are made and counted on the caller's thread, generations run one
// after another on the worker, each handing its text on in whole code
// points and stopping at the next token once told to.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  std::vector<std::int32_t> prompt;
  // The grammar the answer must follow, or empty.
  std::string grammar;
  float temperature = 0.0f;
  std::uint32_t seed = 0;
  // None: until the context is full.
  std::optional<std::int64_t> maxTokens;
};

struct GenerationEnd {
  // A failure's text, or nothing after an answer.
  std::optional<std::string> failure;
  Finish finish = Finish::stop;
  std::int64_t completionTokens = 0;
};

// Called on the worker thread.
struct GenerationSink {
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
  // none), as tokens.
  std::vector<std::int32_t> prompt(const std::vector<ChatMessage>& messages) const;
  std::uint32_t contextTokens() const { return contextTokens_; }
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
  Generator() = default;
  void work();
  GenerationEnd run(Job& job);

  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
  const llama_vocab* vocab_ = nullptr;
  std::uint32_t contextTokens_ = 0;
  std::uint32_t batchTokens_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool closing_ = false;
  std::thread worker_;
};

}  // namespace zelvan::llm_server
