// The diarization functions: a shared diarizer behind each model handle, and
// behind each stream handle either a live stream or the stored result of a
// whole-recording run, read the same way.
#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "api/c_api.h"
#include "asr/diarization/diarizer.h"
#include "asr/diarization/geometry.h"

// Each handle owns one reference to the diarizer. Deleting the handle drops that reference alone,
// so the diarizer lives on while something else still shares it.
struct vocet_speech_diar_model {
  std::shared_ptr<vocet_speech::asr::Diarizer> diarizer;
};

struct vocet_speech_diar_stream {
  // The alternative held decides what the handle accepts: push and finish need the live stream,
  // while segments and probabilities can be read from both.
  std::variant<std::unique_ptr<vocet_speech::asr::LiveDiarStream>, vocet_speech::asr::DiarResult> held;
};

namespace vocet_speech::asr {
namespace {

// Callers fill these records by their own compiled layout, and RecordReader compares field
// positions with the size they pass. A moved or resized field would be misread without any error
// at run time, so it stops the build here.
static_assert(sizeof(vocet_speech_diar_model_config) == 80);
static_assert(offsetof(vocet_speech_diar_model_config, preset) == 24);
static_assert(offsetof(vocet_speech_diar_model_config, chunk_len) == 32);
static_assert(offsetof(vocet_speech_diar_model_config, cancel_callback) == 56);
static_assert(offsetof(vocet_speech_diar_model_config, threads) == 72);
static_assert(sizeof(vocet_speech_diar_segment_options) == 48);
static_assert(offsetof(vocet_speech_diar_segment_options, pad_onset) == 16);
static_assert(offsetof(vocet_speech_diar_segment_options, min_duration_on) == 40);
static_assert(sizeof(vocet_speech_diar_segment) == 24);
static_assert(offsetof(vocet_speech_diar_segment, speaker) == 16);

using Config = vocet_speech_diar_model_config;
using Options = vocet_speech_diar_segment_options;

// Gives null both for a null handle and for one holding a stored result, which lets push and
// finish refuse the two with a single check and text.
LiveDiarStream* live(vocet_speech_diar_stream* stream) {
  if (stream == nullptr) return nullptr;
  auto* held = std::get_if<std::unique_ptr<LiveDiarStream>>(&stream->held);
  return held != nullptr ? held->get() : nullptr;
}

// The batching of a diarizer made here: queued batching off.
BatchingOptions diarizer_batching() {
  BatchingOptions options;
  options.enabled = 0;
  return options;
}

// A null record, a field past the record's size and a value of zero or less all give the default.
// Zero therefore cannot switch a pad or minimum duration off; a tiny positive value such as 1e-9
// comes closest.
SegmentOptions read_segment_options(const Options* record) {
  const RecordReader<Options> r(record);
  const SegmentOptions d;
  SegmentOptions o;
  o.onset = r.positive(&Options::onset, d.onset);
  o.offset = r.positive(&Options::offset, d.offset);
  o.pad_onset = r.positive(&Options::pad_onset, d.pad_onset);
  o.pad_offset = r.positive(&Options::pad_offset, d.pad_offset);
  o.min_duration_off = r.positive(&Options::min_duration_off, d.min_duration_off);
  o.min_duration_on = r.positive(&Options::min_duration_on, d.min_duration_on);
  return o;
}

// Segments are worked out anew from the held probabilities on each call, so one stream can be read
// repeatedly with different thresholds.
std::vector<DiarSegment> stream_segments(const vocet_speech_diar_stream& stream, const SegmentOptions& options) {
  if (const auto* held = std::get_if<std::unique_ptr<LiveDiarStream>>(&stream.held)) {
    return (*held)->segments(options);
  }
  const DiarResult& result = std::get<DiarResult>(stream.held);
  // The count passed is that of the rows held, not of the frames in the recording: the
  // probabilities begin at first_frame.
  return probs_to_segments(result.probs, static_cast<int32_t>(result.frame_count - result.first_frame), result.n_spk,
                           result.seconds_per_frame, options);
}

// Borrows the rows from the stream and copies nothing, so it must not outlive the stream or be
// kept across a push. first and end are frame numbers in the recording; row 0 of rows belongs to
// frame first.
struct ProbView {
  const std::vector<float>* rows;
  int64_t first;
  int64_t end;
  int32_t n_spk;
};

ProbView probs_of(const vocet_speech_diar_stream& stream) {
  if (const auto* held = std::get_if<std::unique_ptr<LiveDiarStream>>(&stream.held)) {
    const LiveDiarStream& s = **held;
    return {&s.probs(), s.first_frame(), s.frame_count(), s.num_speakers()};
  }
  const DiarResult& r = std::get<DiarResult>(stream.held);
  return {&r.probs, r.first_frame, r.frame_count, r.n_spk};
}

}  // namespace
}  // namespace vocet_speech::asr

using namespace vocet_speech::asr;

extern "C" {

int32_t vocet_speech_diar_create(const vocet_speech_diar_model_config* config, vocet_speech_diar_model** out) {
  // This check stands outside guarded because *out is written right after it. Clearing *out before
  // the work means that a later failure leaves the caller with null instead of a stale pointer.
  if (out == nullptr) return invalid_argument("out must not be NULL");
  *out = nullptr;
  return guarded([&]() -> int32_t {
    const RecordReader<Config> r(config);
    // The empty default folds a null config, a record too short for the path, a null path and an
    // empty path into one case with one text.
    const std::string path = r.text(&Config::model_path, "");
    if (path.empty()) return invalid_argument("vocet_speech_diar_model_config.model_path is required");
    DiarGeometry geometry;
    const std::string preset = r.text(&Config::preset, "");
    // The name is resolved before the model is loaded, so a wrong preset is reported even if the
    // file does not exist.
    if (!preset.empty()) geometry = geometry_from_preset(preset);
    // A field outside the record reads as -1, the same value a caller writes to leave the geometry
    // alone. Zero is passed on as a real value, for example a context of 0, which is why
    // positive() would not do here.
    const auto any = [&](int32_t Config::* field) { return r.any(field, -1); };
    geometry = geometry.with_overrides(any(&Config::chunk_len), any(&Config::chunk_right_context),
                                       any(&Config::chunk_left_context), any(&Config::fifo_len),
                                       any(&Config::spkcache_len), any(&Config::spkcache_update_period));
    // If loading throws, nothing has been stored in *out yet. A record that ends before gpu_device
    // asks for device 0, not for the processor, and a thread count of zero or less becomes 4.
    auto handle = std::make_unique<vocet_speech_diar_model>(vocet_speech_diar_model{
        load_diarizer(r.any(&Config::gpu_device, 0), path, geometry, diarizer_batching(),
                      r.any(&Config::cancel_callback, vocet_speech_diar_cancel_callback{nullptr}),
                      r.any(&Config::cancel_user, static_cast<void*>(nullptr)), r.positive(&Config::threads, 4))});
    *out = handle.release();
    return 0;
  });
}

void vocet_speech_diar_destroy(vocet_speech_diar_model* model) { delete model; }

int32_t vocet_speech_diar_num_speakers(const vocet_speech_diar_model* model) {
  return model != nullptr ? model->diarizer->num_speakers() : 0;
}

double vocet_speech_diar_seconds_per_frame(const vocet_speech_diar_model* model) {
  return model != nullptr ? model->diarizer->seconds_per_frame() : 0.0;
}

int32_t vocet_speech_diar_offline_f32(vocet_speech_diar_model* model, const float* samples, size_t n_samples,
                                      int32_t sample_rate, vocet_speech_diar_stream** out) {
  if (model == nullptr || out == nullptr) return invalid_argument("model and out must not be NULL");
  *out = nullptr;
  // A null pointer is accepted together with a length of zero, so an empty buffer needs no special
  // handling by the caller.
  if (samples == nullptr && n_samples > 0) return invalid_argument("samples must not be NULL");
  return guarded([&]() -> int32_t {
    // The result is kept whole in the handle. The default options given here do not bind later
    // reads, since stream_segments goes back to the probabilities with the caller's own options.
    auto handle = std::make_unique<vocet_speech_diar_stream>(vocet_speech_diar_stream{
        model->diarizer->run_offline(samples, n_samples, sample_rate, 1, SegmentOptions{})});
    *out = handle.release();
    return 0;
  });
}

int32_t vocet_speech_diar_stream_open(vocet_speech_diar_model* model, vocet_speech_diar_stream** out) {
  if (model == nullptr || out == nullptr) return invalid_argument("model and out must not be NULL");
  *out = nullptr;
  return guarded([&]() -> int32_t {
    auto handle = std::make_unique<vocet_speech_diar_stream>(vocet_speech_diar_stream{model->diarizer->open_stream()});
    *out = handle.release();
    return 0;
  });
}

int32_t vocet_speech_diar_stream_push_f32(vocet_speech_diar_stream* stream, const float* samples, size_t n_samples,
                                          int32_t sample_rate) {
  // The kind of handle is checked before the samples, so a stored result is refused as "not a live
  // diarization stream" whatever audio comes with it.
  LiveDiarStream* s = live(stream);
  if (s == nullptr) return invalid_argument("not a live diarization stream");
  if (samples == nullptr && n_samples > 0) return invalid_argument("samples must not be NULL");
  return guarded([&]() -> int32_t {
    s->push(samples, n_samples, sample_rate);
    return 0;
  });
}

int32_t vocet_speech_diar_stream_finish(vocet_speech_diar_stream* stream) {
  LiveDiarStream* s = live(stream);
  if (s == nullptr) return invalid_argument("not a live diarization stream");
  return guarded([&]() -> int32_t {
    s->finish();
    return 0;
  });
}

void vocet_speech_diar_stream_close(vocet_speech_diar_stream* stream) { delete stream; }

// Meant to be called twice: with a null out and capacity 0 to learn the count, then with room for
// that many records. A null options record selects the defaults.
int32_t vocet_speech_diar_segments(vocet_speech_diar_stream* stream, const vocet_speech_diar_segment_options* options,
                                   vocet_speech_diar_segment* out, size_t capacity, size_t* count) {
  if (stream == nullptr || count == nullptr) return invalid_argument("stream and count must not be NULL");
  return guarded([&]() -> int32_t {
    const std::vector<DiarSegment> segments = stream_segments(*stream, read_segment_options(options));
    std::vector<vocet_speech_diar_segment> records;
    records.reserve(segments.size());
    // Speakers are numbered from 0 inside and from 1 in the C records, so inner speaker 2 is
    // reported as 3.
    for (const DiarSegment& s : segments) records.push_back({s.start, s.end, s.speaker + 1, 0});
    return fill_counted<vocet_speech_diar_segment, size_t>(records, out, capacity, count);
  });
}

int32_t vocet_speech_diar_frame_probs(vocet_speech_diar_stream* stream, float* out, size_t capacity_floats) {
  if (stream == nullptr || out == nullptr) return invalid_argument("stream and out must not be NULL");
  return guarded([&]() -> int32_t {
    const ProbView view = probs_of(*stream);
    // The needed size is rows held times speakers: frames 0 to 38 with 3 speakers take 114 floats.
    // There is no count output, so a caller works this out from the frame count, the start and the
    // number of speakers.
    const auto needed = static_cast<std::size_t>(view.end - view.first) * static_cast<std::size_t>(view.n_spk);
    if (capacity_floats < needed) {
      return invalid_argument("capacity_floats too small (need " + std::to_string(needed) + ")");
    }
    // Exactly the needed floats are written, row by row; spare room after them keeps its contents.
    std::copy(view.rows->begin(), view.rows->begin() + static_cast<std::ptrdiff_t>(needed), out);
    return 0;
  });
}

// Counts from the start of the recording, including rows the stream no longer holds. The number of
// rows that can be read is this minus vocet_speech_diar_frame_probs_start.
size_t vocet_speech_diar_frame_count(const vocet_speech_diar_stream* stream) {
  return stream != nullptr ? static_cast<size_t>(probs_of(*stream).end) : 0;
}

size_t vocet_speech_diar_frame_probs_start(const vocet_speech_diar_stream* stream) {
  return stream != nullptr ? static_cast<size_t>(probs_of(*stream).first) : 0;
}

}  // extern "C"
