// Network blocks: each declares its tensors, loads them from the model file
// and describes its computation as ggml operations.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ggml/session.h"
#include "runtime/ggml/tensor_container.h"

namespace ggml_runtime {

class Module {
 public:
  virtual ~Module() = default;
  // Creates the module's tensors in the session's `weights`.
  virtual void create_tensors(Session& session) = 0;
  // Describes the computation in the graph container's contexts; changes no state.
  virtual TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) = 0;
  // Fills the tensors from the model file.
  virtual void load_weights(Session& session) = 0;
};

// Runs its children in turn, each one's outputs feeding the next.
class SequenceModule : public Module {
 public:
  explicit SequenceModule(std::string name) : name_(std::move(name)) {}
  void append(std::unique_ptr<Module> child) { children_.push_back(std::move(child)); }
  void create_tensors(Session& session) override;
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  void load_weights(Session& session) override;

 private:
  std::string name_;
  std::vector<std::unique_ptr<Module>> children_;
};

// y = W x (+ b): [in, ...] -> [out, ...].
class Linear : public Module {
 public:
  Linear(std::string prefix, int64_t in_features, int64_t out_features, bool bias);
  void create_tensors(Session& session) override;
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  void load_weights(Session& session) override;

 private:
  std::string prefix_;
  int64_t in_;
  int64_t out_;
  bool bias_;
};

// Convolution along time of [T, C, N]: depth-wise, general (K > 1) or point-wise (K = 1).
class Conv1D : public Module {
 public:
  Conv1D(std::string prefix, int64_t in_channels, int64_t out_channels, int kernel, int stride, int padding,
         int dilation, bool bias, bool depthwise);
  void create_tensors(Session& session) override;
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  void load_weights(Session& session) override;

 private:
  ggml_tensor* depthwise(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) const;

  std::string prefix_;
  int64_t in_;
  int64_t out_;
  int kernel_;
  int stride_;
  int padding_;
  int dilation_;
  bool bias_;
  bool depthwise_;
};

// What both 2-D convolutions of [W, H, C, N] share: square kernels of an F32,
// F16 or BF16 file type, equal stride, padding and dilation in both axes,
// and an F32 bias per output channel.
class Conv2DBase : public Module {
 public:
  void create_tensors(Session& session) override;
  void load_weights(Session& session) override;

 protected:
  Conv2DBase(const char* kind, std::string prefix, int64_t kernel_in, int64_t out, int kernel, int stride,
             int padding, int dilation);
  // Adds the bias; a BF16 kernel's result passes through BF16.
  ggml_tensor* finish(Session& session, ggml_context* ctx, ggml_tensor* y, const ggml_tensor* w) const;

  const char* kind_;
  std::string prefix_;
  int64_t kernel_in_;
  int64_t out_;
  int kernel_;
  int stride_;
  int padding_;
  int dilation_;
};

class Conv2D : public Conv2DBase {
 public:
  Conv2D(std::string prefix, int64_t in_channels, int64_t out_channels, int kernel, int stride, int padding,
         int dilation)
      : Conv2DBase("Conv2D", std::move(prefix), in_channels, out_channels, kernel, stride, padding, dilation) {}
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
};

// Depth-wise: one K x K kernel per channel.
class Conv2DDW : public Conv2DBase {
 public:
  Conv2DDW(std::string prefix, int64_t /*in_channels*/, int64_t channels, int kernel, int stride, int padding,
           int dilation)
      : Conv2DBase("Conv2DDW", std::move(prefix), 1, channels, kernel, stride, padding, dilation) {}
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
};

// Normalisation over ne0 (eps 1e-5), then weight and bias.
class LayerNorm : public Module {
 public:
  // Extents e0, e1, e2 of the weight and a fourth value that is not used.
  using Shape = std::array<int64_t, 4>;
  LayerNorm(std::string prefix, Shape shape);
  void create_tensors(Session& session) override;
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  void load_weights(Session& session) override;

 private:
  std::string prefix_;
  Shape shape_;
};

// Inference batch normalisation of [T, C, N] with running statistics.
class BatchNorm1d : public Module {
 public:
  BatchNorm1d(std::string prefix, int64_t channels, bool affine);
  void create_tensors(Session& session) override;
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  void load_weights(Session& session) override;

 private:
  std::string prefix_;
  int64_t channels_;
  bool affine_;
};

// max(x, 0), in place.
class ReLU : public Module {
 public:
  explicit ReLU(std::string name) : name_(std::move(name)) {}
  void create_tensors(Session&) override {}
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  void load_weights(Session&) override {}

 private:
  std::string name_;
};

}  // namespace ggml_runtime
