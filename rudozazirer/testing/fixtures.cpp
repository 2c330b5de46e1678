/*
 * Builds the inputs that speaker tests feed to the code under test: scratch files, a pipe that
 * reveals any read, WAV bytes, and small ONNX models assembled as graphs. WAV output is laid out
 * field by field through put(), and header_variants() derives its cases by patching or extending
 * the canonical bytes, so it depends on their exact offsets. The embedding and segmentation
 * builders choose weights by hand so that a test can work out the expected output on paper, except
 * sized_voice_model(), whose seeded random weights serve timing. Builders return serialized models
 * as strings, which a test can save with ScratchDir::write().
 */
#include "testing/fixtures.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "testing/onnx_writer.h"

namespace rudozazirer::testing {

namespace fs = std::filesystem;
using zelvan::onnx_testing::Attribute;
using zelvan::onnx_testing::ElementType;
using zelvan::onnx_testing::Graph;

// The process id separates test programs running at the same time, and the counter separates
// several folders within one process.
ScratchDir::ScratchDir() {
  static std::atomic<int> counter{0};
  path_ = fs::temp_directory_path() /
          ("rudozazirer-test-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  // A process that ended without running its destructors may have left a folder under the same pid
  // and count, so the path is emptied before use.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing, which in a destructor would end
  // the process.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ScratchDir::write(const std::string& name, const std::string& bytes) const {
  const fs::path file = path_ / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A file that could not be opened leaves the stream failed, so this one check after the flush
  // covers opening and writing alike.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
  return file.string();
}

UnreadInput::UnreadInput(const ScratchDir& dir) : path_((dir.path() / "unread.wav").string()) {
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + path_);
  // O_RDWR makes this one descriptor both reader and writer, so neither this open nor a later one
  // by the tested code waits for a peer. O_NONBLOCK makes a read from the drained pipe through
  // this descriptor return at once.
  fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // With no samples and a data size of 0, wav_bytes() gives just the header: 12 bytes of RIFF and
  // WAVE, 24 of the fmt chunk and 8 of the data chunk header, 44 in total. untouched() relies on
  // that count.
  const std::string header = wav_bytes({}, 0);  // refused by every reader: nothing waits for more
  if (fd_ < 0 || ::write(fd_, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
    throw std::runtime_error("cannot fill " + path_);
  }
}

UnreadInput::~UnreadInput() {
  if (fd_ >= 0) ::close(fd_);
}

bool UnreadInput::untouched() const {
  // FIONREAD reports the bytes still queued without consuming them. A step that read even one byte
  // leaves 43, and a failing ioctl also answers false.
  int waiting = 0;
  return ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting == 44;
}

std::string take_text(char* text, void (*release)(char*)) {
  if (text == nullptr) throw std::runtime_error("no result text");
  // The copy has to be made before the release, since the text's memory is gone afterwards.
  std::string copy = text;
  if (release != nullptr) {
    release(text);
  } else {
    std::free(text);
  }
  return copy;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

// Appends the lowest `bytes` bytes of value, least significant first, as RIFF fields are stored.
// For example 16000 is 0x3E80, so four bytes come out as 80 3E 00 00. Higher bytes that do not fit
// are dropped.
void put(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Works on its own copy of the defaults: a change overwrites or adds a key, and keys whose final
// value is empty are left out. Changing "framework" to "" therefore yields a model without that
// key. The pairs come out in key order, because both sides are sorted maps.
std::vector<std::pair<std::string, std::string>> merged(Metadata defaults, const Metadata& changes) {
  for (const auto& [key, value] : changes) defaults[key] = value;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : defaults) {
    if (!value.empty()) out.emplace_back(key, value);
  }
  return out;
}

// feat_dim x dim, column j picks bin j mod feat_dim; the last `free` columns are 0.
std::vector<float> picker(int feat_dim, int dim, int free) {
  std::vector<float> w(static_cast<std::size_t>(feat_dim) * static_cast<std::size_t>(dim), 0.0f);
  // The matrix is stored row by row, with bins as rows, so entry (bin, j) is at bin * dim + j.
  // With feat_dim 80 and dim 192, column 85 picks bin 5 and sets index 5 * 192 + 85 = 1045.
  for (int j = 0; j < dim - free; ++j) w[static_cast<std::size_t>((j % feat_dim) * dim + j)] = 1.0f;
  return w;
}

}  // namespace

std::vector<float> random_weights(std::size_t n, float scale, std::uint32_t seed) {
  // The generator is local and seeded on each call, so the weights do not depend on earlier calls
  // or on the order of tests.
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> w(n);
  for (float& x : w) x = d(rng);
  return w;
}

// data_size is written as given and not compared with samples, so a test can declare more or less
// data than the file holds.
std::string wav_bytes(const std::vector<std::int16_t>& samples, std::uint32_t data_size) {
  std::string out = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data chunk header make 36. For 100 samples it is 236 and the file has 244 bytes.
  put(out, 36 + data_size, 4);
  out += "WAVEfmt ";
  put(out, 16, 4);
  put(out, 1, 2);      // PCM
  put(out, 1, 2);      // mono
  put(out, 16000, 4);  // sample rate
  put(out, 32000, 4);  // byte rate
  put(out, 2, 2);      // block align
  put(out, 16, 2);     // bits per sample
  out += "data";
  put(out, data_size, 4);
  for (std::int16_t s : samples) put(out, static_cast<std::uint16_t>(s), 2);
  return out;
}

std::vector<HeaderVariant> header_variants(const std::vector<std::int16_t>& samples) {
  const std::string good = wav_bytes(samples);
  // Overwrites one field in a fresh copy of the canonical file and leaves its length and all other
  // fields alone. The offsets used below are format 20, channels 22, sample rate 24, byte rate 28,
  // block align 32, bits 34 and data size 40.
  const auto patched = [&good](std::size_t offset, std::uint32_t value, int bytes) {
    std::string out = good;
    std::string field;
    put(field, value, bytes);
    out.replace(offset, field.size(), field);
    return out;
  };
  std::string list = good;  // a LIST chunk between "fmt " and "data"
  // Offset 36 is where "data" starts, so the samples move back by 12 bytes: tag, little-endian
  // size 4, and "INFO". The explicit length 12 is needed because the literal contains zero bytes,
  // at which a plain conversion would stop.
  list.insert(36, std::string("LIST\4\0\0\0INFO", 12));
  // One byte less than the samples occupy, so 100 samples declare 199 bytes. The samples must not
  // be empty, or the subtraction wraps around.
  std::string odd = patched(40, static_cast<std::uint32_t>(samples.size() * 2 - 1), 4);
  return {
      {"canonical", good, true, true},
      {"byte rate 0", patched(28, 0, 4), true, false},
      {"format 0x0101", patched(20, 0x0101, 2), true, false},
      {"block align 4", patched(32, 4, 2), true, false},
      {"LIST chunk", list, false, false},
      {"data size 0", patched(40, 0, 4), false, false},
      {"odd data size", odd, false, false},
      {"stereo", patched(22, 2, 2), false, false},
      {"44.1 kHz", patched(24, 44100, 4), false, false},
      {"8-bit", patched(34, 8, 2), false, false},
  };
}

// Averaging over axis 1 without keeping it turns [1, T, 80] into [1, 80], and the product with W
// gives [1, dim]. With dim 192, values 0 to 79 are the bin means, 80 to 159 repeat them, and 160
// to 191 repeat bins 0 to 31.
std::string wespeaker_model(int dim, const Metadata& metadata) {
  return Graph()
      .input("feats", ElementType::Float, {1, "T", 80})
      .node("ReduceMean", {"feats"}, {"mean"}, {Attribute::integers("axes", {1}), Attribute::integer("keepdims", 0)})
      .node("MatMul", {"mean", "W"}, {"embs"})
      .initializer("W", {80, dim}, picker(80, dim, 0))
      .output("embs", ElementType::Float, {1, dim})
      .model(merged({{"framework", "wespeaker"},
                     {"output_dim", std::to_string(dim)},
                     {"sample_rate", "16000"},
                     {"normalize_samples", "0"}},
                    metadata));
}

std::string nemo_model(int dim, int feat_dim, const Metadata& metadata) {
  // A one-hot row that sends the length input to the last value alone. picker() leaves that same
  // column at 0, so the sum there is exactly the length: an input length of 300 gives 300 in
  // "embs" and 0 in "logits". dim must be at least 1.
  std::vector<float> last(static_cast<std::size_t>(dim), 0.0f);
  last.back() = 1.0f;
  // The length arrives as int64 and Mul needs both operands of one type, hence the Cast to ONNX
  // element type 1, float.
  return Graph()
      .input("processed_signal", ElementType::Float, {1, feat_dim, "T"})
      .input("processed_signal_length", ElementType::Int64, {1})
      .node("ReduceMean", {"processed_signal"}, {"mean"},
            {Attribute::integers("axes", {2}), Attribute::integer("keepdims", 0)})
      .node("MatMul", {"mean", "W"}, {"logits"})
      .node("Cast", {"processed_signal_length"}, {"length"}, {Attribute::integer("to", 1)})
      .node("Mul", {"length", "last"}, {"length_column"})
      .node("Add", {"logits", "length_column"}, {"embs"})
      .initializer("W", {feat_dim, dim}, picker(feat_dim, dim, 1))
      .initializer("last", {dim}, last)
      .output("logits", ElementType::Float, {1, dim})
      .output("embs", ElementType::Float, {1, dim})
      .model(merged({{"framework", "nemo"},
                     {"output_dim", std::to_string(dim)},
                     {"sample_rate", "16000"},
                     {"feat_dim", std::to_string(feat_dim)},
                     {"window_size_ms", "25"},
                     {"window_stride_ms", "10"}},
                    metadata));
}

std::string loudness_voice_model(float threshold, float second) {
  std::vector<float> w(80 * 192, 0.0f), bias(192, 0.0f);
  // Column 0 takes 1/80 of each bin, so it yields the mean over bins of the mean over time. The
  // other columns stay 0 and get their value from the bias alone.
  for (int bin = 0; bin < 80; ++bin) w[static_cast<std::size_t>(bin * 192)] = 1.0f / 80.0f;
  bias[0] = -threshold;
  // A small constant beside value 0 lets the sign of value 0 decide the direction. With threshold
  // 10 and second 0.05, m = 12 gives (2, 0.05) and m = 8 gives (-2, 0.05), whose cosine is about
  // -0.999.
  bias[1] = second;
  return Graph()
      .input("feats", ElementType::Float, {1, "T", 80})
      .node("ReduceMean", {"feats"}, {"mean"}, {Attribute::integers("axes", {1}), Attribute::integer("keepdims", 0)})
      .node("MatMul", {"mean", "W"}, {"energy"})
      .node("Add", {"energy", "bias"}, {"embs"})
      .initializer("W", {80, 192}, w)
      .initializer("bias", {192}, bias)
      .output("embs", ElementType::Float, {1, 192})
      .model({{"framework", "wespeaker"}, {"output_dim", "192"}, {"sample_rate", "16000"}, {"normalize_samples", "0"}});
}

std::string sized_voice_model() {
  // The first three products run on each frame, because MatMul broadcasts the matrix over the time
  // axis; only the last runs on the pooled vector. Cost therefore grows with T. The fixed seeds
  // give the same 663,552 weights in every run.
  return Graph()
      .input("feats", ElementType::Float, {1, "T", 80})
      .initializer("W1", {80, 512}, random_weights(80 * 512, 0.1f, 31))
      .initializer("W2", {512, 512}, random_weights(512 * 512, 0.05f, 32))
      .initializer("W3", {512, 512}, random_weights(512 * 512, 0.05f, 33))
      .initializer("W4", {512, 192}, random_weights(512 * 192, 0.05f, 34))
      .node("MatMul", {"feats", "W1"}, {"a1"})
      .node("Relu", {"a1"}, {"r1"})
      .node("MatMul", {"r1", "W2"}, {"a2"})
      .node("Relu", {"a2"}, {"r2"})
      .node("MatMul", {"r2", "W3"}, {"a3"})
      .node("ReduceMean", {"a3"}, {"pooled"}, {Attribute::integers("axes", {1}), Attribute::integer("keepdims", 0)})
      .node("MatMul", {"pooled", "W4"}, {"embs"})
      .output("embs", ElementType::Float, {1, 192})
      .model({{"framework", "wespeaker"}, {"output_dim", "192"}, {"sample_rate", "16000"}, {"normalize_samples", "0"}});
}

std::string segmentation_model(int window, int frame, const std::vector<float>& centers, const Metadata& metadata) {
  const auto classes = static_cast<std::int64_t>(centers.size());
  // Reshape cuts each window into window / frame rows of frame samples, with -1 keeping the batch
  // size, so window should be a multiple of frame. The kept axis makes "level" [N, frames, 1],
  // which broadcasts against the centres to one distance per class. With centres 0 and 0.1, a
  // level of 0.02 gives logits -0.4 and -6.4, so class 0 wins clearly.
  return Graph()
      .input("x", ElementType::Float, {"N", 1, window})
      .initializer("frames", {3}, std::vector<std::int64_t>{-1, window / frame, frame})
      .initializer("centers", {classes}, centers)
      .initializer("sharpness", {1}, std::vector<float>{-1000.0f})
      .node("Reshape", {"x", "frames"}, {"framed"})
      .node("Abs", {"framed"}, {"magnitude"})
      .node("ReduceMean", {"magnitude"}, {"level"}, {Attribute::integers("axes", {2}), Attribute::integer("keepdims", 1)})
      .node("Sub", {"level", "centers"}, {"distance"})
      .node("Mul", {"distance", "distance"}, {"squared"})
      .node("Mul", {"squared", "sharpness"}, {"logits"})
      .node("LogSoftmax", {"logits"}, {"y"}, {Attribute::integer("axis", 2)})
      .output("y", ElementType::Float, {"N", window / frame, classes})
      .model(merged({{"sample_rate", "16000"},
                     {"window_size", std::to_string(window)},
                     {"receptive_field_size", std::to_string(frame)},
                     {"receptive_field_shift", std::to_string(frame)},
                     {"num_speakers", "3"},
                     {"powerset_max_classes", "2"},
                     {"num_classes", std::to_string(classes)}},
                    metadata));
}

std::string separation_model(Separation kind, int n) {
  Graph g;
  g.input("mixture", ElementType::Float, {1, n})
      .initializer("axis", {1}, std::vector<std::int64_t>{2})
      .initializer("zero", {1}, std::vector<float>{0.0f})
      .initializer("one", {1}, std::vector<float>{1.0f})
      .initializer("gate", {1}, std::vector<float>{0.15f})
      .initializer("marker", {1}, std::vector<float>{0.9f})
      .initializer("ten", {1}, std::vector<float>{10.0f});
  // These hold tensor names, not data: each case adds the nodes it needs and points the two names
  // at its results, which the shared tail then joins.
  std::string first = "mixture", second = "silence";
  // Multiplying by zero gives silence in the mixture's own shape, whatever n is.
  g.node("Mul", {"mixture", "zero"}, {"silence"});
  // Splits the mixture by a 0/1 mask. The comparison is strict, so a magnitude equal to the gate
  // counts as quiet. Taking quiet as mixture minus loud makes the two parts add up to the input.
  // Its tensor names are fixed, so a graph can call it only once.
  const auto gate = [&g] {
    g.node("Abs", {"mixture"}, {"magnitude"})
        .node("Greater", {"magnitude", "gate"}, {"loud_flag"})
        .node("Cast", {"loud_flag"}, {"loud_mask"}, {Attribute::integer("to", 1)})
        .node("Mul", {"mixture", "loud_mask"}, {"loud"})
        .node("Sub", {"mixture", "loud"}, {"quiet"});
  };
  switch (kind) {
    case Separation::CopyToFirst:
      break;
    case Separation::CopyToBoth:
      second = "mixture";
      break;
    case Separation::Gate:
      gate();
      first = "loud";
      second = "quiet";
      break;
    // The peak is the largest signed sample of the whole input, so -0.95 alone does not flip. With
    // flip and stay = 1 - flip as 0/1 factors, one product in each sum vanishes: flip 1 leaves
    // quiet first and loud second, for all samples at once.
    case Separation::GateFlipped:
      gate();
      // f = 1 when some sample exceeds the marker level: the order flips.
      g.node("ReduceMax", {"mixture"}, {"peak"}, {Attribute::integer("keepdims", 0)})
          .node("Greater", {"peak", "marker"}, {"flip_flag"})
          .node("Cast", {"flip_flag"}, {"flip"}, {Attribute::integer("to", 1)})
          .node("Sub", {"one", "flip"}, {"stay"})
          .node("Mul", {"loud", "stay"}, {"loud_stays"})
          .node("Mul", {"quiet", "flip"}, {"quiet_moves"})
          .node("Add", {"loud_stays", "quiet_moves"}, {"flipped_first"})
          .node("Mul", {"quiet", "stay"}, {"quiet_stays"})
          .node("Mul", {"loud", "flip"}, {"loud_moves"})
          .node("Add", {"quiet_stays", "loud_moves"}, {"flipped_second"});
      first = "flipped_first";
      second = "flipped_second";
      break;
    // Relu keeps only the part above the marker. A sample of 0.95 has excess 0.05 and burst 0.5,
    // so the sources become 1.45 and -0.5, which still add up to 0.95.
    case Separation::GateWithBurst:
      gate();
      g.node("Sub", {"mixture", "marker"}, {"above"})
          .node("Relu", {"above"}, {"excess"})
          .node("Mul", {"excess", "ten"}, {"burst"})
          .node("Add", {"loud", "burst"}, {"burst_first"})
          .node("Sub", {"quiet", "burst"}, {"burst_second"});
      first = "burst_first";
      second = "burst_second";
      break;
    // Zero divided by zero is NaN and stays NaN through the product, while any other finite sample
    // comes back as itself up to rounding.
    case Separation::NanOnSilence:
      g.node("Div", {"mixture", "mixture"}, {"ratio"}).node("Mul", {"ratio", "mixture"}, {"nan_on_zero"});
      first = "nan_on_zero";
      break;
  }
  // Each source goes from [1, n] to [1, n, 1], so joining on axis 2 interleaves them: the two
  // values of one sample lie next to each other.
  return g.node("Unsqueeze", {first, "axis"}, {"first3"})
      .node("Unsqueeze", {second, "axis"}, {"second3"})
      .node("Concat", {"first3", "second3"}, {"sources"}, {Attribute::integer("axis", 2)})
      .output("sources", ElementType::Float, {1, n, 2})
      .model();
}

}  // namespace rudozazirer::testing
