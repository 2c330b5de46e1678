// The recognition functions: the configuration record read into the
// recognizer settings, the options record into the per-request options,
// streams with their held final result, and the result accessors.
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/asr_records.h"
#include "api/c_api.h"
#include "asr/recognizer.h"

// Turns the C entry points into calls on the C++ recognizer and hands results back through opaque
// handles. Caller records are first read field by field into settings or a per-request options
// object, with defaults wherever a record or field is absent. A model handle opens streams. A
// stream is pushed audio, polled for results and then finished, after which its last result waits
// in the handle for one more poll. Entry points that can fail return a status, clear their output
// pointer before the guarded work and set it only on success. Each result belongs to the caller,
// and its accessors accept a null result or an index out of range.
struct vocet_speech_asr_model {
  std::unique_ptr<vocet_speech::asr::Recognizer> recognizer;
};

// Wraps one open recognizer stream plus the state needed after finishing. While finished is false,
// polls go to the stream; afterwards they look only at held, which is empty again once its result
// has been handed out.
struct vocet_speech_asr_stream {
  std::unique_ptr<vocet_speech::asr::RecognizerStream> stream;
  bool finished = false;
  std::optional<vocet_speech::asr::RecognitionResult> held;
};

// Owns the whole recognition result, so the text pointers given out by the accessors stay valid
// until this handle is destroyed.
struct vocet_speech_asr_result {
  vocet_speech::asr::RecognitionResult result;
};

namespace vocet_speech::asr {
namespace {

// These checks pin the binary layout that callers compile against; moving a field would make old
// callers' bytes land in the wrong setting. Here 80 is the 8-byte size field plus nine 8-byte
// pointers to nested records, the last of them, batching, at 72.
static_assert(sizeof(vocet_speech_asr_config) == 80);
static_assert(offsetof(vocet_speech_asr_backend_config, threads) == 12);
static_assert(offsetof(vocet_speech_asr_config, batching) == 72);
static_assert(offsetof(vocet_speech_asr_streaming_config, cache_right_context) == 20);
static_assert(offsetof(vocet_speech_asr_decoder_config, lm_path) == 16);
static_assert(offsetof(vocet_speech_asr_decoder_config, lm_count_a) == 40);
static_assert(offsetof(vocet_speech_asr_decoder_config, lm_value_d) == 72);
static_assert(offsetof(vocet_speech_asr_vad_config, vad_mask) == 16);
static_assert(offsetof(vocet_speech_asr_vad_config, vad_onset) == 20);
// The two flags sit at bytes 8 and 9, and the 32-bit silence value is aligned to 12, leaving two
// padding bytes between them.
static_assert(offsetof(vocet_speech_asr_endpoint_config, endpoint_vad_based) == 9);
static_assert(offsetof(vocet_speech_asr_endpoint_config, endpoint_silence_ms) == 12);
static_assert(offsetof(vocet_speech_asr_postprocess_config, pnc_model_path) == 24);
static_assert(offsetof(vocet_speech_asr_diarizer_config, spkcache_update_period) == 36);
static_assert(offsetof(vocet_speech_asr_batching_config, state_slots) == 28);
static_assert(sizeof(vocet_speech_asr_recognition_options) == 72);
static_assert(offsetof(vocet_speech_asr_recognition_options, language) == 16);
// A caller's size must reach past a field for it to be read: word_details is the single byte 25,
// so a record of size 26 includes it and one of size 25 does not.
static_assert(offsetof(vocet_speech_asr_recognition_options, word_details) == 25);
static_assert(offsetof(vocet_speech_asr_recognition_options, profanity_filter) == 28);
static_assert(offsetof(vocet_speech_asr_recognition_options, endpoint_silence_ms) == 32);
static_assert(offsetof(vocet_speech_asr_recognition_options, speech_contexts) == 40);
static_assert(offsetof(vocet_speech_asr_recognition_options, speech_context_count) == 48);
static_assert(offsetof(vocet_speech_asr_recognition_options, max_alternatives) == 56);
static_assert(offsetof(vocet_speech_asr_recognition_options, diarization) == 60);
static_assert(offsetof(vocet_speech_asr_recognition_options, limit_value) == 64);
// Contexts arrive as a plain array stepped by this size, so unlike the outer records an entry
// cannot grow without breaking the indexing of existing callers.
static_assert(sizeof(vocet_speech_asr_speech_context) == 32);
static_assert(offsetof(vocet_speech_asr_speech_context, boost) == 24);

// Acceptance test for fields where 0 is a meaningful setting; fields where 0 means "not given" go
// through positive instead.
template <class T>
bool non_negative(T v) {
  return v >= 0;
}

}  // namespace

// Builds the settings by starting from the defaults of RecognizerConfig and overlaying one nested
// record after another. A null configuration is accepted here and yields an empty model path,
// which creation then rejects.
RecognizerConfig read_recognizer_config(const vocet_speech_asr_config* record) {
  RecognizerConfig c;
  const RecordReader<vocet_speech_asr_config> r(record);
  {
    using R = vocet_speech_asr_backend_config;
    const auto b = r.nested(&vocet_speech_asr_config::backend);
    // Negative indexes are let through, because -1 is how a caller asks for the processor only.
    // Without a backend record the default stays, which selects GPU 0.
    c.gpu_device = b.any(&R::gpu_device, c.gpu_device);
    c.n_threads = b.value(&R::threads, c.n_threads, non_negative<int32_t>);
  }
  {
    using R = vocet_speech_asr_model_config;
    const auto m = r.nested(&vocet_speech_asr_config::model);
    // The path pointer fills bytes 8 to 15 of the model record, so a record of size 15 does not
    // cover it and the path reads as empty.
    c.model_path = m.text(&R::model_path, "");
    c.model_name = m.text(&R::model_name, "");
  }
  {
    using R = vocet_speech_asr_streaming_config;
    const auto s = r.nested(&vocet_speech_asr_config::streaming);
    // The geometry is taken as given, so that a chunk of 0 or a negative padding reaches the
    // recognizer and fails creation with a message instead of being replaced silently.
    c.chunk_size = s.any(&R::chunk_size, c.chunk_size);
    c.left_padding = s.any(&R::left_padding, c.left_padding);
    c.right_padding = s.any(&R::right_padding, c.right_padding);
    c.right_context = s.any(&R::cache_right_context, c.right_context);
  }
  {
    using R = vocet_speech_asr_decoder_config;
    const auto d = r.nested(&vocet_speech_asr_config::decoder);
    // Any kind other than 1 falls back to 0, so a value of 7 acts as 0.
    c.decoder_kind = d.any(&R::decoder_kind, 0) == 1 ? 1 : 0;
    c.lm_path = d.text(&R::lm_path, "");
    // Must follow both reads above: a language model path selects kind 1 even when the record says
    // 0 or leaves the kind out.
    if (!c.lm_path.empty()) c.decoder_kind = 1;
    c.lexicon_path = d.text(&R::lexicon_path, "");
    LexiconDecoderSettings& l = c.lexicon_decoder_settings;
    l.lm_extra_path = d.text(&R::lm_extra_path, "");
    // Counts and values read with positive keep their defaults when the caller leaves them 0, so a
    // zeroed record is usable. The two read with any accept 0 and negative numbers as real
    // settings.
    l.lm_count_a = d.positive(&R::lm_count_a, l.lm_count_a);
    l.lm_count_b = d.positive(&R::lm_count_b, l.lm_count_b);
    l.lm_value_a = d.positive(&R::lm_value_a, l.lm_value_a);
    l.lm_value_b = d.any(&R::lm_value_b, l.lm_value_b);
    l.lm_value_c = d.any(&R::lm_value_c, l.lm_value_c);
    l.lm_value_d = d.positive(&R::lm_value_d, l.lm_value_d);
  }
  {
    using R = vocet_speech_asr_vad_config;
    const auto v = r.nested(&vocet_speech_asr_config::vad);
    c.vad_model_path = v.text(&R::vad_model_path, "");
    c.vad_gate_features = v.any(&R::vad_mask, c.vad_gate_features);
    c.vad_threshold = v.positive(&R::vad_onset, c.vad_threshold);
    c.vad_neg_threshold = v.positive(&R::vad_offset, c.vad_neg_threshold);
  }
  {
    using R = vocet_speech_asr_endpoint_config;
    const auto e = r.nested(&vocet_speech_asr_config::endpoint);
    c.eou_enabled = e.any(&R::endpointing, c.eou_enabled);
    c.eou_vad_based = e.any(&R::endpoint_vad_based, c.eou_vad_based);
    // The fallback of 800 ms is set here, not taken from the settings object, so a missing
    // endpoint record or a silence of 0 both give 800.
    c.eou_silence_ms = static_cast<float>(e.positive(&R::endpoint_silence_ms, int32_t{800}));
  }
  {
    using R = vocet_speech_asr_postprocess_config;
    const auto p = r.nested(&vocet_speech_asr_config::postprocess);
    c.postproc.profanity_words_path = p.text(&R::profanity_words_path, "");
    c.postproc.itn_model_dir = p.text(&R::itn_model_dir, "");
    c.postproc.pnc_model = p.text(&R::pnc_model_path, "");
  }
  {
    using R = vocet_speech_asr_diarizer_config;
    const auto d = r.nested(&vocet_speech_asr_config::diarizer);
    c.diarizer_model_path = d.text(&R::diar_model_path, "");
    // A field the record does not cover is passed as -1, the same value a caller writes for a
    // field it does not want to override.
    const auto any = [&](int32_t R::* field) { return d.any(field, -1); };
    // The six arguments are all of one integer type, so a swapped pair would still compile. Note
    // that the right context comes before the left.
    c.diarizer_geometry = c.diarizer_geometry.with_overrides(any(&R::chunk_len), any(&R::chunk_right_context),
                                                             any(&R::chunk_left_context), any(&R::fifo_len),
                                                             any(&R::spkcache_len), any(&R::spkcache_update_period));
  }
  {
    using R = vocet_speech_asr_batching_config;
    const auto b = r.nested(&vocet_speech_asr_config::batching);
    BatchingOptions& o = c.batching;
    // Batching is off unless the record asks for it, whatever the default in the options object.
    o.enabled = b.any(&R::enabled, false) ? 1 : 0;
    o.max_batch = b.positive(&R::max_batch, o.max_batch);
    // A wait of 0 is a valid choice and is kept, whereas the batch size, queue capacity and slot
    // count must be at least 1.
    o.max_wait_us = b.value(&R::max_wait_us, o.max_wait_us, non_negative<int32_t>);
    o.queue_capacity = b.positive(&R::queue_capacity, o.queue_capacity);
    o.ingress_window_us = b.value(&R::ingress_window_us, o.ingress_window_us, non_negative<int32_t>);
    o.state_slots = b.positive(&R::state_slots, o.state_slots);
  }
  return c;
}

// Reads one request's options. A null record gives the defaults. The language is kept beside the
// options because the recognizer takes it as a separate argument.
RecognitionRequest read_recognition_options(const vocet_speech_asr_recognition_options* record) {
  using R = vocet_speech_asr_recognition_options;
  const RecordReader<R> r(record);
  RecognitionRequest request;
  RecognitionOptions& o = request.options;
  request.language = r.text(&R::language, "");
  o.word_time_offsets = r.any(&R::word_details, false);
  o.punctuation = r.any(&R::punctuation, false);
  o.no_normalization = r.any(&R::verbatim, false);
  o.profanity_filter = r.any(&R::profanity_filter, false);
  // The -1 fallback marks "not given". The override is then set only for a positive value, so 0
  // leaves the recognizer's own silence in force, while 300 replaces it for this request.
  const int32_t silence = r.positive(&R::endpoint_silence_ms, int32_t{-1});
  if (silence > 0) o.eou_silence_override_ms = static_cast<float>(silence);
  // The entries are read only when the record also covers their count.
  const auto* contexts = r.covers(&R::speech_context_count)
                             ? r.any(&R::speech_contexts, static_cast<const vocet_speech_asr_speech_context*>(nullptr))
                             : nullptr;
  // A record of size 48 covers the contexts pointer at 40 but not the count at 48; contexts is
  // then null and the loop is skipped.
  const std::size_t context_count = r.any(&R::speech_context_count, size_t{0});
  if (contexts != nullptr) {
    for (std::size_t i = 0; i < context_count; ++i) {
      SpeechContext context;
      // The boost is passed on unchanged; the limits, such as 10 acting as 5, are applied later
      // during decoding.
      context.boost = contexts[i].boost;
      // A null phrase list gives a context without phrases, whatever its count says. The entry is
      // still added with its boost.
      if (contexts[i].phrases != nullptr) {
        for (std::size_t k = 0; k < contexts[i].phrase_count; ++k) {
          const char* phrase = contexts[i].phrases[k];
          // A null phrase becomes an empty string, since building a string from a null pointer is
          // undefined behaviour.
          context.phrases.emplace_back(phrase != nullptr ? phrase : "");
        }
      }
      o.speech_contexts.push_back(std::move(context));
    }
  }
  // Only values above 1 are taken, so 0, 1 and negative numbers all mean one alternative.
  o.max_alternatives = r.value(&R::max_alternatives, int32_t{1}, [](int32_t v) { return v > 1; });
  o.rudozazirer = r.any(&R::diarization, false);
  o.limit_value = r.positive(&R::limit_value, o.limit_value);
  return request;
}

namespace {

// Moves the result into a new heap handle. The caller must release it with
// vocet_speech_asr_result_destroy.
vocet_speech_asr_result* new_result(RecognitionResult result) {
  return new vocet_speech_asr_result{std::move(result)};
}

// Shared bounds check of the accessors: null for a null result or an index past the end. The index
// is unsigned, so a caller's -1 becomes a huge number and is refused too. The pointer refers into
// the result and must not outlive it.
const RecognitionAlternative* alternative(const vocet_speech_asr_result* r, size_t alt) {
  if (r == nullptr || alt >= r->result.alternatives.size()) return nullptr;
  return &r->result.alternatives[alt];
}

// Checks the alternative first and then the word index, so callers need a single null test.
const RecognizedWord* word(const vocet_speech_asr_result* r, size_t alt, size_t i) {
  const RecognitionAlternative* a = alternative(r, alt);
  if (a == nullptr || i >= a->words.size()) return nullptr;
  return &a->words[i];
}

}  // namespace
}  // namespace vocet_speech::asr

using namespace vocet_speech::asr;

extern "C" {

// Creates a model from the configuration. A null out returns at once without touching the last
// error message; a missing path sets one.
int32_t vocet_speech_asr_create(const vocet_speech_asr_config* config, vocet_speech_asr_model** out) {
  if (out == nullptr) return VOCET_SPEECH_INVALID_ARGUMENT;
  *out = nullptr;
  return guarded([&]() -> int32_t {
    RecognizerConfig settings = read_recognizer_config(config);
    if (settings.model_path.empty()) return invalid_argument("recognizer config: model.path is required");
    auto handle = std::make_unique<vocet_speech_asr_model>();
    // The handle stays in a unique_ptr until the recognizer is built. If loading throws, it is
    // freed and the caller's pointer remains null.
    handle->recognizer = std::make_unique<Recognizer>(std::move(settings));
    *out = handle.release();
    return 0;
  });
}

void vocet_speech_asr_destroy(vocet_speech_asr_model* model) { delete model; }

vocet_speech_asr_recognition_options* vocet_speech_asr_recognition_options_default(
    vocet_speech_asr_recognition_options* options) {
  if (options == nullptr) return nullptr;
  // Clears padding bytes as well, so the record's contents do not depend on what was in memory
  // before.
  std::memset(options, 0, sizeof *options);
  // The size has to be filled in after clearing, because a size of 0 would make every option count
  // as absent.
  options->size = sizeof *options;
  options->max_alternatives = 1;
  return options;
}

// Recognizes one whole buffer and returns a final result. Options may be null. Empty audio is
// refused after the output pointer is cleared, so the caller never sees a stale result.
int32_t vocet_speech_asr_recognize_f32(vocet_speech_asr_model* model,
                                       const vocet_speech_asr_recognition_options* options, const float* samples,
                                       size_t n_samples, int32_t sample_rate, vocet_speech_asr_result** out) {
  if (model == nullptr || out == nullptr) return VOCET_SPEECH_INVALID_ARGUMENT;
  *out = nullptr;
  if (samples == nullptr || n_samples == 0) return invalid_argument("empty audio");
  return guarded([&]() -> int32_t {
    RecognitionRequest request = read_recognition_options(options);
    *out = new_result(model->recognizer->recognize(samples, n_samples, std::move(request.options), request.language,
                                                   sample_rate));
    return 0;
  });
}

int32_t vocet_speech_asr_streaming_recognize(vocet_speech_asr_model* model,
                                             const vocet_speech_asr_recognition_options* options,
                                             vocet_speech_asr_stream** out) {
  if (model == nullptr || out == nullptr) return VOCET_SPEECH_INVALID_ARGUMENT;
  *out = nullptr;
  return guarded([&]() -> int32_t {
    RecognitionRequest request = read_recognition_options(options);
    auto handle = std::make_unique<vocet_speech_asr_stream>();
    // If the recognizer refuses to stream, as with an offline-only encoder, this throws before the
    // handle is released and the output pointer stays null.
    handle->stream = model->recognizer->open_stream(std::move(request.options), request.language, false);
    *out = handle.release();
    return 0;
  });
}

int32_t vocet_speech_asr_stream_push_f32(vocet_speech_asr_stream* stream, const float* samples, size_t n_samples,
                                         int32_t sample_rate) {
  if (stream == nullptr) return VOCET_SPEECH_INVALID_ARGUMENT;
  // Comes before the null check so that an empty push with a null pointer succeeds, whatever the
  // sample rate.
  if (n_samples == 0) return 0;
  if (samples == nullptr) return invalid_argument("audio samples must not be null when n_samples is nonzero");
  return guarded([&]() -> int32_t {
    stream->stream->push_audio(samples, n_samples, sample_rate);
    return 0;
  });
}

// Hands out at most one result per call. Status 0 with a null result means nothing is ready, so
// callers loop until they get null.
int32_t vocet_speech_asr_stream_next(vocet_speech_asr_stream* stream, vocet_speech_asr_result** out) {
  if (stream == nullptr || out == nullptr) return VOCET_SPEECH_INVALID_ARGUMENT;
  *out = nullptr;
  return guarded([&]() -> int32_t {
    // After finishing, the underlying stream is no longer asked; only the held result can still
    // come out.
    if (stream->finished) {
      if (stream->held) {
        *out = new_result(std::move(*stream->held));
        // Moving out of an optional leaves it engaged, so without this reset the next call would
        // return a second, moved-from result.
        stream->held.reset();
      }
      return 0;
    }
    std::optional<RecognitionResult> result = stream->stream->next_result();
    if (result) *out = new_result(std::move(*result));
    return 0;
  });
}

int32_t vocet_speech_asr_stream_force_endpoint(vocet_speech_asr_stream* stream) {
  if (stream == nullptr) return VOCET_SPEECH_INVALID_ARGUMENT;
  return guarded([&]() -> int32_t {
    stream->stream->force_endpoint();
    return 0;
  });
}

int32_t vocet_speech_asr_stream_finish(vocet_speech_asr_stream* stream) {
  if (stream == nullptr) return VOCET_SPEECH_INVALID_ARGUMENT;
  return guarded([&]() -> int32_t {
    // The result is stored before the flag is set: if finishing throws, the stream is not marked
    // finished and polls still go to it.
    stream->held = stream->stream->finish();
    stream->finished = true;
    return 0;
  });
}

// Also frees a held final result that was never fetched. Null is accepted, since deleting a null
// pointer does nothing.
void vocet_speech_asr_stream_close(vocet_speech_asr_stream* stream) { delete stream; }

void vocet_speech_asr_result_destroy(vocet_speech_asr_result* result) { delete result; }

size_t vocet_speech_asr_result_alternative_count(const vocet_speech_asr_result* result) {
  return result != nullptr ? result->result.alternatives.size() : 0;
}

// The text belongs to the result, so callers must copy it if they need it after destroying the
// result.
const char* vocet_speech_asr_result_transcript(const vocet_speech_asr_result* result, size_t alt) {
  const RecognitionAlternative* a = alternative(result, alt);
  return a != nullptr ? a->transcript.c_str() : "";
}

float vocet_speech_asr_result_confidence(const vocet_speech_asr_result* result, size_t alt) {
  const RecognitionAlternative* a = alternative(result, alt);
  return a != nullptr ? a->confidence : 0.0f;
}

size_t vocet_speech_asr_result_language_count(const vocet_speech_asr_result* result, size_t alt) {
  const RecognitionAlternative* a = alternative(result, alt);
  return a != nullptr ? a->language_codes.size() : 0;
}

const char* vocet_speech_asr_result_language_code(const vocet_speech_asr_result* result, size_t alt, size_t i) {
  const RecognitionAlternative* a = alternative(result, alt);
  // The bound is tested only once the alternative is known to exist.
  return a != nullptr && i < a->language_codes.size() ? a->language_codes[i].c_str() : "";
}

size_t vocet_speech_asr_result_word_count(const vocet_speech_asr_result* result, size_t alt) {
  const RecognitionAlternative* a = alternative(result, alt);
  return a != nullptr ? a->words.size() : 0;
}

const char* vocet_speech_asr_result_word_text(const vocet_speech_asr_result* result, size_t alt, size_t i) {
  const RecognizedWord* w = word(result, alt, i);
  return w != nullptr ? w->text.c_str() : "";
}

// Times are in milliseconds. A real word can start at 0, so use the word count, not this value, to
// tell whether a word exists.
int32_t vocet_speech_asr_result_word_start_time(const vocet_speech_asr_result* result, size_t alt, size_t i) {
  const RecognizedWord* w = word(result, alt, i);
  return w != nullptr ? w->start_time : 0;
}

int32_t vocet_speech_asr_result_word_end_time(const vocet_speech_asr_result* result, size_t alt, size_t i) {
  const RecognizedWord* w = word(result, alt, i);
  return w != nullptr ? w->end_time : 0;
}

float vocet_speech_asr_result_word_confidence(const vocet_speech_asr_result* result, size_t alt, size_t i) {
  const RecognizedWord* w = word(result, alt, i);
  return w != nullptr ? w->confidence : 0.0f;
}

// Speaker 0 is also a valid tag, so 0 alone does not show that the word is missing or that
// diarization was off.
int32_t vocet_speech_asr_result_word_speaker_tag(const vocet_speech_asr_result* result, size_t alt, size_t i) {
  const RecognizedWord* w = word(result, alt, i);
  return w != nullptr ? w->speaker_tag : 0;
}

bool vocet_speech_asr_result_is_final(const vocet_speech_asr_result* result) {
  return result != nullptr && result->result.is_final;
}

int32_t vocet_speech_asr_result_channel_tag(const vocet_speech_asr_result* result) {
  return result != nullptr ? result->result.channel_tag : 0;
}

// Seconds of audio covered so far: 16000 samples at 16 kHz give 1.0.
float vocet_speech_asr_result_audio_processed(const vocet_speech_asr_result* result) {
  return result != nullptr ? result->result.audio_processed : 0.0f;
}

}  // extern "C"
