// Reads a GGUF model file: typed metadata getters, the tensor table, and a
// tensor's bytes on demand through the loader's own file handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace ggml_runtime {

// Answers true to abandon the load.
using CancelCheck = bool (*)(void* user_data);

class GGUFLoader {
 public:
  // Opens and indexes the file; throws std::runtime_error.
  GGUFLoader(std::string path, CancelCheck cancel = nullptr, void* cancel_data = nullptr);
  ~GGUFLoader();
  GGUFLoader(const GGUFLoader&) = delete;
  GGUFLoader& operator=(const GGUFLoader&) = delete;

  // Metadata values, or the default when the key is absent. A key stored
  // with another type is an error of the file: std::runtime_error naming it.
  bool get_bool(const std::string& key, bool fallback) const;
  float get_f32(const std::string& key, float fallback) const;
  int32_t get_i32(const std::string& key, int32_t fallback) const;
  uint32_t get_u32(const std::string& key, uint32_t fallback) const;
  std::string get_string(const std::string& key, const std::string& fallback) const;
  // The values of an array of that element type; empty otherwise.
  std::vector<int32_t> get_i32_array(const std::string& key) const;
  std::vector<std::string> get_string_array(const std::string& key) const;

  bool has_key(const std::string& key) const;
  bool has_tensor(const std::string& name) const;
  // Throws "Tensor not found: " + name.
  ggml_type tensor_type(const std::string& name) const;
  // Bytes of the tensor's data in the file; throws "Tensor not found: " + name.
  std::size_t tensor_nbytes(const std::string& name) const;
  int n_dims(const std::string& name) const;
  std::vector<int64_t> tensor_shape(const std::string& name) const;

  // The first n bytes of the tensor's data, valid until the next read or close.
  const uint8_t* read_tensor_data(const std::string& name, std::size_t n);
  // Releases the data file and the read buffer; a later read opens the file again.
  void close();

  const std::string& path() const { return path_; }
  std::size_t read_buffer_size() const { return buffer_.size(); }

 private:
  struct Entry {
    std::size_t offset;
    ggml_type type;
    std::size_t nbytes;
  };

  void check_cancel() const;
  void open_data_file();
  // The key's id after checking its type, or -1 when absent.
  int64_t typed_key(const std::string& key, gguf_type expected) const;
  const Entry& entry(const std::string& name) const;

  CancelCheck cancel_;
  void* cancel_data_;
  std::string path_;
  gguf_context* gguf_ = nullptr;
  int fd_ = -1;
  std::size_t file_size_ = 0;
  std::unordered_map<std::string, Entry> index_;
  std::unordered_map<std::string, int> ranks_;
  std::unordered_map<std::string, std::vector<int64_t>> shapes_;
  std::vector<uint8_t> buffer_;
};

}  // namespace ggml_runtime
