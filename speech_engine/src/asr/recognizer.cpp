/*
 * Loads the speech models once and turns audio into results, for a whole clip or for a live
 * stream. Both ways use RecognizerStream: recognize picks a runner, pushes the clip and finishes
 * at once, while open_stream leaves pushing, polling and finishing to its caller. A stream feeds
 * model-rate samples to its runner and, on request, to a diarizer, and sends final text through
 * the shared post-processor. Streams hold a reference to their Recognizer, which must outlive
 * them.
 */
#include "asr/recognizer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "asr/batching.h"
#include "asr/runners/buffered_runner.h"
#include "asr/runners/cache_runner.h"
#include "asr/runners/offline_runner.h"
#include "asr/vad/silero_voice_activity.h"
#include "runtime/ggml/logging.h"

namespace vocet_speech::asr {

namespace {

constexpr const char* kNoDiarizer =
    "speaker diarization requested but no diarizer model is loaded (start the server with --diar-model)";

const char* head_name(int32_t kind) {
  switch (kind) {
    case 0:
      return "ctc";
    case 1:
      return "rnnt";
    case 2:
      return "tdt";
    default:
      return "unknown";
  }
}

bool is_transducer(int32_t kind) { return kind == 1 || kind == 2; }

// Accepts "auto" in any letter case: "AUTO" passes, "automatic" fails on its length. The cast is
// needed because tolower is undefined for negative char values.
bool equals_auto(const std::string& text) {
  if (text.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != "auto"[i]) return false;
  }
  return true;
}

// Sets the thread's batch hint for the duration of a step, restoring it on every exit.
class HintScope {
 public:
  // A negative hint is stored as 0. Keeping the earlier value lets scopes nest: when the one in
  // finish ends, the one set by recognize is in force again.
  explicit HintScope(int32_t hint) : saved_(batch_size_hint) { batch_size_hint = std::max(hint, 0); }
  ~HintScope() { batch_size_hint = saved_; }
  HintScope(const HintScope&) = delete;
  HintScope& operator=(const HintScope&) = delete;

 private:
  int32_t saved_;
};

// Counts a participant for the duration of a recognition.
class CountScope {
 public:
  // fetch_add returns the count before the increment, so adding 1 includes this participant: the
  // third concurrent call gets 3.
  explicit CountScope(std::atomic<int32_t>& count) : count_(count), value_(count.fetch_add(1) + 1) {}
  ~CountScope() { count_.fetch_sub(1); }
  CountScope(const CountScope&) = delete;
  CountScope& operator=(const CountScope&) = delete;
  int32_t value() const { return value_; }

 private:
  std::atomic<int32_t>& count_;
  int32_t value_;
};

ggml_runtime::BackendOptions backend_options(const RecognizerConfig& config) {
  ggml_runtime::BackendOptions options;
  options.use_gpu = config.gpu_device >= 0;
  options.gpu_device_idx = std::max(config.gpu_device, 0);
  options.n_threads = recognizer_threads(config.n_threads);
  return options;
}

// Set while a test's ScopedRecognizerThreads lives; 0 otherwise.
std::atomic<int32_t> g_threads_override{0};

}  // namespace

// A positive argument wins, then a positive test override, then a hardware count of 1 to 7. A
// larger count gives 8, and so does 0, which the standard library returns when it cannot tell.
int32_t recognizer_threads(int32_t n_threads) {
  if (n_threads > 0) return n_threads;
  if (const int32_t forced = g_threads_override.load(); forced > 0) return forced;
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware >= 1 && hardware <= 7 ? static_cast<int32_t>(hardware) : 8;
}

namespace testing {
ScopedRecognizerThreads::ScopedRecognizerThreads(int32_t n_threads) { g_threads_override.store(n_threads); }
ScopedRecognizerThreads::~ScopedRecognizerThreads() { g_threads_override.store(0); }
}  // namespace testing

// ---- Recognizer ------------------------------------------------------------

Recognizer::Recognizer(RecognizerConfig config)
    : backends_(std::make_unique<ggml_runtime::BackendSet>(backend_options(config))), config_(std::move(config)) {
  stream_coordinator_ = std::make_unique<IngressBatchCoordinator>(config_.batching);
  offline_coordinator_ = std::make_unique<IngressBatchCoordinator>(config_.batching);
  // The negated comparison also rejects a NaN chunk size. The check precedes the model loads, so a
  // bad geometry fails before that work.
  if (!(config_.chunk_size > 0.0f) || config_.left_padding < 0.0f || config_.right_padding < 0.0f) {
    throw std::invalid_argument(
        "invalid streaming geometry: chunk_size must be > 0 and paddings must be >= 0");
  }
  model_ = AsrModel::load(backends_.get(), config_.model_path, config_.batching);
  runner_model_ = make_runner_model(model_.get());
  model_name_ = config_.model_name.empty() ? model_->model_name() : config_.model_name;
  postprocessor_ = std::make_unique<PostProcessor>(config_.postproc, backends_.get(),
                                                   model_emits_punctuation(model_->vocabulary()), config_.batching);
  // A path alone does not load the VAD: either feature gating must be on, or end-of-utterance
  // detection must be both enabled and VAD-based. Otherwise vad_ stays null and the streaming
  // runners are given that null.
  if (!config_.vad_model_path.empty() && (config_.vad_gate_features || (config_.eou_enabled && config_.eou_vad_based))) {
    vad_ = std::make_shared<SileroVoiceActivitySource>(
        std::make_shared<SileroVadModel>(backends_.get(), config_.vad_model_path, config_.batching));
    ggml_runtime::log_message(GGML_LOG_LEVEL_INFO, __FILE__, __LINE__, "Recognizer",
                              "[recognizer] VAD weights/session loaded once and shared across streams\n");
  }
  if (!config_.diarizer_model_path.empty()) {
    diarizer_ = std::make_unique<SortformerModel>(backends_.get(), config_.diarizer_model_path, config_.batching);
    const DiarGeometry g = diarizer_->resolve_geometry(diarizer_geometry());
    const SortformerConfig& c = diarizer_->config();
    ggml_runtime::log_message(
        GGML_LOG_LEVEL_INFO, __FILE__, __LINE__, "Recognizer",
        "[recognizer] diarizer loaded: %s (%s, speakers=%d, output=%.0fms, spkcache=%d fifo=%d chunk=%d lc=%d rc=%d)\n",
        config_.diarizer_model_path.c_str(), c.is_v3 != 0 ? "v3" : "v2", c.num_speakers,
        static_cast<double>(c.output_subsampling_factor) * static_cast<double>(c.window_stride) * 1000.0,
        g.spkcache_len, g.fifo_len, g.chunk_len, g.lc, g.rc);
  }
  if (config_.verbose) {
    const ggml_backend_t gpu = backends_->gpu_backend();
    std::string line = "[asr] model=" + model_name_ + " head=" + head_name(model_->head_kind()) +
                       " backend=" + (gpu != nullptr ? ggml_backend_name(gpu) : "CPU");
    if (vad_) line += " vad=on";
    if (diarizer_) line += " diarization=on";
    line += "\n";
    std::fputs(line.c_str(), stderr);
  }
}

Recognizer::~Recognizer() = default;

// A named preset replaces the whole explicit geometry; the two are not merged.
DiarGeometry Recognizer::diarizer_geometry() const {
  return config_.diarizer_preset.empty() ? config_.diarizer_geometry : geometry_from_preset(config_.diarizer_preset);
}

// The factor that turns token positions into time: a hop of 160 samples, subsampling by 8 and a
// 16000 Hz model give 160 * 8 * 1000 / 16000 = 80 ms.
double Recognizer::encoder_frame_ms() const {
  const RunnerModel& m = *runner_model_;
  return static_cast<double>(m.hop()) * m.encoder_config().subsampling_factor * 1000.0 / m.sample_rate();
}

// Must agree with make_streaming_runner, which throws for the models refused here; recognize asks
// first, so a long clip does not run into that exception.
bool Recognizer::model_can_stream() const {
  return model_->head_kind() == 0 || model_->encoder_config().cache_supported;
}

std::unique_ptr<AsrRunner> Recognizer::make_streaming_runner() {
  const int32_t kind = model_->head_kind();
  if (kind == 0) {
    return std::make_unique<BufferedStreamRunner>(runner_model_.get(), config_, nullptr, vad_);
  }
  if (!model_->encoder_config().cache_supported) {
    throw std::runtime_error("this transducer encoder is offline-only and cannot serve StreamingRecognize");
  }
  return std::make_unique<CacheStreamRunner>(runner_model_.get(), config_, vad_);
}

// Both callers do this before the stream takes over the runner, so the prompt is set ahead of
// configure and the first audio.
void Recognizer::set_prompt(AsrRunner& runner, const std::string& language) const {
  if (model_->supports_prompts()) runner.set_prompt_id(model_->prompt_id(language));
}

// Each mode has its own once flag, so a verbose Recognizer prints at most one offline and one
// streaming line, even with calls from several threads.
void Recognizer::log_mode_once(bool streaming) {
  if (!config_.verbose) return;
  const int32_t kind = model_->head_kind();
  const FastConformerConfig& e = model_->encoder_config();
  if (!streaming) {
    std::call_once(offline_line_, [&] {
      if (e.offline_left_ctx < 0 && e.offline_right_ctx < 0) {
        std::fprintf(stderr, "[asr] mode=offline head=%s attention=full-context\n", head_name(kind));
      } else {
        std::fprintf(stderr, "[asr] mode=offline head=%s attention-left=%d attention-right=%d encoder-frames\n",
                     head_name(kind), e.offline_left_ctx, e.offline_right_ctx);
      }
    });
    return;
  }
  std::call_once(streaming_line_, [&] {
    if (is_transducer(kind)) {
      const int32_t left = e.train_left_ctx;
      // A negative configured value falls back to the trained right context. With left 70, right
      // 13 and 80 ms frames, the line shows attention=84 and step=1120ms.
      const int32_t right = config_.right_context >= 0 ? config_.right_context : e.train_right_ctx;
      std::fprintf(stderr,
                   "[asr] mode=streaming head=%s left=%d center=%d right=%d attention=%d encoder-frames step=%.0fms\n",
                   head_name(kind), left, 1, right, left + 1 + right, (right + 1) * encoder_frame_ms());
    } else {
      std::fprintf(stderr, "[asr] mode=streaming head=ctc chunk=%.2fs left=%.2fs right=%.2fs window=%.2fs\n",
                   static_cast<double>(config_.chunk_size), static_cast<double>(config_.left_padding),
                   static_cast<double>(config_.right_padding),
                   static_cast<double>(config_.chunk_size + config_.left_padding + config_.right_padding));
    }
  });
}

RecognitionResult Recognizer::recognize(const float* samples, std::size_t count, RecognitionOptions options,
                                        const std::string& language, int32_t rate) {
  const CountScope participants(active_recognitions_);
  // The stream below is opened uncounted, so its own batch_hint_ stays 0 and finish falls back on
  // the thread hint set here.
  const HintScope hint(offline_coordinator_->join(participants.value()));
  const bool too_long = runner_model_->exceeds_offline_limit(count, rate);
  const bool transducer_streams = is_transducer(model_->head_kind()) && model_->encoder_config().cache_supported;
  const ggml_backend_t gpu = backends_->gpu_backend();
  const bool vulkan = gpu != nullptr && std::string(ggml_backend_name(gpu)).starts_with("Vulkan");
  // A clip over the offline limit streams if the model can, and otherwise still goes to the
  // offline runner. A clip within the limit streams only for a cache-supporting transducer on
  // Vulkan; a short CTC clip goes offline there too.
  const bool streaming = (too_long && model_can_stream()) || (!too_long && vulkan && transducer_streams);
  std::unique_ptr<AsrRunner> runner = streaming
                                          ? make_streaming_runner()
                                          : std::make_unique<OfflineRunner>(runner_model_.get(), config_, nullptr);
  log_mode_once(streaming);
  set_prompt(*runner, language);
  RecognizerStream stream(*this, std::move(runner), std::move(options), language, false);
  stream.push_audio(samples, count, rate);
  return stream.finish();
}

std::unique_ptr<RecognizerStream> Recognizer::open_stream(RecognitionOptions options, const std::string& language,
                                                          bool counted) {
  std::unique_ptr<AsrRunner> runner = make_streaming_runner();
  log_mode_once(true);
  set_prompt(*runner, language);
  return std::make_unique<RecognizerStream>(*this, std::move(runner), std::move(options), language, counted);
}

// ---- RecognizerStream ------------------------------------------------------

RecognizerStream::RecognizerStream(Recognizer& recognizer, std::unique_ptr<AsrRunner> runner,
                                   RecognitionOptions options, std::string language, bool counted)
    : recognizer_(recognizer),
      runner_(std::move(runner)),
      options_(std::move(options)),
      language_(std::move(language)),
      counted_(counted) {
  runner_->configure(options_);
  if (options_.rudozazirer) {
    if (recognizer_.diarizer() == nullptr) throw std::invalid_argument(kNoDiarizer);
    diarization_ = std::make_unique<DiarStream>(*recognizer_.diarizer(), recognizer_.diarizer_geometry());
  }
  // Counted last: if the constructor throws, for example because no diarizer is loaded, the
  // destructor does not run and an earlier increment would never be undone.
  if (counted_) recognizer_.open_streams_.fetch_add(1);
}

RecognizerStream::~RecognizerStream() {
  if (counted_) recognizer_.open_streams_.fetch_sub(1);
}

// The first non-empty block fixes the stream's input rate, and a rate of 0 stands for the model's.
// With a 16000 Hz model, a first block at 8000 creates the resampler; a later block with rate 0
// then counts as 16000 and throws.
void RecognizerStream::push_audio(const float* samples, std::size_t count, int32_t rate) {
  // Comes before the other checks, so an empty block may have a null pointer or any rate and
  // leaves the stream unchanged.
  if (count == 0) return;
  if (samples == nullptr) throw std::invalid_argument("audio samples must not be null");
  if (rate < 0) throw std::invalid_argument("input sample rate must be 0 or positive");
  const int32_t model_rate = recognizer_.runner_model().sample_rate();
  if (rate == 0) rate = model_rate;
  if (!is_supported_input_rate(rate)) throw std::invalid_argument("input sample rate must be between 8000 and 96000 Hz");
  if (input_rate_ == 0) {
    if (rate != model_rate) resampler_ = std::make_unique<Resampler>(rate, model_rate);
    input_rate_ = rate;
  } else if (rate != input_rate_) {
    throw std::invalid_argument("input sample rate cannot change within a stream");
  }
  if (counted_) batch_hint_ = recognizer_.stream_coordinator_->join(recognizer_.open_streams_.load());
  if (resampler_) {
    resampled_.clear();
    resampler_->append(samples, count, &resampled_);
    if (!resampled_.empty()) feed(resampled_.data(), resampled_.size());
  } else {
    feed(samples, count);
  }
}

// The runner and the diarizer receive the same samples in the same order, which keeps word times
// and speaker frames on one time line.
void RecognizerStream::feed(const float* samples, std::size_t count) {
  runner_->feed_audio(samples, count);
  if (diarization_) diarization_->push(samples, count);
}

// Brings the diarizer up to the end of the last word before build_result looks up speakers.
// Encoder frames become diarizer frames, rounded up: a word ending at frame 25 with 40 ms frames
// ends at 1.0 s, which is 12.5 diarizer frames of 0.08 s, so the target is 13.
void RecognizerStream::flush_diarization(const RunnerResult& step) {
  if (!diarization_ || step.words.empty()) return;
  const double f = recognizer_.encoder_frame_ms();
  const auto target = static_cast<int64_t>(
      std::ceil(static_cast<double>(step.words.back().end) * f / 1000.0 / diarization_->seconds_per_frame()));
  const int64_t frontier = diarization_->frame_count();
  if (frontier >= target) return;
  diarization_->ensure_frames(target);
  if (timing_switch_set()) {
    std::fprintf(stderr, "[diar] on-demand flush at final: frontier %lld -> %lld frames (target %lld)\n",
                 static_cast<long long>(frontier), static_cast<long long>(diarization_->frame_count()),
                 static_cast<long long>(target));
  }
}

// Polls the runner once and gives at most one result. The hint from the last push_audio survives a
// final result, so polls that follow it use the same hint; the first poll without a final drops
// it.
std::optional<RecognitionResult> RecognizerStream::next_result() {
  const HintScope hint(batch_hint_ > 0 ? batch_hint_ : batch_size_hint);
  RunnerResult step = runner_->poll();
  utterance_text_ += step.released_text;
  if (step.is_final) {
    flush_diarization(step);
    audio_high_water_ = std::max(audio_high_water_, step.audio_processed);
    RecognitionResult result = build_result(step);
    result.utterance_text = std::move(utterance_text_);
    // The text was moved out above, and a moved-from string has unspecified contents, so it is
    // cleared before the next utterance adds to it.
    utterance_text_.clear();
    return result;
  }
  const float previous = audio_high_water_;
  audio_high_water_ = std::max(audio_high_water_, step.audio_processed);
  batch_hint_ = 0;
  // An interim result needs some text and more processed audio than seen before: a poll at 2.0
  // after one at 2.0 gives nothing. Its transcript comes straight from the runner, without
  // post-processing or word details.
  if (step.audio_processed > previous && !step.transcript.empty()) {
    RecognitionResult result;
    result.alternatives.push_back({step.transcript, 0.0f, {}, {}});
    result.is_final = false;
    result.stability = 0.0f;
    result.audio_processed = step.audio_processed;
    result.utterance_text = utterance_text_;
    return result;
  }
  return std::nullopt;
}

// Order matters: the resampler's tail is fed first, then the diarizer is closed, and only then is
// the runner finalised, so that the last words cover all the audio and have speaker frames to look
// up.
RecognitionResult RecognizerStream::finish() {
  const HintScope hint(batch_hint_ > 0 ? batch_hint_ : batch_size_hint);
  batch_hint_ = 0;
  // The flag keeps a repeated call from draining the resampler again.
  if (resampler_ && !resampler_finished_) {
    resampled_.clear();
    resampler_->finish(&resampled_);
    resampler_finished_ = true;
    if (!resampled_.empty()) feed(resampled_.data(), resampled_.size());
  }
  if (diarization_) diarization_->finish();
  const RunnerResult step = runner_->finalize();
  RecognitionResult result = build_result(step);
  result.utterance_text = utterance_text_ + step.released_text;
  utterance_text_.clear();
  return result;
}

RecognitionResult RecognizerStream::build_result(const RunnerResult& step) {
  RecognitionResult result;
  result.is_final = true;
  result.stability = 1.0f;
  result.audio_processed = step.audio_processed;
  const std::vector<std::string> codes = runner_->language_codes();
  const std::string detected = codes.empty() ? std::string() : codes.front();
  std::string reported = language_;
  // The requested language stands unless it is empty or "auto" and the runner detected one: "auto"
  // with "de" detected reports "de", while "auto" with no detection stays "auto".
  if ((reported.empty() || equals_auto(reported)) && !detected.empty()) reported = detected;
  result.alternatives.push_back(build_alternative(step.transcript, step.confidence, step.words, true, codes, reported));
  // The primary transcript counts towards the limit, so 3 allows two more alternatives, and 0 or a
  // negative value still returns the primary.
  const auto wanted = static_cast<std::size_t>(std::max(options_.max_alternatives, 1));
  for (const DecodedAlternative& h : step.alternatives) {
    if (result.alternatives.size() >= wanted) break;
    result.alternatives.push_back(build_alternative(h.text, h.confidence, h.words, false, codes, reported));
  }
  return result;
}

RecognitionAlternative RecognizerStream::build_alternative(const std::string& text, float confidence,
                                                           const std::vector<DecodedWord>& tokens, bool primary,
                                                           const std::vector<std::string>& codes,
                                                           const std::string& reported) {
  const bool words_wanted = wants_word_details(options_);
  std::vector<DecodedWord> kept;
  for (const DecodedWord& token : tokens) {
    // Language tags such as "<de>" for the code "de" are dropped from the word list only; the
    // transcript text is passed on as it came.
    const bool is_tag = std::any_of(codes.begin(), codes.end(),
                                    [&](const std::string& code) { return token.text == "<" + code + ">"; });
    if (!is_tag) kept.push_back(token);
  }
  RecognitionAlternative alternative;
  // The filtered copy is passed because dispatch may mask word texts in place, and the loop below
  // must read the masked words.
  alternative.transcript =
      recognizer_.postprocessor().dispatch(text, options_, words_wanted ? &kept : nullptr, reported);
  alternative.confidence = confidence;
  alternative.language_codes = codes;
  if (!words_wanted) return alternative;
  const double f = recognizer_.encoder_frame_ms();
  const std::string detected = codes.empty() ? std::string() : codes.front();
  for (const DecodedWord& token : kept) {
    RecognizedWord word;
    word.text = token.text;
    // Adding 0.5 before the cast rounds to the nearest millisecond: frame 3 at 12.5 ms is 37.5 and
    // becomes 38.
    word.start_time = static_cast<int32_t>(static_cast<double>(token.start) * f + 0.5);
    word.end_time = static_cast<int32_t>(static_cast<double>(token.end) * f + 0.5);
    word.confidence = token.confidence;
    word.language = detected;
    if (primary && diarization_) {
      const int32_t speaker = diarization_->speaker_at(word.start_time / 1000.0, word.end_time / 1000.0);
      // Tags count from 1 so that 0 can mean no speaker: speaker 0 becomes 1, and a negative
      // answer becomes 0. Only the primary alternative is given speakers.
      word.speaker_tag = speaker >= 0 ? speaker + 1 : 0;
    }
    alternative.words.push_back(std::move(word));
  }
  return alternative;
}

}  // namespace vocet_speech::asr
