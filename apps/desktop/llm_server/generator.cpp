#include "generator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "ggml-backend.h"
#include "llama.h"

namespace zelvan::llm_server {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The runtime's SentencePiece tokenizer grows its output by exactly one
// step for every byte it gives as a byte token, copying all it has made so
// far: one call costs the square of the tokens it gives. The prompt is
// therefore tokenized in pieces of about this many bytes, cut where the
// runtime's own reading of the whole text begins a new piece (before a
// control token's text, before a space that ends a word), and in a
// stretch of this many bytes without such a place, before white space or
// anywhere between characters.
constexpr std::size_t kPiece = 256;

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the UTF-8 sequence a lead byte starts; 0 for a byte that
// starts none.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether the continuation byte at `index` of a sequence is allowed after
// `lead` (the narrower second-byte ranges keep out overlong forms,
// surrogates and code points beyond U+10FFFF).
bool continues(unsigned char lead, std::size_t index, unsigned char byte) {
  if (index == 1) {
    if (lead == 0xE0) return byte >= 0xA0 && byte <= 0xBF;
    if (lead == 0xED) return byte >= 0x80 && byte <= 0x9F;
    if (lead == 0xF0) return byte >= 0x90 && byte <= 0xBF;
    if (lead == 0xF4) return byte >= 0x80 && byte <= 0x8F;
  }
  return byte >= 0x80 && byte <= 0xBF;
}

ggml_type cacheType(CacheType type) { return type == CacheType::q8_0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16; }

llama_flash_attn_type flashAttention(FlashAttention mode) {
  switch (mode) {
    case FlashAttention::on:
      return LLAMA_FLASH_ATTN_TYPE_ENABLED;
    case FlashAttention::off:
      return LLAMA_FLASH_ATTN_TYPE_DISABLED;
    case FlashAttention::automatic:
      break;
  }
  return LLAMA_FLASH_ATTN_TYPE_AUTO;
}

std::string piece(const llama_vocab* vocab, llama_token token) {
  std::string out(64, '\0');
  std::int32_t n = llama_token_to_piece(vocab, token, out.data(), static_cast<std::int32_t>(out.size()), 0, false);
  if (n < 0) {
    out.assign(static_cast<std::size_t>(-n), '\0');
    n = llama_token_to_piece(vocab, token, out.data(), static_cast<std::int32_t>(out.size()), 0, false);
  }
  out.resize(static_cast<std::size_t>(std::max<std::int32_t>(n, 0)));
  return out;
}

// The length of the unfinished character at the end of `text`; none when
// `text` is not UTF-8 up to there.
std::optional<std::size_t> unfinishedTail(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = sequenceLength(lead);
    if (length == 0) return std::nullopt;
    for (std::size_t have = 1; have < length; ++have) {
      if (i + have == text.size()) return have;
      if (!continues(lead, have, static_cast<unsigned char>(text[i + have]))) return std::nullopt;
    }
    i += length;
  }
  return 0;
}

// A sampler that keeps the answer valid UTF-8: the grammar reads a
// malformed sequence (past U+10FFFF, a surrogate, a lead byte of no
// character) as one character, where the reader sees a U+FFFD for each of
// its bytes, so a length the grammar holds would not hold for the reader.
// A token that would break a character, and the end while one is
// unfinished, are barred.
struct Utf8Guard {
  const llama_vocab* vocab;
  const std::unordered_map<llama_token, std::string>* partial;
  // The bytes of the unfinished character so far.
  std::string open;

  bool allowed(llama_token token) const {
    if (llama_vocab_is_eog(vocab, token)) return open.empty();
    const auto found = partial->find(token);
    if (found == partial->end()) return open.empty();
    return unfinishedTail(open + found->second).has_value();
  }

  static llama_sampler* make(const llama_vocab* vocab, const std::unordered_map<llama_token, std::string>& partial) {
    static llama_sampler_i kInterface = [] {
      llama_sampler_i calls{};
      calls.name = [](const llama_sampler*) { return "utf-8 guard"; };
      calls.accept = [](llama_sampler* sampler, llama_token token) {
        auto& guard = *static_cast<Utf8Guard*>(sampler->ctx);
        if (llama_vocab_is_eog(guard.vocab, token)) return;
        const std::string text = guard.open + piece(guard.vocab, token);
        const std::size_t tail = unfinishedTail(text).value_or(0);
        guard.open = text.substr(text.size() - tail);
      };
      calls.apply = [](llama_sampler* sampler, llama_token_data_array* candidates) {
        const auto& guard = *static_cast<const Utf8Guard*>(sampler->ctx);
        for (std::size_t i = 0; i < candidates->size; ++i) {
          if (!guard.allowed(candidates->data[i].id)) candidates->data[i].logit = -INFINITY;
        }
      };
      calls.reset = [](llama_sampler* sampler) { static_cast<Utf8Guard*>(sampler->ctx)->open.clear(); };
      calls.free = [](llama_sampler* sampler) { delete static_cast<Utf8Guard*>(sampler->ctx); };
      return calls;
    }();
    return llama_sampler_init(&kInterface, new Utf8Guard{vocab, &partial, {}});
  }
};

struct SamplerFree {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};

}  // namespace

std::string Utf8Joiner::add(std::string_view bytes) {
  pending_.append(bytes);
  std::string out;
  std::size_t i = 0;
  while (i < pending_.size()) {
    const auto lead = static_cast<unsigned char>(pending_[i]);
    const std::size_t length = sequenceLength(lead);
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t have = 1;
    while (have < length && i + have < pending_.size() &&
           continues(lead, have, static_cast<unsigned char>(pending_[i + have]))) {
      ++have;
    }
    if (have == length) {
      out.append(pending_, i, length);
      i += length;
    } else if (i + have == pending_.size()) {
      break;  // the sequence goes on in a later piece
    } else {
      out += kReplacement;
      i += have;
    }
  }
  pending_.erase(0, i);
  return out;
}

std::string Utf8Joiner::finish() {
  std::string out = pending_.empty() ? std::string() : std::string(kReplacement);
  pending_.clear();
  return out;
}

std::variant<std::unique_ptr<Generator>, std::string> Generator::load(const ServerOptions& options) {
  llama_model_params modelParams = llama_model_default_params();
  std::vector<ggml_backend_dev_t> devices;
  if (options.device != "none") {
    ggml_backend_dev_t device = ggml_backend_dev_by_name(options.device.c_str());
    if (device == nullptr) return "no device named " + options.device;
    devices.push_back(device);
  }
  devices.push_back(nullptr);
  modelParams.devices = devices.data();
  modelParams.n_gpu_layers = options.device == "none" ? 0 : options.gpuLayers;
  std::unique_ptr<Generator> generator(new Generator());
  generator->model_ = llama_model_load_from_file(options.model.c_str(), modelParams);
  if (generator->model_ == nullptr) return "the model did not load";
  generator->vocab_ = llama_model_get_vocab(generator->model_);
  generator->learnVocabulary();
  generator->learnTemplate();

  llama_context_params contextParams = llama_context_default_params();
  contextParams.n_ctx = options.contextTokens;
  contextParams.n_batch = options.batchTokens;
  contextParams.n_ubatch = options.microBatchTokens;
  contextParams.n_seq_max = 1;
  contextParams.n_threads = options.threads;
  contextParams.n_threads_batch = options.threads;
  contextParams.flash_attn_type = flashAttention(options.flashAttention);
  contextParams.type_k = cacheType(options.cacheK);
  contextParams.type_v = cacheType(options.cacheV);
  contextParams.no_perf = true;
  generator->context_ = llama_init_from_model(generator->model_, contextParams);
  if (generator->context_ == nullptr) return "the model's context could not be made";
  generator->contextTokens_ = llama_n_ctx(generator->context_);
  generator->batchTokens_ = std::max<std::uint32_t>(1, llama_n_batch(generator->context_));
  generator->worker_ = std::thread([raw = generator.get()] { raw->work(); });
  return generator;
}

Generator::~Generator() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (Job& job : jobs_) job.stop->store(true);
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (context_ != nullptr) llama_free(context_);
  if (model_ != nullptr) llama_model_free(model_);
}

std::string Generator::templated(const std::vector<ChatMessage>& messages) const {
  std::vector<llama_chat_message> chat;
  chat.reserve(messages.size());
  for (const ChatMessage& message : messages) chat.push_back({message.role.c_str(), message.content.c_str()});
  const char* own = llama_model_chat_template(model_, nullptr);
  std::size_t size = 256;
  for (const ChatMessage& message : messages) size += 2 * (message.role.size() + message.content.size());
  std::string text;
  std::int32_t length = -1;
  for (const char* chosen : {own, "chatml"}) {
    if (chosen == nullptr) continue;
    text.assign(size, '\0');
    length = llama_chat_apply_template(chosen, chat.data(), chat.size(), true, text.data(),
                                       static_cast<std::int32_t>(text.size()));
    if (length > static_cast<std::int32_t>(text.size())) {
      text.assign(static_cast<std::size_t>(length), '\0');
      length = llama_chat_apply_template(chosen, chat.data(), chat.size(), true, text.data(), length);
    }
    if (length >= 0) break;
  }
  if (length < 0) throw std::runtime_error("the chat template could not be applied");
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::vector<Generator::Part> Generator::parts(const std::string& text,
                                              const std::vector<ChatMessage>& messages) const {
  const std::vector<Part> whole{{0, text.size(), true}};
  if (std::none_of(messages.begin(), messages.end(),
                   [this](const ChatMessage& message) { return controls_.within(message.content); })) {
    return whole;
  }
  // The template applied to marks in place of the contents shows its own
  // text between them; a mark is a run of unit separators no role holds.
  std::string mark = "\x1F";
  while (std::any_of(messages.begin(), messages.end(),
                     [&](const ChatMessage& message) { return message.role.find(mark) != std::string::npos; })) {
    mark += '\x1F';
  }
  std::vector<ChatMessage> marked;
  for (const ChatMessage& message : messages) {
    marked.push_back({message.role, mark + std::to_string(marked.size()) + mark});
  }
  const std::string frame = templated(marked);
  struct Piece {
    std::string_view own;
    std::size_t message = 0;  // whose content follows
  };
  std::vector<Piece> pieces;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = frame.find(mark, at);
    if (open == std::string::npos) break;
    const std::size_t digits = open + mark.size();
    const std::size_t close = frame.find(mark, digits);
    if (close == std::string::npos) break;
    const std::size_t message = std::strtoull(frame.substr(digits, close - digits).c_str(), nullptr, 10);
    if (message >= messages.size()) break;
    pieces.push_back({std::string_view(frame).substr(at, open - at), message});
    at = close + mark.size();
  }
  const std::string_view tail = std::string_view(frame).substr(at);

  // The prompt is the template's text with each content as given or, for
  // templates that trim, trimmed: only then are the contents' spans known.
  const std::string_view prompt(text);
  const auto trimmed = [](std::string_view content) {
    constexpr std::string_view space = " \t\n\v\f\r";
    const std::size_t first = content.find_first_not_of(space);
    if (first == std::string_view::npos) return std::string_view();
    return content.substr(first, content.find_last_not_of(space) - first + 1);
  };
  const auto refuse = [] { return PromptRefusal("the chat template does not keep the messages' texts apart"); };
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t position = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (prompt.substr(position, pieces[i].own.size()) != pieces[i].own) throw refuse();
    position += pieces[i].own.size();
    const std::string_view next = i + 1 < pieces.size() ? pieces[i + 1].own : tail;
    const std::string_view content = messages[pieces[i].message].content;
    const std::size_t known = spans.size();
    for (const std::string_view candidate : {content, trimmed(content)}) {
      if (prompt.substr(position, candidate.size()) == candidate &&
          prompt.substr(position + candidate.size(), next.size()) == next) {
        spans.emplace_back(position, position + candidate.size());
        break;
      }
    }
    if (spans.size() == known) throw refuse();
    position = spans.back().second;
  }
  if (prompt.substr(position) != tail) throw refuse();

  // A content holding a control token's text is read as text, together
  // with the template's own text up to the control tokens around it, so
  // that it is cut only where a whole prompt is cut too.
  const auto controlIn = [&](std::size_t from, std::size_t to, bool last) {
    std::optional<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t i = from; i < to;) {
      const std::size_t length = controls_.at(prompt, i);
      if (length == 0 || i + length > to) {
        ++i;
        continue;
      }
      found = std::pair(i, i + length);
      if (!last) break;
      i += length;
    }
    return found;
  };
  std::vector<Part> out;
  std::size_t done = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto [start, end] = spans[i];
    if (!controls_.within(prompt.substr(start, end - start))) continue;
    const std::size_t before = std::max(done, i > 0 ? spans[i - 1].second : 0);
    const std::size_t after = i + 1 < spans.size() ? spans[i + 1].first : prompt.size();
    const auto previous = controlIn(before, start, true);
    const auto next = controlIn(end, after, false);
    const std::size_t from = previous ? previous->second : before;
    const std::size_t to = next ? next->first : after;
    if (!out.empty() && !out.back().special && out.back().to == from) {
      out.back().to = to;
    } else {
      if (from > done) out.push_back({done, from, true});
      out.push_back({from, to, false});
    }
    done = to;
  }
  if (done < prompt.size()) out.push_back({done, prompt.size(), true});
  return out;
}

void Generator::learnTemplate() {
  const auto controlsIn = [this](const std::vector<std::int32_t>& tokens) {
    return static_cast<std::size_t>(std::count_if(tokens.begin(), tokens.end(), [this](std::int32_t token) {
      return (llama_vocab_get_attr(vocab_, token) & LLAMA_TOKEN_ATTR_CONTROL) != 0;
    }));
  };
  // A message of each role after one of every role: a template may put a
  // role it does not know in as text, so the empty role stands for those
  // with the roles it knows.
  const char* const roles[] = {kRoles[0], kRoles[1], kRoles[2], ""};
  MessageCost costs[4];
  for (std::size_t after = 0; after < 4; ++after) {
    for (std::size_t before = 0; before < 4; ++before) {
      const std::vector<ChatMessage> one{{roles[before], ""}};
      const std::vector<ChatMessage> two{{roles[before], ""}, {roles[after], ""}};
      const std::size_t alone = templated(one).size();
      const std::size_t both = templated(two).size();
      const std::size_t aloneControls = controlsIn(prompt(one));
      const std::size_t bothControls = controlsIn(prompt(two));
      const MessageCost cost{both > alone ? both - alone : 0, bothControls > aloneControls ? bothControls - aloneControls : 0};
      MessageCost& least = costs[after];
      least.bytes = before == 0 ? cost.bytes : std::min(least.bytes, cost.bytes);
      least.controls = before == 0 ? cost.controls : std::min(least.controls, cost.controls);
    }
  }
  otherCost_ = costs[3];
  for (std::size_t role = 0; role < 3; ++role) {
    roleCosts_[role] = costs[role];
    otherCost_.bytes = std::min(otherCost_.bytes, costs[role].bytes);
    otherCost_.controls = std::min(otherCost_.controls, costs[role].controls);
  }
}

const Generator::MessageCost& Generator::costOf(const std::string& role) const {
  for (std::size_t i = 0; i < 3; ++i) {
    if (role == kRoles[i]) return roleCosts_[i];
  }
  return otherCost_;
}

bool Generator::cannotFit(const std::vector<ChatMessage>& messages) const {
  std::uint64_t bytes = 0;
  std::uint64_t controls = 0;
  for (const ChatMessage& message : messages) {
    const MessageCost& cost = costOf(message.role);
    bytes += message.content.size() + cost.bytes;
    controls += cost.controls;
  }
  const std::uint64_t context = contextTokens_;
  return bytes > context * longestToken_ || controls >= context;
}

std::vector<std::int32_t> Generator::prompt(const std::vector<ChatMessage>& messages,
                                            const std::atomic<bool>* stop) const {
  for (const ChatMessage& message : messages) {
    if (controls_.within(message.role)) throw PromptRefusal("a message's role holds the text of a control token");
  }
  const std::string text = templated(messages);
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - 16) {
    throw std::length_error("the prompt is too long");
  }
  std::vector<std::int32_t> out;
  for (const Part& part : parts(text, messages)) {
    tokenize(std::string_view(text).substr(part.from, part.to - part.from), part.from == 0, part.special, out, stop);
  }
  return out;
}

void Generator::learnVocabulary() {
  const std::int32_t count = llama_vocab_n_tokens(vocab_);
  std::string text(256, '\0');
  for (std::int32_t token = 0; token < count; ++token) {
    std::int32_t n = llama_token_to_piece(vocab_, token, text.data(), static_cast<std::int32_t>(text.size()), 0, true);
    if (n < 0) {
      text.assign(static_cast<std::size_t>(-n), '\0');
      n = llama_token_to_piece(vocab_, token, text.data(), static_cast<std::int32_t>(text.size()), 0, true);
    }
    longestToken_ = std::max(longestToken_, static_cast<std::size_t>(std::max(n, 0)));
    const llama_token_attr attributes = llama_vocab_get_attr(vocab_, token);
    const std::string own = llama_vocab_get_text(vocab_, token);
    if ((attributes & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED)) != 0 && own.size() > 1) {
      specials_.add(own);
      if ((attributes & (LLAMA_TOKEN_ATTR_LSTRIP | LLAMA_TOKEN_ATTR_RSTRIP | LLAMA_TOKEN_ATTR_SINGLE_WORD)) == 0) {
        cutsBefore_.add(own);
      }
    }
    // Read as text, these give their token only where the prompt's
    // control tokens are read as tokens.
    if ((attributes & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN)) != 0) controls_.add(own);
    // The grammar reads a token as its text with control tokens spelled
    // out; the answer is written without them.
    if (!llama_vocab_is_eog(vocab_, token) && piece(vocab_, token) != std::string_view(text.data(), std::max(n, 0))) {
      unwritten_.push_back(token);
    }
    std::string written = piece(vocab_, token);
    if (unfinishedTail(written) != std::size_t{0}) partial_.emplace(token, std::move(written));
  }
  // A vocabulary that puts a space before its text gives one back.
  llama_token tokens[8];
  const std::int32_t n = llama_tokenize(vocab_, "a", 1, tokens, 8, false, false);
  std::string back;
  for (std::int32_t i = 0; i < n; ++i) back += piece(vocab_, tokens[i]);
  spacePrefix_ = back != "a";
}

void Generator::Texts::add(const std::string& text) {
  if (text.empty()) return;
  byLength_[text.size()].insert(text);
  starts_.set(static_cast<unsigned char>(text[0]));
}

std::size_t Generator::Texts::at(std::string_view text, std::size_t at) const {
  if (at >= text.size() || !starts_.test(static_cast<unsigned char>(text[at]))) return 0;
  for (auto it = byLength_.rbegin(); it != byLength_.rend(); ++it) {
    if (at + it->first <= text.size() && it->second.count(text.substr(at, it->first)) > 0) return it->first;
  }
  return 0;
}

bool Generator::Texts::across(std::string_view text, std::size_t at) const {
  for (const auto& [length, texts] : byLength_) {
    const std::size_t first = at >= length ? at - length + 1 : 0;
    for (std::size_t start = first; start < at && start + length <= text.size(); ++start) {
      if (starts_.test(static_cast<unsigned char>(text[start])) && texts.count(text.substr(start, length)) > 0) {
        return true;
      }
    }
  }
  return false;
}

bool Generator::Texts::within(std::string_view text) const {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (at(text, i) > 0) return true;
  }
  return false;
}

bool Generator::cleanCut(std::string_view text, std::size_t at, bool special) const {
  // A control token is a piece of its own where they are read as tokens.
  if (special) {
    const std::size_t length = cutsBefore_.at(text, at);
    if (length > 0) return specials_.at(text, at) == length && !specials_.across(text, at + length);
  }
  // A vocabulary that puts a space before every text would give the piece
  // after the cut a second one.
  return !spacePrefix_ && text[at] == ' ' && !white(text[at - 1]);
}

std::vector<std::size_t> Generator::cuts(std::string_view text, bool special) const {
  std::vector<std::size_t> out;
  // A vocabulary that ends every text with a token of its own is given the
  // prompt whole.
  if (llama_vocab_get_add_eos(vocab_)) return out;
  std::size_t from = 0;
  // The last clean cut after `from`, and the last place before white space
  // after a word; each checked against a token's text across it only when
  // the piece is cut there.
  std::size_t clean = 0;
  std::size_t beforeWhite = 0;
  for (std::size_t at = 1; at < text.size(); ++at) {
    if ((special && cutsBefore_.at(text, at) > 0) || (!spacePrefix_ && text[at] == ' ' && !white(text[at - 1]))) {
      clean = at;
    } else if (!spacePrefix_ && white(text[at]) && !white(text[at - 1])) {
      beforeWhite = at;
    }
    if (at - from < kPiece) continue;
    std::size_t cut = 0;
    if (clean > from && cleanCut(text, clean, special) && !specials_.across(text, clean)) {
      cut = clean;
    } else if (beforeWhite > from && !specials_.across(text, beforeWhite)) {
      cut = beforeWhite;
    } else if (!spacePrefix_ && !continuation(text[at]) && !specials_.across(text, at)) {
      cut = at;
    }
    clean = beforeWhite = 0;
    if (cut == 0) continue;
    out.push_back(cut);
    from = cut;
  }
  return out;
}

void Generator::tokenize(std::string_view text, bool start, bool special, std::vector<std::int32_t>& out,
                         const std::atomic<bool>* stop) const {
  std::vector<std::size_t> bounds = cuts(text, special);
  bounds.push_back(text.size());
  std::vector<std::int32_t> part;
  std::size_t from = 0;
  for (const std::size_t to : bounds) {
    if (stop != nullptr && stop->load()) return;
    const bool first = start && from == 0;
    const auto length = static_cast<std::int32_t>(to - from);
    // Never more tokens than bytes, and the start token.
    part.resize(static_cast<std::size_t>(length) + 2);
    std::int32_t got = llama_tokenize(vocab_, text.data() + from, length, part.data(),
                                      static_cast<std::int32_t>(part.size()), first, special);
    if (got < 0) {
      part.resize(static_cast<std::size_t>(-got));
      got = llama_tokenize(vocab_, text.data() + from, length, part.data(), static_cast<std::int32_t>(part.size()),
                           first, special);
    }
    if (got < 0) throw std::runtime_error("the prompt could not be tokenized");
    out.insert(out.end(), part.begin(), part.begin() + got);
    from = to;
  }
}

std::string Generator::unfitting() const {
  return "the prompt does not fit the context of " + std::to_string(contextTokens_) + " tokens";
}

bool Generator::grammarValid(const std::string& grammar) const {
  std::unique_ptr<llama_sampler, SamplerFree> sampler(llama_sampler_init_grammar(vocab_, grammar.c_str(), "root"));
  return sampler != nullptr;
}

void Generator::start(Generation generation, std::shared_ptr<std::atomic<bool>> stop, GenerationSink sink) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{std::move(generation), std::move(stop), std::move(sink)});
  }
  wake_.notify_one();
}

void Generator::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      if (closing_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    GenerationEnd end;
    try {
      end = run(job);
    } catch (const std::exception& failure) {
      end.failure = failure.what();
    }
    job.sink.done(std::move(end));
  }
}

GenerationEnd Generator::run(Job& job) {
  const Generation& generation = job.generation;
  GenerationEnd end;
  if (job.stop->load()) return end;
  std::vector<llama_token> prompt;
  try {
    prompt = this->prompt(generation.messages, job.stop.get());
  } catch (const PromptRefusal& refusal) {
    end.refused = refusal.what();
    return end;
  }
  if (job.stop->load()) return end;
  const auto promptTokens = static_cast<std::int64_t>(prompt.size());
  if (prompt.size() >= contextTokens_) {
    end.refused = unfitting();
    return end;
  }
  if (job.sink.started) job.sink.started(promptTokens);
  llama_memory_clear(llama_get_memory(context_), true);
  for (std::int64_t at = 0; at < promptTokens; at += batchTokens_) {
    if (job.stop->load()) return end;
    const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(batchTokens_, promptTokens - at));
    if (llama_decode(context_, llama_batch_get_one(prompt.data() + at, count)) != 0) {
      throw std::runtime_error("the prompt could not be decoded");
    }
  }

  std::unique_ptr<llama_sampler, SamplerFree> chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  if (!generation.grammar.empty()) {
    llama_sampler* grammar = llama_sampler_init_grammar(vocab_, generation.grammar.c_str(), "root");
    if (grammar == nullptr) throw std::runtime_error("the grammar does not parse");
    llama_sampler_chain_add(chain.get(), Utf8Guard::make(vocab_, partial_));
    llama_sampler_chain_add(chain.get(), grammar);
    if (!unwritten_.empty()) {
      std::vector<llama_logit_bias> barred;
      for (const llama_token token : unwritten_) barred.push_back({token, -INFINITY});
      llama_sampler_chain_add(chain.get(), llama_sampler_init_logit_bias(llama_vocab_n_tokens(vocab_),
                                                                        static_cast<std::int32_t>(barred.size()),
                                                                        barred.data()));
    }
  }
  if (generation.temperature <= 0.0f) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
  } else {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(generation.temperature));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(generation.seed));
  }

  const std::int64_t room = static_cast<std::int64_t>(contextTokens_) - promptTokens;
  const std::int64_t budget = std::min(room, generation.maxTokens.value_or(room));
  Utf8Joiner joiner;
  end.finish = Finish::length;
  for (std::int64_t i = 0; i < budget; ++i) {
    if (job.stop->load()) return end;
    llama_token token = llama_sampler_sample(chain.get(), context_, -1);
    if (llama_vocab_is_eog(vocab_, token)) {
      end.finish = Finish::stop;
      break;
    }
    ++end.completionTokens;
    std::string text = joiner.add(piece(vocab_, token));
    if (!text.empty()) job.sink.piece(std::move(text));
    if (i + 1 < budget && llama_decode(context_, llama_batch_get_one(&token, 1)) != 0) {
      throw std::runtime_error("the answer could not be decoded");
    }
  }
  std::string rest = joiner.finish();
  if (!rest.empty()) job.sink.piece(std::move(rest));
  return end;
}

}  // namespace zelvan::llm_server
