// Writes tiny GGUF model files for tests: metadata of every kind and tensors
// of any type, with values given as floats or as raw bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace ggml_runtime::testing {

class GgufWriter {
 public:
  GgufWriter();
  ~GgufWriter();
  GgufWriter(const GgufWriter&) = delete;
  GgufWriter& operator=(const GgufWriter&) = delete;

  GgufWriter& set_bool(const std::string& key, bool value);
  GgufWriter& set_f32(const std::string& key, float value);
  GgufWriter& set_i32(const std::string& key, int32_t value);
  GgufWriter& set_u32(const std::string& key, uint32_t value);
  GgufWriter& set_string(const std::string& key, const std::string& value);
  GgufWriter& set_i32_array(const std::string& key, const std::vector<int32_t>& values);
  GgufWriter& set_f32_array(const std::string& key, const std::vector<float>& values);
  GgufWriter& set_string_array(const std::string& key, const std::vector<std::string>& values);

  // A tensor of extents ne (ne0 first) whose values are converted from
  // floats to F32, F16 or BF16.
  GgufWriter& add_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                         std::span<const float> values);
  // A tensor of any type from its raw bytes (ggml_nbytes of the extents).
  GgufWriter& add_raw_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                             std::span<const uint8_t> bytes);

  void write(const std::filesystem::path& path) const;
  gguf_context* gguf() const { return gguf_; }

 private:
  ggml_tensor* new_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne);

  gguf_context* gguf_;
  std::vector<ggml_context*> contexts_;
};

// Seeded uniform values in [-scale, scale).
std::vector<float> random_values(std::size_t n, uint32_t seed, float scale = 1.0f);

// The floats as they come back from a tensor of that type (F32, F16 or BF16).
std::vector<float> round_trip(ggml_type type, std::span<const float> values);

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ggml_runtime::testing
