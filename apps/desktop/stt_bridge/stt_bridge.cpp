/*
 * Turns one JSON request into one JSON answer: it checks the request, reads the WAV file into
 * floats and runs the speech model over them piece by piece. zelvan_stt_request holds the state's
 * mutex throughout, so requests run one after another and share a single model, which modelFor
 * reloads when the files or the thread count differ. The abort flag is set without that mutex,
 * which lets it reach a request already running. Refusals travel as RequestError from whatever
 * depth they arise and become an "error" answer at the C boundary.
 */
#include "stt_bridge.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"
#include "vocet_speech.h"

namespace zelvan::stt {

namespace {

using core::json::Value;

// The samples start here because readWav insists on "data" at offset 36; a file with another chunk
// before its data is refused.
constexpr std::size_t kHeaderBytes = 44;
constexpr std::int64_t kPauseMs = 500;

// A failure that the answer carries as its message.
struct RequestError {
  // Reaches the caller as it stands. The struct derives from no exception class, so a handler for
  // std::exception does not catch it.
  std::string message;
};

// Samples wiped before they are dropped.
struct WipedSamples {
  std::vector<float> samples;
  WipedSamples() = default;
  WipedSamples(const WipedSamples&) = delete;
  WipedSamples& operator=(const WipedSamples&) = delete;
  ~WipedSamples() {
    // explicit_bzero, since a compiler may drop a plain memset on memory about to be freed. It
    // wipes the present buffer alone, so the vector is sized once; growing it later would leave an
    // unwiped copy behind.
    if (!samples.empty()) explicit_bzero(samples.data(), samples.size() * sizeof(float));
  }
};

// The raw file holds the same audio as the samples, so it is wiped too, also when readWav throws
// halfway.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  ~WipedBytes() {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

// Closes the file whether readWav returns or throws. A copy would close the same descriptor twice.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Each byte is widened before its shift, as a top byte of 0x80 or more shifted by 24 would
// overflow an int. The bytes 80 3E 00 00 give 0x3E80, which is 16000.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The samples of a canonical 16 kHz mono 16-bit WAV file, as floats.
void readWav(const std::string& path, WipedSamples& into) {
  const RequestError invalid{"The audio must be a 16 kHz mono 16-bit PCM WAV file."};
  const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that is read. A
  // directory or pipe is refused because st_size must give the number of bytes to expect.
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw RequestError{"The audio file cannot be opened."};
  }
  WipedBytes raw;
  raw.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // A read may deliver less than asked, so it goes on from `got`. Zero means the file became
  // shorter after fstat, and the request fails rather than using a half-filled buffer.
  while (got < raw.bytes.size()) {
    const ssize_t n = ::pread(file.fd, raw.bytes.data() + got, raw.bytes.size() - got, static_cast<off_t>(got));
    if (n <= 0) throw RequestError{"The audio file cannot be read."};
    got += static_cast<std::size_t>(n);
  }
  const std::uint8_t* h = raw.bytes.data();
  // The size test comes first, since the later ones read up to byte 43. The declared data size
  // must match the file exactly: 32000 data bytes need a file of 32044, and one byte more or less
  // is refused. That equality also keeps the sample loop inside the buffer.
  if (raw.bytes.size() < kHeaderBytes || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0 ||
      le16(h + 20) != 1 || le16(h + 22) != 1 || le32(h + 24) != kSampleRate || le16(h + 34) != 16 ||
      std::memcmp(h + 36, "data", 4) != 0 || le32(h + 40) % 2 != 0 ||
      raw.bytes.size() != kHeaderBytes + le32(h + 40)) {
    throw invalid;
  }
  const std::size_t count = le32(h + 40) / 2;
  into.samples.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto sample = static_cast<std::int16_t>(le16(h + kHeaderBytes + 2 * i));
    // Dividing by 32768 maps -32768 to -1.0 exactly and 32767 to just below 1.0.
    into.samples[i] = static_cast<float>(sample) / 32768.0f;
  }
}

// What one request asks for.
struct Request {
  std::string audio;
  std::string model;
  std::string vadPath;  // empty: no voice-activity model
  std::int32_t threads = 0;
  std::string language;
  bool timestamps = true;
};

const Value& member(const Value& request, const char* key) {
  const Value* value = request.find(key);
  if (value == nullptr) throw RequestError{std::string("The request lacks \"") + key + "\"."};
  return *value;
}
std::string textOf(const Value& request, const char* key) {
  const Value& value = member(request, key);
  if (!value.is_string()) throw RequestError{std::string("The request's \"") + key + "\" must be a text."};
  return value.as_string();
}
// An absent flag counts as false, but one that is present must be a boolean: null or 0 is refused.
bool flagOf(const Value& request, const char* key) {
  const Value* value = request.find(key);
  if (value == nullptr) return false;
  if (!value->is_bool()) throw RequestError{std::string("The request's \"") + key + "\" must be true or false."};
  return value->as_bool();
}

Request readRequest(const char* text) {
  const auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_object()) throw RequestError{"The request is not a JSON object."};
  const Value& r = *parsed;
  const Value* type = r.find("@type");
  if (type == nullptr || !type->is_string() || type->as_string() != "getTextFromWavFile") {
    throw RequestError{"The request kind is not supported."};
  }
  if (flagOf(r, "is_translate")) throw RequestError{"Translation is not supported."};
  if (flagOf(r, "diarize")) throw RequestError{"Speaker diarization is not supported."};
  Request out;
  out.audio = textOf(r, "audio");
  out.model = textOf(r, "model");
  out.timestamps = !flagOf(r, "is_no_timestamps");
  // Without "threads" the count stays 0. The upper bound also makes the narrowing to 32 bits
  // lossless.
  if (const Value* threads = r.find("threads"); threads != nullptr) {
    const auto count = threads->to_i64();
    if (!count || *count < 0 || *count > 256) throw RequestError{"The request's \"threads\" is out of range."};
    out.threads = static_cast<std::int32_t>(*count);
  }
  if (const Value* language = r.find("language"); language != nullptr) {
    if (!language->is_string()) throw RequestError{"The request's \"language\" must be a text."};
    // "auto" and an absent language both end up as the empty string that recognise hands to the
    // engine.
    out.language = language->as_string() == "auto" ? std::string() : language->as_string();
  }
  const std::string mode = r.find("vad_mode") != nullptr ? textOf(r, "vad_mode") : std::string("disabled");
  const std::string vadPath = r.find("vad_model_path") != nullptr ? textOf(r, "vad_model_path") : std::string();
  // "enabled" insists on a model path, "auto" uses one if it is given, and "disabled" ignores it.
  // A path given with "disabled" therefore causes no reload in modelFor.
  if (mode == "enabled") {
    if (vadPath.empty()) throw RequestError{"Voice activity detection needs its model."};
    out.vadPath = vadPath;
  } else if (mode == "auto") {
    out.vadPath = vadPath;
  } else if (mode != "disabled") {
    throw RequestError{"The request's \"vad_mode\" is not supported."};
  }
  return out;
}

// The one model, kept for its files and thread count.
struct Loaded {
  std::mutex mutex;  // held while a request runs
  vocet_speech_asr_model* model = nullptr;
  std::string modelPath;
  std::string vadPath;
  std::int32_t threads = -1;
  // Atomic because zelvan_stt_abort sets it while the running request holds the mutex; waiting for
  // the mutex would delay the abort until nothing is left to stop.
  std::atomic<bool> abortRequested{false};
  std::function<void(std::size_t)> pieceObserver;
};

Loaded& loaded() {
  static Loaded state;
  return state;
}

void destroyModel(Loaded& state) {
  if (state.model != nullptr) vocet_speech_asr_destroy(state.model);
  state.model = nullptr;
  state.threads = -1;
}

// Returns the kept model if both paths and the thread count match, else loads a new one. The old
// model is destroyed first, so the two never occupy memory together; if loading then fails, none
// is kept and the next request tries again. The caller must hold the mutex.
vocet_speech_asr_model* modelFor(Loaded& state, const Request& request) {
  if (state.model != nullptr && state.modelPath == request.model && state.vadPath == request.vadPath &&
      state.threads == request.threads) {
    return state.model;
  }
  destroyModel(state);
  vocet_speech_asr_backend_config backend{sizeof backend, -1, request.threads};
  vocet_speech_asr_model_config model{sizeof model, request.model.c_str(), nullptr};
  vocet_speech_asr_vad_config vad{sizeof vad, request.vadPath.c_str(), true, 0.5f, 0.3f};
  vocet_speech_asr_config config{};
  config.size = sizeof config;
  // The configuration points into these locals and into the request's strings, which all outlive
  // the create call.
  config.backend = &backend;
  config.model = &model;
  config.vad = request.vadPath.empty() ? nullptr : &vad;
  vocet_speech_asr_model* made = nullptr;
  if (vocet_speech_asr_create(&config, &made) != VOCET_SPEECH_OK || made == nullptr) {
    throw RequestError{std::string("The speech model cannot be loaded: ") + vocet_speech_asr_last_error()};
  }
  state.model = made;
  state.modelPath = request.model;
  state.vadPath = request.vadPath;
  state.threads = request.threads;
  return made;
}

struct ResultHolder {
  vocet_speech_asr_result* result = nullptr;
  ~ResultHolder() { vocet_speech_asr_result_destroy(result); }
};

bool endsSentence(const std::string& word) {
  return !word.empty() && (word.back() == '.' || word.back() == '!' || word.back() == '?');
}


}  // namespace

Value transcriptSegments(const std::vector<TimedWord>& words, std::int64_t audioCentiseconds) {
  Value segments = Value::array();
  std::size_t first = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool last = i + 1 == words.size();
    // A segment stays open while the word is not the last, ends no sentence and is followed by a
    // gap under 500 ms. A word ending at 100 ms and the next starting at 600 are split; 700 and
    // 1199 stay together.
    if (!last && !endsSentence(words[i].text) && words[i + 1].startMs - words[i].endMs < kPauseMs) continue;
    std::string text;
    for (std::size_t k = first; k <= i; ++k) text += (k > first ? " " : "") + words[k].text;
    Value segment = Value::object();
    segment.append("from_ts", std::max<std::int64_t>(0, words[first].startMs) / 10);
    // Adding 9 before the division rounds up: an end at 101 ms gives 11. Negative times count as 0
    // before rounding.
    segment.append("to_ts", std::min(audioCentiseconds, (std::max<std::int64_t>(0, words[i].endMs) + 9) / 10));
    segment.append("text", std::move(text));
    segments.push(std::move(segment));
    first = i + 1;
  }
  return segments;
}

namespace {

Value errorAnswer(const std::string& message) {
  Value answer = Value::object();
  answer.append("@type", "error");
  answer.append("message", message);
  return answer;
}

Value recognise(Loaded& state, const Request& request) {
  WipedSamples audio;
  // The audio is read before the model is fetched, so a bad WAV file leaves the kept model in
  // place.
  readWav(request.audio, audio);
  vocet_speech_asr_model* model = modelFor(state, request);
  vocet_speech_asr_recognition_options options{};
  vocet_speech_asr_recognition_options_default(&options);
  options.language = request.language.c_str();
  options.word_details = true;
  std::string text;
  std::optional<std::string> language;
  std::vector<TimedWord> words;
  const auto total = static_cast<std::int64_t>(audio.samples.size());
  std::size_t index = 0;
  for (std::int64_t start = 0; start < total; ++index) {
    // Checked between pieces only, so an abort waits for the current piece, and one that comes
    // during the last piece has no effect. The text gathered so far is discarded.
    if (state.abortRequested.load()) return errorAnswer("aborted");
    const std::int64_t end = pieceEnd(audio.samples, start);
    // Lives for one turn of the loop: the transcript and words are copied out before the engine's
    // result is destroyed.
    ResultHolder held;
    if (vocet_speech_asr_recognize_f32(model, &options, audio.samples.data() + start,
                                       static_cast<std::size_t>(end - start), kSampleRate,
                                       &held.result) != VOCET_SPEECH_OK) {
      throw RequestError{std::string("Recognition failed: ") + vocet_speech_asr_last_error()};
    }
    const std::string piece = vocet_speech_asr_result_transcript(held.result, 0);
    // An empty piece adds no space, so silence leaves no double blanks in the text.
    if (!piece.empty()) text += (text.empty() ? "" : " ") + piece;
    // The first piece that reports a language decides it for the whole answer.
    if (!language && vocet_speech_asr_result_language_count(held.result, 0) > 0) {
      language = vocet_speech_asr_result_language_code(held.result, 0, 0);
    }
    // The engine's times count from the start of the piece. A piece starting at sample 144800 adds
    // 9050 ms.
    const std::int64_t offsetMs = start * 1000 / kSampleRate;
    for (std::size_t w = 0, n = vocet_speech_asr_result_word_count(held.result, 0); w < n; ++w) {
      words.push_back({vocet_speech_asr_result_word_text(held.result, 0, w),
                       offsetMs + vocet_speech_asr_result_word_start_time(held.result, 0, w),
                       offsetMs + vocet_speech_asr_result_word_end_time(held.result, 0, w)});
    }
    if (state.pieceObserver) state.pieceObserver(index);
    start = end;
  }
  Value answer = Value::object();
  answer.append("@type", "text");
  answer.append("text", std::move(text));
  answer.append("language", language ? Value(*language) : Value());
  if (request.timestamps) answer.append("segments", transcriptSegments(words, total / (kSampleRate / 100)));
  return answer;
}

// Allocated with malloc because zelvan_stt_free uses free. The extra byte carries the terminating
// zero.
char* copyOut(const Value& answer) {
  const auto text = core::json::write(answer);
  if (!text) return nullptr;
  char* out = static_cast<char*>(std::malloc(text->size() + 1));
  if (out != nullptr) std::memcpy(out, text->c_str(), text->size() + 1);
  return out;
}

}  // namespace

std::int64_t pieceEnd(std::span<const float> samples, std::int64_t start) {
  const auto total = static_cast<std::int64_t>(samples.size());
  if (total - start <= kPieceLimit) return total;
  std::int64_t best = -1;
  double bestEnergy = 0;
  // For a start of 0 the blocks begin at 144000, 145600 and so on up to 158400. The result thus
  // lies between 144800 and 159200 samples past the start, so recognise always moves forward and
  // no piece exceeds the limit.
  for (std::int64_t block = start + kPieceLimit - kSampleRate; block + kQuietBlock <= start + kPieceLimit;
       block += kQuietBlock) {
    double energy = 0;
    for (std::int64_t i = block; i < block + kQuietBlock; ++i) {
      energy += static_cast<double>(samples[static_cast<std::size_t>(i)]) * samples[static_cast<std::size_t>(i)];
    }
    // The strict comparison keeps the earliest of equally quiet blocks.
    if (best < 0 || energy < bestEnergy) {
      best = block;
      bestEnergy = energy;
    }
  }
  return best + kQuietBlock / 2;
}

void setPieceObserver(std::function<void(std::size_t)> observer) {
  Loaded& state = loaded();
  // Waits for a running request. The observer itself is called with this mutex held, so it must
  // not call this function or zelvan_stt_release.
  const std::lock_guard lock(state.mutex);
  state.pieceObserver = std::move(observer);
}

}  // namespace zelvan::stt

using zelvan::stt::Loaded;
using zelvan::stt::loaded;

extern "C" char* zelvan_stt_request(const char* request) {
  if (request == nullptr) return nullptr;
  Loaded& state = loaded();
  try {
    const std::lock_guard lock(state.mutex);
    // Cleared under the mutex, so an abort meant for an earlier request does not stop this one.
    state.abortRequested = false;
    // The inner handler answers refusals; other exceptions pass to the outer ones, by which time
    // the lock has been released.
    try {
      return zelvan::stt::copyOut(zelvan::stt::recognise(state, zelvan::stt::readRequest(request)));
    } catch (const zelvan::stt::RequestError& error) {
      return zelvan::stt::copyOut(zelvan::stt::errorAnswer(error.message));
    }
  } catch (const std::exception& error) {
    return zelvan::stt::copyOut(zelvan::stt::errorAnswer(error.what()));
  } catch (...) {
    return nullptr;
  }
}

extern "C" void zelvan_stt_free(char* text) { std::free(text); }

extern "C" void zelvan_stt_abort(void) { loaded().abortRequested = true; }

extern "C" void zelvan_stt_release(void) {
  Loaded& state = loaded();
  // Taking the mutex keeps the model from being destroyed under a running request. A later request
  // loads it again.
  const std::lock_guard lock(state.mutex);
  zelvan::stt::destroyModel(state);
}
