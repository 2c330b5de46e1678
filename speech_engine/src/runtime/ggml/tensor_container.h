// Named tensors and the memory behind them, placed on the buffer types of a
// BackendSet; one ggml context per buffer type describes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/ggml/backend.h"

namespace ggml_runtime {

// A tensor and the buffer type on which it lives or will live.
struct ggml_bf_tensor {
  ggml_tensor* tensor = nullptr;
  ggml_backend_buffer_type_t buft = nullptr;
};

// The ordered tensors passed between modules.
class TensorBag {
 public:
  TensorBag() = default;
  TensorBag(std::initializer_list<ggml_bf_tensor> tensors) : tensors_(tensors) {}

  const ggml_bf_tensor& at(std::size_t index) const;
  std::size_t size() const { return tensors_.size(); }
  void push_back(const ggml_bf_tensor& t) { tensors_.push_back(t); }
  // Replaces the first element, or appends when the bag is empty.
  void set_first(const ggml_bf_tensor& t);

 private:
  std::vector<ggml_bf_tensor> tensors_;
};

class TensorContainer {
 public:
  struct Options {
    std::size_t meta_ctx_size = 64u << 20;
    std::size_t ctx_size = 64u << 20;
    std::map<ggml_backend_buffer_type_t, std::size_t> ctx_size_by_buft;
    // allocate() gives memory to the named tensors only, one buffer per buffer type.
    bool alloc_named = false;
  };

  TensorContainer(BufferTypeList bufts, Options options);
  explicit TensorContainer(BufferTypeList bufts) : TensorContainer(std::move(bufts), Options{}) {}
  ~TensorContainer();
  TensorContainer(const TensorContainer&) = delete;
  TensorContainer& operator=(const TensorContainer&) = delete;

  ggml_bf_tensor create_tensor_1d(const std::string& name, ggml_type type, int64_t ne0);
  ggml_bf_tensor create_tensor_2d(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1);
  ggml_bf_tensor create_tensor_3d(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2);
  ggml_bf_tensor create_tensor_4d(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2,
                                  int64_t ne3);

  // Records an existing tensor under a name; throws when the name is taken.
  void cache(const std::string& name, const ggml_bf_tensor& tensor);
  // Throws "tensor <name> not found".
  ggml_bf_tensor get(const std::string& name) const;
  bool has(const std::string& name) const { return names_.count(name) != 0; }

  // The context in which tensors for that buffer type are described.
  std::pair<ggml_context*, ggml_backend_buffer_type_t> context_for(ggml_backend_buffer_type_t buft);

  void allocate();
  void free_staging();
  // Bytes used in the staging context and in each buffer type's context.
  std::pair<std::size_t, std::map<ggml_backend_buffer_type_t, std::size_t>> measure() const;
  std::size_t device_bytes() const;
  // The n largest tensors, on standard error.
  void report_memory(std::size_t n) const;

 private:
  ggml_bf_tensor create_tensor(const std::string& name, ggml_type type, int n_dims, const int64_t* ne);
  ggml_bf_tensor m_create_tensor(const ggml_tensor* templ, const std::string& name);

  Options options_;
  ggml_context* staging_ = nullptr;
  BufferTypeList bufts_;
  std::vector<ggml_context*> contexts_;
  std::map<ggml_backend_buffer_type_t, std::pair<ggml_context*, ggml_backend_buffer_type_t>> by_buft_;
  std::vector<ggml_backend_buffer_t> buffers_;
  std::map<std::string, ggml_bf_tensor> names_;
};

}  // namespace ggml_runtime
