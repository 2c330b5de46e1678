/*
 * Builds a GGUF file in memory and writes it out in one step, and gives tests seeded data and a
 * throwaway folder. Metadata goes straight into gguf_, while each tensor first gets a ggml context
 * of its own in contexts_, is filled there and is then registered with gguf_. Those contexts must
 * outlive write, which reads the tensor bytes from them, so they are freed only in the destructor.
 */
#include "testing/gguf_writer.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <stdexcept>

namespace ggml_runtime::testing {

GgufWriter::GgufWriter() : gguf_(gguf_init_empty()) {}

GgufWriter::~GgufWriter() {
  gguf_free(gguf_);
  for (ggml_context* ctx : contexts_) {
    ggml_free(ctx);
  }
}

GgufWriter& GgufWriter::set_bool(const std::string& key, bool value) {
  gguf_set_val_bool(gguf_, key.c_str(), value);
  return *this;
}

GgufWriter& GgufWriter::set_f32(const std::string& key, float value) {
  gguf_set_val_f32(gguf_, key.c_str(), value);
  return *this;
}

GgufWriter& GgufWriter::set_i32(const std::string& key, int32_t value) {
  gguf_set_val_i32(gguf_, key.c_str(), value);
  return *this;
}

GgufWriter& GgufWriter::set_u32(const std::string& key, uint32_t value) {
  gguf_set_val_u32(gguf_, key.c_str(), value);
  return *this;
}

GgufWriter& GgufWriter::set_string(const std::string& key, const std::string& value) {
  gguf_set_val_str(gguf_, key.c_str(), value.c_str());
  return *this;
}

GgufWriter& GgufWriter::set_i32_array(const std::string& key, const std::vector<int32_t>& values) {
  gguf_set_arr_data(gguf_, key.c_str(), GGUF_TYPE_INT32, values.data(), values.size());
  return *this;
}

GgufWriter& GgufWriter::set_f32_array(const std::string& key, const std::vector<float>& values) {
  gguf_set_arr_data(gguf_, key.c_str(), GGUF_TYPE_FLOAT32, values.data(), values.size());
  return *this;
}

// The pointer list borrows from values, which stays alive for the whole gguf call.
GgufWriter& GgufWriter::set_string_array(const std::string& key, const std::vector<std::string>& values) {
  std::vector<const char*> texts;
  for (const std::string& v : values) {
    texts.push_back(v.c_str());
  }
  gguf_set_arr_str(gguf_, key.c_str(), texts.data(), texts.size());
  return *this;
}

// Allocates a named tensor whose data the caller must fill and register. The context goes into
// contexts_ at once, so it is freed with the writer even if a later check throws.
ggml_tensor* GgufWriter::new_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne) {
  if (ne.empty() || ne.size() > GGML_MAX_DIMS) {
    throw std::invalid_argument("tensor rank must be 1..4");
  }
  int64_t count = 1;
  for (int64_t e : ne) {
    count *= e;
  }
  // Sized for one tensor: its header, the data of all elements counted as a single row, and 256
  // spare bytes. For F32 with ne {4, 3}, count is 12 and the data takes 48 bytes. The final false
  // makes ggml allocate the data too, so t->data can be written.
  ggml_init_params params{ggml_tensor_overhead() + ggml_row_size(type, count) + 256, nullptr, false};
  ggml_context* ctx = ggml_init(params);
  contexts_.push_back(ctx);
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
  ggml_set_name(t, name.c_str());
  return t;
}

GgufWriter& GgufWriter::add_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                   std::span<const float> values) {
  ggml_tensor* t = new_tensor(name, type, ne);
  // The count is checked before any copy, since the conversions below write n elements into a
  // buffer sized from ne. A throw here or in the switch leaves gguf_ without the tensor.
  if (static_cast<int64_t>(values.size()) != ggml_nelements(t)) {
    throw std::invalid_argument("value count does not match the extents of " + name);
  }
  const auto n = static_cast<int64_t>(values.size());
  switch (type) {
    case GGML_TYPE_F32: std::memcpy(t->data, values.data(), values.size() * sizeof(float)); break;
    case GGML_TYPE_F16: ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data), n); break;
    case GGML_TYPE_BF16: ggml_fp32_to_bf16_row(values.data(), static_cast<ggml_bf16_t*>(t->data), n); break;
    default: throw std::invalid_argument("add_tensor takes F32, F16 or BF16");
  }
  gguf_add_tensor(gguf_, t);
  return *this;
}

GgufWriter& GgufWriter::add_raw_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                       std::span<const uint8_t> bytes) {
  ggml_tensor* t = new_tensor(name, type, ne);
  // Compares bytes, not elements, so block-quantized types work too.
  if (bytes.size() != ggml_nbytes(t)) {
    throw std::invalid_argument("byte count does not match the extents of " + name);
  }
  std::memcpy(t->data, bytes.data(), bytes.size());
  gguf_add_tensor(gguf_, t);
  return *this;
}

void GgufWriter::write(const std::filesystem::path& path) const {
  // The false asks for tensor data as well as metadata.
  if (!gguf_write_to_file(gguf_, path.c_str(), false)) {
    throw std::runtime_error("could not write " + path.string());
  }
}

// The same seed repeats the same values with a given standard library; scale must not be negative.
std::vector<float> random_values(std::size_t n, uint32_t seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> out(n);
  for (float& v : out) {
    v = dist(rng);
  }
  return out;
}

// Gives tests the values to expect after storage: 0.1 becomes about 0.09998 through F16. Types
// other than F16 and BF16 leave the floats unchanged.
std::vector<float> round_trip(ggml_type type, std::span<const float> values) {
  std::vector<float> out(values.begin(), values.end());
  for (float& v : out) {
    if (type == GGML_TYPE_F16) {
      v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    } else if (type == GGML_TYPE_BF16) {
      v = ggml_bf16_to_fp32(ggml_fp32_to_bf16(v));
    }
  }
  return out;
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  // The process id separates test processes running at once, and the counter separates objects
  // within one process: the second object in process 4242 gets a name ending in 4242-1.
  path_ = std::filesystem::temp_directory_path() /
          ("speech-engine-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace ggml_runtime::testing
